"""The matrix's facts, computed once: each configuration read from its folder, its cells in the
table's words and their kinds, the rows that configurations share, where the Wines differ (down to
the call) and, against an earlier run, what changed. The table, the JSON, the picture and the page
only lay these out."""
import os
import re
import shlex
from dataclasses import dataclass, field
from typing import Optional

from report import calls, names, noise, trace_file

PASSES = ['#0 PNG', '#1 TIFF', '#2 GIF', '#3 JPEG', '#4 BMP']
COLUMNS = ['bpp'] + PASSES + ['exit']
# The kinds of cell, in the order the legend lists them: each with its words there and its colour
# on the page.
CELL_KINDS = [
    ('exact', 'exact: the file decodes to the test bitmap', '#c8e6c9'),
    ('pixels differ', 'pixels differ from the test bitmap', '#fff3b0'),
    ('failed at the save', 'failed at the save', '#ffcdd2'),
    ('not decodable', 'the file is not decodable', '#ffccbc'),
    ('stopped here', 'the program stopped here', '#e1bee7'),
    ('not reached', 'not reached', '#eeeeee'),
    ('did not run', 'did not run', '#bdbdbd'),
    ('other', 'something else: no copy, no save in the trace, another size', '#bbdefb'),
    ('plain', 'what the program printed', '#ffffff'),
]
# A program of the user's own instead of round_trip: what the table shows of each run, and the kinds
# of its cells.
PROGRAM_COLUMNS = ['exit', 'printed', 'calls', 'failed calls', 'files written']
PROGRAM_CELL_KINDS = [
    ('ok', 'as hoped: exit status 0, no call failed', '#c8e6c9'),
    ('failed', 'a non-zero exit status, or calls whose status was not Ok', '#ffcdd2'),
    ('time limit', 'ended at the time limit', '#e1bee7'),
    ('did not run', 'did not run', '#bdbdbd'),
    ('other', 'no calls.txt: the tracer left no trace', '#bbdefb'),
    ('plain', 'what the program printed or did', '#ffffff'),
]
# The page's own folder in the matrix folder, beside the configurations' folders.
PAGE_FOLDER = 'tiles'
# The lines before the first pass, as the program prints them; and a read-back's, after a pass.
FIRST_LINES = ['image1', 'image2', 'image2']
READ_BACK = re.compile(r'image2 bpp: (\S+)')


@dataclass
class Pass:
    title: str
    cell: str                   # how the pass went, in the table's words
    kind: str                   # one of CELL_KINDS
    facts: trace_file.FileFacts      # the written file as Pillow sees it
    lines: Optional[list]       # the caption under its tile; None: the file's own, as the sheet words it
    copy: Optional[str] = None  # the copy of the written file, in the configuration's folder
    traced_bytes: Optional[int] = None
    read_back: Optional[str] = None  # the depth the program printed for the file read back
    tile: Optional[trace_file.Tile] = None  # the save that wrote the file, and what GDI+ answered of it
    stopped: bool = False       # whether the program stopped in this pass


@dataclass
class Configuration:
    folder: str                 # its folder's name in the matrix folder
    wine: str                   # as `wine --version` said it
    wine_source: str            # names.THIS_MACHINE, a Debian release's root, or a path
    library: Optional[list]     # None: the Wine's own DLLs; else [{'name', 'sha256'}] of each the user brought
    target: str
    screen: Optional[int]       # None: no screen
    output: list                # standard output, a string a line
    error: str
    exit_status: Optional[int]  # None: the run did not happen, or left no status
    files: list                 # [(Tile, FileFacts)] of every copy, in call order
    passes: list                # [Pass], one for each of PASSES
    calls: list                 # calls.txt's calls, normalised (calls.normalise)
    traced: bool = True         # whether there was a calls.txt
    evidence: list = field(default_factory=list)  # [(what, path in the matrix folder)] of its files there
    # A program other than round_trip: {'name', 'arguments'}; None for round_trip's runs.
    program: Optional[dict] = None
    time_limit: Optional[int] = None  # the seconds after which the program was ended, where it was
    call_count: int = 0
    failed_calls: list = field(default_factory=list)  # [trace_file.Call] whose status is not Ok, in order
    copies: list = field(default_factory=list)        # [Copy] of the files the library read and wrote, in call order
    kind: object = None         # ROUND_TRIP or a Program: what its cells are and how they are read

    def written(self):
        return [c for c in self.copies if c.kind == 'wrote']

    def depths(self):
        """The bpp cell: the lines before the first pass, a depth where a line says one."""
        before = self.output[:self.output.index('#0')] if '#0' in self.output else self.output
        if not before:
            return '-'
        return ', '.join(depth_or_line(line, FIRST_LINES[n] if n < len(FIRST_LINES) else None)
                         for n, line in enumerate(before))

    def wine_name(self):
        return names.wine_name(self.wine, self.wine_source)

    def library_name(self):
        return names.library_name(self.library)

    def screen_name(self):
        return names.screen_name(self.screen)

    def describe(self):
        return names.describe({'wine': self.wine, 'wine_source': self.wine_source, 'target': self.target,
                               'screen': self.screen, 'library': self.library})

    def key(self):
        return names.key({'wine_source': self.wine_source, 'target': self.target, 'screen': self.screen,
                          'library': self.library})

    def columns(self):
        return self.kind.columns

    def exit_cell(self):
        if self.time_limit is not None:
            return f'ended at the time limit, {self.time_limit} s'
        if self.exit_status is None:
            return 'did not run'
        cell = str(self.exit_status)
        code = self.exit_status & 0xFFFFFFFF
        if code >= 0x80000000:  # an NTSTATUS, such as an exception's code
            cell += f' (0x{code:08X})'
        return cell + self.kind.after_exit(self)

    def cells(self):
        return self.kind.cells(self)

    def compared(self):
        """The cells as rows and Wines are compared: without what changes from run to run alone."""
        return [noise.masked(cell) for cell in self.cells()]

    def compared_output(self):
        return noise.masked_lines(self.output)

    def kinds(self):
        return self.kind.kinds(self)


# What a program printed, in the terminal and the picture: its first lines, each cut to this length.
PRINTED_LINES = 3
PRINTED_WIDTH = 40


def shortened(lines):
    """A program's printed lines in a cell of the terminal's table: the first few, quoted, each cut
    short, and how many there are in all where that is more."""
    if not lines:
        return 'nothing'
    shown = ['"' + (line if len(line) <= PRINTED_WIDTH else line[:PRINTED_WIDTH - 1] + '…') + '"'
             for line in lines[:PRINTED_LINES]]
    return ' '.join(shown) + (f' … {len(lines)} lines in all' if len(lines) > PRINTED_LINES else '')


def short_cell(column, text):
    """A cell as the terminal and the picture show it: the printed lines shortened, every other cell
    whole."""
    return shortened(text.split('\n') if text else []) if column == 'printed' else text


def quoted(line):
    return '"' + line + '"'


def depth_or_line(line, label):
    """The depth of a line that has the form expected where it stands; else the line itself, quoted."""
    found = re.fullmatch(rf'{label} bpp: (\S+)', line) if label else None
    return found.group(1) if found else quoted(line)


def pass_lines(output, index):
    """The lines the program printed after pass index's number, up to the next pass's; None where it
    did not print that number."""
    number = f'#{index}'
    if number not in output:
        return None
    at = output.index(number) + 1
    end = at
    while end < len(output) and not re.fullmatch(r'#\d+', output[end]):
        end += 1
    return output[at:end]


def finished(output):
    """Whether the program printed the last pass's outcome, not only its number."""
    return bool(pass_lines(output, len(PASSES) - 1))


def read_text(folder, name, default=''):
    try:
        with open(os.path.join(folder, name), 'rb') as f:
            return f.read().decode('utf-8', errors='replace').replace('\r\n', '\n')
    except FileNotFoundError:
        return default


def read_int(folder, name):
    text = read_text(folder, name).strip()
    return int(text) if re.fullmatch(r'-?\d+', text) else None


def read_library(folder):
    """[{'name', 'sha256'}] of the DLLs brought, two lines each; None for none."""
    lines = [line.strip() for line in read_text(folder, 'library').splitlines() if line.strip()]
    if not lines:
        return None
    return [{'name': name, 'sha256': sha.lower()} for name, sha in zip(lines[::2], lines[1::2] + [''])]


def describe_pass(index, save, output, exit_status, reference):
    """How pass index went: from the program's lines, and from the save that the trace holds for it
    (a Tile, its path that of the copy; or None)."""
    title = PASSES[index]
    printed = pass_lines(output, index)
    if printed is None:
        kind = 'did not run' if exit_status is None else 'not reached'
        return Pass(title, '-', kind, trace_file.FileFacts(problem='not reached'), [title, 'not reached'])
    number = f'#{index}'
    stopped = not printed and output.index(number) == len(output) - 1 and exit_status != 0
    # The first line after the number says how the pass went; any other is in the cell too, in order.
    failed = bool(printed) and printed[0] == f'failed at {number}'
    depth = READ_BACK.fullmatch(printed[0]).group(1) if printed and READ_BACK.fullmatch(printed[0]) else None
    others = printed[1:] if failed or depth is not None else printed
    then = ''.join(f', then {quoted(line)}' for line in others)
    traced = None if save is None else save.recorded_size
    copy = None if save is None or not os.path.isfile(save.path) else save.name
    if failed:
        status = 'not traced' if save is None else save.save_status or 'unanswered'
        lines = [title, 'failed at the save', f'GDI+ save {status}']
        if copy is not None:
            lines.append(f'it left {os.path.getsize(save.path)} bytes')
        left = trace_file.FileFacts(problem='failed at the save', size=None if copy is None else os.path.getsize(save.path))
        return Pass(title, f'failed at the save: {status}' + then, 'failed at the save', left, lines, copy, traced)
    if save is None:
        facts = trace_file.FileFacts(problem='no save in the trace')
        cell, kind, lines = 'no save in the trace', 'other', [title, 'no save in the trace']
    else:
        facts = trace_file.describe_file(save.path, reference)
        lines = None
        if facts.size is None:
            cell, kind = 'no copy' + (f' (calls.txt: {traced} B)' if traced is not None else ''), 'other'
        else:
            # A copy that is not what the library wrote, in full, says so.
            cell = f'{facts.size} B' + (f' (calls.txt: {traced} B)' if traced not in (None, facts.size) else '')
            kind = 'other' if traced not in (None, facts.size) else None
            if facts.problem:
                cell += ' not decodable'
                kind = kind or 'not decodable'
            elif facts.differing is None:
                cell += f', another size: {facts.dimensions[0]}x{facts.dimensions[1]}'
                kind = 'other'
            elif facts.differing == 0:
                cell += ' exact'
                kind = kind or 'exact'
            else:
                cell += f', {facts.differing} px ' + ('differs' if facts.differing == 1 else 'differ')
                kind = kind or 'pixels differ'
    if depth is not None:
        cell += f', bpp {depth}'
    cell += then
    if stopped:
        cell += ', stopped here'
        kind = 'stopped here'
    return Pass(title, cell, kind, facts, lines, copy, traced, depth, save, stopped)


def read_configuration(folder, reference, test_bitmap):
    output = read_text(folder, 'output.txt').splitlines()
    exit_status = read_int(folder, 'exit-status')
    screen = read_text(folder, 'screen').strip()
    run = trace_file.read_calls(folder)
    tiles = trace_file.tile_records(run, folder, test_bitmap)[1:]
    files = [(tile, trace_file.describe_file(tile.path, reference)) for tile in tiles]
    # The saves in call order are the passes in order; a save's copy is its file.
    saves = [call for call in run.calls if call.name == 'GdipSaveImageToFile']
    written = {tile.name: tile for tile in tiles if tile.kind == 'wrote'}
    passes = []
    for index in range(len(PASSES)):
        save = None
        if index < len(saves):
            copy = trace_file.unquote(saves[index].outs.get('copy'))
            save = written.get(copy) or trace_file.Tile(
                'no copy', '', 'wrote', recorded_size=trace_file.size_or_none(saves[index].outs.get('file')),
                save_status=saves[index].result)
        passes.append(describe_pass(index, save, output, exit_status, reference))
    return Configuration(
        folder=os.path.basename(folder),
        wine=read_text(folder, 'wine-version').strip() or 'unknown',
        wine_source=read_text(folder, 'wine-source').strip() or names.THIS_MACHINE,
        library=read_library(folder),
        target=read_text(folder, 'target').strip() or 'unknown',
        screen=int(screen) if screen.isdigit() else None,
        output=output,
        error=read_text(folder, 'error.txt'),
        exit_status=exit_status,
        files=files,
        passes=passes,
        calls=calls.normalise(run, folder),
        traced=run.found,
        evidence=evidence(folder, tiles))


EVIDENCE = [('calls', 'calls.txt'), ('output', 'output.txt'), ('standard error', 'error.txt')]


@dataclass
class Copy:
    """A file the library read or wrote for a program, as calls.txt names the tracer's copy of it."""
    kind: str                   # 'read' or 'wrote'
    name: str                   # the file's own name: the copy's, less the call's number and kind
    copy: str                   # the copy's name in the configuration's folder
    size: Optional[int]         # the copy's bytes; None where it is missing
    traced_bytes: Optional[int]  # what calls.txt says the file held


COPY_NAME = re.compile(r'\d+-(read|wrote)-(.*)')


def copies(run, folder):
    """[Copy] of every copy calls.txt names, in call order: whichever function read or wrote the
    file, its call gives the copy's name (copy=) and the file's size (file=)."""
    found = []
    for call in run.calls:
        for fields in call.args, call.outs:
            copy = trace_file.unquote(fields.get('copy'))
            named = COPY_NAME.fullmatch(copy or '')
            if named and os.path.basename(copy) == copy:
                path = os.path.join(folder, copy)
                found.append(Copy(named.group(1), named.group(2), copy, os.path.getsize(path) if os.path.isfile(path) else None,
                                  trace_file.size_or_none(fields.get('file'))))
    return found


def read_program(folder):
    """The program a configuration ran, from its file 'program' (its name, then an argument a line):
    {'name', 'arguments'}; None where there is no such file, as for round_trip's runs."""
    if not os.path.isfile(os.path.join(folder, 'program')):
        return None
    lines = read_text(folder, 'program').split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    return {'name': lines[0] if lines else 'unknown', 'arguments': lines[1:]}


def read_program_configuration(folder, program):
    """A run of a program other than round_trip: what it printed, how it ended, its calls, the
    calls that failed and the files the library wrote."""
    run = trace_file.read_calls(folder)
    screen = read_text(folder, 'screen').strip()
    found = copies(run, folder)
    name = os.path.basename(folder)
    kept = list(dict.fromkeys(c.copy for c in found if c.size is not None))
    return Configuration(
        folder=name,
        wine=read_text(folder, 'wine-version').strip() or 'unknown',
        wine_source=read_text(folder, 'wine-source').strip() or names.THIS_MACHINE,
        library=read_library(folder),
        target=read_text(folder, 'target').strip() or 'unknown',
        screen=int(screen) if screen.isdigit() else None,
        output=read_text(folder, 'output.txt').splitlines(),
        error=read_text(folder, 'error.txt'),
        exit_status=read_int(folder, 'exit-status'),
        files=[],
        passes=[],
        calls=calls.normalise(run, folder),
        traced=run.found,
        evidence=[(what, f'{name}/{file}') for what, file in EVIDENCE if os.path.isfile(os.path.join(folder, file))]
        + [(copy, f'{name}/{copy}') for copy in kept],
        program=program,
        time_limit=read_int(folder, 'time-limit'),
        call_count=len(run.calls),
        failed_calls=[call for call in run.calls if calls.failed(call.result)],
        copies=found)


def evidence(folder, tiles):
    """What a page links to for a configuration: the files of its run that are there."""
    name = os.path.basename(folder)
    found = [(what, f'{name}/{file}') for what, file in EVIDENCE if os.path.isfile(os.path.join(folder, file))]
    return found + [(tile.name, f'{name}/{tile.name}') for tile in tiles if os.path.isfile(tile.path)]


def version_numbers(wine):
    return tuple(int(n) for n in re.findall(r'\d+', wine.split(' ')[0]))


def in_order(configurations):
    """Release by release, then target, screen and library; the same release from elsewhere after
    this machine's, then in run order."""
    sources = {}
    for c in configurations:
        sources.setdefault(c.wine_source, len(sources))
    return sorted(configurations, key=lambda c: (
        version_numbers(c.wine), c.wine_source != names.THIS_MACHINE, sources[c.wine_source], c.wine,
        c.target, -1 if c.screen is None else c.screen,
        c.library is not None, names.library_names(c.library)))


def configuration_folders(matrix_dir):
    """The folders of a matrix folder that scripts/matrix made for configurations, by name."""
    return sorted(entry.path for entry in os.scandir(matrix_dir)
                  if entry.is_dir() and entry.name != PAGE_FOLDER and os.path.isfile(os.path.join(entry.path, 'target')))


# The two kinds of matrix: round_trip's, and a program of the user's own. Everything that tells
# them apart is here; the table, the JSON, the picture and the page ask the kind.

class RoundTrip:
    """round_trip's runs: the depths it printed, a column for each encoder's pass with the tile of the
    file it wrote, the exit status."""
    tiles = True                # a pass's cell is drawn as the file it wrote
    columns = COLUMNS
    cell_kinds = CELL_KINDS
    legend = ('Each row is the configurations (Wine × target × screen) that agree in every cell and printed line. '
              'bpp: the depths the program printed before the first pass: the test bitmap loaded from the resources, '
              'loaded again, and the exported ant.bmp read back; a pass\'s "bpp" is the depth of its file read back.')
    terms = [
        ('bpp', 'The bits per pixel the program printed before the first pass, in order: the test bitmap loaded from '
         'the resources, the same loaded again, and ant.bmp, exported from the resource and read back. The first two '
         'are GDI\'s bitmaps, which take the screen\'s depth.'),
        ('#0 PNG … #4 BMP', 'Each encoder\'s pass: the bytes it wrote, how Pillow decodes the file against the test '
         'bitmap, and “bpp N”, the depth the program printed for the file read back. A tile leads to its file, under '
         'the table.'),
        ('exit', 'The program\'s exit status: 0 a complete run, 3 an assertion that stopped it.'),
        ('screen', 'The depth of the X screen the program ran on, or none.')]
    program = None

    def name(self):
        return 'round_trip'

    def command(self):
        """The program and its arguments as a shell takes them, where they are not round_trip's own."""
        return None

    def read(self, folder, reference, test_bitmap):
        return read_configuration(folder, reference, test_bitmap)

    def cells(self, c):
        return [c.depths()] + [p.cell for p in c.passes] + [c.exit_cell()]

    def kinds(self, c):
        edge = 'did not run' if c.exit_status is None else 'plain'
        return [edge] + [p.kind for p in c.passes] + [edge]

    def after_exit(self, c):
        # Every pass is complete: only this cell shows the program did not end well.
        return ', after the last pass' if c.exit_status not in (None, 0) and finished(c.output) else ''

    def pass_of(self, c, column):
        """The pass whose file the cell in this column shows, or None."""
        return c.passes[column - 1] if 0 < column <= len(c.passes) else None

    def copies_of(self, c, column):
        """The copies, in the configuration's folder, that the cell in this column links to."""
        p = self.pass_of(c, column)
        return [p.copy] if p is not None and p.copy is not None else []

    def label(self, row):
        """What the picture's label of a row says besides its configurations: the cells not drawn as tiles."""
        exit_cell = row.cells[-1]
        return [f'bpp: {row.cells[0]}', exit_cell if exit_cell == 'did not run' else f'exit status {exit_cell}']

    def record(self, c):
        """What a configuration's record in matrix.json holds besides what every record does."""
        return {}


class Program:
    """A program of the user's own: how it ended, what it printed, its calls, those that failed and
    the files the library wrote."""
    tiles = False
    columns = PROGRAM_COLUMNS
    cell_kinds = PROGRAM_CELL_KINDS
    legend = ('Each row is the configurations (Wine × target × screen) that agree in every cell and printed line. '
              'exit: the exit status; printed: what the program printed (its first lines here; matrix.json and '
              'the page hold them all); calls: the GDI+ calls the tracer recorded; failed calls: those whose '
              'status was not Ok, and the first of them; files written: the files the library wrote, whose '
              'copies the tracer kept.')
    terms = [
        ('exit', 'The program\'s exit status, or that the time limit ended it.'),
        ('printed', 'Every line the program printed on its standard output.'),
        ('calls', 'The number of GDI+ calls the tracer recorded.'),
        ('failed calls', 'The calls whose status was not Ok, and the first of them.'),
        ('files written', 'The files the library wrote, each linked to the copy the tracer kept, under the table.'),
        ('screen', 'The depth of the X screen the program ran on, or none.')]

    def __init__(self, program):
        self.program = program  # {'name', 'arguments'}

    def name(self):
        return self.program['name']

    def command(self):
        return ' '.join(shlex.quote(word) for word in [self.program['name']] + self.program['arguments'])

    def read(self, folder, reference, test_bitmap):
        return read_program_configuration(folder, self.program)

    def cells(self, c):
        """The printed lines whole (empty where it printed nothing); a run that left no trace has no
        calls to tell."""
        printed = '\n'.join(c.output)
        if not c.traced:
            return [c.exit_cell(), printed, 'no trace', '-', '-']
        if c.failed_calls:
            first = c.failed_calls[0]
            failed = f'{len(c.failed_calls)}, the first {first.name}: {first.result}'
        else:
            failed = '0'
        files = c.written()
        written = f'{len(files)}: ' + ', '.join(dict.fromkeys(w.name for w in files)) if files else 'none'
        return [c.exit_cell(), printed, str(c.call_count), failed, written]

    def kinds(self, c):
        if c.time_limit is not None:
            ended = 'time limit'
        elif c.exit_status is None:
            ended = 'did not run'
        else:
            ended = 'ok' if c.exit_status == 0 else 'failed'
        if not c.traced:
            return [ended, 'plain', 'other', 'other', 'other']
        return [ended, 'plain', 'plain', 'failed' if c.failed_calls else 'ok', 'plain']

    def after_exit(self, c):
        return ''

    def pass_of(self, c, column):
        return None

    def copies_of(self, c, column):
        if self.columns[column] != 'files written':
            return []
        return [w.copy for w in c.written() if w.size is not None]

    def label(self, row):
        return []  # its cells, exit status included, are drawn beside it

    def record(self, c):
        """The program, its time limit, the calls that failed and the files the library read and
        wrote, by their copies' names."""
        return {'program': c.program, 'time_limit': c.time_limit, 'call_count': c.call_count,
                'failed_calls': [{'number': call.number, 'call': call.name, 'status': call.result}
                                 for call in c.failed_calls],
                'files': [{'name': f.copy, 'file': f.name, 'kind': f.kind, 'bytes': f.size, 'traced_bytes': f.traced_bytes}
                          for f in c.copies]}


ROUND_TRIP = RoundTrip()


def kind_of(folder):
    """The kind of run a configuration folder holds: a Program where it has a file 'program'."""
    program = read_program(folder)
    return ROUND_TRIP if program is None else Program(program)


def programs_of(matrix_dir):
    """The names of the programs the configuration folders ran, round_trip's as 'round_trip'."""
    return list(dict.fromkeys(kind_of(folder).name() for folder in configuration_folders(matrix_dir)))


def read_configurations(matrix_dir, test_bitmap):
    """([Configuration] release by release, [note])."""
    reference = trace_file.describe_file(test_bitmap, None).picture
    configurations = []
    for folder in configuration_folders(matrix_dir):
        kind = kind_of(folder)
        configurations.append(kind.read(folder, reference, test_bitmap))
        configurations[-1].kind = kind
    notes = [line for line in read_text(matrix_dir, 'notes.txt').splitlines() if line.strip()]
    return in_order(configurations), notes


# Folding configurations into rows.

@dataclass
class Row:
    cells: list
    kinds: list
    members: list               # [Configuration] that share these cells, in order
    earlier: Optional[list] = None  # against an earlier run: its members' cells there, None where absent
    earlier_files: Optional[list] = None  # for each pass, the path of the file the earlier run wrote, where kept

    def changed(self):
        """For each column, whether the earlier run said something else there."""
        if self.earlier is None:
            return [False] * len(self.cells)
        return [noise.masked(old) != noise.masked(new) for old, new in zip(self.earlier, self.cells)]


def merge(configurations, earlier=None):
    """[Row]: configurations that agree in every cell and every printed line (and, against an
    earlier run, in its cells too), noise masked, share one, in the order of their first.
    earlier: {key: record} of the earlier run, or None."""
    rows = {}
    for c in configurations:
        old = None
        if earlier is not None and c.key() in earlier:
            old = [earlier[c.key()]['cells'].get(column, '') for column in c.columns()]
        key = (tuple(c.compared()), tuple(c.compared_output()), None if old is None else tuple(noise.masked_lines(old)))
        rows.setdefault(key, Row(c.cells(), c.kinds(), [], old)).members.append(c)
    return list(rows.values())


def fold(points):
    """Products that together cover exactly points (tuples of equal length), as tuples of value sets.
    One dimension at a time, the last first: points that differ in it alone become one."""
    boxes = {tuple(frozenset([value]) for value in point) for point in points}
    dimensions = len(next(iter(points)))
    while True:
        before = len(boxes)
        for d in reversed(range(dimensions)):
            spans = {}
            for box in boxes:
                spans.setdefault(box[:d] + box[d + 1:], set()).update(box[d])
            boxes = {rest[:d] + (frozenset(values),) + rest[d:] for rest, values in spans.items()}
        if len(boxes) == before:
            return boxes


def products(points, order):
    """fold(points) as lists of value lists, each in its dimension's order, the products in order too.
    order: for each dimension, {value: rank}."""
    listed = [[sorted(values, key=rank.get) for values, rank in zip(box, order)] for box in fold(points)]
    return sorted(listed, key=lambda box: [[rank[value] for value in values] for values, rank in zip(box, order)])


class Names:
    """The names of Wines, targets, screens and libraries, each dimension in order; libraries only
    where some configuration has a user's."""

    def __init__(self, configurations):
        self.with_library = any(c.library is not None for c in configurations)
        self.order = [{}, {}, {}, {}]
        for c in configurations:
            for rank, value in zip(self.order, self.point(c, library=True)):
                rank.setdefault(value, len(rank))
        # Screens in depth order, whatever order the run gave.
        screens = sorted(self.order[2], key=lambda s: int(s[6:]) if s[6:].isdigit() else -1)
        self.order[2] = {s: i for i, s in enumerate(screens)}

    def point(self, c, library=None):
        point = (c.wine_name(), c.target, c.screen_name())
        return point + (c.library_name(),) if (self.with_library if library is None else library) else point

    def point_order(self):
        return self.order if self.with_library else self.order[:3]

    def configurations(self, members):
        """[[values of each dimension]] for the products that the members make."""
        return products({self.point(c) for c in members}, self.point_order())

    def places(self, points):
        """The same for (target, screen[, library]) points."""
        return products(points, self.point_order()[1:])


def listed(values):
    """The values of one dimension: 'no screen, depths 8, 24' for several depths."""
    depths = [value[len('depth '):] for value in values if value.startswith('depth ')]
    if len(depths) < 2:
        return ', '.join(values)
    return ', '.join([value for value in values if not value.startswith('depth ')] + ['depths ' + ', '.join(depths)])


def joined(boxes):
    """'wine-8.0 (this machine), wine-10.0 (Debian 13 root) × i686, x86_64 × no screen, depth 24';
    several products separated by '; '."""
    return '; '.join(' × '.join(listed(values) for values in box) for box in boxes)


# Where the Wines differ.

@dataclass
class Said:
    """Something said once for all the places where it holds."""
    text: str
    places: list                # products of (target, screen[, library])
    everywhere: bool = False    # whether it holds wherever its item speaks of


@dataclass
class CallDifferences:
    """How the calls of one Wine differ from those of the one before it, each thing once."""
    old_wine: str
    new_wine: str
    places: list                # products of (target, screen[, library]) where the calls differ
    first: list                 # [Said]: the first call that differs
    counts: list                # [Said]: how many calls differ, and how
    lines: list                 # [Said]: every difference, in call order (calls.summary's lines)


@dataclass
class WineDifference:
    places: list                # products of (target, screen[, library])
    columns: list               # [(column, [([wine names], value)])], the cells that differ
    # {column: the pass column it follows from}: cells that differ only because some Wines' runs
    # stopped in that pass, and others' went on.
    knock_on: dict = field(default_factory=dict)


def knock_on(members, columns):
    """{column: cause} among the differing columns of one place's configurations: a later column
    whose Wines split exactly as those that stopped in the cause's pass and those that went on."""
    found = {}
    titles = members[0].columns()
    for cause in columns:
        at = titles.index(cause)
        stopped = [c for c in members if c.kinds()[at] == 'stopped here']
        going = [c for c in members if c.kinds()[at] != 'stopped here']
        if not stopped or not going:
            continue
        for column in columns[columns.index(cause) + 1:]:
            j = titles.index(column)
            if column not in found and all(len({c.compared()[j] for c in group}) == 1 for group in (stopped, going)):
                found[column] = cause
    return found


def by_place(configurations, names):
    """{(target, screen[, library]): [Configuration] release by release}, in the order places come."""
    places = {}
    for c in configurations:
        places.setdefault(names.point(c)[1:], []).append(c)
    return places


def differing_cells(members):
    """[(column, ((wine names), value))] of the cells that one place's Wines disagree on; Wines whose
    cells differ only in noise agree, the first one's words standing for them."""
    differing = []
    for column, values in enumerate(zip(*(c.compared() for c in members))):
        if len(set(values)) < 2:
            continue
        wines, shown = {}, {}
        for c, value in zip(members, values):
            wines.setdefault(value, []).append(c.wine_name())
            shown.setdefault(value, c.cells()[column])
        differing.append((members[0].columns()[column], tuple((tuple(w), shown[value]) for value, w in wines.items())))
    return differing


def said_once(found, names, everywhere):
    """[Said] of {text: set of places}, in the order the texts came; everywhere: the places of the
    whole item."""
    return [Said(text, names.places(where), where == everywhere) for text, where in found.items()]


def wine_differences(configurations, names):
    """[WineDifference]: the cells that differ between the Wines of a target and screen (and
    library), each difference once with the places where it holds, places that share their
    differences in one item."""
    places = by_place(configurations, names)
    rank = names.point_order()

    def first(where):
        return min(rank[1][p[0]] * 1000 + rank[2][p[1]] for p in where)

    holds = {}
    for place, members in places.items():
        for difference in differing_cells(members):
            holds.setdefault(difference, set()).add(place)
    items = {}
    for difference, where in holds.items():
        items.setdefault(frozenset(where), []).append(difference)
    found = []
    for where, differences in items.items():
        titles = places[next(iter(where))][0].columns()
        differences.sort(key=lambda d: titles.index(d[0]))
        members = places[min(where, key=lambda p: first([p]))]
        columns = [(column, [(list(w), v) for w, v in wines]) for column, wines in differences]
        found.append((first(where), WineDifference(names.places(set(where)), columns,
                                                   knock_on(members, [column for column, _ in differences]))))
    return [item for _, item in sorted(found, key=lambda pair: pair[0])]


def call_differences(configurations, names):
    """[CallDifferences]: for each Wine and the one before it, release by release, how their calls
    differ wherever both ran; what holds on several places is said once, with them."""
    pairs = {}
    for place, members in by_place(configurations, names).items():
        traced = [c for c in members if c.traced]
        for old, new in zip(traced, traced[1:]):
            found = calls.differences(old.calls, new.calls)
            if found:
                pairs.setdefault((old.wine_name(), new.wine_name()), []).append((place, found))
    rank = names.point_order()
    told = []
    for (old, new), at in sorted(pairs.items(), key=lambda i: (rank[0][i[0][0]], rank[0][i[0][1]])):
        first, counts, lines = {}, {}, {}
        for place, found in at:
            said = calls.summary(found, old, new)
            first.setdefault(said[0].split(': ', 1)[1], set()).add(place)
            counts.setdefault(calls.counts(found, old, new), set()).add(place)
            seen = {}
            for line in said:
                # The same words twice in a run are two differences: each is told.
                seen[line] = seen.get(line, 0) + 1
                lines.setdefault((line, seen[line]), set()).add(place)
        everywhere = {place for place, _ in at}
        told.append(CallDifferences(old, new, names.places(everywhere), said_once(first, names, everywhere),
                                    said_once(counts, names, everywhere),
                                    [Said(line, s.places, s.everywhere) for (line, _), s in
                                     zip(lines, said_once(lines, names, everywhere))]))
    return told


# The whole matrix.

@dataclass
class Matrix:
    configurations: list
    notes: list
    names: Names
    rows: list                  # [Row]
    differences: list           # [WineDifference], where there are several Wines
    several_wines: bool
    call_differences: list = field(default_factory=list)  # [CallDifferences], Wine after Wine
    against: Optional[str] = None       # the earlier run's file
    comparison: Optional[list] = None   # report.compare's lines against it
    only_earlier: list = field(default_factory=list)  # records only the earlier run holds
    reference: object = None            # the test bitmap as Pillow decodes it (RGB)
    time_limit: Optional[int] = None    # its time limit, where one ended a run
    kind: object = None                 # the kind of its runs: ROUND_TRIP or a Program

    def columns(self):
        return self.kind.columns

    def cell_kinds(self):
        return self.kind.cell_kinds

    def program_name(self):
        return self.kind.name()

    def wines(self):
        """[{name, version, source, origin}]: each Wine once, release by release, as names.origin says
        where it came from."""
        found = {}
        for c in self.configurations:
            found.setdefault(c.wine_name(), {'name': c.wine_name(), 'version': c.wine, 'source': c.wine_source,
                                             'origin': names.origin(c.wine_source)})
        return list(found.values())


def read_matrix(matrix_dir, test_bitmap, earlier=None, earlier_path=None):
    """The Matrix of a matrix folder; earlier: {key: record} of an earlier run's matrix.json."""
    configurations, notes = read_configurations(matrix_dir, test_bitmap)
    names = Names(configurations)
    several = len(names.order[0]) > 1
    matrix = Matrix(configurations, notes, names, merge(configurations, earlier),
                    wine_differences(configurations, names) if several else [], several,
                    call_differences(configurations, names) if several else [])
    matrix.reference = trace_file.describe_file(test_bitmap, None).picture
    matrix.kind = configurations[0].kind if configurations else ROUND_TRIP
    matrix.time_limit = next((c.time_limit for c in configurations if c.time_limit is not None), None)
    if earlier is not None:
        matrix.against = earlier_path
        keys = {c.key() for c in configurations}
        matrix.only_earlier = [record for k, record in earlier.items() if k not in keys]
        for row in matrix.rows:
            if row.earlier is not None:
                row.earlier_files = earlier_files(earlier[row.members[0].key()], os.path.dirname(earlier_path))
    return matrix


def earlier_files(record, folder):
    """The files an earlier run's passes wrote, where its matrix folder still holds them beside its
    matrix.json: [path or None] a pass."""
    found = [None] * len(PASSES)
    if not isinstance(record.get('folder'), str) or not isinstance(record.get('passes'), list):
        return found
    for index, p in enumerate(record['passes'][:len(PASSES)]):
        copy = p.get('copy') if isinstance(p, dict) else None
        path = os.path.join(folder, record['folder'], copy) if isinstance(copy, str) else None
        if path is not None and os.path.basename(copy) == copy and os.path.isfile(path):
            found[index] = path
    return found
