"""What must hold of the matrix's report for any matrix folder: Hypothesis makes the folders, with
outputs, exit statuses, traces with and without copies, copies missing or of other sizes, screens
and Wines of its choosing."""
import contextlib
import copy
import html.parser
import io
import json
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

import junitparser
from hypothesis import HealthCheck, example, given, settings, strategies as st


from helpers import (GIF_WITHOUT_IMAGE_DATA, TEST_BITMAP, differing_png, make_program_configuration, program_calls,
                     read_table, save_copy)
from report import calls, compare, facts, matrix, model, names, picture, sheet, trace_file

# Reproducible: the same examples on every run, and no example database left in the checkout.
# `./test --quick` takes the quick profile: each property on fewer examples.
settings.register_profile('whole', max_examples=40, deadline=None, derandomize=True, database=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile('quick', settings.get_profile('whole'), max_examples=10)
settings.load_profile(os.environ.get('HYPOTHESIS_PROFILE', 'whole'))
EXTENSIONS = ['png', 'tif', 'gif', 'jpg', 'bmp']
WINES = [('wine-5.0.3 (Debian 5.0.3-3)', 'Debian 11 root'), ('wine-8.0 (Debian 8.0~repack-4)', None),
         ('wine-10.0 (Debian 10.0~repack-6)', 'Debian 13 root'), ('wine-9.22', '/opt/wine <b>&"x/bin/wine')]
SCREENS = ['none', '8', '15', '16', '24']
DEPTHS = ['8', '16', '24', '32']


def bodies():
    """What an encoder may have written: the test bitmap in its format, a picture some pixels off,
    a GIF with no image data, nothing at all."""
    folder = tempfile.mkdtemp()
    try:
        found = {}
        for extension in EXTENSIONS:
            path = os.path.join(folder, f'ant.{extension}')
            save_copy(path, extension)
            with open(path, 'rb') as f:
                found[extension] = f.read()
        return found, differing_png(3), GIF_WITHOUT_IMAGE_DATA, b''
    finally:
        shutil.rmtree(folder)


EXACT, DIFFERING, NO_IMAGE_DATA, EMPTY = bodies()

# A pass: how the save went and what the program printed after its number.
passes = st.fixed_dictionaries({
    'saved': st.sampled_from(['exact', 'differing', 'no image data', 'failed']),
    'printed': st.sampled_from(['depth', 'nothing']),
    'depth': st.sampled_from(DEPTHS),
    # A line of its own, or one that starts as a pass's number does.
    'extra': st.sampled_from([None, 'a warning of its own', '#12abc']),
    'extra_first': st.booleans(),  # the extra line before the read-back's
    'label': st.sampled_from(['image2', 'image2', 'image1']),
    'copy': st.sampled_from(['kept', 'kept', 'missing', 'other size', 'not taken']),  # not taken: no copy= in the line
    'traced': st.booleans(),       # whether calls.txt has a line for the save: where not, the trace ends
})
runs = st.fixed_dictionaries({
    'wine': st.sampled_from(range(len(WINES))),
    'target': st.sampled_from(['i686', 'x86_64']),
    'screen': st.sampled_from(SCREENS),
    'library': st.sampled_from([None, None, 'gdiplus <b>&"x.dll']),
    'depths': st.lists(st.sampled_from(DEPTHS), min_size=0, max_size=4),
    'first_label': st.sampled_from(['image1', 'image1', 'image2']),
    'passes': st.sampled_from([0, 2, 3, 5, 5]).flatmap(lambda n: st.lists(passes, min_size=n, max_size=n)),
    'exit': st.sampled_from([0, 0, 3, 3, 5, 2147483648, 3221225477, -1073741819, 'missing', 'empty']),
    'calls': st.booleans(),        # whether there is a calls.txt at all
    'pointers': st.integers(0, 3),  # which addresses this run's pointers have
    'reused': st.booleans(),        # whether each pass's bitmap handle is at the last one's address
})


def pointer(seed, n):
    return f'0x{(0x00400000 + 0x1000 * seed + 0x24 * n):08x}'


def write(folder, name, data):
    with open(os.path.join(folder, name), 'wb' if isinstance(data, bytes) else 'w') as f:
        f.write(data)


def make_run(folder, run):
    """A configuration's folder as scripts/matrix leaves it, from a drawn run. Returns what the
    program printed."""
    os.makedirs(folder)
    wine, source = WINES[run['wine']]
    output = [f'{run["first_label"] if n == 0 else "image2"} bpp: {depth}' for n, depth in enumerate(run['depths'])]
    tracing = True
    lines, number = [f'001 GdiplusStartup token={pointer(run["pointers"], 0)} input={{GdiplusVersion=1}} '
                     f'output=NULL -> Ok(0) *token={pointer(run["pointers"], 1)}'], 2
    for index, p in enumerate(run['passes']):
        output.append(f'#{index}')
        if p['extra'] and p['extra_first']:
            output.append(p['extra'])
        extension = EXTENSIONS[index]
        data = {'exact': EXACT[extension], 'differing': DIFFERING, 'no image data': NO_IMAGE_DATA,
                'failed': EMPTY}[p['saved']]
        result = 'GenericError(1)' if p['saved'] == 'failed' else 'Ok(0)'
        if p['saved'] == 'failed':
            output.append(f'failed at #{index}')
        elif p['printed'] == 'depth':
            output.append(f'{p["label"]} bpp: {p["depth"]}')
        if p['extra'] and not p['extra_first']:
            output.append(p['extra'])
        copy_name = f'{number:03}-wrote-ant.{extension}'
        if p['copy'] not in ('missing', 'not taken'):
            write(folder, copy_name, data)
        copied = '' if p['copy'] == 'not taken' else f' copy="{copy_name}"'
        size = len(data) + (7 if p['copy'] == 'other size' else 0)
        tracing = tracing and p['traced']
        if tracing:
            image = pointer(run['pointers'], 10 + index)
            lines.append(f'{number:03} GdipSaveImageToFile image={image} filename="C:\\users\\me\\Temp\\\\ant.{extension}" '
                         f'clsidEncoder={{557CF406-1A04-11D3-9A73-0000F81EF32E}} mime="image/x" encoderParams=NULL '
                         f'-> {result} file={size}{copied}')
            handle = pointer(run["pointers"], 20 + (0 if run["reused"] else index))
            lines.append(f'{number + 1:03} GdipCreateHBITMAPFromBitmap bitmap={image} hbmReturn={pointer(run["pointers"], 2)} '
                         f'background=0xffffffff -> Ok(0) *hbmReturn={handle} bpp=32')
        number += 2
    lines.append(f'{number:03} GdiplusShutdown token={pointer(run["pointers"], 1)}')
    if run['calls']:
        write(folder, 'calls.txt', '\n'.join(lines) + '\n')
    write(folder, 'output.txt', ''.join(line + '\r\n' for line in output))
    write(folder, 'error.txt', 'Assertion failed: pBitmap\n\n' if run['exit'] == 3 else '')
    if run['exit'] != 'missing':
        write(folder, 'exit-status', '' if run['exit'] == 'empty' else f'{run["exit"]}\n')
    write(folder, 'wine-version', f'{wine}\n')
    write(folder, 'target', f'{run["target"]}\n')
    write(folder, 'screen', f'{run["screen"]}\n')
    if source is not None:
        write(folder, 'wine-source', f'{source}\n')
    if run['library'] is not None:
        write(folder, 'library', f'{run["library"]}\n{"3f" * 32}\n')
    return output


def key(run):
    return run['wine'], run['target'], run['screen'], run['library']


matrices = st.lists(runs, min_size=1, max_size=6, unique_by=key)


def edge(screen, exit_status, last_printed, count=5):
    """A run whose passes all went well but the last, which printed what last_printed says."""
    done = dict(saved='exact', printed='depth', depth='32', extra=None, extra_first=False, label='image2',
                copy='kept', traced=True)
    passes = [done] * (count - 1) + [dict(done, printed=last_printed, saved='no image data')]
    return dict(wine=1, target='i686', screen=screen, library=None, depths=['32', '32', '32'],
                first_label='image1', passes=passes, exit=exit_status, calls=True, pointers=0, reused=False)


def gallery(target, screen, saves, exit_status):
    """A run whose passes went as saves says: (how the save went, what became of its copy, traced)."""
    passes = [dict(saved=saved, printed='depth', depth='32', extra=None, extra_first=False, label='image2',
                   copy=copy, traced=traced) for saved, copy, traced in saves]
    return dict(wine=2, target=target, screen=screen, library=None, depths=['32', '32', '32'],
                first_label='image1', passes=passes, exit=exit_status, calls=True, pointers=1, reused=True)


# Where the run ends on a pass's number or goes on past the last, whatever the status says of it;
# and every way a save and its copy can go.
EDGES = [edge('none', 'missing', 'nothing', 3), edge('8', 'empty', 'nothing'), edge('15', 5, 'nothing'),
         edge('16', 5, 'depth'), edge('24', 0, 'nothing', 2),
         gallery('x86_64', '8', [('exact', 'kept', True), ('differing', 'other size', True),
                                 ('no image data', 'missing', True), ('exact', 'not taken', True),
                                 ('failed', 'kept', True)], 0),
         gallery('x86_64', '16', [('failed', 'other size', True), ('exact', 'not taken', True),
                                  ('failed', 'missing', True), ('exact', 'kept', False),
                                  ('differing', 'kept', True)], 3)]


class PageRows(html.parser.HTMLParser):
    """The rows of the page's table: the folders of their configurations, and each cell's column,
    kind and text."""

    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.text = [], None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'tr' and 'data-folders' in attrs:
            self.rows.append({'folders': attrs['data-folders'].split(), 'cells': []})
        elif tag == 'td' and 'data-column' in attrs:
            self.cell = {'column': attrs['data-column'], 'kind': attrs['data-kind'], 'text': '', 'files': []}
            self.rows[-1]['cells'].append(self.cell)
        elif tag == 'a' and 'data-file' in attrs and self.cell is not None:
            self.cell['files'].append(attrs['data-file'])
        elif tag == 'span' and attrs.get('class') == 'text' and self.cell is not None:
            self.text = ''

    def handle_endtag(self, tag):
        if tag == 'span' and self.text is not None:
            self.cell['text'], self.text = self.text, None
        elif tag == 'td':
            self.cell = None

    def handle_data(self, data):
        if self.text is not None:
            self.text += data


class Report(unittest.TestCase):
    def setUp(self):
        self.drawn = {}

    def matrix_of(self, drawn):
        """Writes the drawn runs into a matrix folder and runs the report over it; returns (folder,
        {folder name: what the program printed}, the printed lines, the JSON)."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        printed = {}
        for n, run in enumerate(drawn, 1):
            printed[f'{n:02}'] = make_run(os.path.join(folder, f'{n:02}'), run)
            self.drawn[f'{n:02}'] = run
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(matrix.main([folder, TEST_BITMAP, '--junit', os.path.join(folder, 'junit.xml')]), 0)
        with open(os.path.join(folder, 'matrix.json'), encoding='utf-8') as f:
            document = json.load(f)
        return folder, printed, out.getvalue().splitlines(), document

    @given(matrices)
    @example(EDGES)
    # Rows whose first configuration is not the one at the row's index: the first two share a row.
    @example([edge('none', 0, 'depth'), dict(edge('none', 0, 'depth'), target='x86_64'), EDGES[5]])
    def test_every_view_says_the_same_of_each_configuration(self, drawn):
        folder, printed, lines, document = self.matrix_of(drawn)
        records = {r['folder']: r for r in document['configurations']}
        self.assertEqual(set(records), set(printed))
        parser = PageRows()
        with open(os.path.join(folder, 'index.html'), encoding='utf-8') as f:
            parser.feed(f.read())
        rows = parser.rows
        _, table, _ = read_table(lines)
        self.assertEqual(len(table), len(rows))
        table = [table_row[1:] for table_row in table]
        self.assertLessEqual(max(len(line) for line in lines[:lines.index('Wines:')]), matrix.WIDTH)
        for row, table_row in zip(rows, table):
            self.assertEqual([cell['column'] for cell in row['cells']], model.COLUMNS)
            self.assertEqual([cell['text'] for cell in row['cells']], table_row)
            # A cell's files are those of a configuration of its own row.
            for cell in row['cells']:
                for path in cell['files']:
                    self.assertIn(path.split('/')[0], row['folders'], (path, row['folders']))
            for name in row['folders']:
                record = records[name]
                # The page, the table and the JSON say the same, cell for cell and kind for kind.
                self.assertEqual({c['column']: c['text'] for c in row['cells']}, record['cells'])
                self.assertEqual({c['column']: c['kind'] for c in row['cells']}, record['kinds'])
                self.assertEqual(record['output'], printed[name])
        # Every configuration in exactly one row; two share a row exactly when their cells and
        # their printed lines agree.
        row_of = {name: n for n, row in enumerate(rows) for name in row['folders']}
        self.assertEqual(sorted(row_of), sorted(printed))
        self.assertEqual(sum(len(row['folders']) for row in rows), len(printed))
        for a in records:
            for b in records:
                alike = records[a]['cells'] == records[b]['cells'] and records[a]['output'] == records[b]['output']
                self.assertEqual(row_of[a] == row_of[b], alike, (a, b))
                # The cells tell every printed line: equal cells, equal lines.
                if records[a]['cells'] == records[b]['cells']:
                    self.assertEqual(records[a]['output'], records[b]['output'])
        # The picture has a row for each, labelled with its count, depths and exit.
        built = model.read_matrix(folder, TEST_BITMAP)
        plan = picture.layout(built.rows, built.names, built.notes)
        self.assertEqual(len(plan.rows), len(rows))
        for place, row in zip(plan.rows, rows):
            label = ' '.join(place.label)
            count = len(row['folders'])
            self.assertTrue(label.startswith(f'{count} configuration'), label)
            cells = {c['column']: c['text'] for c in row['cells']}
            self.assertIn(sheet.drawable(cells['exit']), label)
            self.assertIn(sheet.drawable(cells['bpp']).replace(' ', ''), label.replace(' ', ''))
        for name, record in records.items():
            self.check_lines_in_cells(record, printed[name])
            self.check_passes_agree_with_cells(record)
            self.check_files_are_the_saves(record, self.drawn[name])
            # The JSON's facts, worded, are its cells.
            self.assertEqual(list(record['facts']), model.COLUMNS)
            for column, fact in record['facts'].items():
                self.assertEqual(facts.from_record(fact).words(), record['cells'][column], fact)
                self.assertEqual(facts.from_record(fact).kind(), record['kinds'][column], fact)
        self.check_junit(os.path.join(folder, 'junit.xml'), records)

    def check_junit(self, path, records, changed=None):
        """A suite a Wine, a case a configuration and pass: a failure where the pass did not complete,
        its cell the message, an error where the run did not happen; changed: {wine_name, configuration}
        of those the comparison says changed, each with a case more that fails, where compared."""
        suites = {suite.name: suite for suite in junitparser.JUnitXml.fromfile(path)}
        self.assertEqual(set(suites), {r['wine_name'] for r in records.values()})
        expected = {}
        for record in records.values():
            place = names.describe(record)[len(record['wine_name']) + 2:]
            for title in model.PASSES:
                # A round trip completes where the file decodes, the test bitmap or a lossy encoder's near it.
                verdict = {'exact': 'passed', 'pixels differ': 'passed', 'did not run': 'error'}.get(
                    record['kinds'][title], 'failure')
                expected[record['wine_name'], place, title] = (
                    verdict, None if verdict == 'passed' else record['cells'][title])
            if changed is not None:
                fails = (record['wine_name'], place) in changed
                expected[record['wine_name'], place, 'since the earlier run'] = ('failure' if fails else 'passed', fails)
        found = {}
        for name, suite in suites.items():
            for case in suite:
                results = list(case.result)
                self.assertLessEqual(len(results), 1)
                verdict = {junitparser.Failure: 'failure', junitparser.Error: 'error'}[type(results[0])] if results else 'passed'
                message = results[0].message if results else None
                found[name, case.classname, case.name] = (verdict, bool(message) if case.name == 'since the earlier run'
                                                          else message)
            self.assertEqual(suite.tests, len(list(suite)))
            self.assertEqual({p.name for p in suite.properties()}, {'page', 'matrix.json', 'wine'})
        self.assertEqual(found, expected)

    def check_lines_in_cells(self, record, output):
        """Every line the program printed shows in a cell: the depths where a line has the form
        expected there, a failed save, and any other line quoted; a pass stopped where the output
        ends on its number, and the run did not end well."""
        cells = record['cells']
        number, first = None, False
        for n, line in enumerate(output):
            if re.fullmatch(r'#\d', line):
                number, first = int(line[1:]), True
                continue
            if number is None:
                label = ['image1', 'image2', 'image2'][n] if n < 3 else None
                depth = re.fullmatch(rf'{label} bpp: (\d+)', line) if label else None
                self.assertIn(depth.group(1) if depth else f'"{line}"', cells['bpp'])
                continue
            cell = cells[model.PASSES[number]]
            depth = re.fullmatch(r'image2 bpp: (\d+)', line)
            if first and line == f'failed at #{number}':
                self.assertTrue(cell.startswith('failed at the save'), cell)
            elif first and depth:
                self.assertIn(f'bpp {depth.group(1)}', cell)
            else:
                self.assertIn(f', then "{line}"', cell)
            first = False
        for index, title in enumerate(model.PASSES):
            self.assertEqual(cells[title] != '-', f'#{index}' in output, title)
            stopped = output[-1:] == [f'#{index}'] and record['exit_status'] != 0
            self.assertEqual('stopped here' in cells[title], stopped, (title, cells[title], output))

    def check_files_are_the_saves(self, record, run):
        """Each pass's cell and record tell of the file that pass's save wrote, whatever the saves
        before it left."""
        traced = True
        files = {f['name']: f for f in record['files']}
        for index, (drawn, p) in enumerate(zip(run['passes'], record['passes'])):
            traced = traced and run['calls'] and drawn['traced']
            data = {'exact': EXACT[EXTENSIONS[index]], 'differing': DIFFERING, 'no image data': NO_IMAGE_DATA,
                    'failed': EMPTY}[drawn['saved']]
            kept = drawn['copy'] in ('kept', 'other size')
            if traced and kept:
                # The file's record: the bytes the trace gave, the pixels that differ and by how much.
                written = files[f'{2 + 2 * index:03}-wrote-ant.{EXTENSIONS[index]}']
                self.assertEqual((written['bytes'], written['traced_bytes']),
                                 (len(data), len(data) + (7 if drawn['copy'] == 'other size' else 0)))
                # The JPEG encoder's own loses; the others' are the test bitmap's pixels.
                differs = {'exact': (0, 0), 'differing': (3, 1)}.get(drawn['saved'], (None, None))
                if (drawn['saved'], EXTENSIONS[index]) != ('exact', 'jpg'):
                    self.assertEqual((written['differing_pixels'], written['largest_difference']), differs, written)
            # A failed save is the program's first line after the pass's number, or not a failure it told.
            if drawn['saved'] == 'failed' and not (drawn['extra'] and drawn['extra_first']):
                self.assertTrue(p['cell'].startswith('failed at the save: ' + ('GenericError(1)' if traced else 'not traced')),
                                p['cell'])
                self.assertEqual(p['bytes'], len(data) if traced and kept else None)
            elif not traced:
                self.assertTrue(p['cell'].startswith('no save in the trace'), p['cell'])
            elif not kept:
                self.assertTrue(p['cell'].startswith(f'no copy (calls.txt: {len(data)} B)'), p['cell'])
            else:
                extra = f' (calls.txt: {len(data) + 7} B)' if drawn['copy'] == 'other size' else ''
                self.assertTrue(p['cell'].startswith(f'{len(data)} B{extra}'), p['cell'])
                self.assertEqual(p['bytes'], len(data))

    def check_passes_agree_with_cells(self, record):
        """The JSON's sizes, counts and depths are the cell's."""
        for p in record['passes']:
            cell = record['cells'][p['title']]
            self.assertEqual(p['cell'], cell)
            self.assertEqual(p['kind'], record['kinds'][p['title']])
            # The kind is the cell's, in its words.
            self.assertEqual(p['kind'] == 'stopped here', 'stopped here' in cell, (cell, p['kind']))
            self.assertEqual(p['kind'] == 'failed at the save', cell.startswith('failed at the save'), cell)
            self.assertEqual(p['kind'] in ('not reached', 'did not run'), cell == '-', cell)
            if cell == '-':
                self.assertEqual(p['kind'], 'did not run' if record['exit_status'] is None else 'not reached')
            if 'stopped here' not in cell and 'calls.txt' not in cell:
                self.assertEqual(p['kind'] == 'not decodable', ' not decodable' in cell, cell)
                self.assertEqual(p['kind'] == 'pixels differ', ' px differ' in cell, cell)
            if cell == '-' or p['kind'] == 'failed at the save':
                continue
            if p['bytes'] is not None:
                self.assertTrue(cell.startswith(f'{p["bytes"]} B'), (cell, p))
            if p['traced_bytes'] not in (None, p['bytes']):
                self.assertIn(f'calls.txt: {p["traced_bytes"]} B', cell)
            if p['differing_pixels']:
                self.assertIn(f', {p["differing_pixels"]} px differ', cell)
            self.assertEqual(p['kind'] == 'exact', p['differing_pixels'] == 0 and 'calls.txt' not in cell
                             and 'stopped here' not in cell, (cell, p))
            if p['read_back_bpp'] is not None:
                self.assertIn(f'bpp {p["read_back_bpp"]}', cell)
        exit_status = record['exit_status']
        self.assertEqual(record['cells']['exit'] == 'did not run', exit_status is None)
        self.assertEqual(record['kinds']['exit'] == 'did not run', exit_status is None)
        if exit_status is not None:
            self.assertTrue(record['cells']['exit'].startswith(str(exit_status)))
            # An exception's code, as Windows gives it, is also shown as one.
            code = exit_status & 0xFFFFFFFF
            self.assertEqual(f'(0x{code:08X})' in record['cells']['exit'], code >= 0x80000000, record['cells']['exit'])
            # A run that stopped in a pass is not also one that went past the last.
            stopped = any('stopped here' in record['cells'][title] for title in model.PASSES)
            self.assertFalse(stopped and 'after the last pass' in record['cells']['exit'], record['cells'])

    @given(matrices, st.randoms(use_true_random=False))
    def test_one_change_is_named_and_nothing_else(self, drawn, chance):
        folder, _, _, document = self.matrix_of(drawn)
        path = os.path.join(folder, 'matrix.json')
        records = {r['folder']: r for r in document['configurations']}
        old = compare.load(path)
        alike = ([f'no change: {len(old)} configuration{"" if len(old) == 1 else "s"} alike'], False)
        self.assertEqual(compare.compare(old, copy.deepcopy(old), 'old', 'new'), alike)
        # Every cell worded otherwise, or the run written as format 2 was, before facts: no change.
        reworded = copy.deepcopy(old)
        for record in reworded.values():
            record['cells'] = {column: f'worded otherwise: {cell}' for column, cell in record['cells'].items()}
        self.assertEqual(compare.compare(reworded, old, 'old', 'new'), alike)
        earlier = os.path.join(folder, 'earlier.json')
        self.write_json(earlier, as_format_2(document))
        self.assertEqual(compare.compare(compare.load(earlier), old, 'old', 'new'), alike)

        changed = copy.deepcopy(document)
        record = chance.choice(changed['configurations'])
        choices = ['fact']
        if record['output']:
            choices.append('output')
        if record['calls']:
            choices.append('call')
        what = chance.choice(choices)
        if what == 'fact':
            column = chance.choice(model.COLUMNS)
            fact = record['facts'][column]
            value = chance.choice(sorted(k for k in fact if k != 'fact'))
            fact[value] = changed_value(fact[value])
            expected = f'{column}: '
        elif what == 'output':
            n = chance.randrange(len(record['output']))
            record['output'][n] = 'image2 bpp: 99'
            expected = f'output line {n + 1}: '
        else:
            n = chance.randrange(len(record['calls']))
            record['calls'][n] = trace_file.without_result(record['calls'][n]) + ' -> Win32Error(7)'
            expected = 'calls: first call that differs: '
        self.write_json(earlier, changed)
        lines, found = compare.compare(compare.load(earlier), old, 'old', 'new')
        self.assertTrue(found)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(f'{names.describe(record)}: {expected}'), (lines, what))
        self.assertEqual(lines[1], f'1 change in 1 of {len(old)} configurations in both')
        # The CI system's file fails that configuration's case since the earlier run, and no other.
        junit = os.path.join(folder, 'junit.xml')
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(matrix.main([folder, TEST_BITMAP, '--against', earlier, '--junit', junit]), 1)
        self.check_junit(junit, records, {(record['wine_name'], names.describe(record)[len(record['wine_name']) + 2:])})

    @given(matrices)
    def test_a_fault_in_the_words_changes_no_verdict(self, drawn):
        folder, _, lines, document = self.matrix_of(drawn)
        earlier = os.path.join(folder, 'earlier.json')
        self.write_json(earlier, document)
        rows = len(read_table(lines)[1])
        # Every pass worded wrongly, the same way: the same rows, and no change against the run before.
        with mock.patch.object(facts.Pass, 'words', lambda p: 'worded wrongly'), contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(matrix.main([folder, TEST_BITMAP, '--against', earlier]), 0)
        lines = out.getvalue().splitlines()
        self.assertEqual(len(read_table(lines[:lines.index(f'Against {earlier}:')])[1]), rows)
        self.assertEqual(lines[-1], f'no change: {len(drawn)} configuration{"" if len(drawn) == 1 else "s"} alike')

    def write_json(self, path, document):
        with open(path, 'w', encoding='utf-8') as f:
            json.dump(document, f)


def changed_value(value):
    """A fact's value changed."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    if isinstance(value, str):
        return value + ' (changed)'
    if isinstance(value, list):
        return value + ['changed']
    return 1


def as_format_2(document):
    """matrix.json as the report wrote it before it recorded facts: cells, kinds and their passes'
    and files' fields."""
    earlier = copy.deepcopy(document)
    earlier['format'] = 2
    for record in earlier['configurations']:
        del record['facts']
        kept = ('title', 'cell', 'kind', 'copy', 'bytes', 'traced_bytes', 'decoded', 'differing_pixels', 'read_back_bpp')
        record['passes'] = [{k: p[k] for k in kept} for p in record['passes']]
        for f in record['files']:
            del f['largest_difference']
    return earlier


# A program of the user's own: what it printed, from these lines, in any order, any repeated; the
# noise of each run (Wine's thread ids, addresses) of its own.
PRINTED = {'drew': lambda seed: 'drew 3 lines', 'saved': lambda seed: 'saved tour.png',
           'fixme': lambda seed: f'{0x00ec + 0x30 * seed:04x}:fixme:gdiplus:GdipCreatePen1 stub',
           'at': lambda seed: f'bitmap at 0x{0x00a1b000 + 0x10000 * seed:08x}',
           # A test framework's summary under Wine, after its thread's id.
           'tests': lambda seed: f'{0x013c + 4 * seed:04x}:image: 4052 tests executed (0 failures), 0 skipped.'}
TEMPS = ['C:\\users\\me\\Temp\\', 'C:\\users\\me\\Tmp\\', 'C:\\windows\\TEMP\\']
program_runs = st.fixed_dictionaries({
    'wine': st.sampled_from(range(3)),
    'screen': st.sampled_from(SCREENS),
    'printed': st.lists(st.sampled_from(sorted(PRINTED)), max_size=5),
    'first_fails': st.booleans(),   # the very first call, GdiplusStartup, fails
    'exit': st.sampled_from([0, 1]),
    'temp': st.sampled_from(range(len(TEMPS))),
})
program_matrices = st.lists(program_runs, min_size=1, max_size=6, unique_by=lambda run: (run['wine'], run['screen']))


def make_program_run(folder, run, seed):
    """A program's configuration folder from a drawn run; seed: its noise."""
    trace = program_calls(address=0x00a1b000 + 0x10000 * seed, stack=f'0x{0x0061 + seed:04x}fe', temp=TEMPS[run['temp']])
    if run['first_fails']:
        trace[0] = trace_file.without_result(trace[0]) + ' -> GenericError(1)'
    wine, source = WINES[run['wine']]
    printed = [PRINTED[token](seed) for token in run['printed']]
    make_program_configuration(folder, wine, 'i686', run['screen'], trace, printed, run['exit'], source=source)
    return printed


def wine_name(index):
    wine, source = WINES[index]
    return names.wine_name(wine, source or names.THIS_MACHINE)


class Programs(unittest.TestCase):
    """A program's matrix for any runs: rows, the differences between Wines and the comparison
    with an earlier run follow what the runs did, not their noise."""

    def matrix_of(self, drawn, seed):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        printed = {f'{n:02}': make_program_run(os.path.join(folder, f'{n:02}'), run, seed + n)
                   for n, run in enumerate(drawn, 1)}
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(matrix.main([folder, TEST_BITMAP]), 0)
        with open(os.path.join(folder, 'matrix.json'), encoding='utf-8') as f:
            return folder, printed, json.load(f)

    @given(program_matrices)
    @example([dict(wine=1, screen='none', printed=['at', 'fixme', 'at'], first_fails=False, exit=0, temp=0),
              dict(wine=1, screen='8', printed=['at', 'fixme', 'at'], first_fails=False, exit=0, temp=1),
              dict(wine=0, screen='none', printed=['fixme', 'at', 'at'], first_fails=True, exit=0, temp=2)])
    def test_rows_and_differences_follow_what_the_runs_did(self, drawn):
        folder, printed, document = self.matrix_of(drawn, 0)
        records = {r['folder']: r for r in document['configurations']}
        did = {f'{n:02}': (tuple(run['printed']), run['first_fails'], run['exit']) for n, run in enumerate(drawn, 1)}
        built = model.read_matrix(folder, TEST_BITMAP)
        row_of = {c.folder: n for n, row in enumerate(built.rows) for c in row.members}
        for a in did:
            # Every printed line, in order, repeats kept; the very first call's failure named.
            self.assertEqual(records[a]['output'], printed[a])
            self.assertEqual(records[a]['cells']['printed'], '\n'.join(printed[a]))
            failed = records[a]['cells']['failed calls']
            self.assertEqual(failed, '1, the first GdiplusStartup: GenericError(1)' if did[a][1] else '0')
            for b in did:
                self.assertEqual(row_of[a] == row_of[b], did[a] == did[b], (a, b, drawn))
        # The Wines' calls differ only where the first call failed in one and not the other, and it
        # is named first.
        for pair in document['call_differences']:
            self.assertTrue(pair['first'])
            for first in pair['first']:
                self.assertRegex(first['text'], r'^GdiplusStartup: (GenericError\(1\) → Ok\(0\)|Ok\(0\) → GenericError\(1\))')
        expected = set()
        for screen in SCREENS:
            at = sorted((run['wine'], run['first_fails']) for run in drawn if run['screen'] == screen)
            expected |= {(wine_name(a), wine_name(b))
                         for (a, x), (b, y) in zip(at, at[1:]) if x != y}
        self.assertEqual({(pair['old'], pair['new']) for pair in document['call_differences']}, expected, drawn)

    @given(program_matrices, st.integers(1, 5))
    def test_other_noise_is_no_change(self, drawn, seed):
        old = os.path.join(self.matrix_of(drawn, 0)[0], 'matrix.json')
        # Other thread ids and addresses, and another temporary folder.
        elsewhere = [dict(run, temp=(run['temp'] + 1) % len(TEMPS)) for run in drawn]
        new = os.path.join(self.matrix_of(elsewhere, seed * 10)[0], 'matrix.json')
        lines, changed = compare.compare(compare.load(old), compare.load(new), 'old', 'new')
        self.assertEqual((lines, changed), ([f'no change: {len(drawn)} configuration{"" if len(drawn) == 1 else "s"} alike'],
                                            False))

    @given(program_matrices)
    @example([dict(wine=1, screen='none', printed=['drew', 'saved'], first_fails=False, exit=0, temp=0)])
    def test_lines_in_another_order_are_a_change(self, drawn):
        old = os.path.join(self.matrix_of(drawn, 0)[0], 'matrix.json')
        turned = [dict(run, printed=run['printed'][::-1]) for run in drawn]
        new_folder, _, document = self.matrix_of(turned, 0)
        changes = compare.changes_by_key(compare.load(old), compare.load(os.path.join(new_folder, 'matrix.json')))
        for n, run in enumerate(drawn, 1):
            record = next(r for r in document['configurations'] if r['folder'] == f'{n:02}')
            found = changes[names.key(record)]
            self.assertEqual(bool(found), run['printed'] != run['printed'][::-1], (run, found))
            self.assertTrue(all(line.startswith('output line ') for line in found), found)


class Alignment(unittest.TestCase):
    """Two runs of one configuration whose pointers lie elsewhere align exactly; any other change shows."""

    @given(runs, st.integers(4, 9), st.randoms(use_true_random=False))
    def test_renamed_pointers_and_nothing_else_are_ignored(self, run, seed, chance):
        run = dict(run, calls=True)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        make_run(os.path.join(folder, 'a'), run)
        # Elsewhere, and where the library gives its handles back at new addresses or old ones.
        make_run(os.path.join(folder, 'b'), dict(run, pointers=seed, reused=not run['reused']))
        a = calls.normalise(trace_file.read_calls(os.path.join(folder, 'a')), os.path.join(folder, 'a'))
        b = calls.normalise(trace_file.read_calls(os.path.join(folder, 'b')), os.path.join(folder, 'b'))
        self.assertEqual(a, b)
        self.assertEqual(calls.differences(a, b), [])
        # Changed in the trace itself: a colour is a value, not a pointer; a status, a size and a
        # copy's content (of the same size) are values too.
        changes = [('background=0xffffffff', 'background=0xff000000', 'asked'),
                   ('-> Ok(0)', '-> Win32Error(7)', 'status'),
                   (' file=', ' file=1', 'written'),
                   (' copy="', None, 'written')]
        with open(os.path.join(folder, 'b', 'calls.txt')) as f:
            raw = f.read().splitlines()
        # Each kind of change, on a line of the trace where it can be made, in a copy of its own.
        for k, (old, new, what) in enumerate(changes):
            lines = [n for n, line in enumerate(raw) if old in line]
            if not lines:
                continue
            n = chance.choice(lines)
            with self.subTest(what=what, line=raw[n]):
                other = os.path.join(folder, f'c{k}')
                shutil.copytree(os.path.join(folder, 'b'), other)
                if new is None:
                    copy = os.path.join(other, trace_file.unquote(trace_file.parse_call(raw[n]).outs['copy']))
                    data = b''
                    if os.path.isfile(copy):
                        with open(copy, 'rb') as f:
                            data = f.read()
                    with open(copy, 'wb') as f:
                        f.write(bytes([data[0] ^ 1]) + data[1:] if data else b'x')
                else:
                    with open(os.path.join(other, 'calls.txt'), 'w') as f:
                        f.write('\n'.join(raw[:n] + [raw[n].replace(old, new, 1)] + raw[n + 1:]) + '\n')
                changed = calls.normalise(trace_file.read_calls(other), other)
                found = calls.differences(a, changed)
                self.assertEqual([(d.what, d.old, d.new) for d in found], [(what, a[n], changed[n])])


def text(alphabet, min_size=0, max_size=8):
    """Strings of ALPHABET's characters. (st.text would leave Unicode's tables in .hypothesis/ in the checkout.)"""
    return st.lists(st.sampled_from(alphabet), min_size=min_size, max_size=max_size).map(''.join)


# A field of a traced call as the tracer writes it: a plain value, a quoted one (spaces and
# brackets in it), a braced or bracketed one (nested, with spaces), or a token alone.
plain = text('abcXYZ019_*#.:,()->', min_size=1, max_size=6)
quoted = st.one_of(text('ab =\\.'), text('ab {}[]=')).map(lambda value: f'"{value}"')
nested = st.recursive(plain, lambda inner: st.tuples(st.sampled_from(['{%s}', '[%s]']), st.lists(inner, min_size=1, max_size=3))
                      .map(lambda form_items: form_items[0] % ' '.join(form_items[1])), max_leaves=5)
fields = st.lists(st.tuples(plain, st.one_of(st.none(), plain, quoted, nested)), max_size=6)


def line_of(written, spaces=1):
    return (' ' * spaces).join(key if value is None else f'{key}={value}' for key, value in written)


class TraceLines(unittest.TestCase):
    @given(fields, st.integers(1, 3))
    @example([('filename', '"C:\\a b\\ant.png"'), ('->', None), ('Ok(0)', None), ('*image', '0x00a1b000')], 1)
    @example([('rect', '{0,0 8,8}'), ('name', '"a {b"'), ('->', None), ('Ok(0)', None)], 2)
    @example([('families', '[0x00a1b000 0x00a1b010]'), ('->', None), ('Ok(0)', None)], 1)
    def test_a_calls_fields_come_back_as_written(self, written, spaces):
        self.assertEqual(trace_file.split_fields(line_of(written, spaces)), written)

    @given(fields, plain, text('ab {}[]='))
    def test_a_line_cut_inside_a_quoted_value_ends_with_it(self, written, key, cut):
        self.assertEqual(trace_file.split_fields(f'{line_of(written)} {key}="{cut}'), written + [(key, f'"{cut}')])


if __name__ == '__main__':
    unittest.main()
