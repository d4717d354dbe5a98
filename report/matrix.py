#!/usr/bin/python3
"""Gathers the traced runs of scripts/matrix into one table, matrix.json and matrix.png.

    report/matrix.py MATRIX_DIR TEST_BITMAP [--against OLD.json]

MATRIX_DIR holds a folder for each configuration, in run order by name, with
what scripts/traced-run leaves there (calls.txt and the copies, output.txt,
error.txt, exit-status, wine-version) and what scripts/matrix adds (target,
screen: a depth or 'none'; wine-source: 'this machine', a Debian release's
root or the path of a user's wine; library: the file name and SHA-256 of a
user's gdiplus.dll, absent for the Wine's own); and notes.txt, a line for
each thing that kept rows out.

Standard output gets the table, a column for each encoder's pass, where
configurations that agree cell for cell share a row; then, where Wines
disagree on the same target and screen, the cells that differ, release by
release; then the notes. matrix.json holds a record for each configuration,
its cells in the table's words; matrix.png draws each row's files as the
contact sheet does. With --against, this run's matrix.json is compared with
OLD.json as report/compare.py does, and the exit status is diff's.
"""
import json
import os
import re
import sys
from dataclasses import dataclass
from typing import Optional

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402 (found once this script's folder is on the path)
import sheet  # noqa: E402

PASSES = ['#0 PNG', '#1 TIFF', '#2 GIF', '#3 JPEG', '#4 BMP']
COLUMNS = ['bpp'] + PASSES + ['exit']
LABEL_WIDTH = 200


@dataclass
class Pass:
    title: str
    cell: str                   # how the pass went, in the table's words
    facts: sheet.FileFacts      # the written file as Pillow sees it
    lines: list                 # the caption under its tile


@dataclass
class Configuration:
    wine: str                   # as `wine --version` said it
    wine_source: str            # compare.THIS_MACHINE, a Debian release's root, or a path
    library: Optional[dict]     # None: the Wine's built-in GDI+; else {'name', 'sha256'}
    target: str
    screen: Optional[int]       # None: no screen
    output: list                # standard output, a string a line
    error: str
    exit_status: Optional[int]  # None: the run did not happen, or left no status
    files: list                 # [(Tile, FileFacts)] of every copy, in call order
    passes: list                # [Pass], one for each of PASSES

    def first_bpp(self):
        prefix = 'image1 bpp: '
        if self.output and self.output[0].startswith(prefix):
            return self.output[0][len(prefix):]
        return '-'

    def wine_name(self):
        return compare.wine_name(self.wine, self.wine_source)

    def library_name(self):
        return compare.library_name(self.library)

    def screen_name(self):
        return compare.screen_name(self.screen)

    def exit_cell(self):
        if self.exit_status is None:
            return 'did not run'
        cell = str(self.exit_status)
        code = self.exit_status & 0xFFFFFFFF
        if code >= 0x80000000:  # an NTSTATUS, such as an exception's code
            cell += f' (0x{code:08X})'
        if self.exit_status != 0 and finished(self.output):
            # Every pass is complete: only this cell shows the program did not end well.
            cell += ', after the last pass'
        return cell

    def cells(self):
        return [self.first_bpp()] + [p.cell for p in self.passes] + [self.exit_cell()]


def finished(output):
    """Whether the program printed the last pass's outcome, not only its number."""
    last = f'#{len(PASSES) - 1}'
    return last in output and output.index(last) < len(output) - 1


def read_text(folder, name, default=''):
    try:
        with open(os.path.join(folder, name), 'rb') as f:
            return f.read().decode('utf-8', errors='replace').replace('\r\n', '\n')
    except FileNotFoundError:
        return default


def read_int(folder, name):
    text = read_text(folder, name).strip()
    return int(text) if re.fullmatch(r'-?\d+', text) else None


def read_library(folder):
    lines = [line.strip() for line in read_text(folder, 'library').splitlines() if line.strip()]
    if not lines:
        return None
    return {'name': lines[0], 'sha256': lines[1].lower() if len(lines) > 1 else ''}


def describe_pass(index, save, output, exit_status, reference):
    """How pass index went: from the program's lines, and from the save that the trace holds for it
    (a Tile, its path that of the copy; or None)."""
    title = PASSES[index]
    number = f'#{index}'
    if number not in output:
        return Pass(title, '-', sheet.FileFacts(problem='not reached'), [title, 'not reached'])
    at = output.index(number)
    stopped = at == len(output) - 1 and exit_status != 0
    if f'failed at {number}' in output:
        status = 'not traced' if save is None else save.save_status or 'unanswered'
        cell = f'failed at the save: {status}'
        lines = [title, 'failed at the save', f'GDI+ save {status}']
        if save is not None and os.path.isfile(save.path):
            lines.append(f'it left {os.path.getsize(save.path)} bytes')
        return Pass(title, cell, sheet.FileFacts(problem='failed at the save'), lines)
    if save is None:
        facts = sheet.FileFacts(problem='no save in the trace')
        cell, lines = 'no save in the trace', [title, 'no save in the trace']
    else:
        facts = sheet.describe_file(save.path, reference)
        lines = sheet.caption(save, facts, reference)
        traced = save.recorded_size
        if facts.size is None:
            cell = 'no copy' + (f' (calls.txt: {traced} B)' if traced is not None else '')
        else:
            # A copy that is not what the library wrote, in full, says so.
            cell = f'{facts.size} B' + (f' (calls.txt: {traced} B)' if traced not in (None, facts.size) else '')
            if facts.problem:
                cell += ' not decodable'
            elif facts.differing is None:
                cell += f' {facts.dimensions[0]}x{facts.dimensions[1]}'
            elif facts.differing == 0:
                cell += ' exact'
            else:
                cell += f', {facts.differing} px ' + ('differs' if facts.differing == 1 else 'differ')
    if stopped:
        cell += ', stopped here'
        lines.append('the program stopped here')
    return Pass(title, cell, facts, lines)


def read_configuration(folder, reference, test_bitmap):
    output = read_text(folder, 'output.txt').splitlines()
    exit_status = read_int(folder, 'exit-status')
    screen = read_text(folder, 'screen').strip()
    run = sheet.read_calls(folder)
    tiles = sheet.tile_records(run, folder, test_bitmap)[1:]
    files = [(tile, sheet.describe_file(tile.path, reference)) for tile in tiles]
    # The saves in call order are the passes in order; a save's copy is its file.
    saves = [call for call in run.calls if call.name == 'GdipSaveImageToFile']
    written = {tile.name: tile for tile in tiles if tile.kind == 'wrote'}
    passes = []
    for index in range(len(PASSES)):
        save = None
        if index < len(saves):
            copy = sheet.unquote(saves[index].outs.get('copy'))
            save = written.get(copy) or sheet.Tile(
                'no copy', '', 'wrote', recorded_size=sheet.size_or_none(saves[index].outs.get('file')),
                save_status=saves[index].result)
        passes.append(describe_pass(index, save, output, exit_status, reference))
    return Configuration(
        wine=read_text(folder, 'wine-version').strip() or 'unknown',
        wine_source=read_text(folder, 'wine-source').strip() or compare.THIS_MACHINE,
        library=read_library(folder),
        target=read_text(folder, 'target').strip() or 'unknown',
        screen=int(screen) if screen.isdigit() else None,
        output=output,
        error=read_text(folder, 'error.txt'),
        exit_status=exit_status,
        files=files,
        passes=passes)


def version_numbers(wine):
    return tuple(int(n) for n in re.findall(r'\d+', wine.split(' ')[0]))


def in_order(configurations):
    """Release by release, then target, screen and library; the same release from elsewhere after
    this machine's, then in run order."""
    sources = {}
    for c in configurations:
        sources.setdefault(c.wine_source, len(sources))
    return sorted(configurations, key=lambda c: (
        version_numbers(c.wine), c.wine_source != compare.THIS_MACHINE, sources[c.wine_source], c.wine,
        c.target, -1 if c.screen is None else c.screen,
        c.library is not None, '' if c.library is None else c.library['name']))


def read_matrix(matrix_dir, test_bitmap):
    """([Configuration] release by release, [note])."""
    reference = sheet.describe_file(test_bitmap, None).picture
    folders = sorted(entry.path for entry in os.scandir(matrix_dir) if entry.is_dir())
    configurations = [read_configuration(folder, reference, test_bitmap) for folder in folders]
    notes = [line for line in read_text(matrix_dir, 'notes.txt').splitlines() if line.strip()]
    return in_order(configurations), notes


# Folding configurations into rows.

@dataclass
class Row:
    cells: list
    members: list               # [Configuration] that share these cells, in order


def merge(configurations):
    """[Row]: configurations that agree cell for cell share one, in the order of their first."""
    rows = {}
    for c in configurations:
        rows.setdefault(tuple(c.cells()), Row(c.cells(), [])).members.append(c)
    return list(rows.values())


def fold(points):
    """Products that together cover exactly points (tuples of equal length), as tuples of value sets.
    One dimension at a time, the last first: points that differ in it alone become one."""
    boxes = {tuple(frozenset([value]) for value in point) for point in points}
    dimensions = len(next(iter(points)))
    while True:
        before = len(boxes)
        for d in reversed(range(dimensions)):
            spans = {}
            for box in boxes:
                spans.setdefault(box[:d] + box[d + 1:], set()).update(box[d])
            boxes = {rest[:d] + (frozenset(values),) + rest[d:] for rest, values in spans.items()}
        if len(boxes) == before:
            return boxes


def products(points, order):
    """fold(points) as lists of value lists, each in its dimension's order, the products in order too.
    order: for each dimension, {value: rank}."""
    listed = [[sorted(values, key=rank.get) for values, rank in zip(box, order)] for box in fold(points)]
    return sorted(listed, key=lambda box: [[rank[value] for value in values] for values, rank in zip(box, order)])


class Names:
    """The names of Wines, targets, screens and libraries, each dimension in order; libraries only
    where some configuration has a user's."""

    def __init__(self, configurations):
        self.with_library = any(c.library is not None for c in configurations)
        self.order = [{}, {}, {}, {}]
        for c in configurations:
            for rank, value in zip(self.order, self.point(c, library=True)):
                rank.setdefault(value, len(rank))
        # Screens in depth order, whatever order the run gave.
        screens = sorted(self.order[2], key=lambda s: -1 if s == 'none' else int(s) if s.isdigit() else 1 << 30)
        self.order[2] = {s: i for i, s in enumerate(screens)}

    def point(self, c, library=None):
        point = (c.wine_name(), c.target, c.screen_name())
        return point + (c.library_name(),) if (self.with_library if library is None else library) else point

    def point_order(self):
        return self.order if self.with_library else self.order[:3]

    def configurations(self, members):
        """[[values of each dimension]] for the products that the members make."""
        return products({self.point(c) for c in members}, self.point_order())

    def places(self, points):
        """The same for (target, screen[, library]) points."""
        return products(points, self.point_order()[1:])


def joined(boxes):
    """'wine-8.0, wine-10.0 × i686, x86_64 × none, 24'; several products separated by '; '."""
    return '; '.join(' × '.join(', '.join(values) for values in box) for box in boxes)


def table_rows(rows, names):
    return [['configurations'] + COLUMNS] + [[joined(names.configurations(row.members))] + row.cells for row in rows]


def table(rows, names):
    """The table as lines of text, columns aligned, in Markdown's form."""
    lines = table_rows(rows, names)
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    line = lambda row: '| ' + ' | '.join(cell.ljust(width) for cell, width in zip(row, widths)) + ' |'
    rule = '| ' + ' | '.join('-' * width for width in widths) + ' |'
    return [line(lines[0]), rule] + [line(row) for row in lines[1:]]


def wine_differences(configurations, names):
    """Lines that say, for each target and screen (and library) where Wines disagree, the cells that
    differ and what each Wine gave, release by release; places that disagree alike share an item."""
    places = {}
    for c in configurations:
        places.setdefault(names.point(c)[1:], []).append(c)
    disagreements = {}
    for place, members in places.items():
        differing = []
        for column, values in enumerate(zip(*(c.cells() for c in members))):
            if len(set(values)) < 2:
                continue
            wines = {}
            for c, value in zip(members, values):
                wines.setdefault(value, []).append(c.wine_name())
            differing.append((COLUMNS[column], tuple((tuple(w), value) for value, w in wines.items())))
        if differing:
            disagreements.setdefault(tuple(differing), set()).add(place)
    items = []
    for differing, points in disagreements.items():
        where = names.places(points)
        lines = [f'- {joined(where)}:']
        for column, wines in differing:
            said = '; '.join(f'{", ".join(w)}: {json.dumps(value, ensure_ascii=False)}' for w, value in wines)
            lines.append(f'  - {column}: {said}')
        first = min(names.point_order()[1][p[0]] * 1000 + names.point_order()[2][p[1]] for p in points)
        items.append((first, lines))
    return [line for _, lines in sorted(items, key=lambda item: item[0]) for line in lines]


def report(configurations, notes):
    """Everything the script prints: the merged table, where the Wines differ, the notes."""
    names = Names(configurations)
    lines = table(merge(configurations), names)
    if len(names.order[0]) > 1:
        differences = wine_differences(configurations, names)
        lines.append('')
        if differences:
            lines += ['Where the Wines differ, on the same target and screen, release by release:'] + differences
        else:
            lines.append('The Wines agree on every target and screen.')
    if notes:
        lines.append('')
    return lines + notes


def as_json(configurations, notes):
    records = []
    for c in configurations:
        records.append({
            'wine': c.wine,
            'wine_source': c.wine_source,
            'library': c.library,
            'target': c.target,
            'screen': c.screen,
            'cells': dict(zip(COLUMNS, c.cells())),
            'exit_status': c.exit_status,
            'output': c.output,
            'error': c.error,
            'files': [{'name': tile.name,
                       'bytes': facts.size,
                       'traced_bytes': tile.recorded_size,
                       'decoded': facts.picture is not None,
                       'differing_pixels': facts.differing if facts.picture is not None else None}
                      for tile, facts in c.files],
        })
    return {'kind': compare.KIND, 'format': compare.FORMAT, 'configurations': records, 'notes': notes}


# The picture.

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
    a line, each product after a blank line; then the bpp and the exit status."""
    width = LABEL_WIDTH - sheet.MARGIN
    count = len(row.members)
    lines = [f'{count} configuration' + ('' if count == 1 else 's')]
    for box in names.configurations(row.members):
        lines.append('')
        for index, values in enumerate(box):
            lines += sheet.wrap(('× ' if index else '') + ', '.join(values), width)
    exit_cell = row.cells[-1]
    lines += ['', f'image1 bpp: {row.cells[0]}'] + sheet.wrap(
        exit_cell if exit_cell == 'did not run' else f'exit status {exit_cell}', width)
    return lines


def layout(rows, names, notes):
    count = sum(len(row.members) for row in rows)
    title = (f'{count} configuration' + ('' if count == 1 else 's') + f' in {len(rows)} row' + ('' if len(rows) == 1 else 's')
             + '; each tile is the file a pass wrote, as Pillow decodes it')
    width = tile_left(len(PASSES))
    header = [part for line in [title] + notes for part in sheet.wrap(line, width - 2 * sheet.MARGIN)]
    columns_top = sheet.MARGIN + len(header) * sheet.LINE_HEIGHT
    top = columns_top + sheet.LINE_HEIGHT + sheet.MARGIN
    places = []
    for row in rows:
        label = label_lines(row, names)
        height = max(sheet.TILE_HEIGHT, len(label) * sheet.LINE_HEIGHT)
        places.append(RowPlace(top, height, label))
        top += height + sheet.MARGIN
    return Layout(width, top, header, columns_top, places)


def draw_matrix(rows, names, notes):
    """A row of tiles for each row of the table, a column for each pass, under a header."""
    plan = layout(rows, names, notes)
    picture = Image.new('RGB', (plan.width, plan.height), sheet.BACKGROUND)
    draw = ImageDraw.Draw(picture)
    for index, line in enumerate(plan.header):
        draw.text((sheet.MARGIN, sheet.MARGIN + index * sheet.LINE_HEIGHT), line, fill=sheet.INK, font=sheet.FONT)
    for index, title in enumerate(PASSES):
        draw.text((tile_left(index), plan.columns_top), title, fill=sheet.INK, font=sheet.FONT)
    for row, place in zip(rows, plan.rows):
        for index, line in enumerate(place.label):
            draw.text((sheet.MARGIN, place.top + index * sheet.LINE_HEIGHT), sheet.drawable(line),
                      fill=sheet.INK, font=sheet.FONT)
        # Its members agree cell for cell: the first one's files stand for all.
        for index, p in enumerate(row.members[0].passes):
            sheet.draw_tile(picture, draw, tile_left(index), place.top, p.facts, p.lines)
    return picture


def main(argv):
    against = None
    if len(argv) == 4 and argv[2] == '--against':
        against = argv[3]
        argv = argv[:2]
    if len(argv) != 2 or any(arg.startswith('-') for arg in argv):
        print('usage: matrix.py MATRIX_DIR TEST_BITMAP [--against OLD.json]', file=sys.stderr)
        return 2
    matrix_dir, test_bitmap = argv
    if not os.path.isdir(matrix_dir):
        print(f'matrix.py: {matrix_dir} is not a folder', file=sys.stderr)
        return 2
    configurations, notes = read_matrix(matrix_dir, test_bitmap)
    for line in report(configurations, notes):
        print(line)
    path = os.path.join(matrix_dir, 'matrix.json')
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(as_json(configurations, notes), f, indent=1, ensure_ascii=False)
        f.write('\n')
    rows = merge(configurations)
    draw_matrix(rows, Names(configurations), notes).save(os.path.join(matrix_dir, 'matrix.png'), 'PNG')
    if against is None:
        return 0
    print()
    print(f'Against {against}:')
    sys.stdout.flush()
    return compare.compare_files(against, path)


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
