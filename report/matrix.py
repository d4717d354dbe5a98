#!/usr/bin/python3
"""Gathers the traced runs of scripts/matrix into one table, matrix.json and matrix.png.

    report/matrix.py MATRIX_DIR TEST_BITMAP

MATRIX_DIR holds a folder for each configuration, in run order by name, with
what scripts/traced-run leaves there (calls.txt and the copies, output.txt,
error.txt, exit-status, wine-version) and what scripts/matrix adds (target,
screen: a depth or 'none'); and notes.txt, a line for each thing that kept
rows out. The table goes to standard output, a row a configuration and a
column for each encoder's pass; matrix.json holds the same facts for
programs, and matrix.png draws each pass's file as the contact sheet does.
"""
import json
import os
import sys
from dataclasses import dataclass
from typing import Optional

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sheet  # noqa: E402 (found once this script's folder is on the path)

PASSES = ['#0 PNG', '#1 TIFF', '#2 GIF', '#3 JPEG', '#4 BMP']
LABEL_WIDTH = 150


@dataclass
class Pass:
    title: str
    cell: str                   # how the pass went, in the table's words
    facts: sheet.FileFacts      # the written file as Pillow sees it
    lines: list                 # the caption under its tile


@dataclass
class Configuration:
    wine: str
    target: str
    screen: Optional[int]       # None: no screen
    output: list                # standard output, a string a line
    error: str
    exit_status: Optional[int]  # None: the run did not happen
    files: list                 # [(Tile, FileFacts)] of every copy, in call order
    passes: list                # [Pass], one for each of PASSES

    def first_bpp(self):
        prefix = 'image1 bpp: '
        if self.output and self.output[0].startswith(prefix):
            return self.output[0][len(prefix):]
        return '-'

    def screen_name(self):
        return 'none' if self.screen is None else str(self.screen)


def read_text(folder, name, default=''):
    try:
        with open(os.path.join(folder, name), 'rb') as f:
            return f.read().decode('utf-8', errors='replace').replace('\r\n', '\n')
    except FileNotFoundError:
        return default


def read_int(folder, name):
    text = read_text(folder, name).strip()
    return int(text) if text.lstrip('-').isdigit() else None


def describe_pass(index, save, output, exit_status, reference):
    """How pass index went: from the program's lines, and from the file its save wrote (a Tile or None)."""
    title = PASSES[index]
    number = f'#{index}'
    if number not in output:
        return Pass(title, '-', sheet.FileFacts(problem='not reached'), [title, 'not reached'])
    at = output.index(number)
    stopped = at == len(output) - 1 and exit_status != 0
    if f'failed at {number}' in output:
        lines = [title, 'failed at the save']
        if save is not None:
            lines.append(f'GDI+ save {save.save_status or "unanswered"}')
        return Pass(title, 'failed at the save', sheet.FileFacts(problem='failed at the save'), lines)
    if save is None:
        facts = sheet.FileFacts(problem='no save in the trace')
        cell, lines = 'no save in the trace', [title, 'no save in the trace']
    else:
        facts = sheet.describe_file(save.path, reference)
        lines = sheet.caption(save, facts, reference)
        if facts.size is None:
            cell = 'no copy'
        elif facts.problem:
            cell = f'{facts.size} B not decodable'
        elif facts.differing is None:
            cell = f'{facts.size} B {facts.dimensions[0]}x{facts.dimensions[1]}'
        elif facts.differing == 0:
            cell = f'{facts.size} B exact'
        else:
            cell = f'{facts.size} B, {facts.differing} px differ'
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
            save = written.get(copy) or sheet.Tile('no copy', '', 'wrote', save_status=saves[index].result)
        passes.append(describe_pass(index, save, output, exit_status, reference))
    return Configuration(
        wine=read_text(folder, 'wine-version').strip() or 'unknown',
        target=read_text(folder, 'target').strip() or 'unknown',
        screen=int(screen) if screen.isdigit() else None,
        output=output,
        error=read_text(folder, 'error.txt'),
        exit_status=exit_status,
        files=files,
        passes=passes)


def read_matrix(matrix_dir, test_bitmap):
    """([Configuration] in run order, [note])."""
    reference = sheet.describe_file(test_bitmap, None).picture
    folders = sorted(entry.path for entry in os.scandir(matrix_dir) if entry.is_dir())
    configurations = [read_configuration(folder, reference, test_bitmap) for folder in folders]
    notes = [line for line in read_text(matrix_dir, 'notes.txt').splitlines() if line.strip()]
    return configurations, notes


def table_rows(configurations):
    header = ['Wine', 'target', 'screen', 'bpp'] + PASSES + ['exit']
    rows = [header]
    for c in configurations:
        exit_status = 'did not run' if c.exit_status is None else str(c.exit_status)
        rows.append([c.wine.split(' ')[0], c.target, c.screen_name(), c.first_bpp()]
                    + [p.cell for p in c.passes] + [exit_status])
    return rows


def table(configurations):
    """The table as lines of text, columns aligned, in Markdown's form."""
    rows = table_rows(configurations)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    line = lambda row: '| ' + ' | '.join(cell.ljust(width) for cell, width in zip(row, widths)) + ' |'
    rule = '| ' + ' | '.join('-' * width for width in widths) + ' |'
    return [line(rows[0]), rule] + [line(row) for row in rows[1:]]


def as_json(configurations, notes):
    records = []
    for c in configurations:
        records.append({
            'wine': c.wine,
            'target': c.target,
            'screen': c.screen,
            'output': c.output,
            'error': c.error,
            'exit_status': c.exit_status,
            'files': [{'name': tile.name,
                       'bytes': facts.size,
                       'decoded': facts.picture is not None,
                       'differing_pixels': facts.differing if facts.picture is not None else None}
                      for tile, facts in c.files],
        })
    return {'configurations': records, 'notes': notes}


def label_lines(c):
    exit_status = 'did not run' if c.exit_status is None else f'exit status {c.exit_status}'
    return [c.wine.split(' ')[0], c.target, 'no screen' if c.screen is None else f'depth {c.screen}',
            f'image1 bpp: {c.first_bpp()}', exit_status]


def draw_matrix(configurations, notes):
    """A row of tiles for each configuration, a column for each pass, under a header."""
    count = f'{len(configurations)} configuration' + ('' if len(configurations) == 1 else 's')
    header = [f'{count}; each tile is the file a pass wrote, as Pillow decodes it'] + notes
    width = sheet.MARGIN + LABEL_WIDTH + len(PASSES) * (sheet.TILE_WIDTH + sheet.MARGIN)
    header = [part for line in header for part in sheet.wrap(line, width - 2 * sheet.MARGIN)]
    top = sheet.MARGIN + (len(header) + 1) * sheet.LINE_HEIGHT + sheet.MARGIN
    row_height = sheet.TILE_HEIGHT + sheet.MARGIN
    picture = Image.new('RGB', (width, top + len(configurations) * row_height), sheet.BACKGROUND)
    draw = ImageDraw.Draw(picture)
    y = sheet.MARGIN
    for line in header:
        draw.text((sheet.MARGIN, y), line, fill=sheet.INK, font=sheet.FONT)
        y += sheet.LINE_HEIGHT
    columns_left = sheet.MARGIN + LABEL_WIDTH
    for index, title in enumerate(PASSES):
        draw.text((columns_left + index * (sheet.TILE_WIDTH + sheet.MARGIN), y), title, fill=sheet.INK, font=sheet.FONT)
    for row, c in enumerate(configurations):
        row_top = top + row * row_height
        y = row_top
        for line in label_lines(c):
            draw.text((sheet.MARGIN, y), sheet.drawable(line), fill=sheet.INK, font=sheet.FONT)
            y += sheet.LINE_HEIGHT
        for index, p in enumerate(c.passes):
            left = columns_left + index * (sheet.TILE_WIDTH + sheet.MARGIN)
            sheet.draw_tile(picture, draw, left, row_top, p.facts, p.lines)
    return picture


def main(argv):
    if len(argv) != 2:
        print('usage: matrix.py MATRIX_DIR TEST_BITMAP', file=sys.stderr)
        return 2
    matrix_dir, test_bitmap = argv
    if not os.path.isdir(matrix_dir):
        print(f'matrix.py: {matrix_dir} is not a folder', file=sys.stderr)
        return 1
    configurations, notes = read_matrix(matrix_dir, test_bitmap)
    for line in table(configurations):
        print(line)
    for note in notes:
        print(note)
    with open(os.path.join(matrix_dir, 'matrix.json'), 'w', encoding='utf-8') as f:
        json.dump(as_json(configurations, notes), f, indent=1)
        f.write('\n')
    draw_matrix(configurations, notes).save(os.path.join(matrix_dir, 'matrix.png'), 'PNG')
    return 0


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
