"""report/matrix.py over matrix folders of a program other than round_trip, built by tests/helpers.py:
its own columns, rows, the JSON, --against, and the calls of any function compared."""
import base64
import gzip
import json
import os
import re
import shutil
import tempfile
import unittest

from helpers import configurations
from helpers import (COMPLETE_32, EXACT, PEN_COLOUR, PROGRAM, TEST_BITMAP, make_configuration,
                     make_program_configuration, program_calls, read_json, read_table, report_command, run_matrix)
from report import calls, model, noise, trace_file

EIGHT = ('wine-8.0 (Debian 8.0~repack-4)', None)
TEN = ('wine-10.0 (Debian 10.0~repack-6)', 'Debian 13 root')
FIVE = ('wine-5.0.3 (Debian 5.0.3-3)', 'Debian 11 root')
PRINTED = ['drew 3 lines', 'filled a polygon', 'saved tour.png']
LONG = ['x' * 70] + [f'line {n}' for n in range(2, 7)]
FIVE_NAME, EIGHT_NAME, TEN_NAME = 'wine-5.0.3 (Debian 11 root)', 'wine-8.0 (this machine)', 'wine-10.0 (Debian 13 root)'
FAILING = {'GdipCreatePen1': 'InvalidParameter(2)', 'GdipDrawLineI': 'InvalidParameter(2)'}


def failed_count(lines):
    return sum(1 for line in lines if calls.failed(line.split(' -> ')[1].split(' ')[0] if ' -> ' in line else None))


class ProgramFolder:
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def matrix_of(self, *configurations, folder=None, status=0):
        """Runs the script over these configurations (make_program_configuration's arguments after
        the folder, keyword arguments last); returns (lines, JSON records by folder)."""
        return matrix_in(folder or self.folder, configurations, status, self)


def matrix_in(folder, configurations, status, test):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for n, (arguments, keywords) in enumerate(configurations, 1):
        make_program_configuration(os.path.join(folder, f'{n:02}'), *arguments, **keywords)
    found, lines, error = run_matrix(folder, TEST_BITMAP)
    test.assertEqual((found, error), (status, ''))
    return lines, {r['folder']: r for r in read_json(folder)['configurations']}


def run_of(wine, target, screen, trace, output, status, **keywords):
    return (wine[0], target, screen, trace, output, status), dict(keywords, source=wine[1])


class ProgramColumns(ProgramFolder, unittest.TestCase):
    """Three Wines on no screen and an 8-bit one: Wine 8.0 draws and saves on both, at other
    addresses; Wine 10.0 is ended by the time limit inside a call; Wine 5.0's pen and lines fail,
    and on an 8-bit screen it did not run."""

    def setUp(self):
        super().setUp()
        self.complete = program_calls()
        self.cut = program_calls(cut=True)
        self.failing = program_calls(statuses=FAILING)
        self.runs = [
            run_of(EIGHT, 'i686', 'none', self.complete, PRINTED, 0),
            run_of(EIGHT, 'i686', 8, program_calls(address=0x01c40000), PRINTED, 0),
            run_of(TEN, 'i686', 'none', self.cut, PRINTED[:1], 143, time_limit=5),
            run_of(FIVE, 'i686', 'none', self.failing, LONG, 1),
            run_of(FIVE, 'i686', 8, None, [], 'MISSING'),
        ]

    def test_a_programs_columns_and_rows(self):
        lines, records = self.matrix_of(*self.runs)
        titles, rows, after = read_table(lines)
        self.assertEqual(titles, ['configurations'] + model.PROGRAM_COLUMNS)
        printed = ' '.join(f'"{line}"' for line in PRINTED)
        failing = f'{failed_count(self.failing)}, the first GdipCreatePen1: InvalidParameter(2)'
        # The first lines, each cut short, and how many in all: the terminal's table stays readable.
        long = f'"{LONG[0][:39]}…" "{LONG[1]}" "{LONG[2]}" … {len(LONG)} lines in all'
        self.assertEqual(rows, [
            ['wine-5.0.3 (Debian 11 root) × i686 × no screen', '1', long, str(len(self.failing)), failing, '1: tour.png'],
            ['wine-5.0.3 (Debian 11 root) × i686 × depth 8', 'did not run', 'nothing', 'no trace', '-', '-'],
            # Addresses differ, nothing else: one row.
            ['wine-8.0 (this machine) × i686 × no screen, depth 8', '0', printed, str(len(self.complete)), '0',
             '1: tour.png'],
            ['wine-10.0 (Debian 13 root) × i686 × no screen', 'ended at the time limit, 5 s', f'"{PRINTED[0]}"',
             str(len(self.cut)), '0', 'none'],
        ])
        self.assertLessEqual(max(len(line) for line in lines[:after]), 120)
        self.assertIn("Program: tour.exe --shapes 'lines and fills' (ended at the time limit of 5 s where the table "
                      "says so)", lines)
        # The kinds the page colours the cells by.
        kinds = {r['wine']: r['kinds'] for r in records.values() if r['screen'] is None}
        self.assertEqual(kinds[FIVE[0]], dict(zip(model.PROGRAM_COLUMNS, ['failed', 'plain', 'plain', 'failed', 'plain'])))
        self.assertEqual(kinds[TEN[0]]['exit'], 'time limit')
        self.assertEqual(kinds[EIGHT[0]]['failed calls'], 'ok')

    def test_where_the_wines_differ_down_to_the_first_differing_call(self):
        lines, _ = self.matrix_of(*self.runs)
        at = lines.index('Where the Wines differ, on the same target and screen, release by release:')
        five, eight, ten = 'wine-5.0.3 (Debian 11 root)', 'wine-8.0 (this machine)', 'wine-10.0 (Debian 13 root)'
        told = lines[at + 1:]
        self.assertEqual(told[0], '- i686 × no screen:')
        self.assertIn(f'  - exit: {five}: "1"; {eight}: "0"; {ten}: "ended at the time limit, 5 s"', told)
        # The pen's creation is the first call whose status differs, and it is named first; then how
        # many calls differ, and how. Each of them is in matrix.json, once.
        first = told.index(f'- calls, {five} → {eight}, on i686 × no screen:')
        self.assertEqual(told[first + 1:first + 3], ['  - first call that differs: GdipCreatePen1: InvalidParameter(2) → Ok(0)',
                                                     '  - 4 calls differ: 4 with another status'])
        later = told.index(f'- calls, {eight} → {ten}, on i686 × no screen:')
        cut = len(self.complete) - len(self.cut)
        self.assertEqual(told[later + 1:later + 3], [
            '  - first call that differs: GdipDrawLineI: Ok(0) → no result (the run ended inside the call)',
            f'  - {cut + 1} calls differ: 1 cut short by the end of the run, {cut} only in {eight}'])
        records = read_json(self.folder)['call_differences']
        self.assertEqual([line['text'] for line in records[0]['lines']],
                         ['first call that differs: GdipCreatePen1: InvalidParameter(2) → Ok(0)']
                         + ['GdipDrawLineI: InvalidParameter(2) → Ok(0)'] * 3)
        self.assertEqual(records[1]['lines'][1]['text'], f'{cut} calls only in {eight}: GdipCreateSolidFill … GdiplusShutdown')

    def test_the_json_holds_whole_what_the_terminal_shortens(self):
        _, records = self.matrix_of(*self.runs)
        by = {(r['wine'], r['screen']): r for r in records.values()}
        failing = by[FIVE[0], None]
        self.assertEqual(failing['program'], {'name': PROGRAM[0], 'arguments': PROGRAM[1:]})
        self.assertEqual(list(failing['cells']), model.PROGRAM_COLUMNS)
        self.assertEqual(failing['cells']['printed'], '\n'.join(LONG))
        self.assertEqual(failing['output'], LONG)
        self.assertEqual(failing['call_count'], len(self.failing))
        self.assertEqual([(f['call'], f['status']) for f in failing['failed_calls']],
                         [('GdipCreatePen1', 'InvalidParameter(2)')] + [('GdipDrawLineI', 'InvalidParameter(2)')] * 3)
        self.assertEqual([(f['file'], f['kind']) for f in failing['files']], [('tour.png', 'wrote'), ('tour.png', 'read')])
        self.assertTrue(all(f['bytes'] == f['traced_bytes'] > 0 for f in failing['files']))
        ended = by[TEN[0], None]
        # The status the ended process gave is kept; the cell says why it ended.
        self.assertEqual((ended['exit_status'], ended['time_limit']), (143, 5))
        self.assertEqual(by[FIVE[0], 8]['calls'], None)
        # Calls of any function: a colour and a real stay values, pointers are named by their first
        # appearance, the one a function returns included, and arrays stay whole.
        normalised = by[EIGHT[0], None]['calls']
        self.assertEqual(normalised, by[EIGHT[0], 8]['calls'])
        pen = next(line for line in normalised if line.startswith('GdipCreatePen1 '))
        self.assertEqual(pen, f'GdipCreatePen1 argb={PEN_COLOUR} real=1.5 unit=0 pen=pointer -> Ok(0) *pen=pen#1')
        self.assertIn('GdipAlloc size=16 -> result#1', normalised)
        self.assertIn('GdipFree ptr=result#1 -> void', normalised)
        self.assertIn('GdipTestControl -> forwarded', normalised)
        self.assertTrue(any('points=[{1,2},{30,4},{5,60}] int=3' in line for line in normalised))

    def test_against_an_earlier_run(self):
        self.matrix_of(*self.runs)
        earlier = os.path.join(self.folder + '-earlier')
        self.addCleanup(shutil.rmtree, earlier, True)
        # The same runs elsewhere: other addresses, another user's temporary folder.
        elsewhere = [run_of(EIGHT, 'i686', 'none', program_calls(address=0x02000000, temp='C:\\users\\root\\Temp\\'),
                            PRINTED, 0)] + self.runs[1:]
        self.matrix_of(*elsewhere, folder=earlier)
        old = os.path.join(earlier, 'matrix.json')
        status, lines, error = run_matrix(self.folder, TEST_BITMAP, '--against', old)
        self.assertEqual((status, lines[-2:], error), (0, [f'Against {old}:', 'no change: 5 configurations alike'], ''))

        cases = [
            # (what, the first run's calls changed so, the lines the comparison gives)
            ('a status', {'GdipFillPolygonI': 'OutOfMemory(3)'},
             ['failed calls: "0" → "1, the first GdipFillPolygonI: OutOfMemory(3)" (count 0 → 1; first nothing →'
              ' "GdipFillPolygonI"; first_status nothing → "OutOfMemory(3)")',
              'calls: first call that differs: GdipFillPolygonI: Ok(0) → OutOfMemory(3)']),
            ('a colour', {'colour': '0xff000000'},
             [f'calls: first call that differs: GdipCreatePen1: asked otherwise, argb: {PEN_COLOUR} → 0xff000000']),
            ('the arguments', {'program': PROGRAM[:1] + ['--shapes', 'lines']},
             [f'arguments: {json.dumps(PROGRAM[1:])} → ["--shapes", "lines"]']),
        ]
        describe = 'wine-8.0 (this machine), i686, no screen'
        for what, change, expected in cases:
            with self.subTest(what):
                colour, program = change.pop('colour', PEN_COLOUR), change.pop('program', None)
                changed = [run_of(EIGHT, 'i686', 'none', program_calls(statuses=change, colour=colour), PRINTED, 0,
                                  program=program)]
                self.matrix_of(*changed + self.runs[1:])
                status, lines, error = run_matrix(self.folder, TEST_BITMAP, '--against', old)
                self.assertEqual((status, error), (1, ''))
                at = lines.index(f'Against {old}:')
                self.assertEqual(lines[at + 1:], [f'{describe}: {line}' for line in expected]
                                 + [f'{len(expected)} change{"s" if len(expected) > 1 else ""} in 1 of 5 configurations in both'])

    def test_runs_of_another_program_are_not_compared(self):
        self.matrix_of(*self.runs)
        ours = os.path.join(self.folder, 'matrix.json')
        round_trip = os.path.join(self.folder + '-round-trip')
        self.addCleanup(shutil.rmtree, round_trip, True)
        make_configuration(os.path.join(round_trip, '01'), EIGHT[0], 'i686', 'none', COMPLETE_32, 0, EXACT)
        self.assertEqual(run_matrix(round_trip, TEST_BITMAP)[0], 0)
        theirs = os.path.join(round_trip, 'matrix.json')
        for old, new, line in [(theirs, ours, f'{theirs}: a matrix of round_trip, not of tour.exe'),
                               (ours, theirs, f'{ours}: a matrix of tour.exe, not of round_trip')]:
            with self.subTest(old=old):
                command = report_command('compare', old, new)
                self.assertEqual((command.returncode, command.stdout),  (2, ''))
                self.assertEqual(command.stderr, f'report.compare: {line}; compare runs of one program\n')
        status, lines, error = run_matrix(self.folder, TEST_BITMAP, '--against', theirs)
        self.assertEqual(status, 2)
        self.assertIn(f'{theirs}: a matrix of round_trip, not of tour.exe', error)
        # A folder that mixes the two is refused, in one line.
        make_program_configuration(os.path.join(round_trip, '02'), EIGHT[0], 'i686', 8, self.complete, PRINTED, 0)
        command = report_command('matrix', round_trip, TEST_BITMAP)
        self.assertEqual((command.returncode, command.stdout), (2, ''))
        self.assertEqual(command.stderr, f'report.matrix: argument MATRIX_DIR: {round_trip}: runs of several programs '
                                         '(round_trip, tour.exe); a matrix is of one (see --help)\n')

    def test_the_page_and_the_picture(self):
        self.matrix_of(*self.runs)
        with open(os.path.join(self.folder, 'index.html'), encoding='utf-8') as f:
            page = f.read()
        self.assertIn('<title>tour.exe matrix: 5 configurations in 4 rows</title>', page)
        self.assertIn("<code>tour.exe --shapes &#39;lines and fills&#39;</code>", page)
        # What the program printed, whole; the file it wrote, held in the page and linked from its cell.
        self.assertIn('\n'.join(LONG), page)
        number = next(n for n, line in enumerate(self.complete, 1) if line.startswith('GdipSaveImageToFile '))
        copy = f'{number:03}-wrote-tour.png'
        self.assertIn('<div class="files"><a href="#file-', page)
        self.assertIn(f'data-file="01/{copy}">{copy}</a></div></td>', page)
        self.assertNotIn('#0 PNG', page)
        self.assertTrue(os.path.isfile(os.path.join(self.folder, 'matrix.png')))


SCREENS = ['none', *configurations.SCREEN_DEPTHS]
EVERY_SCREEN = f'i686 × no screen, depths {", ".join(map(str, configurations.SCREEN_DEPTHS))}'


def noisy(n, lines):
    """What run n printed: Wine's message with the thread's id first, then an address as the
    program printed it, then lines, as in any run."""
    thread = f'{0x00ec + 0x30 * n:04x}'
    return [f'{thread}:fixme:gdiplus:GdipCreatePen1 unit 0 not supported',
            f'bitmap at 0x{0x00a1b000 + 0x10000 * n:08x}, {0x0061FE4C + 0x100 * n:08X}'] + lines


class RunToRunNoise(ProgramFolder, unittest.TestCase):
    """Three Wines on five screens, each run with thread ids and addresses of its own, in what the
    program printed, on standard error and in its calls; Wine 5.0's pen and lines fail, and on a
    16-bit screen it prints a line more and gives another width back."""

    def matrix(self, seed, folder=None, changed=None):
        """The matrix of runs whose noise seed picks; changed: {keyword: value} for Wine 8.0's run
        on no screen."""
        runs = []
        for w, wine in enumerate((FIVE, EIGHT, TEN)):
            for s, screen in enumerate(SCREENS):
                n = seed * 100 + w * 10 + s
                change = dict(changed or {}) if (wine, screen) == (EIGHT, 'none') else {}
                if (wine, screen) == (FIVE, 16):
                    change = {'width': 32, 'printed': PRINTED + [f'pen {PEN_COLOUR}', 'a line more']}
                trace = program_calls(address=0x00a1b000 + 0x10000 * n, stack=f'0x{0x0061 + n:04x}fe',
                                      statuses=FAILING if wine == FIVE else None, width=change.pop('width', 64))
                printed = change.pop('printed', PRINTED + [f'pen {PEN_COLOUR}'])
                runs.append(run_of(wine, 'i686', screen, trace, noisy(n, printed), 0,
                                   error='\n'.join(noisy(n, ['err:done'])) + '\n'))
        return self.matrix_of(*runs, folder=folder)

    def test_noise_splits_no_row_and_each_difference_is_said_once(self):
        lines, _ = self.matrix(0)
        _, rows, _ = read_table(lines)
        self.assertEqual([row[0] for row in rows], [
            f'{FIVE_NAME} × i686 × no screen, depths 8, 15, 24', f'{FIVE_NAME} × i686 × depth 16',
            f'{EIGHT_NAME}, {TEN_NAME} × {EVERY_SCREEN}'])
        ours = model.shortened(noisy(3, PRINTED + [f'pen {PEN_COLOUR}', 'a line more']))
        theirs = model.shortened(noisy(13, PRINTED + [f'pen {PEN_COLOUR}']))
        failed = f'{failed_count(program_calls(statuses=FAILING))}, the first GdipCreatePen1: InvalidParameter(2)'
        at = lines.index('Where the Wines differ, on the same target and screen, release by release:')
        # Five screens, one difference: said once, with the screens it holds for.
        self.assertEqual(lines[at + 1:], [
            f'- {EVERY_SCREEN}:',
            f'  - failed calls: {FIVE_NAME}: "{failed}"; {EIGHT_NAME}, {TEN_NAME}: "0"',
            '- i686 × depth 16:',
            f'  - printed: {FIVE_NAME}: {ours}; {EIGHT_NAME}, {TEN_NAME}: {theirs}',
            f'- calls, {FIVE_NAME} → {EIGHT_NAME}, on {EVERY_SCREEN}:',
            '  - first call that differs: GdipCreatePen1: InvalidParameter(2) → Ok(0)',
            '  - on i686 × no screen, depths 8, 15, 24: 4 calls differ: 4 with another status',
            '  - on i686 × depth 16: 5 calls differ: 4 with another status, 1 gave back other values',
            'Each call that differs is told on the page, index.html, and in matrix.json.'])

    def test_against_runs_with_other_noise_and_a_changed_value(self):
        earlier = self.folder + '-earlier'
        self.addCleanup(shutil.rmtree, earlier, True)
        self.matrix(1, folder=earlier)
        old = os.path.join(earlier, 'matrix.json')
        self.matrix(0)
        status, lines, error = run_matrix(self.folder, TEST_BITMAP, '--against', old)
        self.assertEqual((status, lines[-2:], error), (0, [f'Against {old}:', 'no change: 15 configurations alike'], ''))
        describe = 'wine-8.0 (this machine), i686, no screen'
        cases = [
            # (what, changed in Wine 8.0's run on no screen, the lines the comparison gives)
            ('a printed line', {'printed': ['drew 4 lines'] + PRINTED[1:] + [f'pen {PEN_COLOUR}']},
             ['output line 3: "drew 3 lines" → "drew 4 lines"']),
            ('a colour printed', {'printed': PRINTED + ['pen 0xff102031']},
             [f'output line 6: "pen {PEN_COLOUR}" → "pen 0xff102031"']),
            ('a value given back', {'width': 32},
             ['calls: first call that differs: GdipGetImageWidth: both Ok(0), gave back other values, *uint: 64 → 32']),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                self.matrix(0, changed=change)
                status, lines, error = run_matrix(self.folder, TEST_BITMAP, '--against', old)
                self.assertEqual((status, error), (1, ''))
                at = lines.index(f'Against {old}:')
                self.assertEqual(lines[at + 1:], [f'{describe}: {line}' for line in expected]
                                 + ['1 change in 1 of 15 configurations in both'])

    def test_what_is_noise_and_what_is_a_value(self):
        cases = [
            # (a line of one run, of another, whether they say the same)
            ('011c:fixme:gdiplus:GdipSetPenDashStyle stub', '00ec:fixme:gdiplus:GdipSetPenDashStyle stub', True),
            ('0024:0028:err:ole:CoGetClassObject no class', '0030:0034:err:ole:CoGetClassObject no class', True),
            ('"011c:warn:x" after a quote', '"00ec:warn:x" after a quote', True),
            ('bitmap 0x00a1b000', 'bitmap 0x01c40000', True),
            ('bitmap 0061FE4C', 'bitmap 0032FD10', True),
            ('bitmap 0x000000014001a000', 'bitmap 0x00000001400b0000', True),
            ('colour 0xff102030', 'colour 0xff102031', False),
            ('checksum 577aa6b1', 'checksum 577aa6b2', False),
            ('count 0x10', 'count 0x11', False),
            ('decimal 12345678', 'decimal 12345679', False),
            ('011c:fixme:gdiplus:GdipA stub', '011c:fixme:gdiplus:GdipB stub', False),
            # A test framework's thread id before a test's name; one of more digits.
            ('013c:image: 4052 tests executed (0 failures)', '0134:image: 4052 tests executed (0 failures)', True),
            ('0001013c:image: done', '00010140:image: done', True),
            ('abcd:note: any name', 'abce:note: any name', True),
            ('013c:image: 4052 tests executed', '013c:image: 4053 tests executed', False),
            # Not at the start of a line, or no name and colon after it: a value.
            ('see abcd:note: x', 'see abce:note: x', False),
            ('time 0a1b: now', 'time 0a1c: now', False),
            ('abc:note: three digits', 'abd:note: three digits', False),
        ]
        for a, b, alike in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(noise.masked(a) == noise.masked(b), alike, (noise.masked(a), noise.masked(b)))


class LongTraces(unittest.TestCase):
    """A program of thousands of calls under three Wines on five screens: Wine 5.0 fails every
    fourth line it draws, Wine 10.0 on an 8-bit screen gives another width back."""
    LINES = 2000

    @classmethod
    def setUpClass(cls):
        # Made once: the tests only read what the script made of it.
        cls.folder = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.folder)
        cls.failing = range(0, cls.LINES, 4)
        runs = []
        for w, wine in enumerate((FIVE, EIGHT, TEN)):
            for s, screen in enumerate(SCREENS):
                n = w * 10 + s
                trace = program_calls(address=0x00a1b000 + 0x10000 * n, stack=f'0x{0x0061 + n:04x}fe', lines=cls.LINES,
                                      failing=cls.failing if wine == FIVE else (),
                                      width=32 if (wine, screen) == (TEN, 8) else 64)
                runs.append(run_of(wine, 'i686', screen, trace, noisy(n, PRINTED), 0,
                                   error='\n'.join(noisy(n, ['err:done'] * 20)) + '\n'))
        cls.lines, cls.records = matrix_in(cls.folder, runs, 0, cls())
        cls.calls = len(trace)

    def test_the_terminal_gives_the_first_differing_call_and_counts(self):
        failed = len(self.failing)
        at = self.lines.index('Where the Wines differ, on the same target and screen, release by release:')
        told = self.lines[at + 1:]
        self.assertEqual(told, [
            f'- {EVERY_SCREEN}:',
            f'  - failed calls: {FIVE_NAME}: "{failed}, the first GdipDrawLineI: OutOfMemory(3)"; {EIGHT_NAME}, {TEN_NAME}: "0"',
            f'- calls, {FIVE_NAME} → {EIGHT_NAME}, on {EVERY_SCREEN}:',
            '  - first call that differs: GdipDrawLineI: OutOfMemory(3) → Ok(0)',
            f'  - {failed} calls differ: {failed} with another status',
            f'- calls, {EIGHT_NAME} → {TEN_NAME}, on i686 × depth 8:',
            '  - first call that differs: GdipGetImageWidth: both Ok(0), gave back other values, *uint: 64 → 32',
            '  - 1 call differs: 1 gave back other values',
            'Each call that differs is told on the page, index.html, and in matrix.json.'])
        # The detail is in matrix.json: each differing call once, for the five screens.
        five, ten = read_json(self.folder)['call_differences']
        self.assertEqual(len(five['lines']), failed)
        self.assertEqual({line['places'] for line in five['lines']}, {EVERY_SCREEN})
        self.assertEqual(five['lines'][1]['text'], 'GdipDrawLineI: OutOfMemory(3) → Ok(0)')

    def test_the_page_stays_light_and_holds_each_calls_txt(self):
        self.assertGreater(self.calls, self.LINES)
        page = os.path.join(self.folder, 'index.html')
        self.assertLess(os.path.getsize(page), 1024 * 1024)
        with open(page, encoding='utf-8') as f:
            text = f.read()
        # Each configuration's calls.txt, held whole however it is packed.
        held = [base64.b64decode(packed) for packed in re.findall(r'data-packed="([^"]*)"', text)]
        self.assertEqual(len(held), len(self.records))
        for folder, record in self.records.items():
            with open(os.path.join(self.folder, folder, 'calls.txt'), 'rb') as f:
                self.assertIn(f.read(), [gzip.decompress(data) for data in held])
        self.assertEqual(text.count('<li><code>'), len(self.failing) + 1)


class CallsOfAnyFunction(unittest.TestCase):
    """Two traces' calls compared, for functions of every kind the tracer writes."""

    def normalised(self, lines):
        return calls.normalise(trace_file.Run(True, [], [trace_file.parse_call(f'{n:03} {line}')
                                                         for n, line in enumerate(lines, 1)]), '')

    def test_values_objects_and_results(self):
        start = 'GdipCreateBitmapFromScan0 int=8 int2=8 bitmap=0x0061fe4c -> Ok(0) *bitmap={bitmap}'
        cases = [
            # (what, a call after the bitmap's creation in the old run, in the new, how they differ)
            ('a second colour', 'GdipCreateLineBrushI point={0,0} point2={8,8} argb=0xff000000 argb2=0xffffffff '
             'wrapMode=0 lineGradient=0x0061fe40 -> Ok(0) *lineGradient=0x00c0ffee',
             ('argb2=0xffffffff', 'argb2=0xff0000ff'), 'GdipCreateLineBrushI: asked otherwise, argb2: 0xffffffff → 0xff0000ff'),
            ('a real', 'GdipScaleWorldTransform graphics={bitmap} real=1.5 real2=2 matrixOrder=0 -> Ok(0)',
             ('real2=2', 'real2=3'), 'GdipScaleWorldTransform: asked otherwise, real2: 2 → 3'),
            ('a count returned', 'GdipGetImageEncodersSize -> 12', ('-> 12', '-> 13'),
             'GdipGetImageEncodersSize: returned 12 → 13'),
            ('a value given back', 'GdipGetImageWidth image={bitmap} uint=0x0061fe3c -> Ok(0) *uint=64',
             ('*uint=64', '*uint=32'), 'GdipGetImageWidth: both Ok(0), gave back other values, *uint: 64 → 32'),
            ('the other of two objects of a kind', 'GdipCreatePen1 argb=0xff000000 real=1 unit=0 pen=0x0061fe44 -> Ok(0) '
             '*pen=0x{bitmap}1 | GdipCreatePen1 argb=0xff000000 real=2 unit=0 pen=0x0061fe44 -> Ok(0) *pen=0x{bitmap}2 | '
             'GdipDrawLine graphics={bitmap} pen=0x{bitmap}1 pen2=0x{bitmap}2 -> Ok(0)',
             ('pen2=0x{bitmap}2', 'pen2=0x{bitmap}1'), 'GdipDrawLine: asked otherwise, pen2: pen#2 → pen#1'),
            ('a status', 'GdipDrawRectangleI graphics={bitmap} pen=0x00b00000 rect={0,0,8,8} -> Ok(0)',
             ('-> Ok(0)', '-> InvalidParameter(2)'), 'GdipDrawRectangleI: Ok(0) → InvalidParameter(2)'),
            ('a pointer returned, at another address', 'GdipAlloc size=16 -> 0x00c00000', ('0x00c00000', '0x00d00000'),
             None),
        ]
        for what, line, (old, new), said in cases:
            with self.subTest(what):
                before = [start] + line.split(' | ')
                # The new run's objects lie elsewhere, as in another Wine.
                after = [start] + line.replace(old, new).split(' | ')
                before = [call.replace('{bitmap}', '0x00a00000').replace('0x0x', '0x') for call in before]
                after = [call.replace('{bitmap}', '0x00e00000').replace('0x0x', '0x') for call in after]
                found = calls.differences(self.normalised(before), self.normalised(after))
                self.assertEqual([d.said() for d in found], [said] if said else [])

    def test_a_trace_of_ten_thousand_calls(self):
        # Thousands of calls of a few entry points, as a drawing program makes them; the other run's
        # objects lie elsewhere, and one call in the middle fails there.
        entries = ('GdipDrawLineI', 'GdipFillRectangleI', 'GdipSetSmoothingMode')

        def trace(address, failing_at=None):
            lines = [f'GdipCreatePen1 argb={PEN_COLOUR} real=1 unit=0 pen=0x0061fe44 -> Ok(0) *pen=0x{address:08x}']
            for n in range(10_000):
                status = 'OutOfMemory(3)' if n == failing_at else 'Ok(0)'
                entry = entries[n % 3]
                lines.append(f'{entry} graphics=0x{address + 0x100:08x} pen=0x{address:08x} int={n % 7} -> {status}')
            return lines
        old = self.normalised(trace(0x00a00000))
        self.assertEqual(calls.differences(old, self.normalised(trace(0x00b00000))), [])
        found = calls.differences(old, self.normalised(trace(0x00b00000, failing_at=7001)))
        self.assertEqual(calls.summary(found, 'old', 'new'),
                         [f'first call that differs: {entries[7001 % 3]}: Ok(0) → OutOfMemory(3)'])
        # A run that stopped early: the calls only the other made, told as one span.
        found = calls.differences(old, old[:6000])
        self.assertEqual(calls.summary(found, 'old', 'new'),
                         [f'first call that differs: 4001 calls only in old: {entries[5999 % 3]} … {entries[9999 % 3]}'])


if __name__ == '__main__':
    unittest.main()
