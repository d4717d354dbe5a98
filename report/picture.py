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
    a line, each product after a blank line; then the depths and the exit status."""
    width = LABEL_WIDTH - sheet.MARGIN
    count = len(row.members)
    lines = [f'{count} configuration' + ('' if count == 1 else 's')]
    for box in names.configurations(row.members):
        lines.append('')
        for index, values in enumerate(box):
            lines += sheet.wrap(('× ' if index else '') + model.listed(values), width)
    besides = row.members[0].kind.label(row)
    return lines + ([''] + [part for line in besides for part in sheet.wrap(line, width)] if besides else [])


def cell_lines(row):
    """A program's row: each cell as the terminal shows it, wrapped to a tile's width."""
    # The picture's font has no ellipsis.
    return [sheet.wrap(model.short_cell(column, cell).replace('…', '...'), sheet.TILE_WIDTH - sheet.MARGIN)
            for column, cell in zip(row.members[0].columns(), row.cells)]


def layout(rows, names, notes, columns=None):
    """columns: a program's columns, drawn as text; None for round_trip's passes, drawn as tiles."""
    count = sum(len(row.members) for row in rows)
    title = (f'{count} configuration' + ('' if count == 1 else 's') + f' in {len(rows)} row' + ('' if len(rows) == 1 else 's')
             + ('; each tile is the file a pass wrote, as Pillow decodes it' if columns is None else ''))
    width = tile_left(len(model.PASSES if columns is None else columns))
    header = [part for line in [title] + notes for part in sheet.wrap(line, width - 2 * sheet.MARGIN)]
    columns_top = sheet.MARGIN + len(header) * sheet.LINE_HEIGHT
    top = columns_top + sheet.LINE_HEIGHT + sheet.MARGIN
    places = []
    for row in rows:
        label = label_lines(row, names)
        if columns is None:
            height = max(sheet.TILE_HEIGHT, len(label) * sheet.LINE_HEIGHT)
        else:
            height = max(len(lines) for lines in [label] + cell_lines(row)) * sheet.LINE_HEIGHT
        places.append(RowPlace(top, height, label))
        top += height + sheet.MARGIN
    return Layout(width, top, header, columns_top, places)


def tile_caption(p, reference):
    """The lines under a pass's tile: the sheet's caption of its file, or what became of the pass;
    where the program stopped; and the depth the program read back."""
    lines = list(p.lines) if p.lines is not None else sheet.caption(p.tile, p.facts, reference)
    if p.stopped:
        lines.append('the program stopped here')
    return lines + ([f'the program read back bpp {p.read_back}'] if p.read_back is not None else [])


def draw_matrix(matrix):
    """A row of tiles for each row of the table, a column for each pass, under a header."""
    rows, names, notes = matrix.rows, matrix.names, matrix.notes
    # A kind whose cells are not files drawn as tiles has its cells drawn as text.
    as_text = not matrix.kind.tiles
    plan = layout(rows, names, notes, matrix.columns() if as_text else None)
    picture = Image.new('RGB', (plan.width, plan.height), sheet.BACKGROUND)
    draw = ImageDraw.Draw(picture)
    for index, line in enumerate(plan.header):
        draw.text((sheet.MARGIN, sheet.MARGIN + index * sheet.LINE_HEIGHT), line, fill=sheet.INK, font=sheet.FONT)
    for index, title in enumerate(matrix.columns() if as_text else model.PASSES):
        draw.text((tile_left(index), plan.columns_top), title, fill=sheet.INK, font=sheet.FONT)
    for row, place in zip(rows, plan.rows):
        for index, line in enumerate(place.label):
            draw.text((sheet.MARGIN, place.top + index * sheet.LINE_HEIGHT), sheet.drawable(line),
                      fill=sheet.INK, font=sheet.FONT)
        if as_text:
            for index, lines in enumerate(cell_lines(row)):
                for n, line in enumerate(lines):
                    draw.text((tile_left(index), place.top + n * sheet.LINE_HEIGHT), sheet.drawable(line),
                              fill=sheet.INK, font=sheet.FONT)
            continue
        # Its members agree cell for cell: the first one's files stand for all.
        for index, p in enumerate(row.members[0].passes):
            sheet.draw_tile(picture, draw, tile_left(index), place.top, p.facts, tile_caption(p, matrix.reference))
    return picture
