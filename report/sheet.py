#!/usr/bin/python3
"""Draws a contact sheet of a gdiplus trace folder, as trace_file.py reads it.

    python3 -m report.sheet TRACE_DIR TEST_BITMAP [OUTPUT]
    python3 sheet.py TRACE_DIR TEST_BITMAP [OUTPUT]     (the release's copy, beside trace_file.py)

One tile for the test bitmap, then one for every copy that calls.txt names, in
call order. Each tile shows the picture as Pillow decodes it, enlarged, and
under it: the file's name, format and size, what Pillow decoded (or why it
could not), how it differs from the test bitmap, and what GDI+ answered when
the program read it back. The same facts go to standard output, one line a
tile. OUTPUT defaults to TRACE_DIR/sheet.png.
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

if __package__:
    from . import arguments, trace_file
else:  # the release's copy, run as a script beside these two
    import arguments
    import trace_file

# The tile layout: the picture box holds the 48 x 48 test bitmap at 4x.
BOX = 48 * 4
COLUMNS = 4
MARGIN = 8
LINE_HEIGHT = 13
CAPTION_LINES = 7
TILE_WIDTH = 280
TILE_HEIGHT = BOX + MARGIN + CAPTION_LINES * LINE_HEIGHT + MARGIN

BACKGROUND = (255, 255, 255)
INK = (0, 0, 0)
FRAME = (128, 128, 128)
NO_PICTURE = (224, 224, 224)


def summarise(run):
    """The lines above the tiles: how the run went, and the tracer's notes."""
    if not run.found:
        return ['no calls.txt: only the test bitmap']
    if any(call.name == 'GdiplusShutdown' for call in run.calls):
        lines = [f'calls.txt: {len(run.calls)} calls, ends with GdiplusShutdown']
    elif run.calls:
        lines = [f'calls.txt: {len(run.calls)} calls, stops after call {run.calls[-1].number} '
                 '(no GdiplusShutdown)']
    else:
        lines = ['calls.txt: no calls']
    if run.not_understood:
        lines.append(f'lines not understood: {run.not_understood}')
    return lines + ['# ' + note for note in run.notes]


def caption(tile, facts, reference):
    """The lines under a tile, which are also its line on standard output."""
    lines = [tile.name + (' (test bitmap)' if tile.kind == 'test bitmap' else '')]
    if facts.size is None:
        lines.append('no file' + (f' (calls.txt: {tile.recorded_size} bytes)' if tile.recorded_size is not None else ''))
    else:
        lines.append(f'{facts.format or "unknown format"}, {facts.size} bytes')
        if tile.recorded_size is not None and tile.recorded_size != facts.size:
            lines[-1] += f' (calls.txt: {tile.recorded_size})'
    if facts.problem:
        lines.append(facts.problem)
        lines.append('not compared')
    else:
        width, height = facts.dimensions
        lines.append(f'decoded {facts.mode} {width}x{height}')
        if reference is None:
            lines.append('not compared: no test bitmap')
        elif facts.differing is None:
            lines.append(f'size differs from the test bitmap ({reference.width}x{reference.height})')
        elif facts.differing == 0:
            lines.append('exact')
        else:
            one = facts.differing == 1
            lines.append(f'{facts.differing} pixel{"" if one else "s"} differ{"s" if one else ""}, '
                         f'largest difference {facts.largest}')
    lines.extend(gdiplus_lines(tile))
    return lines


def gdiplus_lines(tile):
    if tile.kind == 'test bitmap':
        return ['GDI+: not traced, the reference']
    lines = []
    if tile.kind == 'wrote':
        lines.append(f'GDI+ save {tile.save_status or "unanswered"}' + (f' {tile.mime}' if tile.mime else ''))
    if not tile.read_back:
        lines.append('GDI+: not read back')
    elif tile.read_status is None:
        lines.append('GDI+ read: no answer recorded')
    elif tile.convert_status is None:
        lines.append(f'GDI+ read {tile.read_status}, not converted')
    else:
        bpp = f', bpp {tile.bpp}' if tile.bpp is not None else ''
        lines.append(f'GDI+ read {tile.read_status}, convert {tile.convert_status}{bpp}')
    return lines


# Drawing.

FONT = ImageFont.load_default()


def drawable(text):
    # The default font has Latin-1 glyphs only.
    return text.encode('latin-1', errors='replace').decode('latin-1')


def wrap(text, width):
    """Lines of text no wider than width pixels, broken at spaces where it can be."""
    lines, line = [], ''
    for word in drawable(text).split(' '):
        candidate = f'{line} {word}' if line else word
        if FONT.getlength(candidate) <= width or not line:
            line = candidate
        else:
            lines.append(line)
            line = word
        while FONT.getlength(line) > width:  # a word too long for a line of its own
            cut = len(line)
            while cut > 1 and FONT.getlength(line[:cut]) > width:
                cut -= 1
            lines.append(line[:cut])
            line = line[cut:]
    return lines + [line]


def layout(tile_count, header):
    """(columns, sheet width, header lines as drawn) for this many tiles under these header lines."""
    columns = min(COLUMNS, max(1, tile_count))
    width = MARGIN + columns * (TILE_WIDTH + MARGIN)
    lines = [part for line in header for part in wrap(line, width - 2 * MARGIN)]
    return columns, width, lines


def sheet_size(tile_count, header):
    """Width and height of the sheet for this many tiles under these header lines."""
    columns, width, lines = layout(tile_count, header)
    rows = -(-tile_count // columns)
    return width, MARGIN + len(lines) * LINE_HEIGHT + rows * (TILE_HEIGHT + MARGIN)


def tile_origin(index, tile_count, header):
    """Top left corner of tile number index."""
    columns, _, lines = layout(tile_count, header)
    row, column = divmod(index, columns)
    return MARGIN + column * (TILE_WIDTH + MARGIN), MARGIN + len(lines) * LINE_HEIGHT + row * (TILE_HEIGHT + MARGIN)


def draw_picture(sheet, draw, left, top, facts):
    """The picture enlarged in its box, or the reason there is none in its place."""
    left += (TILE_WIDTH - BOX) // 2
    frame = (left - 1, top - 1, left + BOX, top + BOX)
    if facts.picture is None:
        draw.rectangle(frame, fill=NO_PICTURE, outline=FRAME)
        lines = wrap(facts.problem, BOX - 2 * MARGIN)
        y = top + (BOX - len(lines) * LINE_HEIGHT) // 2
        for line in lines:
            draw.text((left + (BOX - FONT.getlength(line)) // 2, y), line, fill=INK, font=FONT)
            y += LINE_HEIGHT
        return
    draw.rectangle(frame, outline=FRAME)
    picture = facts.picture
    longest = max(picture.size)
    scale = BOX / longest if longest > BOX else BOX // longest
    size = (max(1, round(picture.width * scale)), max(1, round(picture.height * scale)))
    sheet.paste(picture.resize(size, Image.NEAREST), (left + (BOX - size[0]) // 2, top + (BOX - size[1]) // 2))


def draw_tile(sheet, draw, left, top, facts, lines):
    """One tile, TILE_WIDTH x TILE_HEIGHT from (left, top): the picture, and the caption lines under it."""
    draw_picture(sheet, draw, left, top, facts)
    text = [part for line in lines for part in wrap(line, TILE_WIDTH)]
    if len(text) > CAPTION_LINES:
        text = text[:CAPTION_LINES - 1] + ['...']
    y = top + BOX + MARGIN
    for line in text:
        draw.text((left, y), line, fill=INK, font=FONT)
        y += LINE_HEIGHT


def draw_sheet(header, tiles):
    """The sheet of [(facts, caption lines)] under the header lines."""
    sheet = Image.new('RGB', sheet_size(len(tiles), header), BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    y = MARGIN
    for line in layout(len(tiles), header)[2]:
        draw.text((MARGIN, y), line, fill=INK, font=FONT)
        y += LINE_HEIGHT
    for index, (facts, lines) in enumerate(tiles):
        left, top = tile_origin(index, len(tiles), header)
        draw_tile(sheet, draw, left, top, facts, lines)
    return sheet


PROG = 'report.sheet' if __package__ else 'sheet.py'


def parser():
    p = arguments.Parser(prog=PROG, description='Draws a contact sheet of a gdiplus trace folder.')
    p.add_argument('trace_dir', metavar='TRACE_DIR', type=arguments.folder,
                   help="the trace folder: calls.txt and the tracer's copies")
    p.add_argument('test_bitmap', metavar='TEST_BITMAP', type=arguments.picture,
                   help='the bitmap every copy is compared with (ant.bmp)')
    p.add_argument('output', metavar='OUTPUT', nargs='?', type=arguments.output_file,
                   help='the sheet, a PNG; by default TRACE_DIR/sheet.png')
    return p


def main(argv):
    args = parser().parse_args(argv)
    trace_dir, test_bitmap = args.trace_dir, args.test_bitmap
    output = args.output or os.path.join(trace_dir, 'sheet.png')

    run = trace_file.read_calls(trace_dir)
    if not run.found:
        print(f'{PROG}: no calls.txt in {trace_dir}: only the test bitmap', file=sys.stderr)
    tiles = trace_file.tile_records(run, trace_dir, test_bitmap)
    reference = trace_file.describe_file(test_bitmap, None).picture
    drawn = []
    for tile in tiles:
        facts = trace_file.describe_file(tile.path, reference)
        lines = caption(tile, facts, reference)
        print(' | '.join(lines))
        drawn.append((facts, lines))
    draw_sheet(summarise(run), drawn).save(output, 'PNG')
    return 0


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
