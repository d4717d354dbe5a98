"""report/matrix.py over small matrix folders built from res/ant.bmp."""
import hashlib
import io
import json
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

from PIL import Image

from helpers import (ROOT, ASSERTION, COMPLETE_8, COMPLETE_32, EXACT, GIF_FAILED_8, GIF_FAILED_32, GIF_FAILED_SAVES,
                     GIF_WITHOUT_IMAGE_DATA, LIBRARY_SHA256, STOPPED_32, STOPPED_SAVES, TEST_BITMAP, Save,
                     differing_png, make_configuration, pixel_difference, read_json, read_table, report_command,
                     run_main, run_matrix, write)
from report import compare, matrix, model, picture, sheet

ROOTLESS = "Debian 13's Wine 10: no root file system (mmdebstrap failed); its rows are missing"


def table_of(lines):
    """The printed table's rows: {title: cell} each."""
    titles, rows, _ = read_table(lines)
    return [dict(zip(titles, row)) for row in rows]


def ink_in(picture, box):
    """Whether anything but the background is drawn in box (left, top, right, bottom)."""
    part = picture.crop(box)
    return part.getcolors(1 << 16) != [(part.width * part.height, sheet.BACKGROUND)]


# The Wines of the matrix, in the order scripts/matrix runs them: not release by release.
WINE_8 = ('wine-8.0 (Debian 8.0~repack-4)', None)
WINE_10 = ('wine-10.0 (Debian 10.0~repack-6)', 'Debian 13 root')
WINE_5 = ('wine-5.0.3 (Debian 5.0.3-3)', 'Debian 11 root')
SHOWN = 'wine-5.0.3 (Debian 11 root)', 'wine-8.0 (this machine), wine-10.0 (Debian 13 root)'


class Matrix(unittest.TestCase):
    """Three Wines, both targets, no screen and depth 8: Wine 5.0's GIF save fails where the later
    ones write 24 bytes that stop the program, or on an 8-bit screen a real picture."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        n = 0
        for (wine, source) in WINE_8, WINE_10, WINE_5:
            for target in 'i686', 'x86_64':
                for screen in 'none', 8:
                    n += 1
                    if wine == WINE_5[0]:
                        output, saves, status, error = (GIF_FAILED_32 if screen == 'none' else GIF_FAILED_8,
                                                        GIF_FAILED_SAVES, 0, '')
                    elif screen == 'none':
                        output, saves, status, error = STOPPED_32, STOPPED_SAVES, 3, ASSERTION
                    else:
                        output, saves, status, error = COMPLETE_8, EXACT, 0, ''
                    make_configuration(os.path.join(self.folder, f'{n:02}-{wine.split()[0]}-{target}-{screen}'),
                                       wine, target, screen, output, status, saves, error, source)
        write(self.folder, 'notes.txt', ROOTLESS + '\n')
        first = os.path.join(self.folder, '01-wine-8.0-i686-none')
        self.png = os.path.getsize(os.path.join(first, '001-wrote-ant.png'))
        self.tif = os.path.getsize(os.path.join(first, '004-wrote-ant.tif'))
        eight = os.path.join(self.folder, '02-wine-8.0-i686-8')
        self.gif = os.path.getsize(os.path.join(eight, '007-wrote-ant.gif'))
        self.jpg = os.path.getsize(os.path.join(eight, '010-wrote-ant.jpg'))
        self.jpg_differ, _ = pixel_difference(os.path.join(eight, '010-wrote-ant.jpg'))
        self.assertGreater(self.jpg_differ, 1)

    def test_configurations_that_agree_share_a_row(self):
        status, lines, _ = run_matrix(self.folder, TEST_BITMAP)
        self.assertEqual(status, 0)
        titles, rows, after = read_table(lines)
        self.assertEqual(titles, ['configurations', 'bpp', '#0 PNG', '#1 TIFF', '#2 GIF', '#3 JPEG', '#4 BMP', 'exit'])
        png, tif = f'{self.png} B exact, bpp 32', f'{self.tif} B exact, bpp 32'
        jpeg = f'{self.jpg} B, {self.jpg_differ} px differ, bpp 32'
        failed = 'failed at the save: GenericError(1)'
        self.assertEqual(rows, [
            [f'{SHOWN[0]} × i686, x86_64 × no screen', '32, 32, 32', png, tif, failed, jpeg, '3382 B exact, bpp 32', '0'],
            [f'{SHOWN[0]} × i686, x86_64 × depth 8', '8, 8, 32', png, tif, failed, jpeg, '3382 B exact, bpp 32', '0'],
            [f'{SHOWN[1]} × i686, x86_64 × no screen', '32, 32, 32', png, tif, '24 B not decodable, stopped here', '-',
             '-', '3'],
            [f'{SHOWN[1]} × i686, x86_64 × depth 8', '8, 8, 32', png, tif, f'{self.gif} B exact, bpp 32', jpeg,
             '3382 B exact, bpp 32', '0'],
        ])
        self.assertEqual(lines[after], '')
        # Columns line up, and the table fits the terminal.
        table = lines[:lines.index('')]
        self.assertEqual(len({len(line) for line in table}), 1)
        self.assertLessEqual(len(table[0]), 120)

    def test_where_the_wines_differ_release_by_release(self):
        _, lines, _ = run_matrix(self.folder, TEST_BITMAP)
        old, new = SHOWN
        eight = 'wine-8.0 (this machine)'
        self.assertEqual(lines[lines.index('Wines:'):], [
            'Wines:',
            f'- {old}: {WINE_5[0]}',
            f'- {eight}: {WINE_8[0]}',
            f'- wine-10.0 (Debian 13 root): {WINE_10[0]}',
            '',
            'Where the Wines differ, on the same target and screen, release by release:',
            '- i686, x86_64 × no screen:',
            f'  - #2 GIF: {old}: "failed at the save: GenericError(1)"; {new}: "24 B not decodable, stopped here"',
            # What follows from the stop is told as such, not as differences of its own.
            '    - and so, where the run stopped here: #3 JPEG, #4 BMP, exit',
            '- i686, x86_64 × depth 8:',
            f'  - #2 GIF: {old}: "failed at the save: GenericError(1)"; {new}: "{self.gif} B exact, bpp 32"',
            # The calls: Wine after Wine, the first that differs and how many, each once with where it holds.
            f'- calls, {old} → {eight}, on i686, x86_64 × no screen, depth 8:',
            r'  - first call that differs on i686, x86_64 × no screen: GdipSaveImageToFile %TEMP%\ant.gif: '
            'GenericError(1) → Ok(0), file: 0 → 24',
            r'  - first call that differs on i686, x86_64 × depth 8: GdipSaveImageToFile %TEMP%\ant.gif: '
            f'GenericError(1) → Ok(0), file: 0 → {self.gif}',
            f'  - on i686, x86_64 × no screen: 8 calls differ: 1 with another status, 6 only in {old}, 1 only in {eight}',
            f'  - on i686, x86_64 × depth 8: 3 calls differ: 1 with another status, 2 only in {eight}',
            'Each call that differs is told on the page, index.html, and in matrix.json.',
            '',
            ROOTLESS,
        ])

    def test_json_keeps_a_record_for_each_configuration(self):
        _, lines, _ = run_matrix(self.folder, TEST_BITMAP)
        facts = read_json(self.folder)
        self.assertEqual((facts['kind'], facts['format']), ('round_trip matrix', 3))
        self.assertEqual(facts['notes'], [ROOTLESS])
        records = facts['configurations']
        # Release by release, then target and screen.
        self.assertEqual([(r['wine'], r['wine_source'], r['target'], r['screen'], r['library']) for r in records],
                         [(wine, source or 'this machine', target, screen, None)
                          for wine, source in (WINE_5, WINE_8, WINE_10)
                          for target in ('i686', 'x86_64') for screen in (None, 8)])
        # Each record's cells are its row's, in the table's words.
        rows = {tuple(row[1:]) for row in read_table(lines)[1]}
        for record in records:
            self.assertEqual(list(record['cells']), model.COLUMNS)
            self.assertIn(tuple(record['cells'].values()), rows)
        stopped = records[4]
        self.assertEqual((stopped['exit_status'], stopped['output'], stopped['error']), (3, STOPPED_32, ASSERTION))
        self.assertEqual(stopped['files'][-2:], [
            {'name': name, 'bytes': 24, 'traced_bytes': 24, 'decoded': False, 'differing_pixels': None,
             'largest_difference': None}
            for name in ('007-wrote-ant.gif', '008-read-ant.gif')])
        # Its calls, pointers and the temporary directory named, the copies by their content.
        gif = 'sha256:' + hashlib.sha256(GIF_WITHOUT_IMAGE_DATA).hexdigest()[:12]
        self.assertEqual(stopped['calls'][-2:], [
            r'GdipSaveImageToFile image=pointer filename="%TEMP%\ant.gif" clsidEncoder={557CF406-1A04-11D3-9A73-0000F81EF32E} '
            f'mime="image/x" encoderParams=NULL -> Ok(0) file=24 copy={gif}',
            rf'GdipCreateBitmapFromFile filename="%TEMP%\ant.gif" file=24 copy={gif} bitmap=pointer '
            '-> GenericError(1) *bitmap=NULL'])
        self.assertEqual(len(stopped['calls']), 8)
        failed = records[0]
        self.assertEqual([f['name'] for f in failed['files']][4:6], ['007-wrote-ant.gif', '010-wrote-ant.jpg'])
        self.assertEqual(failed['files'][4]['bytes'], 0)
        # What the page shows besides: each Wine's name, version and origin, and where the Wines differ,
        # the cells that follow from a stopped run marked with the pass they follow from.
        self.assertEqual(facts['wines'], [
            {'name': SHOWN[0], 'version': WINE_5[0], 'source': 'Debian 11 root', 'origin': 'Debian root'},
            {'name': 'wine-8.0 (this machine)', 'version': WINE_8[0], 'source': 'this machine', 'origin': 'this machine'},
            {'name': 'wine-10.0 (Debian 13 root)', 'version': WINE_10[0], 'source': 'Debian 13 root',
             'origin': 'Debian root'}])
        self.assertEqual([r['wine_name'] for r in records[:2]], [SHOWN[0]] * 2)
        none, eight = facts['differences']
        self.assertEqual(none['places'], 'i686, x86_64 × no screen')
        self.assertEqual({c['column']: c['knock_on_of'] for c in none['columns']},
                         {'#2 GIF': None, '#3 JPEG': '#2 GIF', '#4 BMP': '#2 GIF', 'exit': '#2 GIF'})
        self.assertEqual([(w['wines'], w['value'], w['fact']['outcome']) for w in none['columns'][0]['wines']], [
            ([SHOWN[0]], 'failed at the save: GenericError(1)', 'failed at the save'),
            (['wine-8.0 (this machine)', 'wine-10.0 (Debian 13 root)'], '24 B not decodable, stopped here', 'saved')])
        self.assertEqual([c['knock_on_of'] for c in eight['columns']], [None])
        # Each call that differs, once, with the places where it holds.
        (calls,) = facts['call_differences']
        self.assertEqual((calls['old'], calls['new'], calls['places']),
                         (SHOWN[0], 'wine-8.0 (this machine)', 'i686, x86_64 × no screen, depth 8'))
        self.assertEqual([(line['text'].split(':')[0], line['places']) for line in calls['lines']], [
            ('first call that differs', 'i686, x86_64 × no screen'),
            ('6 calls only in wine-5.0.3 (Debian 11 root)', 'i686, x86_64 × no screen'),
            ('1 call only in wine-8.0 (this machine)', 'i686, x86_64 × no screen'),
            ('first call that differs', 'i686, x86_64 × depth 8'),
            ('2 calls only in wine-8.0 (this machine)', 'i686, x86_64 × depth 8')])
        self.assertTrue(calls['lines'][0]['text'].startswith('first call that differs: GdipSaveImageToFile'))

    def test_picture_draws_a_row_of_tiles_for_each_row_of_the_table(self):
        with mock.patch.object(sheet, 'draw_tile', wraps=sheet.draw_tile) as draw_tile:
            run_matrix(self.folder, TEST_BITMAP)
        self.assertEqual(draw_tile.call_count, 4 * len(model.PASSES))
        captions = [call.args[5] for call in draw_tile.call_args_list]
        self.assertEqual(captions[2], ['#2 GIF', 'failed at the save', 'GDI+ save GenericError(1)', 'it left 0 bytes'])
        self.assertEqual(captions[12][-1], 'the program stopped here')
        self.assertEqual(captions[13], ['#3 JPEG', 'not reached'])
        configurations, notes = model.read_configurations(self.folder, TEST_BITMAP)
        rows = model.merge(configurations)
        plan = picture.layout(rows, model.Names(configurations), notes)
        self.assertEqual([call.args[2:4] for call in draw_tile.call_args_list],
                         [(picture.tile_left(i), place.top) for place in plan.rows for i in range(len(model.PASSES))])
        with Image.open(os.path.join(self.folder, 'matrix.png')) as drawn:
            drawn = drawn.convert('RGB')
        self.assertEqual(drawn.size, (plan.width, plan.height))
        self.assertEqual(plan.rows[0].label[:5], ['2 configurations', '', 'wine-5.0.3 (Debian 11 root)',
                                                  '× i686, x86_64', '× no screen'])
        # The stopped GIF is drawn as plainly as a picture: a grey box, not white space.
        left = picture.tile_left(2) + (sheet.TILE_WIDTH - sheet.BOX) // 2
        self.assertEqual(drawn.getpixel((left + 2, plan.rows[2].top + 2)), sheet.NO_PICTURE)

        # Another folder with the same runs gives the same bytes: no path shows.
        other = os.path.join(tempfile.mkdtemp(), 'elsewhere')
        self.addCleanup(shutil.rmtree, os.path.dirname(other))
        shutil.copytree(self.folder, other)
        os.remove(os.path.join(other, 'matrix.png'))
        run_matrix(other, TEST_BITMAP)
        with open(os.path.join(self.folder, 'matrix.png'), 'rb') as a, open(os.path.join(other, 'matrix.png'), 'rb') as b:
            self.assertEqual(a.read(), b.read())

    def test_against_an_earlier_run(self):
        _, alone, _ = run_matrix(self.folder, TEST_BITMAP)
        earlier = os.path.join(self.folder, 'earlier.json')
        facts = read_json(self.folder)
        with open(earlier, 'w', encoding='utf-8') as f:
            json.dump(facts, f)
        status, lines, errors = run_matrix(self.folder, TEST_BITMAP, '--against', earlier)
        self.assertEqual((status, lines[-2:], errors), (0, [f'Against {earlier}:', 'no change: 12 configurations alike'], ''))

        # A cell worded otherwise is no change; a fact that changed is named, in the cells' words.
        facts['configurations'][1]['cells']['#2 GIF'] = '24 B not decodable, stopped here'
        with open(earlier, 'w', encoding='utf-8') as f:
            json.dump(facts, f)
        status, lines, errors = run_matrix(self.folder, TEST_BITMAP, '--against', earlier)
        self.assertEqual((status, lines[-1], errors), (0, 'no change: 12 configurations alike', ''))
        facts['configurations'][1]['facts']['#2 GIF'] = dict(
            facts['configurations'][1]['facts']['#2 GIF'], outcome='saved', status='Ok(0)', bytes=24, traced_bytes=24,
            decoded=False, stopped=True)
        with open(earlier, 'w', encoding='utf-8') as f:
            json.dump(facts, f)
        status, lines, errors = run_matrix(self.folder, TEST_BITMAP, '--against', earlier)
        self.assertEqual((status, errors), (1, ''))
        self.assertEqual(lines[-2:], [
            'wine-5.0.3 (Debian 11 root), i686, depth 8: #2 GIF: "24 B not decodable, stopped here"'
            ' → "failed at the save: GenericError(1)" (outcome "saved" → "failed at the save"; status "Ok(0)" →'
            ' "GenericError(1)"; bytes 24 → 0; traced_bytes 24 → 0; decoded false → nothing; stopped true → false)',
            '1 change in 1 of 12 configurations in both'])

        # The script as a command: a foreign file is trouble, said in one line; the run's files are there all the same.
        write(self.folder, 'earlier.json', '{"configurations": []}\n')
        os.remove(os.path.join(self.folder, 'matrix.png'))
        command = report_command('matrix', self.folder, TEST_BITMAP, '--against', earlier)
        self.assertEqual(command.returncode, 2)
        self.assertEqual(command.stderr, f'report.compare: {earlier}: not a matrix (no "kind": "round_trip matrix")\n')
        self.assertEqual(command.stdout.splitlines()[:8], alone[:8])
        self.assertTrue(os.path.isfile(os.path.join(self.folder, 'matrix.png')))


class TheProgramsPasses(unittest.TestCase):
    def test_the_columns_are_the_passes_the_program_makes_in_its_order(self):
        """The report's pass columns and the program's switch over its encoders
        are one fact in two languages: they must agree, number and format."""
        with open(os.path.join(ROOT, 'src', 'round_trip.cpp')) as f:
            encoders = re.findall(r'case (\d+): GetEncoderClsid\(L"image/(\w+)"', f.read())
        self.assertTrue(encoders)
        self.assertEqual(model.PASSES, [f'#{number} {mime.upper()}' for number, mime in encoders])


class Folding(unittest.TestCase):
    def test_configurations_fold_into_products(self):
        wines = {'wine-5.0.3 (Debian 11 root)': 0, 'wine-8.0': 1, 'wine-10.0 (Debian 13 root)': 2}
        order = [wines, {'i686': 0, 'x86_64': 1}, {'none': 0, '8': 1, '16': 2, '24': 3}]
        w5, w8, w10 = wines

        def every(ws, ts, ss):
            return {(w, t, s) for w in ws for t in ts for s in ss}

        cases = [
            # (what, points, products)
            ('one configuration', {(w8, 'i686', '8')}, [[[w8], ['i686'], ['8']]]),
            ('a full product', every([w8, w10], ['i686', 'x86_64'], ['none', '16', '24']),
             [[[w8, w10], ['i686', 'x86_64'], ['none', '16', '24']]]),
            ('a Wine on fewer screens',
             every([w8, w10], ['i686', 'x86_64'], ['none', '24']) | every([w5], ['i686', 'x86_64'], ['none']),
             [[[w5], ['i686', 'x86_64'], ['none']], [[w8, w10], ['i686', 'x86_64'], ['none', '24']]]),
            ('a target missing from one Wine', every([w8, w10], ['i686', 'x86_64'], ['8']) - {(w10, 'x86_64', '8')},
             [[[w8], ['i686', 'x86_64'], ['8']], [[w10], ['i686'], ['8']]]),
            ('nothing in common', {(w5, 'i686', 'none'), (w10, 'x86_64', '24')},
             [[[w5], ['i686'], ['none']], [[w10], ['x86_64'], ['24']]]),
        ]
        for what, points, expected in cases:
            with self.subTest(what):
                found = model.products(points, order)
                self.assertEqual(found, expected)
                # However it folds, the products cover the points, each once.
                covered = [p for box in found for p in every(*box)]
                self.assertEqual(sorted(covered), sorted(points))


class MatrixFolder:
    """A scratch matrix folder and a way to run the script over configurations made in it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def matrix_of(self, *configurations, notes=None):
        """Runs the script over these configurations (make_configuration's arguments after the
        folder); returns (status, lines, JSON records, the captions of the tiles drawn)."""
        shutil.rmtree(self.folder)
        os.makedirs(self.folder)
        for n, arguments in enumerate(configurations, 1):
            make_configuration(os.path.join(self.folder, f'{n:02}'), *arguments)
        if notes is not None:
            write(self.folder, 'notes.txt', ''.join(line + '\n' for line in notes))
        with mock.patch.object(sheet, 'draw_tile', wraps=sheet.draw_tile) as draw_tile:
            status, lines, _ = run_matrix(self.folder, TEST_BITMAP)
        captions = [call.args[5] for call in draw_tile.call_args_list]
        return status, lines, read_json(self.folder)['configurations'], captions


class Cells(MatrixFolder, unittest.TestCase):
    """Each kind of cell a library can cause, in the table, the JSON and the tile the picture draws."""

    def test_each_kind_of_pass(self):
        png = len(differing_png(0))
        cases = [
            # (what, output, saves, the cells that differ from a clean run's ('{clean}': its cell less the depth),
            #  what the tile of the pass that matters says)
            ('a save that failed, and its status', GIF_FAILED_32, GIF_FAILED_SAVES,
             {'#2 GIF': 'failed at the save: GenericError(1)'},
             (2, ['#2 GIF', 'failed at the save', 'GDI+ save GenericError(1)', 'it left 0 bytes'])),
            ('a save that failed with another status, its copy missing', GIF_FAILED_32,
             EXACT[:2] + [Save('gif', b'', result='Win32Error(7)', copy=False)] + EXACT[3:],
             {'#2 GIF': 'failed at the save: Win32Error(7)'},
             (2, ['#2 GIF', 'failed at the save', 'GDI+ save Win32Error(7)'])),
            ('a copy that is missing', COMPLETE_32, [Save('png', differing_png(0), copy=False)] + EXACT[1:],
             {'#0 PNG': f'no copy (calls.txt: {png} B), bpp 32'}, (0, f'no file (calls.txt: {png} bytes)')),
            ('a copy of another size than the trace gives', COMPLETE_32,
             [Save('png', differing_png(0), traced_extra=5)] + EXACT[1:],
             {'#0 PNG': f'{png} B (calls.txt: {png + 5} B) exact, bpp 32'}, (0, f'PNG, {png} bytes (calls.txt: {png + 5})')),
            ('a file that differs in one pixel', COMPLETE_32, [Save('png', differing_png(1))] + EXACT[1:],
             {'#0 PNG': f'{len(differing_png(1))} B, 1 px differs, bpp 32'}, (0, '1 pixel differs, largest difference 1')),
            ('a file that differs in two pixels', COMPLETE_32, [Save('png', differing_png(2))] + EXACT[1:],
             {'#0 PNG': f'{len(differing_png(2))} B, 2 px differ, bpp 32'}, (0, '2 pixels differ, largest difference 1')),
            ('a file that does not decode, where the program stopped', STOPPED_32, STOPPED_SAVES,
             {'#2 GIF': '24 B not decodable, stopped here', '#3 JPEG': '-', '#4 BMP': '-'},
             (2, 'the program stopped here')),
            ('a read-back of another depth', COMPLETE_32[:4] + ['image2 bpp: 24'] + COMPLETE_32[5:], EXACT,
             {'#0 PNG': '{clean} 24'}, (0, 'the program read back bpp 24')),
            ('a line the program printed besides', COMPLETE_32[:9] + ['warning: odd'] + COMPLETE_32[9:], EXACT,
             {'#2 GIF': '{clean} 32, then "warning: odd"'}, (2, 'the program read back bpp 32')),
            ('a pass with no save in the trace', COMPLETE_32, EXACT[:4],
             {'#4 BMP': 'no save in the trace, bpp 32'}, (4, 'no save in the trace')),
        ]
        _, lines, _, _ = self.matrix_of(('wine-8.0', 'i686', 'none', COMPLETE_32, 0, EXACT))
        clean = table_of(lines)[0]
        png = os.path.getsize(os.path.join(self.folder, "01", "001-wrote-ant.png"))
        self.assertEqual(clean['#0 PNG'], f'{png} B exact, bpp 32')
        for what, output, saves, expected, (tile, caption) in cases:
            with self.subTest(what):
                exit_status = 3 if output == STOPPED_32 else 0
                status, lines, (record,), captions = self.matrix_of(('wine-8.0', 'i686', 'none', output, exit_status, saves))
                self.assertEqual(status, 0)
                row = table_of(lines)[0]
                self.assertEqual({title: row[title] for title in model.PASSES},
                                 {title: expected.get(title, clean[title]).replace('{clean}', clean[title][:-3])
                                  for title in model.PASSES})
                self.assertEqual(record['cells'], {column: row[column] for column in model.COLUMNS})
                if isinstance(caption, list):
                    self.assertEqual(captions[tile], caption)
                else:
                    self.assertIn(caption, captions[tile])

    def test_exit_statuses(self):
        cases = [
            # (what, output, saves, exit-status file, the exit cell, in JSON, the label's last line)
            ('a run that completed', COMPLETE_32, EXACT, 0, '0', 0, 'exit status 0'),
            ('a run that stopped in a pass', STOPPED_32, STOPPED_SAVES, 3, '3', 3, 'exit status 3'),
            ('a crash after the last pass', COMPLETE_32, EXACT, 5, '5, after the last pass', 5,
             'exit status 5, after the last pass'),
            ('an exception after the last pass, as Windows gives it', COMPLETE_32, EXACT, 3221225477,
             '3221225477 (0xC0000005), after the last pass', 3221225477,
             'exit status 3221225477 (0xC0000005), after the last pass'),
            ('a run that never ran', [], [], 'MISSING', 'did not run', None, 'did not run'),
            ('a run that left an empty status', STOPPED_32, STOPPED_SAVES, 'EMPTY', 'did not run', None, 'did not run'),
        ]
        for what, output, saves, status, cell, recorded, label in cases:
            with self.subTest(what):
                _, lines, (record,), _ = self.matrix_of(('wine-8.0', 'i686', 'none', output, status, saves))
                self.assertEqual(read_table(lines)[1][0][-1], cell)
                self.assertEqual(record['cells']['exit'], cell)
                self.assertIs(type(record['exit_status']), type(recorded))  # never 0 for null
                self.assertEqual(record['exit_status'], recorded)
                configurations, notes = model.read_configurations(self.folder, TEST_BITMAP)
                names = model.Names(configurations)
                label_lines = picture.label_lines(model.merge(configurations)[0], names)
                after = [line for line in label_lines if line.startswith('bpp: ')]
                self.assertEqual(' '.join(label_lines[label_lines.index(after[0]) + 1:]), label)
                if status == 'MISSING':
                    self.assertEqual(read_table(lines)[1][0][1:-1], ['-'] * 6)

    def test_notes_go_under_the_table_into_the_json_and_over_the_picture(self):
        note = "a user's Wine, /opt/wine/bin/wine: wine --version failed; its rows are missing"
        run = ('wine-8.0', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES)
        _, without, _, _ = self.matrix_of(run)
        with Image.open(os.path.join(self.folder, 'matrix.png')) as drawn:
            height = drawn.height
        _, lines, _, _ = self.matrix_of(run, notes=[ROOTLESS, note])
        self.assertEqual(lines, without + ['', ROOTLESS, note])
        self.assertEqual(read_json(self.folder)['notes'], [ROOTLESS, note])
        configurations, notes = model.read_configurations(self.folder, TEST_BITMAP)
        plan = picture.layout(model.merge(configurations), model.Names(configurations), notes)
        self.assertEqual(plan.header[1:], [ROOTLESS, note])
        with Image.open(os.path.join(self.folder, 'matrix.png')) as drawn:
            self.assertEqual(drawn.height, height + 2 * sheet.LINE_HEIGHT)
            for line in 1, 2:
                top = sheet.MARGIN + line * sheet.LINE_HEIGHT
                self.assertTrue(ink_in(drawn.convert('RGB'), (sheet.MARGIN, top, plan.width, top + sheet.LINE_HEIGHT)))

    def test_a_users_wine_and_library_name_their_rows(self):
        users = '/opt/wine-git/bin/wine'
        _, lines, records, _ = self.matrix_of(
            ('wine-8.0 (Debian 8.0~repack-4)', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION, 'this machine'),
            ('wine-9.22', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION, users),
            ('wine-8.0 (Debian 8.0~repack-4)', 'x86_64', 'none', COMPLETE_32, 0, EXACT, '', None, 'gdiplus.dll'),
            ('wine-9.22', 'x86_64', 'none', GIF_FAILED_32, 0, GIF_FAILED_SAVES, '', users, 'gdiplus.dll'))
        library = f'gdiplus.dll ({LIBRARY_SHA256[:12]})'
        _, rows, _ = read_table(lines)
        self.assertEqual([row[0] for row in rows], [
            f'wine-8.0 (this machine), wine-9.22 ({users}) × i686 × no screen × built-in',
            f'wine-8.0 (this machine) × x86_64 × no screen × {library}',
            f'wine-9.22 ({users}) × x86_64 × no screen × {library}'])
        at = lines.index('Where the Wines differ, on the same target and screen, release by release:')
        self.assertEqual(lines[at + 1:at + 3], [
            f'- x86_64 × no screen × {library}:',
            f'  - #2 GIF: wine-8.0 (this machine): "{rows[1][4]}"; wine-9.22 ({users}): "failed at the save: GenericError(1)"'])
        self.assertEqual([(r['wine_source'], r['library']) for r in records], [
            ('this machine', None), ('this machine', [{'name': 'gdiplus.dll', 'sha256': LIBRARY_SHA256}]),
            (users, None), (users, [{'name': 'gdiplus.dll', 'sha256': LIBRARY_SHA256}])])

    def test_long_labels_wrap_and_their_rows_grow(self):
        # Wines that each ran on one screen more than the last: the row cannot fold into one product.
        wines = [('wine-8.0', None), ('wine-10.0', 'Debian 13 root'), ('wine-5.0.3', 'Debian 11 root'),
                 ('wine-9.0', '/opt/wine-stable/bin/wine'),
                 ('wine-9.22', '/home/someone/src/wine-with-a-fix-for-the-gif-encoder/build64/wine')]
        screens = ['none', 8, 15, 16, 24]
        failing = ('x86_64', 'none', ['Cannot load gdiplus.dll'], 1, [])
        runs = [(wine, 'i686', screen, COMPLETE_32, 0, EXACT[:1], '', source)
                for n, (wine, source) in enumerate(wines) for screen in screens[:n + 1]]
        _, lines, _, _ = self.matrix_of(*runs, ('wine-8.0',) + failing)
        # The terminal's table and what its rows stand for fit 120 columns, however long the names.
        self.assertLessEqual(max(len(line) for line in lines[:lines.index('Wines:')]), 120)
        _, rows, _ = read_table(lines)
        self.assertIn('wine-9.22 (/home/someone/src/wine-with-a-fix-for-the-gif-encoder/build64/wine) × i686 × '
                      'no screen, depths 8, 15, 16, 24', rows[0][0])
        configurations, notes = model.read_configurations(self.folder, TEST_BITMAP)
        plan = picture.layout(model.merge(configurations), model.Names(configurations), notes)
        tall, short = plan.rows
        self.assertGreater(len(tall.label) * sheet.LINE_HEIGHT, sheet.TILE_HEIGHT)
        self.assertEqual(tall.height, len(tall.label) * sheet.LINE_HEIGHT)
        self.assertEqual(short.height, sheet.TILE_HEIGHT)
        self.assertEqual(short.top, tall.top + tall.height + sheet.MARGIN)
        with Image.open(os.path.join(self.folder, 'matrix.png')) as drawn:
            drawn = drawn.convert('RGB')
        self.assertEqual(drawn.size, (plan.width, plan.height))
        gap = (picture.LABEL_WIDTH, plan.rows[0].top, picture.tile_left(0), plan.height)
        self.assertFalse(ink_in(drawn, gap), 'a label runs into the tiles')
        for place in plan.rows:
            with self.subTest(top=place.top):
                # The margin under the row, but its last pixel: a picture's frame starts a pixel above its tile.
                bottom = place.top + place.height
                self.assertFalse(ink_in(drawn, (0, bottom, plan.width, bottom + sheet.MARGIN - 1)), 'a row runs into the next')
                last = place.top + (len(place.label) - 1) * sheet.LINE_HEIGHT
                self.assertTrue(ink_in(drawn, (sheet.MARGIN, last, picture.LABEL_WIDTH, last + sheet.LINE_HEIGHT)),
                                "the label's last line is not drawn")


def resized_png(size):
    """A PNG of the test bitmap scaled to size (width, height)."""
    with Image.open(TEST_BITMAP) as ant:
        picture = ant.convert('RGB').resize(size, Image.NEAREST)
    out = io.BytesIO()
    picture.save(out, 'PNG')
    return out.getvalue()


class Inputs(MatrixFolder, unittest.TestCase):
    """What the other tests hold still: a picture's size, the Wine package's revision, the user and
    temporary folder a trace names, where identical configurations stand, and line ends."""

    def folders(self, *runs):
        """Matrix folders, one for each list of make_configuration arguments, each through the script:
        [(lines, records, matrix.json's path)]."""
        made = []
        for n, configurations in enumerate(runs):
            folder = os.path.join(self.folder, f'run{n}')
            for m, arguments in enumerate(configurations, 1):
                make_configuration(os.path.join(folder, f'{m:02}'), *arguments[:-1], **arguments[-1])
            status, lines, _ = run_matrix(folder, TEST_BITMAP)
            self.assertEqual(status, 0)
            made.append((lines, read_json(folder)['configurations'], os.path.join(folder, 'matrix.json')))
        return made

    def test_a_picture_of_another_size_says_so(self):
        for size in (40, 48), (48, 40), (96, 96), (1, 1), (47, 48):
            with self.subTest(size=size):
                png = resized_png(size)
                saves = [Save('png', png)] + EXACT[1:]
                _, lines, (record,), captions = self.matrix_of(('wine-8.0', 'i686', 'none', COMPLETE_32, 0, saves))
                cell = table_of(lines)[0]['#0 PNG']
                self.assertEqual(cell, f'{len(png)} B, another size: {size[0]}x{size[1]}, bpp 32')
                self.assertEqual(record['cells']['#0 PNG'], cell)
                self.assertEqual(record['kinds']['#0 PNG'], 'other')
                first = record['passes'][0]
                self.assertEqual((first['decoded'], first['differing_pixels'], first['bytes']), (True, None, len(png)))
                self.assertIn('size differs from the test bitmap (48x48)', captions[0])

    def test_a_wine_packages_revision(self):
        four, five = 'wine-8.0 (Debian 8.0~repack-4)', 'wine-8.0 (Debian 8.0~repack-5)'
        stopped = ('i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION)
        (lines4, records4, old), (lines5, _, new), (both, records, _) = self.folders(
            [(four,) + stopped + ({'source': 'this machine'},)],
            [(five,) + stopped + ({'source': 'this machine'},)],
            [(four,) + stopped + ({'source': 'Debian 12 root'},), (five,) + stopped + ({'source': 'this machine'},)])
        # Alike but for the revision: the same table, the Wines named by their revisions under it, and the
        # comparison names the Wine's change alone.
        self.assertEqual(lines4[:-1], lines5[:-1])
        self.assertEqual((lines4[-1], lines5[-1]), (f'- wine-8.0 (this machine): {four}', f'- wine-8.0 (this machine): {five}'))
        command = report_command('compare', old, new)
        self.assertEqual((command.returncode, command.stderr), (1, ''))
        self.assertEqual(command.stdout.splitlines()[0], f'wine-8.0 (this machine), i686, no screen: Wine: "{four}" → "{five}"')
        self.assertEqual(len(command.stdout.splitlines()), 2)
        # In one matrix, the two packages are two Wines that agree: one row, this machine's first.
        self.assertEqual([r['wine'] for r in records], [five, four])
        self.assertEqual(read_table(both)[1][0][0], 'wine-8.0 (this machine), wine-8.0 (Debian 12 root) × i686 × no screen')
        self.assertIn('The Wines agree on every target and screen.', both)
        self.assertIn(f'- wine-8.0 (Debian 12 root): {four}', both)

    def test_traces_differ_only_in_user_and_temporary_folder(self):
        temps = ['C:\\users\\me\\Temp\\', 'C:\\users\\root\\AppData\\Local\\Temp\\',
                 'C:\\users\\John Smith\\Local Settings\\Temp\\', 'C:\\windows\\temp\\']
        runs = [[('wine-8.0', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION, {'temp': temp})] for temp in temps]
        made = self.folders(*runs)
        for (_, _, old), (_, _, new) in zip(made, made[1:]):
            with self.subTest(old=old, new=new):
                command = report_command('compare', old, new)
                self.assertEqual((command.returncode, command.stdout, command.stderr),
                                 (0, 'no change: 1 configuration alike\n', ''))
        self.assertIn('"%TEMP%\\ant.gif"', ' '.join(made[1][1][0]['calls']))

    def test_identical_configurations_that_are_not_neighbours_share_a_row(self):
        ten = 'wine-10.0 (Debian 10.0~repack-6)'
        _, lines, records, _ = self.matrix_of(
            ('wine-8.0', 'i686', 'none', COMPLETE_32, 0, EXACT, '', 'this machine'),
            ('wine-8.0', 'x86_64', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION, 'this machine'),
            (ten, 'x86_64', 8, STOPPED_32, 3, STOPPED_SAVES, ASSERTION, 'Debian 13 root'),
            (ten, 'i686', 8, COMPLETE_32, 0, EXACT, '', 'Debian 13 root'))
        _, rows, _ = read_table(lines)
        self.assertEqual([row[0] for row in rows], [
            'wine-8.0 (this machine) × i686 × no screen; wine-10.0 (Debian 13 root) × i686 × depth 8',
            'wine-8.0 (this machine) × x86_64 × no screen; wine-10.0 (Debian 13 root) × x86_64 × depth 8'])
        self.assertEqual([row[-1] for row in rows], ['0', '3'])

    def test_line_ends_in_what_the_program_and_tracer_wrote(self):
        stopped = ('wine-8.0', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION.replace('\n', '\r\n'))
        made = self.folders(*[[stopped + ({'newline': newline},)] for newline in ('\r\n', '\n', '\r\r\n')])
        (lines, (record,), first) = made[0]
        self.assertEqual(record['output'], STOPPED_32)
        self.assertEqual(record['error'], ASSERTION)
        for other_lines, (other,), path in made[1:]:
            with self.subTest(path=path):
                self.assertEqual(other_lines, lines)
                self.assertEqual(other['calls'], record['calls'])
                command = report_command('compare', first, path)
                self.assertEqual((command.returncode, command.stderr), (0, ''))


class Arguments(unittest.TestCase):
    """Each command given an argument that is not what it takes: one line on standard error that names
    it, nothing on standard output, exit status 2."""

    def test_arguments_that_are_not_what_a_command_takes(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        missing, text = os.path.join(scratch, 'missing'), os.path.join(scratch, 'notes.txt')
        write(scratch, 'notes.txt', 'not a picture, nor JSON\n')
        trace = os.path.join(scratch, 'trace')
        os.makedirs(trace)
        good = os.path.join(scratch, 'good.json')
        write(scratch, 'good.json', json.dumps({'kind': 'round_trip matrix', 'format': 2, 'configurations': []}))
        cases = [
            # (command and its arguments, the path the line names)
            (['sheet', missing, TEST_BITMAP], missing),
            (['sheet', text, TEST_BITMAP], text),
            (['sheet', trace, missing], missing),
            (['sheet', trace, scratch], scratch),
            (['sheet', trace, text], text),
            (['sheet', trace, TEST_BITMAP, scratch], scratch),
            (['sheet', trace, TEST_BITMAP, os.path.join(missing, 'sheet.png')], os.path.join(missing, 'sheet.png')),
            (['matrix', missing, TEST_BITMAP], missing),
            (['matrix', text, TEST_BITMAP], text),
            (['matrix', trace, TEST_BITMAP], trace),
            (['matrix', scratch, missing], missing),
            (['matrix', scratch, text], text),
            (['matrix', scratch, scratch], scratch),
            (['compare', missing, good], missing),
            (['compare', good, scratch], scratch),
            (['compare', good, text], text),
            (['compare', good, TEST_BITMAP], TEST_BITMAP),
            (['compare', '--check', missing], missing),
            (['compare', '--check', scratch], scratch),
            (['compare', '--check', text], text),
        ]
        # In this process, but for the first of each command: as a user runs it.
        mains = {'sheet': sheet.main, 'matrix': matrix.main, 'compare': compare.main}
        as_user = set()
        for (name, *rest), named in cases:
            with self.subTest(arguments=[name, *rest]):
                if name in as_user:
                    status, lines, error = run_main(mains[name], *rest)
                else:
                    as_user.add(name)
                    command = report_command(name, *rest)
                    status, lines, error = command.returncode, command.stdout.splitlines(), command.stderr
                self.assertEqual((status, lines), (2, []))
                self.assertEqual(len(error.splitlines()), 1, error)
                self.assertTrue(error.startswith(f'report.{name}: '), error)
                self.assertIn(named, error)
        # Nothing was written where a command was refused.
        self.assertEqual(sorted(os.listdir(trace)), [])


if __name__ == '__main__':
    unittest.main()
