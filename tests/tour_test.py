"""gdiplus_tour.exe, a tour of GDI+'s flat interface, under this machine's Wine in scratch folders
of its own: alone against Wine's GDI+, where it exits 0, two runs print the same and what it
printed matches the files it wrote; and beside the tracer, where it prints the same again and its
trace holds every call the source makes, with the arguments the source passed."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from helpers import LIMIT, ROOT, TOUR, text

TRACER = os.environ.get('GDIPLUS_TRACE_DLL', '')
WINE = shlex.split(os.environ.get('TOUR_WINE', ''))
SOURCE = os.path.join(ROOT, 'tests', 'gdiplus_tour.cpp')

STAGES = ['shapes', 'path', 'region', 'transform', 'clip', 'text', 'image']
PNG_ENCODER = '{557CF406-1A04-11D3-9A73-0000F81EF32E}'
BMP_ENCODER = '{557CF400-1A04-11D3-9A73-0000F81EF32E}'

# The fills that an argument asks for: black, then 2 x 2 squares at these places in these colours.
FILL_COLOURS = [0xffff4000, 0xff00c040, 0xff4060ff]


def fill_place(i):
    """Where the program puts fill I: back at the same place only every 3782 fills."""
    return i * 7 % 62, i * 13 % 61


def fnv1a(data):
    hash = 2166136261
    for byte in data:
        hash = ((hash ^ byte) * 16777619) & 0xffffffff
    return f'{hash:08x}'


def checksum(picture):
    """The program's checksum of a picture: FNV-1a over its pixels as 32-bit ARGB in memory (B, G, R, A)."""
    r, g, b, a = picture.convert('RGBA').split()
    return fnv1a(Image.merge('RGBA', (b, g, r, a)).tobytes())


def fills_checksum(count):
    picture = Image.new('RGBA', (64, 64), (0, 0, 0, 255))
    for i in range(count):
        x, y = fill_place(i)
        colour = FILL_COLOURS[i % 3]
        picture.paste((colour >> 16 & 0xff, colour >> 8 & 0xff, colour & 0xff, colour >> 24), (x, y, x + 2, y + 2))
    return checksum(picture)


def source_calls():
    """The names of the GDI+ functions the source calls, outside its comments."""
    with open(SOURCE) as f:
        code = re.sub(r'//.*', '', f.read())
    return sorted(set(re.findall(r'\b(Gdip\w+)\(', code)))


def printed_failures(lines):
    """(name, status) of each call the program said failed, in order."""
    failures = []
    for line in lines:
        if found := re.match(r'failed: (\w+) status (\d+)$', line):
            failures.append((found[1], int(found[2])))
        elif found := re.match(r'no generic sans serif family: status (\d+)$', line):
            failures.append(('GdipGetGenericFontFamilySansSerif', int(found[1])))
    return failures


def tour(folder, *args, traced=False):
    """(exit status, output lines, standard error) of the program copied into FOLDER and run there:
    against Wine's GDI+, or with the tracer beside it forwarding to Wine's, tracing into FOLDER/trace."""
    os.makedirs(folder, exist_ok=True)
    shutil.copy(TOUR, os.path.join(folder, 'gdiplus_tour.exe'))
    env = dict(os.environ, WINEDLLOVERRIDES='gdiplus=b')
    if traced:
        shutil.copy(TRACER, os.path.join(folder, 'gdiplus.dll'))
        trace = os.path.join(folder, 'trace')
        env.update(WINEDLLOVERRIDES='gdiplus=n,b', GDIPLUS_TRACE_DIR='Z:' + trace.replace('/', '\\'))
    # Into files, not pipes: a process that Wine starts beside the program (a desktop's
    # explorer.exe) may inherit its output and hold a pipe open (docs/wine-pitfalls.md).
    output, error = os.path.join(folder, 'output.txt'), os.path.join(folder, 'error.txt')
    with open(output, 'wb') as out, open(error, 'wb') as err:
        status = subprocess.run([*WINE, 'gdiplus_tour.exe', *args], cwd=folder, env=env, stdout=out, stderr=err,
                                timeout=LIMIT).returncode
    return status, text(output).replace('\r', '').splitlines(), text(error)


def values(lines):
    """What the output says, by the word before its colon (the last line for a word that comes more than once)."""
    return {line.split(': ', 1)[0]: line.split(': ', 1)[1] for line in lines if ': ' in line}


class Tour(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(TOUR), f'no program at {TOUR!r}')
        self.assertTrue(WINE, 'no Wine command in TOUR_WINE')
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def test_untraced_it_exits_0_and_the_output_matches_the_files(self):
        first = tour(os.path.join(self.scratch, 'first'))
        second = tour(os.path.join(self.scratch, 'second'))
        status, lines, error = first
        self.assertEqual(status, 0, '\n'.join(lines) + error)
        self.assertEqual(second, first, 'two runs differ')
        self.assertFalse([line for line in lines if line.startswith('failed')], lines)
        said = values(lines)
        for stage in STAGES:
            self.assertRegex(said.get(stage, ''), r'^[0-9a-f]{8}$', f'no checksum for {stage}')
        self.assertEqual(len({said[stage] for stage in STAGES}), len(STAGES), 'two stages drew the same')
        self.assertNotIn('fills', ' '.join(lines), 'fills without an argument')
        folder = os.path.join(self.scratch, 'first')
        # The sizes it gave are the files', the stream's PNG is the file's, and what it drew last is
        # what Pillow reads from both files and what the library read back.
        for name in ('tour.png', 'tour.bmp'):
            self.assertIn(f'saved: {name} {os.path.getsize(os.path.join(folder, name))} bytes', lines)
            with Image.open(os.path.join(folder, name)) as picture:
                self.assertEqual(picture.size, (64, 64))
                self.assertEqual(checksum(picture), said['image'], name)
        self.assertEqual(said['stream'], f'png {os.path.getsize(os.path.join(folder, "tour.png"))} bytes')
        self.assertIn(f'loaded: tour.png 64x64 format 0x26200a {said["image"]}', lines)
        self.assertIn(f'loaded: tour.bmp {said["image"]}', lines)
        self.assertRegex(said['measured'], r'^6 characters, 1 lines, [1-9]')

    def test_an_argument_adds_that_many_fills(self):
        _, plain, _ = tour(os.path.join(self.scratch, 'plain'))
        for count in (1, 200, 1000):
            with self.subTest(count=count):
                status, lines, error = tour(os.path.join(self.scratch, str(count)), str(count))
                self.assertEqual(status, 0, '\n'.join(lines) + error)
                self.assertEqual(lines, plain + [f'fills {count}: {fills_checksum(count)}'])
        for wrong in (['ten'], ['1', '2'], ['-5']):
            with self.subTest(arguments=wrong):
                status, lines, error = tour(os.path.join(self.scratch, 'wrong'), *wrong)
                self.assertEqual((status, lines), (2, []))
                self.assertIn('usage: gdiplus_tour [NUMBER_OF_FILLS]', error)

    def test_traced_the_output_is_the_same_and_the_trace_has_every_call(self):
        self.assertTrue(os.path.isfile(TRACER), f'no tracer at {TRACER!r}')
        fills = 30
        untraced = tour(os.path.join(self.scratch, 'untraced'), str(fills))
        traced = tour(os.path.join(self.scratch, 'traced'), str(fills), traced=True)
        self.assertEqual(untraced[0], 0, '\n'.join(untraced[1]) + untraced[2])
        self.assertEqual(traced[:2], untraced[:2], traced[2])
        with open(os.path.join(self.scratch, 'traced', 'trace', 'calls.txt'), errors='replace') as f:
            calls = [line.rstrip('\n') for line in f if re.match(r'\d+ ', line) and line.endswith('\n')]
        by_name = {}
        for line in calls:
            by_name.setdefault(line.split()[1], []).append(line)
        missing = [name for name in source_calls() if name not in by_name]
        self.assertFalse(missing, 'calls the trace does not have')
        # The calls the trace says failed are those the program said did, with the same status.
        traced_failures = [(line.split()[1], int(status[2])) for line in calls
                           if (status := re.search(r' -> (\w+)\((\d+)\)', line)) and status[1] != 'Ok']
        self.assertEqual(traced_failures, printed_failures(untraced[1]))

        # The arguments of a dozen calls as the source passes them, each in a line of that call.
        cases = [
            ('GdipCreateSolidFill', 'color=0xff2060a0'),
            ('GdipCreateHatchBrush', 'forecol=0xff000000 backcol=0xffffd000'),
            ('GdipCreateLineBrushI', 'point1={0,0} point2={64,32} color1=0xffff0000 color2=0xff0000ff'),
            ('GdipCreatePen1', 'color=0xff102030 width=2.5'),
            ('GdipFillEllipse', 'x=24.5 y=2 width=18 height=12'),
            ('GdipDrawLineI', 'x1=2 y1=18 x2=60 y2=22'),
            ('GdipFillPolygonI', 'points=[{2,40},{20,34},{30,60},{6,62}] count=4'),
            ('GdipDrawPolygon', 'points=[{4.5,26},{30,24.5},{16,33.25}] count=3'),
            ('GdipDrawBezier', 'x1=2 y1=62 x2=20 y2=40 x3=44 y3=64 x4=62 y4=42'),
            ('GdipAddPathArc', 'x=30 y=4 width=28 height=28 startAngle=-90 sweepAngle=180'),
            ('GdipScaleMatrix', 'sx=1.5 sy=0.75'),
            ('GdipSetClipRectI', 'x=4 y=4 width=56 height=40'),
            ('GdipCreateRegionRect', 'rect={8,8,40,40}'),
            ('GdipCombineRegionRectI', 'rect={40,40,20,20}'),
            ('GdipCreateFont', 'emSize=12.5'),
            ('GdipDrawString', 'string="Tour 1" length=-1'),
            ('GdipDrawString', 'layoutRect={0,4,64,56}'),
            ('GdipSetImageAttributesGamma', 'gamma=1.75'),
            ('GdipDrawImageRectRectI', 'dstx=32 dsty=0 dstwidth=32 dstheight=64 srcx=0 srcy=0 srcwidth=16 srcheight=16'),
            ('GdipSaveImageToStream', f'clsidEncoder={PNG_ENCODER}'),
            ('GdipSaveImageToFile', f'filename="tour.png" clsidEncoder={PNG_ENCODER}'),
            ('GdipSaveImageToFile', f'filename="tour.bmp" clsidEncoder={BMP_ENCODER}'),
            ('GdipLoadImageFromFile', 'filename="tour.png"'),
            ('GdipCreateBitmapFromFile', 'filename="tour.bmp"'),
            ('GdipBitmapLockBits', 'flags=ImageLockModeRead(0x1) format=PixelFormat32bppARGB(0x26200a)'),
            # Arrays whole and no further, whether their count comes after them, before them, is shared by
            # two, or is decided by the flags (one position with realized advance, one a glyph without).
            ('GdipCreatePath2', 'points=[{1,1},{9,1},{9,9}] types=[0,1,129] count=3 fillMode=FillModeWinding(1)'),
            ('GdipSetLinePresetBlend',
             'blend=[0xff0000ff,0xff00ff00,0xffff0000,0xff00ffff,0xffffff00] positions=[0,0.2,0.5,0.8,1] count=5'),
            ('GdipSetStringFormatMeasurableCharacterRanges', 'rangeCount=3 ranges=[{0,1},{2,3},{5,1}]'),
            ('GdipDrawDriverString', 'text=[84,111,117,114] length=4'),
            ('GdipDrawDriverString',
             'positions=[{2,60}] flags=DriverStringOptionsCmapLookup|DriverStringOptionsRealizedAdvance(0x5)'),
            ('GdipDrawDriverString', 'positions=[{40,60},{46,60},{52,60},{58,60}] flags=DriverStringOptionsCmapLookup(0x1)'),
            ('GdipTranslateRegionI', 'dx=-7 dy=3'),
        ]
        # What the library gave back, as the program printed it.
        said = values(untraced[1])
        characters, lines = re.match(r'(\d+) characters, (\d+) lines', said['measured']).groups()
        cases += [('GdipGetPointCount', f'*count={said["path points"]}'),
                  ('GdipMeasureString', f'*codepointsFitted={characters} *linesFilled={lines}'),
                  ('GdipGetImagePixelFormat', '*format=PixelFormat32bppARGB(0x26200a)'),
                  # Arrays given back, each element as the program printed it.
                  ('GdipGetLineColors', '*colors=[' + ','.join('0x' + c for c in said['line colours'].split()) + ']'),
                  ('GdipGetMatrixElements', '*matrixOut=[' + ','.join(said['matrix'].split()) + ']')]
        for name, arguments in cases:
            with self.subTest(call=name, arguments=arguments):
                found = by_name.get(name, [])
                self.assertTrue([line for line in found if f' {arguments} ' in f'{line} '], found)

        # An object the library gave back is the one the program passes on.
        handles = [('GdipGetImageGraphicsContext', 'graphics', 'GdipGraphicsClear', 'graphics'),
                   ('GdipCreateSolidFill', 'brush', 'GdipFillRectangleI', 'brush'),
                   ('GdipCreatePen1', 'pen', 'GdipDrawLineI', 'pen'),
                   ('GdipCreatePath', 'path', 'GdipFillPath', 'path'),
                   ('GdipCreateImageAttributes', 'imageattr', 'GdipDrawImageRectRect', 'imageAttributes')]
        for maker, given, user, passed in handles:
            with self.subTest(made_by=maker, used_by=user):
                made = re.search(rf' \*{given}=(0x[0-9a-f]+)', by_name[maker][0])
                used = re.search(rf' {passed}=(0x[0-9a-f]+)', by_name[user][0])
                self.assertTrue(made and used and made[1] == used[1], (by_name[maker][0], by_name[user][0]))

        # The fills, last of the calls of their name, in order, at the places the program chose.
        places = [re.search(r' x=(\d+) y=(\d+) width=2 height=2 ', line) for line in by_name['GdipFillRectangleI'][-fills:]]
        self.assertEqual([place and (int(place[1]), int(place[2])) for place in places],
                         [fill_place(i) for i in range(fills)])


if __name__ == '__main__':
    unittest.main()
