#!/usr/bin/python3
"""Draws a contact sheet of a gdiplus trace folder.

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
from dataclasses import dataclass, field
from typing import Optional

from PIL import Image, ImageChops, ImageDraw, ImageFont, UnidentifiedImageError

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


@dataclass
class Tile:
    name: str
    path: str
    kind: str                   # 'test bitmap', 'read' or 'wrote'
    recorded_size: Optional[int] = None
    save_status: Optional[str] = None
    mime: Optional[str] = None
    read_back: bool = False
    read_status: Optional[str] = None
    convert_status: Optional[str] = None
    bpp: Optional[str] = None


def same_file(a, b):
    # Windows file names do not tell case apart.
    return a is not None and b is not None and a.casefold() == b.casefold()


def next_read(calls, after, filename):
    """Index of the read of filename that follows calls[after], unless the file is saved again first."""
    for i in range(after + 1, len(calls)):
        call = calls[i]
        if not same_file(call.args.get('filename'), filename):
            continue
        if call.name == 'GdipCreateBitmapFromFile':
            return i
        if call.name == 'GdipSaveImageToFile':
            return None
    return None


def fill_read_back(tile, calls, index):
    """What GDI+ answered to the read calls[index]: its status, and the conversion of the bitmap it gave."""
    read = calls[index]
    tile.read_back = True
    tile.read_status = read.result
    bitmap = read.outs.get('*bitmap')
    if not bitmap or bitmap == 'NULL':
        return
    for call in calls[index + 1:]:
        if call.name == 'GdipDisposeImage' and call.args.get('image') == bitmap:
            return
        if call.name == 'GdipCreateHBITMAPFromBitmap' and call.args.get('bitmap') == bitmap:
            tile.convert_status = call.result
            tile.bpp = call.outs.get('bpp')
            return


def tile_records(run, trace_dir, test_bitmap):
    """The tiles of a trace: the test bitmap first, then every copy calls.txt names, in call order."""
    tiles = [Tile(os.path.basename(test_bitmap), test_bitmap, 'test bitmap')]
    calls = run.calls
    for i, call in enumerate(calls):
        if call.name == 'GdipCreateBitmapFromFile':
            copy = trace_file.unquote(call.args.get('copy'))
            if copy is None:
                continue
            tile = Tile(copy, os.path.join(trace_dir, copy), 'read',
                        recorded_size=trace_file.size_or_none(call.args.get('file')))
            fill_read_back(tile, calls, i)
        elif call.name == 'GdipSaveImageToFile':
            copy = trace_file.unquote(call.outs.get('copy'))
            if copy is None:
                continue
            tile = Tile(copy, os.path.join(trace_dir, copy), 'wrote',
                        recorded_size=trace_file.size_or_none(call.outs.get('file')),
                        save_status=call.result, mime=trace_file.unquote(call.args.get('mime')))
            read = next_read(calls, i, call.args.get('filename'))
            if read is not None:
                fill_read_back(tile, calls, read)
        else:
            continue
        tiles.append(tile)
    return tiles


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


# Describing a file as Pillow sees it.

@dataclass
class FileFacts:
    format: Optional[str] = None    # as Pillow identifies it
    size: Optional[int] = None      # bytes; None when there is no file
    mode: Optional[str] = None
    dimensions: Optional[tuple] = None
    problem: Optional[str] = None   # why there is no picture
    differing: Optional[int] = None
    largest: Optional[int] = None
    picture: Optional[Image.Image] = field(default=None, repr=False)  # RGB


class Undecodable(Exception):
    def __init__(self, reason, format=None):
        super().__init__(reason)
        self.reason, self.format = reason, format


def unopenable(path):
    """Why Pillow will not open the file: the format whose signature it has, and what stops that format's reader."""
    with open(path, 'rb') as f:
        prefix = f.read(16)
    if not prefix:
        # As a failed save may leave it; some formats' signature checks cannot take it.
        return Undecodable('empty file')
    for name in Image.ID:
        factory, accept = Image.OPEN[name]
        if not accept or not accept(prefix):
            continue
        try:
            with open(path, 'rb') as f:
                factory(f, os.path.basename(path))
        except Exception as error:
            # Pillow's readers turn running out of data while parsing into a SyntaxError.
            if isinstance(error, EOFError) or isinstance(error.__cause__, EOFError):
                return Undecodable('truncated: no image data', name)
            return Undecodable(f'undecodable: {error}' if str(error) else 'undecodable', name)
        return Undecodable('undecodable', name)
    return Undecodable('not an image')


def undecodable_because(error, path, format):
    message = str(error).replace(path, os.path.basename(path))
    return Undecodable(f'{"truncated" if "truncated" in message.lower() else "undecodable"}: {message}', format)


def decode(path):
    """(format, mode, dimensions, RGB picture) of the file's first picture; raises Undecodable."""
    try:
        image = Image.open(path)
    except UnidentifiedImageError:
        raise unopenable(path) from None
    except Exception as error:
        raise undecodable_because(error, path, unopenable(path).format) from None
    with image:
        try:
            image.load()
        except Exception as error:
            # A header that parses, with the picture's data to start where the file ends.
            if image.tile and image.tile[0][2] >= os.path.getsize(path):
                raise Undecodable('truncated: no image data', image.format) from None
            raise undecodable_because(error, path, image.format) from None
        return image.format, image.mode, image.size, image.convert('RGB')


def describe_file(path, reference):
    """What Pillow makes of the file at path, compared with reference (an RGB image, or None)."""
    facts = FileFacts()
    if not os.path.isfile(path):
        facts.problem = 'missing'
        return facts
    facts.size = os.path.getsize(path)
    try:
        facts.format, facts.mode, facts.dimensions, facts.picture = decode(path)
    except Undecodable as failure:
        facts.problem, facts.format = failure.reason, failure.format
        return facts
    if reference is not None and reference.size == facts.picture.size:
        difference = ImageChops.difference(facts.picture, reference)
        pixels = [p for p in difference.getdata() if p != (0, 0, 0)]
        facts.differing = len(pixels)
        facts.largest = max((max(p) for p in pixels), default=0)
    return facts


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
    tiles = tile_records(run, trace_dir, test_bitmap)
    reference = describe_file(test_bitmap, None).picture
    drawn = []
    for tile in tiles:
        facts = describe_file(tile.path, reference)
        lines = caption(tile, facts, reference)
        print(' | '.join(lines))
        drawn.append((facts, lines))
    draw_sheet(summarise(run), drawn).save(output, 'PNG')
    return 0


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
