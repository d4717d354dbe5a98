"""The matrix as a picture: a row of tiles for each row of the table, each tile the file a pass
wrote, drawn as the contact sheet draws it; for a program other than round_trip, a row of its
cells as text."""
from dataclasses import dataclass

from PIL import Image, ImageDraw

from report import model, sheet

LABEL_WIDTH = 200


@dataclass
class RowPlace:
    top: int
    height: int                 # the tiles' or the label's, whichever is taller; a margin follows
    label: list                 # the lines drawn left of the tiles


@dataclass
class Layout:
    width: int
    height: int
    header: list                # lines, as drawn
    columns_top: int            # where the passes' titles go
    rows: list                  # [RowPlace]


def tile_left(index):
    return sheet.MARGIN + LABEL_WIDTH + index * (sheet.TILE_WIDTH + sheet.MARGIN)


def label_lines(row, names):
    """The row's label, wrapped to leave a margin before the tiles: which configurations, a dimension
    a line, each product after a blank line; then the cells of the columns drawn there."""
    width = LABEL_WIDTH - sheet.MARGIN
    count = len(row.members)
    lines = [f'{count} configuration' + ('' if count == 1 else 's')]
    for box in names.configurations(row.members):
        lines.append('')
        for index, values in enumerate(box):
            lines += sheet.wrap(('× ' if index else '') + model.listed(values), width)
    besides = [cell.fact.label() for cell in row.members[0].cells_of() if cell.column.drawn == 'label']
    return lines + ([''] + [part for line in besides for part in sheet.wrap(line, width)] if besides else [])


def drawn(row):
    """The row's cells drawn in columns, beside its label."""
    return [cell for cell in row.members[0].cells_of() if cell.column.drawn != 'label']


def cell_lines(cell):
    """A cell drawn as text: as the terminal shows it, wrapped to a tile's width."""
    # The picture's font has no ellipsis.
    return sheet.wrap(cell.fact.short_words().replace('…', '...'), sheet.TILE_WIDTH - sheet.MARGIN)


def cell_height(cell):
    return sheet.TILE_HEIGHT if cell.column.drawn == 'tile' else len(cell_lines(cell)) * sheet.LINE_HEIGHT


def layout(rows, names, notes, kind=None):
    kind = kind or (rows[0].members[0].kind if rows else model.ROUND_TRIP)
    count = sum(len(row.members) for row in rows)
    tiles = any(column.drawn == 'tile' for column in kind.columns)
    title = (f'{count} configuration' + ('' if count == 1 else 's') + f' in {len(rows)} row' + ('' if len(rows) == 1 else 's')
             + ('; each tile is the file a pass wrote, as Pillow decodes it' if tiles else ''))
    width = tile_left(len([column for column in kind.columns if column.drawn != 'label']))
    header = [part for line in [title] + notes for part in sheet.wrap(line, width - 2 * sheet.MARGIN)]
    columns_top = sheet.MARGIN + len(header) * sheet.LINE_HEIGHT
    top = columns_top + sheet.LINE_HEIGHT + sheet.MARGIN
    places = []
    for row in rows:
        label = label_lines(row, names)
        height = max([len(label) * sheet.LINE_HEIGHT] + [cell_height(cell) for cell in drawn(row)])
        places.append(RowPlace(top, height, label))
        top += height + sheet.MARGIN
    return Layout(width, top, header, columns_top, places)


def draw_matrix(matrix):
    """A row for each row of the table under a header: its label, then a column for each cell not
    in the label, a tile of its file or its words."""
    rows, names, notes = matrix.rows, matrix.names, matrix.notes
    plan = layout(rows, names, notes, matrix.kind)
    picture = Image.new('RGB', (plan.width, plan.height), sheet.BACKGROUND)
    draw = ImageDraw.Draw(picture)
    for index, line in enumerate(plan.header):
        draw.text((sheet.MARGIN, sheet.MARGIN + index * sheet.LINE_HEIGHT), line, fill=sheet.INK, font=sheet.FONT)
    titles = [column.title for column in matrix.kind.columns if column.drawn != 'label']
    for index, title in enumerate(titles):
        draw.text((tile_left(index), plan.columns_top), title, fill=sheet.INK, font=sheet.FONT)
    for row, place in zip(rows, plan.rows):
        for index, line in enumerate(place.label):
            draw.text((sheet.MARGIN, place.top + index * sheet.LINE_HEIGHT), sheet.drawable(line),
                      fill=sheet.INK, font=sheet.FONT)
        # Its members agree cell for cell: the first one's files stand for all.
        for index, cell in enumerate(drawn(row)):
            if cell.column.drawn == 'tile':
                sheet.draw_tile(picture, draw, tile_left(index), place.top, cell.fact.file,
                                cell.fact.caption(cell.column.title, matrix.reference))
                continue
            for n, line in enumerate(cell_lines(cell)):
                draw.text((tile_left(index), place.top + n * sheet.LINE_HEIGHT), sheet.drawable(line),
                          fill=sheet.INK, font=sheet.FONT)
    return picture
