"""report/sheet.py against small trace folders built from res/ant.bmp."""
import contextlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from PIL import Image

sys.dont_write_bytecode = True  # leave no __pycache__ beside the script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, 'report', 'sheet.py')
TEST_BITMAP = os.path.join(ROOT, 'res', 'ant.bmp')

sys.path.insert(0, os.path.dirname(SCRIPT))
import sheet  # noqa: E402 (found once the script's folder is on the path)

# GIFs whose header parses but which hold no picture. One has header, logical
# screen descriptor without a colour table, a comment and the trailer; the
# other, as Wine's encoder writes it, an image descriptor that no data follows.
GIF_WITHOUT_IMAGE = (b'GIF89a' + struct.pack('<HHBBB', 48, 48, 0, 0, 0)
                     + b'\x21\xfe\x06nodata\x00' + b'\x3b')
GIF_WITHOUT_IMAGE_DATA = (b'GIF89a' + struct.pack('<HHBBB', 48, 48, 0x77, 0, 0)
                          + b'\x2c' + struct.pack('<HHHHB', 0, 0, 48, 48, 0) + b'\x3b')

# A run that saves and reads back a PNG, a JPEG and a GIF (in an order of its
# own), and stops where the GIF's read-back fails, as the program's assertion
# ends it. The copy of the PNG's read-back is not in the folder. The two
# read-backs that succeed give different depths, so each tile must find its own.
CALLS = r'''# target="C:\windows\system32\gdiplus.dll"
001 GdiplusStartup token=0x0061fe8c input={{GdiplusVersion=1 DebugEventCallback=NULL SuppressBackgroundThread=FALSE SuppressExternalCodecs=FALSE}} output=NULL -> Ok(0) *token=0x00000001
002 GdipCreateBitmapFromHBITMAP hbm=0x00000a40 width=48 height=48 bpp=32 hpal=NULL bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b310
003 GdipSaveImageToFile image=0x00a1b310 filename="C:\users\me\Temp\\ant.png" clsidEncoder={{557CF406-1A04-11D3-9A73-0000F81EF32E}} mime="image/png" encoderParams=NULL -> Ok(0) file={png} copy="003-wrote-ant.png"
004 GdipDisposeImage image=0x00a1b310 -> Ok(0)
005 GdipCreateBitmapFromFile filename="C:\users\me\Temp\\ant.png" file={png} copy="005-read-ant.png" bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b2c8
006 GdipCreateHBITMAPFromBitmap bitmap=0x00a1b2c8 hbmReturn=0x0061fe58 background=0xffffffff -> Ok(0) *hbmReturn=0x00000a44 width=48 height=48 bpp=32
007 GdipDisposeImage image=0x00a1b2c8 -> Ok(0)
008 GdipCreateBitmapFromHBITMAP hbm=0x00000a40 width=48 height=48 bpp=32 hpal=NULL bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b310
009 GdipSaveImageToFile image=0x00a1b310 filename="C:\users\me\Temp\\ant.jpg" clsidEncoder={{557CF401-1A04-11D3-9A73-0000F81EF32E}} mime="image/jpeg" encoderParams=NULL -> Ok(0) file={jpg} copy="009-wrote-ant.jpg"
010 GdipDisposeImage image=0x00a1b310 -> Ok(0)
011 GdipCreateBitmapFromFile filename="C:\users\me\Temp\\ant.jpg" file={jpg} copy="011-read-ant.jpg" bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b2c8
012 GdipCreateHBITMAPFromBitmap bitmap=0x00a1b2c8 hbmReturn=0x0061fe58 background=0xffffffff -> Ok(0) *hbmReturn=0x00000a46 width=48 height=48 bpp=24
013 GdipDisposeImage image=0x00a1b2c8 -> Ok(0)
014 GdipCreateBitmapFromHBITMAP hbm=0x00000a40 width=48 height=48 bpp=32 hpal=NULL bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b310
015 GdipSaveImageToFile image=0x00a1b310 filename="C:\users\me\Temp\\ant.gif" clsidEncoder={{557CF402-1A04-11D3-9A73-0000F81EF32E}} mime="image/gif" encoderParams=NULL -> Ok(0) file={gif} copy="015-wrote-ant.gif"
016 GdipDisposeImage image=0x00a1b310 -> Ok(0)
017 GdipCreateBitmapFromFile filename="C:\users\me\Temp\\ant.gif" file={gif} copy="017-read-ant.gif" bitmap=0x0061fe5c -> GenericError(1) *bitmap=NULL
'''

TILE_NAMES = ['ant.bmp (test bitmap)', '003-wrote-ant.png', '005-read-ant.png', '009-wrote-ant.jpg',
              '011-read-ant.jpg', '015-wrote-ant.gif', '017-read-ant.gif']


def make_trace(folder):
    """Writes the copies and calls.txt into folder; returns calls.txt's text."""
    with Image.open(TEST_BITMAP) as ant:
        ant.load()
    ant.save(os.path.join(folder, '003-wrote-ant.png'))
    ant.convert('RGB').save(os.path.join(folder, '009-wrote-ant.jpg'), quality=75)
    shutil.copy(os.path.join(folder, '009-wrote-ant.jpg'), os.path.join(folder, '011-read-ant.jpg'))
    for name in '015-wrote-ant.gif', '017-read-ant.gif':
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(GIF_WITHOUT_IMAGE)
    size = lambda name: os.path.getsize(os.path.join(folder, name))
    text = CALLS.format(png=size('003-wrote-ant.png'), jpg=size('009-wrote-ant.jpg'), gif=size('015-wrote-ant.gif'))
    write_calls(folder, text)
    return text


def write_calls(folder, text, newline='\n'):
    with open(os.path.join(folder, 'calls.txt'), 'w', encoding='utf-8', newline=newline) as f:
        f.write(text)


def run_sheet(*args):
    """(status, standard output lines, standard error) of sheet.main in this process."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = sheet.main(list(args))
    return status, out.getvalue().splitlines(), err.getvalue()


def tile_names(lines):
    return [line.split(' | ')[0] for line in lines]


def pixel_difference(path):
    """How many pixels of the file differ from the test bitmap in RGB, and by how much at most."""
    with Image.open(TEST_BITMAP) as ours, Image.open(path) as theirs:
        ours, theirs = ours.convert('RGB').getdata(), theirs.convert('RGB').getdata()
    gaps = [max(abs(a - b) for a, b in zip(p, q)) for p, q in zip(ours, theirs) if p != q]
    return len(gaps), max(gaps, default=0)


class TraceFolder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.calls = make_trace(self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_reports_each_copy_in_call_order(self):
        status, lines, _ = run_sheet(self.folder, TEST_BITMAP)
        self.assertEqual(status, 0)

        with Image.open(TEST_BITMAP) as ant:
            mode = ant.mode
        png, jpg, gif = (os.path.getsize(self.path(name))
                         for name in ('003-wrote-ant.png', '009-wrote-ant.jpg', '015-wrote-ant.gif'))
        differing, largest = pixel_difference(self.path('009-wrote-ant.jpg'))
        self.assertGreater(differing, 0)
        self.assertGreater(largest, 0)
        jpeg = f'JPEG, {jpg} bytes | decoded RGB 48x48 | {differing} pixels differ, largest difference {largest}'
        gif_facts = f'GIF, {gif} bytes | truncated: no image data | not compared'
        self.assertEqual(lines, [
            f'ant.bmp (test bitmap) | BMP, {os.path.getsize(TEST_BITMAP)} bytes | decoded {mode} 48x48'
            ' | exact | GDI+: not traced, the reference',
            f'003-wrote-ant.png | PNG, {png} bytes | decoded {mode} 48x48 | exact'
            ' | GDI+ save Ok(0) image/png | GDI+ read Ok(0), convert Ok(0), bpp 32',
            f'005-read-ant.png | no file (calls.txt: {png} bytes) | missing | not compared'
            ' | GDI+ read Ok(0), convert Ok(0), bpp 32',
            f'009-wrote-ant.jpg | {jpeg} | GDI+ save Ok(0) image/jpeg | GDI+ read Ok(0), convert Ok(0), bpp 24',
            f'011-read-ant.jpg | {jpeg} | GDI+ read Ok(0), convert Ok(0), bpp 24',
            f'015-wrote-ant.gif | {gif_facts} | GDI+ save Ok(0) image/gif | GDI+ read GenericError(1), not converted',
            f'017-read-ant.gif | {gif_facts} | GDI+ read GenericError(1), not converted',
        ])

    def test_draws_one_tile_for_each_line(self):
        header = sheet.summarise(sheet.read_calls(self.folder))
        self.assertEqual(header[0], 'calls.txt: 17 calls, stops after call 017 (no GdiplusShutdown)')
        self.assertIn(r'# target="C:\windows\system32\gdiplus.dll"', header)
        # In one column, the sheet's height tells how many tiles it holds.
        for columns in sheet.COLUMNS, 1:
            with self.subTest(columns=columns), mock.patch.object(sheet, 'COLUMNS', columns):
                _, lines, _ = run_sheet(self.folder, TEST_BITMAP)
                self.assertEqual(tile_names(lines), TILE_NAMES)
                with Image.open(self.path('sheet.png')) as drawn:
                    self.assertEqual(drawn.size, sheet.sheet_size(len(TILE_NAMES), header))

    def test_same_trace_gives_the_same_bytes(self):
        # A second folder elsewhere: its path must not show in the picture.
        other = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, other)
        for name in os.listdir(self.folder):
            shutil.copy(self.path(name), other)
        _, lines, _ = run_sheet(self.folder, TEST_BITMAP)
        # The script as a command, writing to the default place.
        command = subprocess.run([SCRIPT, other, TEST_BITMAP], capture_output=True, text=True, timeout=30)
        self.assertEqual(command.returncode, 0, command.stderr)
        self.assertEqual(command.stdout.splitlines(), lines)
        with open(self.path('sheet.png'), 'rb') as a, open(os.path.join(other, 'sheet.png'), 'rb') as b:
            self.assertEqual(a.read(), b.read())

    def test_notes_a_copy_whose_size_is_not_the_one_traced(self):
        # A copy that is not the file the library wrote, in full: the caption says so.
        png = os.path.getsize(self.path('003-wrote-ant.png'))
        write_calls(self.folder, self.calls.replace(f'file={png} copy="003-wrote-ant.png"',
                                                    f'file={png + 5} copy="003-wrote-ant.png"'))
        _, lines, _ = run_sheet(self.folder, TEST_BITMAP)
        self.assertEqual(lines[1].split(' | ')[:2], ['003-wrote-ant.png', f'PNG, {png} bytes (calls.txt: {png + 5})'])
        # Where the sizes agree, nothing is added.
        self.assertEqual(lines[3].split(' | ')[1], f'JPEG, {os.path.getsize(self.path("009-wrote-ant.jpg"))} bytes')

    def test_runs_cut_short_or_unusual(self):
        calls = self.calls
        cut_in_line = calls[:calls.index('copy="011-read-ant.jpg"') + len('copy="011-read-ant.jpg" bitm')]
        cut_in_copy = calls[:calls.index('copy="011-read-ant.jpg"') + len('copy="011-re')]
        cases = [
            # (what, calls.txt or None, newline, tiles, header line, GDI+ field of the last tile)
            ('cut inside a call', cut_in_line, '\n', TILE_NAMES[:5],
             'calls.txt: 11 calls, stops after call 011 (no GdiplusShutdown)', 'GDI+ read: no answer recorded'),
            ('cut inside a copy name', cut_in_copy, '\n', TILE_NAMES[:4],
             'calls.txt: 11 calls, stops after call 011 (no GdiplusShutdown)', 'GDI+ read: no answer recorded'),
            ('CRLF line ends', calls, '\r\n', TILE_NAMES,
             'calls.txt: 17 calls, stops after call 017 (no GdiplusShutdown)', 'GDI+ read GenericError(1), not converted'),
            ('a complete run', calls + '018 GdiplusShutdown token=0x00000001 -> void\n', '\n', TILE_NAMES,
             'calls.txt: 18 calls, ends with GdiplusShutdown', 'GDI+ read GenericError(1), not converted'),
            ('no calls.txt', None, '\n', TILE_NAMES[:1],
             'no calls.txt: only the test bitmap', 'GDI+: not traced, the reference'),
        ]
        for what, text, newline, names, summary, last_answer in cases:
            with self.subTest(what):
                if text is None:
                    os.remove(self.path('calls.txt'))
                else:
                    write_calls(self.folder, text, newline)
                status, lines, errors = run_sheet(self.folder, TEST_BITMAP)
                self.assertEqual(status, 0)
                self.assertEqual(tile_names(lines), names)
                self.assertEqual(lines[-1].split(' | ')[-1], last_answer)
                header = sheet.summarise(sheet.read_calls(self.folder))
                self.assertEqual(header[0], summary)
                with Image.open(self.path('sheet.png')) as drawn:
                    self.assertEqual(drawn.size, sheet.sheet_size(len(names), header))
                if text is None:
                    self.assertIn('no calls.txt', errors)


class DescribeFile(unittest.TestCase):
    def test_what_pillow_makes_of_a_file(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with Image.open(TEST_BITMAP) as ant:
            ant.load()
        reference = ant.convert('RGB')

        def write(name, data):
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)

        ant.resize((40, 40)).save(os.path.join(folder, 'small.png'))
        ant.save(os.path.join(folder, 'whole.png'))
        with open(os.path.join(folder, 'whole.png'), 'rb') as f:
            write('cut.png', f.read()[:200])
        write('notes.txt', b'not a picture at all\n')
        write('empty.gif', GIF_WITHOUT_IMAGE)
        write('dataless.gif', GIF_WITHOUT_IMAGE_DATA)
        write('nothing.gif', b'')

        cases = [
            # (file, format, problem, differing, the comparison in the caption)
            ('whole.png', 'PNG', None, 0, 'exact'),
            ('small.png', 'PNG', None, None, 'size differs from the test bitmap (48x48)'),
            ('cut.png', 'PNG', 'truncated', None, 'not compared'),
            ('empty.gif', 'GIF', 'truncated: no image data', None, 'not compared'),
            ('dataless.gif', 'GIF', 'truncated: no image data', None, 'not compared'),
            ('notes.txt', None, 'not an image', None, 'not compared'),
            ('nothing.gif', None, 'empty file', None, 'not compared'),
            ('absent.png', None, 'missing', None, 'not compared'),
        ]
        for name, format, problem, differing, comparison in cases:
            with self.subTest(name):
                facts = sheet.describe_file(os.path.join(folder, name), reference)
                self.assertEqual(facts.format, format)
                if problem is None:
                    self.assertIsNone(facts.problem)
                    self.assertIsNotNone(facts.picture)
                else:
                    self.assertTrue(facts.problem and facts.problem.startswith(problem), facts.problem)
                    self.assertIsNone(facts.picture)
                self.assertEqual(facts.differing, differing)
                tile = sheet.Tile(name, os.path.join(folder, name), 'read')
                self.assertEqual(sheet.caption(tile, facts, reference)[3], comparison)


class Command(unittest.TestCase):
    def test_usage(self):
        command = subprocess.run([SCRIPT], capture_output=True, text=True, timeout=30)
        self.assertEqual(command.returncode, 2)
        self.assertIn('usage', command.stderr)


if __name__ == '__main__':
    unittest.main()
