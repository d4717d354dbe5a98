"""report/compare.py over small matrix.json files."""
import contextlib
import copy
import io
import json
import os
import shutil
import tempfile
import unittest


from helpers import report_command
from report import calls, compare, facts, trace_file

STOPPED = {'bpp': '32', '#0 PNG': '338 B exact', '#1 TIFF': '7092 B exact', '#2 GIF': '24 B not decodable, stopped here',
           '#3 JPEG': '-', '#4 BMP': '-', 'exit': '3'}
FAILED = dict(STOPPED, **{'#2 GIF': 'failed at the save: GenericError(1)', '#3 JPEG': '1368 B, 2302 px differ',
                          '#4 BMP': '3382 B exact', 'exit': '0'})
SHA = 'ab' * 32


CALLS = ['GdiplusStartup token=pointer input={GdiplusVersion=1} output=NULL -> Ok(0) *token=token#1',
         r'GdipCreateBitmapFromFile filename="%TEMP%\ant.bmp" file=3382 copy=sha256:e44edb118da8 bitmap=pointer '
         '-> Ok(0) *bitmap=bitmap#1',
         r'GdipCreateBitmapFromFile filename="%TEMP%\ant.gif" file=24 copy=sha256:8c4f25523830 bitmap=pointer '
         '-> GenericError(1) *bitmap=NULL',
         r'GdipSaveImageToFile image=bitmap#1 filename="%TEMP%\ant.png" mime="image/png" -> Ok(0) file=338 '
         'copy=sha256:0123456789ab',
         r'GdipSaveImageToFile image=bitmap#1 filename="%TEMP%\ant.tif" mime="image/tiff" -> Ok(0) file=7092 '
         'copy=sha256:ba9876543210',
         'GdiplusShutdown token=token#1']


# docs/matrix.json as the report wrote it before matrix.json recorded facts.
FORMAT_2 = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'matrix-format-2.json')


def record(wine, source, target, screen, cells, library=None, where='01-wine'):
    """A configuration as matrix.py writes it; where: its folder, which differs between runs."""
    return {'folder': where, 'wine': wine, 'wine_source': source, 'library': library, 'target': target,
            'screen': screen, 'cells': dict(cells),
            'exit_status': None if cells['exit'] == 'did not run' else int(cells['exit']),
            'output': ['image1 bpp: 32', 'image2 bpp: 32'], 'error': 'Assertion failed: pBitmap\n\n',
            'files': [{'name': '001-wrote-ant.png', 'bytes': 338, 'traced_bytes': 338, 'decoded': True,
                       'differing_pixels': 0}],
            'calls': list(CALLS)}


def matrix(**changes):
    """Wine 5.0 from the Debian 11 root, this machine's 8.0, and 8.0 with a user's library, on two screens;
    of format 2, before matrix.json recorded facts, its passes told by their cells alone."""
    where = changes.pop('where', '01-wine')
    records = []
    for screen in None, 24:
        records.append(record('wine-5.0.3 (Debian 5.0.3-3)', 'Debian 11 root', 'i686', screen, FAILED, where=where))
        records.append(record('wine-8.0 (Debian 8.0~repack-4)', 'this machine', 'i686', screen, STOPPED, where=where))
        records.append(record('wine-8.0 (Debian 8.0~repack-4)', 'this machine', 'i686', screen, FAILED,
                              {'name': 'gdiplus.dll', 'sha256': SHA}, where=where))
    document = {'kind': compare.KIND, 'format': 2, 'configurations': records, 'notes': []}
    document.update(changes)
    return document


def run_compare(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = compare.main(list(args))
    return status, out.getvalue().splitlines(), err.getvalue()


class Compare(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.old = self.write('old.json', matrix())

    def write(self, name, document):
        path = os.path.join(self.folder, name)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(document if isinstance(document, str) else json.dumps(document, indent=1))
        return path

    def test_runs_that_behave_alike_compare_as_equal(self):
        same = self.write('same.json', matrix())
        # Another machine, other folders, the records in another order: only what the runs did counts.
        elsewhere = matrix(where='07-wine', notes=['a note of its own'])
        elsewhere['configurations'].reverse()
        for record in elsewhere['configurations']:
            record['files'][0]['name'] = '002-wrote-ant.png'
            # A token named otherwise, but alike throughout.
            record['calls'] = [line.replace('token#2', 'token#7') for line in record['calls']]
        # An earlier format, without calls: all else is compared.
        earlier = matrix(format=1)
        for record in earlier['configurations']:
            del record['calls']
        earlier = self.write('earlier.json', earlier)
        elsewhere = self.write('elsewhere.json', elsewhere)
        for new in self.old, same, elsewhere, earlier:
            with self.subTest(new=os.path.basename(new)):
                self.assertEqual(run_compare(self.old, new), (0, ['no change: 6 configurations alike'], ''))

    def test_each_changed_cell_from_old_to_new(self):
        def changed_gif(document):
            document['configurations'][1]['cells']['#2 GIF'] = 'failed at the save: GenericError(1)'

        def newer_wine(document):
            document['configurations'][0]['wine'] = 'wine-5.0.4 (Debian 5.0.4-1)'

        def rebuilt_library(document):
            document['configurations'][5]['library']['sha256'] = 'cd' * 32
            document['configurations'][5]['cells']['#3 JPEG'] = '1368 B, 1 px differs'
            # Its exit status's cell reworded, the status itself the same: no change.
            document['configurations'][5]['cells']['exit'] = 'did not run'

        def rebuilt_codecs(document):
            # Two DLLs brought, as matrices list them now; the old run's one alone (above) reads as a list of one.
            old = matrix()
            for each in (old, document):
                each['configurations'][5]['library'] = [{'name': 'gdiplus.dll', 'sha256': SHA},
                                                        {'name': 'windowscodecs.dll', 'sha256': 'ab' * 32}]
            document['configurations'][5]['library'][1]['sha256'] = 'cd' * 32
            return old

        def new_column(document):
            document['configurations'][3]['cells']['#5 WEBP'] = '-'

        def read_back_depth(document):
            document['configurations'][1]['output'][1] = 'image2 bpp: 24'
            document['configurations'][1]['cells']['bpp'] = '32, 24'

        def line_more(document):
            document['configurations'][1]['output'].append('#0')

        def error_line(document):
            document['configurations'][4]['error'] = 'Assertion failed: status == Ok\n\n'

        def exit_status(document):
            document['configurations'][4]['exit_status'] = 5

        def call_status(document):
            document['configurations'][2]['calls'][3] = CALLS[3].replace('Ok(0) file=338', 'Win32Error(7) file=338')

        def call_bytes(document):
            document['configurations'][2]['calls'][3] = CALLS[3].replace('file=338', 'file=431')

        def bytes_then_status(document):
            # Wine 5.0 against 8.0: the PNG's save wrote other bytes, then the TIFF's failed.
            call_bytes(document)
            document['configurations'][2]['calls'][4] = CALLS[4].replace('Ok(0) file=7092', 'GenericError(1) file=0')

        def read_that_failed_before(document):
            document['configurations'][2]['calls'][2] = CALLS[2].replace('file=24', 'file=1049').replace(
                'GenericError(1) *bitmap=NULL', 'Ok(0) *bitmap=bitmap#2')

        def another_bitmap(document):
            # The TIFF saved from a bitmap of its own, where the earlier run saved the PNG's again.
            calls = document['configurations'][2]['calls']
            calls[2] = calls[2].replace('GenericError(1) *bitmap=NULL', 'GenericError(1) *bitmap=bitmap#2')
            calls[4] = calls[4].replace('image=bitmap#1', 'image=bitmap#2')
            document_old = matrix()
            document_old['configurations'][2]['calls'][2] = calls[2]
            return document_old

        def one_bitmap_for_two(document):
            # The earlier run read a JPEG and saved the TIFF from it; this one saves the PNG's bitmap again.
            old = matrix()
            calls = old['configurations'][2]['calls']
            calls.insert(3, r'GdipCreateBitmapFromFile filename="%TEMP%\ant.jpg" file=1368 copy=sha256:aaaaaaaaaaaa '
                            'bitmap=pointer -> Ok(0) *bitmap=bitmap#2')
            calls[5] = calls[5].replace('image=bitmap#1', 'image=bitmap#2')
            return old

        def call_less(document):
            del document['configurations'][2]['calls'][-1]

        cases = [
            ('a cell', changed_gif,
             ['wine-8.0 (this machine), i686, no screen: #2 GIF: "24 B not decodable, stopped here"'
              ' → "failed at the save: GenericError(1)"',
              '1 change in 1 of 6 configurations in both']),
            ("the Wine's version", newer_wine,
             ['wine-5.0.4 (Debian 11 root), i686, no screen: Wine: "wine-5.0.3 (Debian 5.0.3-3)" → "wine-5.0.4 (Debian 5.0.4-1)"',
              '1 change in 1 of 6 configurations in both']),
            ("the library's build, and what it did", rebuilt_library,
             [f'wine-8.0 (this machine), i686, depth 24, gdiplus.dll ({"cd" * 6}): library SHA-256: "{SHA}" → "{"cd" * 32}"',
              f'wine-8.0 (this machine), i686, depth 24, gdiplus.dll ({"cd" * 6}): #3 JPEG: "1368 B, 2302 px differ"'
              ' → "1368 B, 1 px differs"',
              '2 changes in 1 of 6 configurations in both']),
            ("a second DLL's build", rebuilt_codecs,
             [f'wine-8.0 (this machine), i686, depth 24, gdiplus.dll ({SHA[:12]}), windowscodecs.dll ({"cd" * 6}): '
              f'windowscodecs.dll SHA-256: "{"ab" * 32}" → "{"cd" * 32}"',
              '1 change in 1 of 6 configurations in both']),
            ('a column one file lacks', new_column,
             ['wine-5.0.3 (Debian 11 root), i686, depth 24: #5 WEBP: nothing → "-"',
              '1 change in 1 of 6 configurations in both']),
            ('a read-back line', read_back_depth,
             ['wine-8.0 (this machine), i686, no screen: bpp: "32" → "32, 24"'
              ' (lines [["32", null], ["32", null]] → [["32", null], ["24", null]])',
              'wine-8.0 (this machine), i686, no screen: output line 2: "image2 bpp: 32" → "image2 bpp: 24"',
              '2 changes in 1 of 6 configurations in both']),
            ('a line more', line_more,
             ['wine-8.0 (this machine), i686, no screen: output line 3: nothing → "#0"',
              '1 change in 1 of 6 configurations in both']),
            ('a line on standard error', error_line,
             ['wine-8.0 (this machine), i686, depth 24: standard error line 1: "Assertion failed: pBitmap"'
              ' → "Assertion failed: status == Ok"',
              '1 change in 1 of 6 configurations in both']),
            ('the exit status alone', exit_status,
             # Its cell's words unchanged: the fact that changed is told.
             ['wine-8.0 (this machine), i686, depth 24: exit: "3" → "3" (status 3 → 5)',
              '1 change in 1 of 6 configurations in both']),
            ("a call's status", call_status,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'GdipSaveImageToFile %TEMP%\ant.png: Ok(0) → Win32Error(7)',
              '1 change in 1 of 6 configurations in both']),
            ("the bytes a call wrote", call_bytes,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'GdipSaveImageToFile %TEMP%\ant.png: both Ok(0), wrote other bytes, file: 338 → 431',
              '1 change in 1 of 6 configurations in both']),
            ('a changed status after other bytes: the status comes first, as it explains more', bytes_then_status,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'GdipSaveImageToFile %TEMP%\ant.tif: Ok(0) → GenericError(1), file: 7092 → 0',
              f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: '
              r'GdipSaveImageToFile %TEMP%\ant.png: both Ok(0), wrote other bytes, file: 338 → 431',
              '2 changes in 1 of 6 configurations in both']),
            ('a read that failed before, of other bytes', read_that_failed_before,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'GdipCreateBitmapFromFile %TEMP%\ant.gif: GenericError(1) → Ok(0), file: 24 → 1049, '
              '*bitmap: NULL → bitmap#2',
              '1 change in 1 of 6 configurations in both']),
            ('a call given another bitmap than before', another_bitmap,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'GdipSaveImageToFile %TEMP%\ant.tif: asked otherwise, image: bitmap#1 → bitmap#2',
              '1 change in 1 of 6 configurations in both']),
            ('one bitmap saved where the earlier run saved two', one_bitmap_for_two,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              r'1 call only in the old run: GdipCreateBitmapFromFile %TEMP%\ant.jpg',
              f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: '
              r'GdipSaveImageToFile %TEMP%\ant.tif: asked otherwise, image: bitmap#2 → bitmap#1',
              '2 changes in 1 of 6 configurations in both']),
            ('a call the new run did not make', call_less,
             [f'wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}): calls: first call that differs: '
              '1 call only in the old run: GdiplusShutdown',
              '1 change in 1 of 6 configurations in both']),
        ]
        for what, change, lines in cases:
            with self.subTest(what):
                document = matrix()
                # A change may come with an earlier run of its own.
                old = change(document)
                old = self.old if old is None else self.write('old-of-its-own.json', old)
                new = self.write('new.json', document)
                self.assertEqual(run_compare(old, new), (1, lines, ''))
                # The other way round, the same cells change back.
                status, back, _ = run_compare(new, old)
                self.assertEqual((status, len(back)), (1, len(lines)))

    def test_configurations_only_one_file_holds(self):
        document = matrix()
        del document['configurations'][0]  # no Debian 11 root this time
        # Other DLLs brought make another configuration.
        brought = [{'name': 'gdiplus.dll', 'sha256': SHA}, {'name': 'windowscodecs.dll', 'sha256': SHA}]
        document['configurations'][1]['library'] = brought
        new = self.write('new.json', document)
        self.assertEqual(run_compare(self.old, new), (1, [
            f'only in {self.old}: wine-5.0.3 (Debian 11 root), i686, no screen',
            f'only in {self.old}: wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]})',
            f'only in {new}: wine-8.0 (this machine), i686, no screen, gdiplus.dll ({SHA[:12]}), '
            f'windowscodecs.dll ({SHA[:12]})',
            f'nothing changed in the 4 configurations in both; 2 only in {self.old}, 1 only in {new}'], ''))

    def test_trouble_is_one_line_and_status_2(self):
        def without(key):
            document = matrix()
            del document['configurations'][2][key]
            return document

        def twice():
            document = matrix()
            document['configurations'].append(copy.deepcopy(document['configurations'][0]))
            return document

        screen_as_text = matrix()
        screen_as_text['configurations'][4]['screen'] = '24'
        cases = [
            # (what, the file's name, its content or None for no file, the line after its path)
            ('a missing file', 'missing.json', None, 'cannot be read: No such file or directory'),
            ('a folder', 'folder.json', 'FOLDER', 'a folder with no matrix.json'),
            ('not JSON', 'matrix.png', '\x89PNG\r\n', 'not JSON'),
            ('JSON, cut short', 'cut.json', json.dumps(matrix())[:200], 'not JSON'),
            ('a list', 'list.json', '[]', 'not a matrix (no "kind": "round_trip matrix")'),
            ('a matrix before it said what it is', 'unmarked.json', {'configurations': [], 'notes': []},
             'not a matrix (no "kind": "round_trip matrix")'),
            ('another kind', 'sheet.json', matrix(kind='contact sheet'), 'not a matrix (no "kind": "round_trip matrix")'),
            ('a later format', 'later.json', matrix(format=4), 'a matrix of format 4; this script reads formats 1 to 3'),
            ('no configurations', 'empty.json', matrix(configurations=None), 'not a matrix (no list of configurations)'),
            ('a record without cells', 'cellless.json', without('cells'), 'record 3 is not a configuration'),
            ('a record without its Wine source', 'sourceless.json', without('wine_source'), 'record 3 is not a configuration'),
            ('a screen that is not a depth', 'screen.json', screen_as_text, 'record 5 is not a configuration'),
            ('a configuration twice', 'twice.json', twice(), 'two records for wine-5.0.3 (Debian 11 root), i686, no screen'),
        ]
        for what, name, content, line in cases:
            with self.subTest(what):
                path = os.path.join(self.folder, name)
                if content == 'FOLDER':
                    os.makedirs(path, exist_ok=True)
                elif content is not None:
                    self.write(name, content)
                for old, new in (path, self.old), (self.old, path):
                    self.assertEqual(run_compare(old, new), (2, [], f'report.compare: {path}: {line}\n'))
                self.assertEqual(run_compare('--check', path), (2, [], f'report.compare: {path}: {line}\n'))
        self.assertEqual(run_compare('--check', self.old), (0, [], ''))

    def test_as_a_command(self):
        document = matrix()
        document['configurations'][4]['cells']['exit'] = '5, after the last pass'
        document['configurations'][4]['exit_status'] = 5
        changed = self.write('changed.json', document)
        foreign = self.write('foreign.json', {'name': 'something else'})
        cases = [
            # (arguments, exit status, the last line of standard output, standard error)
            ([self.old, self.old], 0, 'no change: 6 configurations alike', ''),
            ([self.old, changed], 1, '1 change in 1 of 6 configurations in both', ''),
            ([self.old, foreign], 2, None, f'report.compare: {foreign}: not a matrix (no "kind": "round_trip matrix")\n'),
            ([self.old], 2, None, 'report.compare: give two files, OLD.json and NEW.json (see --help)\n'),
        ]
        for arguments, status, last, errors in cases:
            with self.subTest(arguments=arguments):
                command = report_command('compare', *arguments)
                self.assertEqual((command.returncode, command.stderr), (status, errors))
                self.assertEqual(command.stdout.splitlines()[-1:], [last] if last else [])
                if status == 1:
                    self.assertEqual(command.stdout.splitlines()[0], 'wine-8.0 (this machine), i686, depth 24: '
                                     'exit: "3" → "5, after the last pass" (status 3 → 5)')


# A program's calls as the tracer writes them, with the places of its own memory and of the library's
# objects as one run had them; another run has them elsewhere.
TRACE = ['GdipCreateBitmapFromScan0 width=8 height=8 stride=0 format=PixelFormat32bppARGB(0x26200a) scan0=NULL '
         'bitmap={stack}10 -> Ok(0) *bitmap={heap}10',
         'GdipBitmapGetPixel bitmap={heap}10 x=1 y=2 color={stack}20 -> Ok(0) *color=0xff0070fd',
         'GdipBitmapGetPixel bitmap={heap}10 x=9 y=9 color={stack}20 -> InvalidParameter(2)',
         'GdipCreateLineBrushI point1={{0,0}} point2={{8,8}} color1=0xffff0000 color2=0xff0000ff wrapMode=WrapModeTile(0) '
         'lineGradient={stack}30 -> Ok(0) *lineGradient={heap}40',
         'GdipGetLineColors brush={heap}40 colors={stack}38 -> Ok(0) *colors=[0xffff0000,0xff0000ff]',
         'GdipGetMatrixElements matrix={heap}50 matrixOut={stack}60 -> Ok(0) *matrixOut=[1,0,0,1,4,-2]']


class CallsOfTwoRuns(unittest.TestCase):
    """Two traces of one program compared call by call: the addresses a call writes through are where
    its answer goes, not a value, whatever their type; what came back and what was asked are values."""

    def normalised(self, stack, heap, *changes):
        lines = [line.format(stack=stack, heap=heap) for line in TRACE]
        for old, new in changes:
            found = [n for n, line in enumerate(lines) if old in line]
            lines[found[0]] = lines[found[0]].replace(old, new, 1)
        return calls.normalise(trace_file.Run(True, [], [trace_file.parse_call(f'{n:03} {line}')
                                                         for n, line in enumerate(lines, 1)]), '')

    def test_out_pointers_elsewhere_are_no_change_and_a_value_given_back_is_named(self):
        old = self.normalised('0x0070fd', '0x00a000')
        self.assertEqual(calls.differences(old, self.normalised('0x0070fe', '0x00b100')), [])
        cases = [
            (('*color=0xff0070fd', '*color=0xff0070fe'),
             'GdipBitmapGetPixel: both Ok(0), gave back other values, *color: 0xff0070fd → 0xff0070fe'),
            (('*colors=[0xffff0000,0xff0000ff]', '*colors=[0xffff0000,0xff00ff00]'),
             'GdipGetLineColors: both Ok(0), gave back other values, '
             '*colors: [0xffff0000,0xff0000ff] → [0xffff0000,0xff00ff00]'),
            (('*matrixOut=[1,0,0,1,4,-2]', '*matrixOut=[1,0,0,1,4,2]'),
             'GdipGetMatrixElements: both Ok(0), gave back other values, *matrixOut: [1,0,0,1,4,-2] → [1,0,0,1,4,2]'),
            (('color2=0xff0000ff', 'color2=0xff00ff00'),
             'GdipCreateLineBrushI: asked otherwise, color2: 0xff0000ff → 0xff00ff00'),
            (('x=9', 'x=8'), 'GdipBitmapGetPixel: asked otherwise, x: 9 → 8'),
        ]
        for change, said in cases:
            with self.subTest(said):
                new = self.normalised('0x0070fe', '0x00b100', change)
                self.assertEqual(calls.summary(calls.differences(old, new), 'old', 'new'),
                                 [f'first call that differs: {said}'])


if __name__ == '__main__':
    unittest.main()


class EarlierFormat(unittest.TestCase):
    """A matrix.json of format 2, before the facts were recorded: its facts come from its fields, so
    that a later run, whose report words its cells otherwise, compares with it on what the runs did."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.old = compare.load(FORMAT_2)

    def test_its_facts_are_what_its_cells_say(self):
        self.assertEqual(len(self.old), 30)
        for record in self.old.values():
            found = compare.facts_of(record)
            self.assertEqual(list(found), list(record['cells']))
            for column, cell in record['cells'].items():
                with self.subTest(record=record['folder'], column=column):
                    fact = facts.from_record(found[column])
                    self.assertNotEqual(fact.name, 'words')
                    self.assertEqual((fact.words(), fact.kind()), (cell, record['kinds'][column]))

    def test_a_run_worded_otherwise_is_no_change_and_a_changed_fact_is_named(self):
        with open(FORMAT_2, encoding='utf-8') as f:
            document = json.load(f)
        # The same runs, as this report writes them, every cell worded otherwise.
        document['format'] = compare.FORMAT
        for record in document['configurations']:
            record['facts'] = compare.facts_of(record)
            record['cells'] = {column: f'worded otherwise: {cell}' for column, cell in record['cells'].items()}
        path = os.path.join(self.folder, 'new.json')

        def compared():
            with open(path, 'w', encoding='utf-8') as f:
                json.dump(document, f)
            return run_compare(FORMAT_2, path)
        self.assertEqual(compared(), (0, ['no change: 30 configurations alike'], ''))
        changed = document['configurations'][0]
        changed['facts']['#0 PNG']['bytes'] += 1
        changed['facts']['#3 JPEG']['differing_pixels'] = 1
        status, lines, error = compared()
        self.assertEqual((status, error), (1, ''))
        self.assertEqual(lines, [
            'wine-5.0.3 (Debian 11 root), i686, no screen: #0 PNG: "431 B exact, bpp 32" → '
            '"worded otherwise: 431 B exact, bpp 32" (bytes 431 → 432)',
            'wine-5.0.3 (Debian 11 root), i686, no screen: #3 JPEG: "1378 B, 2302 px differ, bpp 32" → '
            '"worded otherwise: 1378 B, 2302 px differ, bpp 32" (differing_pixels 2302 → 1)',
            '2 changes in 1 of 30 configurations in both'])
