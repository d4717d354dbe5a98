"""report/matrix.py over a small matrix folder built from res/ant.bmp."""
import contextlib
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

from PIL import Image

sys.dont_write_bytecode = True  # leave no __pycache__ beside the scripts

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_BITMAP = os.path.join(ROOT, 'res', 'ant.bmp')
sys.path.insert(0, os.path.join(ROOT, 'report'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matrix  # noqa: E402
import sheet  # noqa: E402
from sheet_test import GIF_WITHOUT_IMAGE_DATA, pixel_difference  # noqa: E402

COMPLETE = ['image1 bpp: 8', 'image2 bpp: 8', 'image2 bpp: 32'] + [
    line for n in range(5) for line in (f'#{n}', 'image2 bpp: 32')]
STOPPED = COMPLETE[:8]
ASSERTION = 'Assertion failed: pBitmap, file src/round_trip.cpp, line 159\n\n'
ROOTLESS = "Debian 13's Wine 10: no root file system (mmdebstrap failed); its rows are missing"


def write(folder, name, data):
    with open(os.path.join(folder, name), 'wb' if isinstance(data, bytes) else 'w') as f:
        f.write(data)


def save_copy(folder, name, extension):
    """The test bitmap written by Pillow as the named copy; a JPEG is lossy, the rest exact."""
    path = os.path.join(folder, name)
    if extension == 'bmp':
        shutil.copy(TEST_BITMAP, path)
        return
    with Image.open(TEST_BITMAP) as ant:
        (ant.convert('RGB') if extension == 'jpg' else ant).save(path, quality=75)


def make_configuration(folder, wine, target, screen, output, error, status, files):
    """A configuration's folder as scripts/matrix leaves it. files: [(extension, bytes or None, read result)],
    one per pass that saved; None writes the test bitmap in that format. Each save's file is read back."""
    os.makedirs(folder)
    calls, number = ['# target="C:\\windows\\system32\\gdiplus.dll"'], 1
    for extension, data, read_result in files:
        wrote, read = f'{number:03}-wrote-ant.{extension}', f'{number + 1:03}-read-ant.{extension}'
        if data is None:
            save_copy(folder, wrote, extension)
        else:
            write(folder, wrote, data)
        shutil.copy(os.path.join(folder, wrote), os.path.join(folder, read))
        size = os.path.getsize(os.path.join(folder, wrote))
        path = f'C:\\users\\me\\Temp\\\\ant.{extension}'
        calls.append(f'{number:03} GdipSaveImageToFile image=0x00a1b310 filename="{path}" clsidEncoder={{557CF406-1A04-11D3-9A73-0000F81EF32E}} '
                     f'mime="image/x" encoderParams=NULL -> Ok(0) file={size} copy="{wrote}"')
        if read_result == 'Ok(0)':
            calls.append(f'{number + 1:03} GdipCreateBitmapFromFile filename="{path}" file={size} copy="{read}" '
                         'bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b2c8')
            calls.append(f'{number + 2:03} GdipCreateHBITMAPFromBitmap bitmap=0x00a1b2c8 hbmReturn=0x0061fe58 '
                         'background=0xffffffff -> Ok(0) *hbmReturn=0x00000a44 width=48 height=48 bpp=32')
        else:
            calls.append(f'{number + 1:03} GdipCreateBitmapFromFile filename="{path}" file={size} copy="{read}" '
                         f'bitmap=0x0061fe5c -> {read_result} *bitmap=NULL')
        number += 3
    write(folder, 'calls.txt', '\n'.join(calls) + '\n')
    write(folder, 'output.txt', ''.join(line + '\r\n' for line in output))
    write(folder, 'error.txt', error)
    write(folder, 'exit-status', f'{status}\n')
    write(folder, 'wine-version', f'{wine}\n')
    write(folder, 'target', f'{target}\n')
    write(folder, 'screen', f'{screen}\n')


def run_matrix(folder):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = matrix.main([folder, TEST_BITMAP])
    return status, out.getvalue().splitlines()


def cells(line):
    return [cell.strip() for cell in line.strip('|').split('|')]


class MatrixFolder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        exact = [(extension, None, 'Ok(0)') for extension in ('png', 'tif', 'gif', 'jpg', 'bmp')]
        self.complete = os.path.join(self.folder, '01-wine-10.0-i686-depth-8')
        make_configuration(self.complete, 'wine-10.0 (Debian 10.0~repack-6)', 'i686', 8, COMPLETE, '', 0, exact)
        # Stops where the GIF it saved can't be read back, as Wine 8's encoder leaves it.
        self.stopped = os.path.join(self.folder, '02-wine-8.0-x86_64-no-screen')
        make_configuration(self.stopped, 'wine-8.0 (Debian 8.0~repack-4)', 'x86_64', 'none', STOPPED, ASSERTION, 3,
                           exact[:2] + [('gif', GIF_WITHOUT_IMAGE_DATA, 'GenericError(1)')])
        write(self.folder, 'notes.txt', ROOTLESS + '\n')

    def size(self, configuration, name):
        return os.path.getsize(os.path.join(configuration, name))

    def test_a_row_for_each_configuration_a_column_for_each_pass(self):
        status, lines = run_matrix(self.folder)
        self.assertEqual(status, 0)
        self.assertEqual(cells(lines[0]), ['Wine', 'target', 'screen', 'bpp', '#0 PNG', '#1 TIFF', '#2 GIF',
                                           '#3 JPEG', '#4 BMP', 'exit'])
        differing, _ = pixel_difference(os.path.join(self.complete, '010-wrote-ant.jpg'))
        self.assertGreater(differing, 0)
        size = lambda name: self.size(self.complete, name)
        self.assertEqual(cells(lines[2]), [
            'wine-10.0', 'i686', '8', '8', f'{size("001-wrote-ant.png")} B exact', f'{size("004-wrote-ant.tif")} B exact',
            f'{size("007-wrote-ant.gif")} B exact', f'{size("010-wrote-ant.jpg")} B, {differing} px differ',
            '3382 B exact', '0'])
        size = lambda name: self.size(self.stopped, name)
        self.assertEqual(cells(lines[3]), [
            'wine-8.0', 'x86_64', 'none', '8', f'{size("001-wrote-ant.png")} B exact', f'{size("004-wrote-ant.tif")} B exact',
            '24 B not decodable, stopped here', '-', '-', '3'])
        # The Wine that could not be had is said in one line; every other row is there.
        self.assertEqual(lines[4:], [ROOTLESS])
        # Columns line up.
        self.assertEqual(len({len(line) for line in lines[:4]}), 1)

    def test_json_holds_the_same_facts(self):
        run_matrix(self.folder)
        with open(os.path.join(self.folder, 'matrix.json')) as f:
            facts = json.load(f)
        self.assertEqual(facts['notes'], [ROOTLESS])
        complete, stopped = facts['configurations']
        self.assertEqual({key: complete[key] for key in ('wine', 'target', 'screen', 'output', 'error', 'exit_status')},
                         {'wine': 'wine-10.0 (Debian 10.0~repack-6)', 'target': 'i686', 'screen': 8,
                          'output': COMPLETE, 'error': '', 'exit_status': 0})
        self.assertEqual([f['name'] for f in complete['files']],
                         [f'{n:03}-{kind}-ant.{extension}'
                          for n, extension in zip(range(1, 16, 3), ('png', 'tif', 'gif', 'jpg', 'bmp'))
                          for n, kind in ((n, 'wrote'), (n + 1, 'read'))])
        self.assertTrue(all(f['decoded'] for f in complete['files']))
        self.assertEqual([f['differing_pixels'] == 0 for f in complete['files']], [True] * 6 + [False] * 2 + [True] * 2)

        self.assertEqual((stopped['screen'], stopped['exit_status'], stopped['output'], stopped['error']),
                         (None, 3, STOPPED, ASSERTION))
        gif = stopped['files'][-2:]
        self.assertEqual(gif, [{'name': name, 'bytes': 24, 'decoded': False, 'differing_pixels': None}
                               for name in ('007-wrote-ant.gif', '008-read-ant.gif')])

    def test_picture_has_a_tile_for_each_pass_and_the_same_bytes_elsewhere(self):
        run_matrix(self.folder)
        with Image.open(os.path.join(self.folder, 'matrix.png')) as drawn:
            width, height = drawn.size
            # The stopped row's GIF is drawn as plainly as a picture: a grey box, not white space.
            row_top = height - sheet.TILE_HEIGHT - sheet.MARGIN
            left = sheet.MARGIN + matrix.LABEL_WIDTH + 2 * (sheet.TILE_WIDTH + sheet.MARGIN) + (sheet.TILE_WIDTH - sheet.BOX) // 2
            self.assertEqual(drawn.convert('RGB').getpixel((left + 2, row_top + 2)), sheet.NO_PICTURE)
        self.assertEqual(width, sheet.MARGIN + matrix.LABEL_WIDTH + 5 * (sheet.TILE_WIDTH + sheet.MARGIN))
        self.assertGreater(height, 2 * (sheet.TILE_HEIGHT + sheet.MARGIN))

        other = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, other)
        shutil.rmtree(other)
        shutil.copytree(self.folder, other)
        os.remove(os.path.join(other, 'matrix.png'))
        run_matrix(other)
        with open(os.path.join(self.folder, 'matrix.png'), 'rb') as a, open(os.path.join(other, 'matrix.png'), 'rb') as b:
            self.assertEqual(a.read(), b.read())


if __name__ == '__main__':
    unittest.main()
