"""gdiplus_tour.exe, a tour of GDI+'s flat interface, under this machine's Wine in scratch folders
of its own: alone against Wine's GDI+, where it exits 0, two runs print the same and what it
printed matches the files it wrote; and beside the tracer, where it prints the same again and its
trace holds every call the source makes, with the arguments the source passed, and keeps what the
program handed over that is no file (a stream, pixels, locked bits, a DC, GDI bitmaps) as the
program passed it, each once, and says what DCs it drew on."""
import os
import re
import shlex
import struct
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from helpers import LIMIT, ROOT, TOUR, text
from report import trace_file

TRACER = os.environ.get('GDIPLUS_TRACE_DLL', '')
WINE = shlex.split(os.environ.get('TOUR_WINE', ''))
SOURCE = os.path.join(ROOT, 'tests', 'gdiplus_tour.cpp')

STAGES = ['shapes', 'path', 'region', 'transform', 'clip', 'text', 'image', 'handed over']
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
        elif found := re.match(r'refused: (\w+) status (\d+)$', line):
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


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def memory_dc_pattern():
    """The 24 x 16 pixels the tour puts in its memory DC's DIB section before it draws there."""
    return b''.join(struct.pack('<I', (0x00102030 * (i % 5) + (i & 0xff)) & 0xffffffff) for i in range(24 * 16))


def rows(data, stride, height, row):
    """The ROW bytes of each of HEIGHT rows STRIDE bytes apart."""
    return b''.join(data[y * stride:y * stride + row] for y in range(height))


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
                self.assertEqual(checksum(picture), said[STAGES[-1]], name)
        self.assertEqual(said['stream'], f'png {os.path.getsize(os.path.join(folder, "tour.png"))} bytes')
        self.assertIn(f'loaded: tour.png 64x64 format 0x26200a {said[STAGES[-1]]}', lines)
        self.assertIn(f'loaded: tour.bmp {said[STAGES[-1]]}', lines)
        # Read back from a stream of the PNG's bytes, the same picture; the pixels it handed over, the
        # files of them.
        self.assertEqual((said['from a stream'], said['image from a stream']), (said[STAGES[-1]], '64'))
        with open(os.path.join(folder, 'passed-stream.bin'), 'rb') as f:
            self.assertEqual(f.read(), read(os.path.join(folder, 'tour.png')))
        self.assertEqual(os.path.getsize(os.path.join(folder, 'passed-scan0.bin')), 64 * 11 + 20 * 3)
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
            calls = [line.rstrip('\n') for line in f if re.match(r'\d+ ', line)]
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

    def test_traced_what_it_handed_over_is_kept_once_as_it_passed_it(self):
        self.assertTrue(os.path.isfile(TRACER), f'no tracer at {TRACER!r}')
        folder = os.path.join(self.scratch, 'traced')
        status, lines, error = tour(folder, traced=True)
        self.assertEqual(status, 0, '\n'.join(lines) + error)
        trace = os.path.join(folder, 'trace')
        calls = trace_file.read_calls(trace).calls

        def passed(name):
            return read(os.path.join(folder, name))

        def kept(call, key):
            fields = {**call.args, **call.outs}
            self.assertIn(f'{key}.kept', fields, f'{call.number} {call.name}: nothing kept of {key}')
            file = trace_file.unquote(fields[f'{key}.kept'])
            self.assertTrue(file, f'{call.number} {call.name}: {key} not kept')
            data = read(os.path.join(trace, file))
            self.assertEqual(int(fields[f'{key}.size']), len(data), f'{call.number} {call.name}: {key}.size')
            return data

        def calls_of(name, **having):
            found = [c for c in calls if c.name == name and all(c.args.get(k) == v for k, v in having.items())]
            self.assertTrue(found, f'no {name} with {having}')
            return found

        # The pixels, the same buffer twice: as many bytes as width, height and stride say, one file for both.
        from_pixels = calls_of('GdipCreateBitmapFromScan0', stride='64')
        self.assertEqual(len(from_pixels), 2)
        for call in from_pixels:
            with self.subTest(call=call.number):
                self.assertEqual(call.args['scan0.size'], str(64 * 11 + 20 * 3))
                self.assertEqual(kept(call, 'scan0'), passed('passed-scan0.bin'))
        self.assertEqual(from_pixels[0].args['scan0.kept'], from_pixels[1].args['scan0.kept'])
        # The same memory as rows upside down (the stride negative, the first row the highest): the same bytes.
        upside_down, = calls_of('GdipCreateBitmapFromScan0', stride='-64')
        self.assertEqual(upside_down.args['scan0.size'], str(64 * 11 + 20 * 3))
        self.assertEqual(upside_down.args['scan0.kept'], from_pixels[0].args['scan0.kept'])
        # Memory that cannot be read, where the library refuses the call: its size, nothing kept, no crash.
        refused, = calls_of('GdipCreateBitmapFromScan0', stride='62')
        self.assertEqual((refused.result, refused.args['scan0.size'], refused.args['scan0.kept']),
                         ('InvalidParameter(2)', str(62 * 15 + 16 * 4), 'none'))
        # No pixels where none are passed.
        self.assertFalse([c for c in calls_of('GdipCreateBitmapFromScan0', scan0='NULL') if 'scan0.kept' in c.args])

        # The stream the library wrote, then read twice from another stream of the same bytes: one file.
        saved, = calls_of('GdipSaveImageToStream')
        written = kept(saved, 'stream')
        self.assertEqual(written, passed('tour.png'))
        for name in ('GdipCreateBitmapFromStream', 'GdipLoadImageFromStream'):
            with self.subTest(call=name):
                read_back, = [c for c in calls_of(name) if c.args['stream'] != 'NULL']
                self.assertEqual(kept(read_back, 'stream'), passed('passed-stream.bin'))
                self.assertEqual(read_back.args['stream.kept'], saved.outs['stream.kept'])

        # The bits written through a lock, at the unlock, row by row at the lock's stride.
        unlock, = [c for c in calls_of('GdipBitmapUnlockBits') if 'lockedBitmapData.kept' in c.args]
        record = dict(re.findall(r'(\w+)=(\w+)', unlock.args['lockedBitmapData']))
        width, height, stride = int(record['Width']), int(record['Height']), int(record['Stride'])
        self.assertEqual((width, height), (8, 5))
        bits = kept(unlock, 'lockedBitmapData')
        self.assertEqual(len(bits), stride * (height - 1) + width * 4)
        self.assertEqual(rows(bits, stride, height, width * 4), passed('passed-locked.bin'))
        # Only bits locked for writing are kept: the tour's checksums lock for reading.
        self.assertEqual(len([c for c in calls_of('GdipBitmapUnlockBits') if 'lockedBitmapData.kept' in c.args]), 1)

        # The memory DC, as it was before the library drew on it; the GDI bitmaps, with their palette.
        on_dc, on_screen = calls_of('GdipCreateFromHDC')
        self.assertEqual([on_dc.args.get(f'hdc.{k}') for k in ('kind', 'width', 'height', 'bpp')],
                         ['memory', '24', '16', '32'])
        self.assertEqual(on_screen.args.get('hdc.kind'), 'screen')
        self.assertRegex(' '.join(on_screen.args.get(f'hdc.{k}', '') for k in ('width', 'height', 'bpp')),
                         r'^[1-9]\d* [1-9]\d* (8|15|16|24|32)$')
        self.assertNotIn('hdc.kept', on_screen.args)
        self.assertEqual(kept(on_dc, 'hdc'), memory_dc_pattern())
        dib32, dib8 = calls_of('GdipCreateBitmapFromHBITMAP')[-2:]
        self.assertEqual((dib32.args['hbm.dib'], dib8.args['hbm.dib']), ('TRUE', 'TRUE'))
        self.assertEqual(kept(dib32, 'hbm'), passed('passed-hbm32.bin'))
        self.assertEqual(kept(dib8, 'hbm'), passed('passed-hbm8.bin'))
        self.assertEqual(kept(dib8, 'hbm.palette')[:16], passed('passed-palette8.bin'))
        self.assertNotIn('hbm.palette.kept', dib32.args)
        # The same bits as memory, as many bytes as their header says: the file already kept.
        from_bits, = calls_of('GdipCreateBitmapFromGdiDib')
        self.assertEqual((from_bits.args['gdiBitmapData.size'], from_bits.args['gdiBitmapData.kept']),
                         (str(24 * 16 * 4), dib32.args['hbm.kept']))
        self.assertRegex(from_bits.args['gdiBitmapInfo'], r'^\{biWidth=24 biHeight=-16 biPlanes=1 biBitCount=32 ')

        thumbnail, = calls_of('GdipGetImageThumbnail')
        self.assertRegex(thumbnail.args['callback'], r'^0x[0-9a-f]+$')
        self.assertEqual(thumbnail.args['callback.kind'], 'callback')

        # Each kept file is named by the first call that passed it, and holds bytes no other does.
        first = {}
        for call in calls:
            for key, value in {**call.args, **call.outs}.items():
                if key.endswith('.kept') and value != 'none':
                    first.setdefault(trace_file.unquote(value), call.number)
        self.assertEqual(sorted(first), sorted(f for f in os.listdir(trace) if f.endswith('.bin')))
        for file, number in first.items():
            self.assertTrue(file.startswith(number + '-'), (file, number))
        contents = [read(os.path.join(trace, file)) for file in first]
        self.assertEqual(len(set(contents)), len(contents), 'the same bytes kept twice')


if __name__ == '__main__':
    unittest.main()
