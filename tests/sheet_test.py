"""report/sheet.py against small trace folders built from res/ant.bmp."""
import os
import shutil
import tempfile
import unittest
from unittest import mock

from PIL import Image


from helpers import GIF_WITHOUT_IMAGE, GIF_WITHOUT_IMAGE_DATA, TEST_BITMAP, pixel_difference, report_command, run_main
from report import sheet, trace_file

# A run that saves and reads back a PNG, a JPEG and a GIF (in an order of its
# own), and stops where the GIF's read-back fails, as the program's assertion
# ends it. The copy of the PNG's read-back is not in the folder. The two
# read-backs that succeed give different depths, so each tile must find its own.
# Its lines are as long as the tracer writes them: they stand in a file of their own.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sheet_trace.txt')) as calls_file:
    CALLS = calls_file.read()  # with {png}, {jpg} and {gif} for the copies' sizes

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
    sizes = {extension: os.path.getsize(os.path.join(folder, name))
             for extension, name in [('png', '003-wrote-ant.png'), ('jpg', '009-wrote-ant.jpg'),
                                     ('gif', '015-wrote-ant.gif')]}
    text = CALLS.format(**sizes)
    write_calls(folder, text)
    return text


def write_calls(folder, text, newline='\n'):
    with open(os.path.join(folder, 'calls.txt'), 'w', encoding='utf-8', newline=newline) as f:
        f.write(text)


def run_sheet(*args):
    return run_main(sheet.main, *args)


def tile_names(lines):
    return [line.split(' | ')[0] for line in lines]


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
        header = sheet.summarise(trace_file.read_calls(self.folder))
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
        command = report_command('sheet', other, TEST_BITMAP)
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
            # calls.txt ends at its last newline: a line cut short is not a call.
            ('cut inside a call', cut_in_line, '\n', TILE_NAMES[:4],
             'calls.txt: 10 calls, stops after call 010 (no GdiplusShutdown)', 'GDI+: not read back'),
            ('cut inside a copy name', cut_in_copy, '\n', TILE_NAMES[:4],
             'calls.txt: 10 calls, stops after call 010 (no GdiplusShutdown)', 'GDI+: not read back'),
            ('cut inside a call, after it NUL bytes', cut_in_line + '\0' * 64, '\n', TILE_NAMES[:4],
             'calls.txt: 10 calls, stops after call 010 (no GdiplusShutdown)', 'GDI+: not read back'),
            ('cut after a whole call', calls[:calls.index('011 ')], '\n', TILE_NAMES[:4],
             'calls.txt: 10 calls, stops after call 010 (no GdiplusShutdown)', 'GDI+: not read back'),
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
                header = sheet.summarise(trace_file.read_calls(self.folder))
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
                facts = trace_file.describe_file(os.path.join(folder, name), reference)
                self.assertEqual(facts.format, format)
                if problem is None:
                    self.assertIsNone(facts.problem)
                    self.assertIsNotNone(facts.picture)
                else:
                    self.assertTrue(facts.problem and facts.problem.startswith(problem), facts.problem)
                    self.assertIsNone(facts.picture)
                self.assertEqual(facts.differing, differing)
                tile = trace_file.Tile(name, os.path.join(folder, name), 'read')
                self.assertEqual(sheet.caption(tile, facts, reference)[3], comparison)


class Command(unittest.TestCase):
    def test_usage(self):
        command = report_command('sheet')
        self.assertEqual(command.returncode, 2)
        self.assertIn('TRACE_DIR', command.stderr)


if __name__ == '__main__':
    unittest.main()
