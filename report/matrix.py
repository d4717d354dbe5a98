#!/usr/bin/python3
"""Gathers the traced runs of scripts/matrix into one table, matrix.json, matrix.png and index.html.

    python3 -m report.matrix MATRIX_DIR TEST_BITMAP [--against OLD.json] [--junit FILE]

MATRIX_DIR holds a folder for each configuration, in run order by name, with
what scripts/traced-run leaves there (calls.txt and the copies, output.txt,
error.txt, exit-status, wine-version) and what scripts/matrix adds (target,
screen: a depth or 'none'; wine-source: 'this machine', a Debian release's
root or the path of a user's wine; library: the file name and SHA-256 of
each DLL the user brought, two lines each, absent for the Wine's own); and
notes.txt, a line for each thing that kept rows out.

Standard output gets the table, a column for each encoder's pass, where
configurations that agree in every cell and every printed line share a row;
then, where Wines disagree on the same target and screen, the cells that
differ, release by release, and the library calls that differ; then the
notes. matrix.json holds a record for each configuration: each cell's facts,
and for a reader its words and kind, what it printed, its calls. matrix.png
draws each row's files as the contact sheet does; index.html is the page of it
all. With --against, this run's matrix.json is compared with OLD.json as
report.compare does, and the exit status is diff's. With --junit, FILE gets
the verdicts as JUnit XML, for a CI system (junit.py).

A configuration folder with a file `program` (the program's file name, then
an argument a line; and `time-limit`, the seconds after which it was ended,
where it was) is a run of a user's program instead of round_trip: its table
has a column for the exit status, what it printed (shortened here, whole in
matrix.json and the page), its calls, those that failed and the files the
library wrote. The folders of one matrix are all of one program. The two are
two kinds of matrix (facts.RoundTrip and facts.Program) behind one interface.

Where the Wines differ, the terminal gives for each Wine and the one before it
the first call that differs and how many differ; the page and matrix.json give
each differing call, once for all the places where it holds.

All of them are views of one model (model.py, on facts.py's facts): none works
out facts of its own.
"""
import json
import os
import sys

from report import arguments, compare, junit, model, page, picture


# The terminal's width: the table's cells wrap to fit it.
WIDTH = 120
GAP = '  '


def wrapped(text, width):
    """text in lines of at most width characters, broken at spaces; a word longer than that stands
    alone on its line."""
    lines = []
    for word in text.split(' '):
        if lines and len(lines[-1]) + 1 + len(word) <= width:
            lines[-1] += ' ' + word
        else:
            lines.append(word)
    return lines


def column_widths(rows, budget):
    """Each column's width: as wide as its widest cell, the widest narrowed in turn until all fit,
    never below its title or its longest word."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    least = [max(len(word) for row in rows for word in row[i].split(' ')) for i in range(len(rows[0]))]
    while sum(widths) > budget:
        widest = max(range(len(widths)), key=lambda i: widths[i] - least[i])
        if widths[widest] == least[widest]:
            break
        widths[widest] -= 1
    return widths


def table(matrix):
    """The table as lines of text no wider than WIDTH: a numbered line for each row, its cells wrapped
    in their columns; under it, which configurations each row stands for."""
    header = ['row'] + matrix.columns()
    rows = [[str(n)] + [fact.short_words() for fact in row.members[0].facts] for n, row in enumerate(matrix.rows, 1)]
    widths = column_widths([header] + rows, WIDTH - len(GAP) * (len(header) - 1))

    def line(cells):
        return GAP.join(cell.ljust(width) for cell, width in zip(cells, widths))

    lines = [line(header), line(['-' * width for width in widths])]
    for row in rows:
        parts = [wrapped(cell, width) for cell, width in zip(row, widths)]
        for n in range(max(len(p) for p in parts)):
            lines.append(line([p[n] if n < len(p) else '' for p in parts]))
    lines.append('')
    for n, row in enumerate(matrix.rows, 1):
        count = len(row.members)
        named = f'{n}: {count} configuration{"" if count == 1 else "s"}, ' + model.joined(
            matrix.names.configurations(row.members))
        lines += wrapped(named, WIDTH)
    return lines


def shown_value(fact):
    """A cell in where the Wines differ: as the table shows it, quoted, where its short words are its
    words (a program's printed lines are quoted one by one)."""
    short = fact.short_words()
    return short if short != fact.words() else json.dumps(short, ensure_ascii=False)


def difference_lines(matrix):
    """Where the Wines differ: for each item its places, the cells that differ with what each Wine
    gave; then, Wine after Wine, the first call that differs and how many differ, each said once
    with the places where it holds. Every differing call is on the page and in matrix.json."""
    lines = []
    for item in matrix.differences:
        lines.append(f'- {model.joined(item.places)}:')
        for column, wines in item.columns:
            if column in item.knock_on:
                continue
            # What a program printed is quoted line by line already.
            said = '; '.join(f'{", ".join(w)}: {shown_value(fact)}' for w, fact in wines)
            lines.append(f'  - {column}: {said}')
            following = [later for later, cause in item.knock_on.items() if cause == column]
            if following:
                lines.append(f'    - and so, where the run stopped here: {", ".join(following)}')
    for calls in matrix.call_differences:
        lines.append(f'- calls, {calls.old_wine} → {calls.new_wine}, on {model.joined(calls.places)}:')
        lines += [f'  - first call that differs{where(said, " on ")}: {said.text}' for said in calls.first]
        lines += [f'  - {where(said, "on ", ": ")}{said.text}' for said in calls.counts]
    if matrix.call_differences:
        lines.append('Each call that differs is told on the page, index.html, and in matrix.json.')
    return lines


def where(said, before, after=''):
    """The places a thing holds for, where not for all its item's places."""
    return '' if said.everywhere else f'{before}{model.joined(said.places)}{after}'


def program_lines(matrix):
    """The program and its arguments, as a shell would take them, and its time limit."""
    lines = []
    for heading in matrix.kind.heading(matrix.time_limit):
        line = 'Program: ' + heading.command
        if heading.time_limit is not None:
            line += f' (ended at the time limit of {heading.time_limit} s where the table says so)'
        lines += wrapped(line, WIDTH) + ['']
    return lines


def wine_lines(matrix):
    """Each Wine by its name in the table, with what its `wine --version` said."""
    return ['Wines:'] + [f'- {wine["name"]}: {wine["version"]}' for wine in matrix.wines()]


def report(matrix):
    """Everything the script prints: the merged table and its legend, the Wines, where they differ,
    the notes."""
    lines = table(matrix) + [''] + wrapped(matrix.kind.legend, WIDTH) + ['']
    lines += program_lines(matrix) + wine_lines(matrix)
    if matrix.several_wines:
        lines.append('')
        if matrix.differences or matrix.call_differences:
            lines += ['Where the Wines differ, on the same target and screen, release by release:']
            lines += difference_lines(matrix)
        else:
            lines.append('The Wines agree on every target and screen.')
    if matrix.notes:
        lines.append('')
    return lines + matrix.notes


def differences_record(item):
    """Where the Wines differ, as the terminal says it; knock_on: the column a cell follows from."""
    return {'places': model.joined(item.places),
            'columns': [{'column': column, 'wines': [{'wines': w, 'value': fact.words(), 'fact': fact.record()}
                                                     for w, fact in wines],
                         'knock_on_of': item.knock_on.get(column)} for column, wines in item.columns]}


def said_records(found):
    return [{'text': said.text, 'places': model.joined(said.places)} for said in found]


def call_differences_record(d):
    """How one Wine's calls differ from the one's before it: each line once, with its places."""
    return {'old': d.old_wine, 'new': d.new_wine, 'places': model.joined(d.places), 'first': said_records(d.first),
            'counts': said_records(d.counts), 'lines': said_records(d.lines)}


def as_json(matrix):
    records = []
    for c in matrix.configurations:
        records.append({
            'folder': c.folder,
            'wine': c.wine,
            'wine_source': c.wine_source,
            'wine_name': c.wine_name(),
            'library': c.library,
            'target': c.target,
            'screen': c.screen,
            'facts': c.fact_records(),
            'cells': dict(zip(c.columns(), c.cells())),
            'kinds': dict(zip(c.columns(), c.kinds())),
            'exit_status': c.exit_status,
            'output': c.output,
            'error': c.error,
            'calls': c.calls if c.traced else None,
        })
        records[-1].update(c.seen.record)
        records[-1].update(c.kind.record(c.facts))
    return {'kind': compare.KIND, 'format': compare.FORMAT, 'configurations': records, 'notes': matrix.notes,
            'wines': matrix.wines(), 'differences': [differences_record(item) for item in matrix.differences],
            'call_differences': [call_differences_record(d) for d in matrix.call_differences]}


PROG = 'report.matrix'


def parser():
    p = arguments.Parser(prog=PROG, description='Gathers the traced runs of scripts/matrix into one table, '
                         'matrix.json, matrix.png and index.html in MATRIX_DIR.')
    p.add_argument('matrix_dir', metavar='MATRIX_DIR', type=arguments.folder,
                   help="a folder for each configuration, as scripts/matrix leaves them")
    p.add_argument('test_bitmap', metavar='TEST_BITMAP', type=arguments.picture, help='res/ant.bmp')
    p.add_argument('--against', metavar='OLD.json',
                   help="an earlier run's matrix.json, or its folder: say what changed; exit status as diff's")
    p.add_argument('--junit', metavar='FILE', type=arguments.output_file,
                   help='write the verdicts to FILE as JUnit XML, for a CI system')
    return p


def main(argv):
    p = parser()
    args = p.parse_args(argv)
    matrix_dir, test_bitmap, against = args.matrix_dir, args.test_bitmap, args.against
    if not model.configuration_folders(matrix_dir):
        p.error(f'argument MATRIX_DIR: {matrix_dir}: no configuration folders in it (with a file "target")')
    programs = model.programs_of(matrix_dir)
    if len(programs) > 1:
        p.error(f'argument MATRIX_DIR: {matrix_dir}: runs of several programs ({", ".join(programs)}); '
                'a matrix is of one')
    earlier, trouble = None, None
    if against is not None:
        try:
            earlier = compare.load(against)
            compare.same_program(earlier, programs[0], against)
        except compare.Trouble as error:
            earlier, trouble = None, error
    matrix = model.read_matrix(matrix_dir, test_bitmap, earlier, against)
    for line in report(matrix):
        print(line)
    path = os.path.join(matrix_dir, 'matrix.json')
    document = as_json(matrix)
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(document, f, indent=1, ensure_ascii=False)
        f.write('\n')
    picture.draw_matrix(matrix).save(os.path.join(matrix_dir, 'matrix.png'), 'PNG')
    comparison, status, changes = None, 0, None
    if earlier is not None:
        now = compare.load(path)
        comparison, changed = compare.compare(earlier, now, against, path)
        changes = compare.changes_by_key(earlier, now)
        status = 1 if changed else 0
    page.write(matrix, matrix_dir, comparison)
    if args.junit is not None:
        junit.write(matrix, args.junit, changes, {'page': os.path.join(matrix_dir, 'index.html'), 'matrix.json': path})
    if against is None:
        return 0
    print()
    print(f'Against {against}:')
    if trouble is not None:
        sys.stdout.flush()
        print(f'{compare.PROG}: {trouble}', file=sys.stderr)
        return 2
    for line in comparison:
        print(line)
    return status


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
