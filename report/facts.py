"""What each cell of the matrix is: a fact, computed once from a configuration's folder (or, for an
earlier run, from its matrix.json), with its values and no words. The views word a fact through
its own methods, and rows, the differences between Wines and comparisons compare facts, noise
masked, never the words.

A report is of one of two kinds, behind one interface (Kind): round_trip's, whose cells are the
depths it printed, a pass for each encoder and its exit status; or a program of the user's own,
whose cells are how it ended, what it printed, its calls and the files the library wrote. Each
kind's columns are one table (Column), which every view reads."""
import abc
import dataclasses
import os
import re
import shlex
from dataclasses import dataclass, field
from typing import Callable, ClassVar, NamedTuple, Optional

from report import calls, noise, reading, sheet, trace_file


class CellKind(NamedTuple):
    """A kind of cell, as the legend lists it: its words there, its colour on the page and what a
    CI system is told of a case whose cell is of it (passed, failure or error)."""
    name: str
    words: str
    colour: str
    verdict: str


# Verdicts, the worst last.
VERDICTS = ['passed', 'failure', 'error']


def quoted(line):
    return '"' + line + '"'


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


# Facts.

FACTS = {}  # {a fact's name in matrix.json: its class}


def named(name):
    def register(cls):
        cls.name = name
        FACTS[name] = cls
        return cls
    return register


def plain(value):
    """A fact's value as JSON holds it: tuples as lists."""
    if isinstance(value, tuple):
        return [plain(v) for v in value]
    return value


@dataclass(frozen=True)
class Fact(abc.ABC):
    """A cell's fact. Fields with compare=False are what the views draw from (pictures, copies),
    never compared, nor written to matrix.json."""
    name: ClassVar[str]
    told_by_output: ClassVar[bool] = False  # compared as the printed lines, one by one

    @abc.abstractmethod
    def words(self) -> str:
        """The cell in the table's words, whole."""

    @abc.abstractmethod
    def kind(self) -> str:
        """One of its kind's cell kinds."""

    def short_words(self) -> str:
        """The cell as the terminal and the picture show it."""
        return self.words()

    def copies(self) -> list:
        """The copies, in the configuration's folder, that the cell links to."""
        return []

    def picture(self):
        """The file the cell tells of, as Pillow decodes it (RGB); None for none."""
        return None

    def label(self) -> str:
        """The cell in the picture's label of its row, for a column drawn there."""
        return self.words()

    def caption(self, title, reference) -> list:
        """The lines under the cell's tile, for a column drawn as tiles."""
        return [title, self.words()]

    def record(self) -> dict:
        """The fact as matrix.json holds it: its name and its values."""
        values = {f.name: plain(getattr(self, f.name)) for f in dataclasses.fields(self)
                  if f.compare and getattr(self, f.name) is not UNKNOWN}
        return {'fact': self.name, **values}


@named('depths')
@dataclass(frozen=True)
class Depths(Fact):
    """The lines round_trip printed before its first pass: (depth, None) where a line has the form
    expected where it stands, (None, line) for any other."""
    lines: tuple
    ran: bool

    def words(self):
        if not self.lines:
            return '-'
        return ', '.join(depth if depth is not None else quoted(line) for depth, line in self.lines)

    def kind(self):
        return 'plain' if self.ran else 'did not run'

    def label(self):
        return f'bpp: {self.words()}'


# Where a pass stopped.
DID_NOT_RUN, NOT_REACHED, FAILED, NO_SAVE, SAVED = 'did not run', 'not reached', 'failed at the save', 'no save', 'saved'


@named('pass')
@dataclass(frozen=True)
class Pass(Fact):
    """An encoder's pass: where it stopped, the save's status, the bytes written and traced, the
    depth read back, the pixels that differ from the test bitmap and by how much."""
    outcome: str                            # one of DID_NOT_RUN … SAVED
    traced: bool = False                    # whether calls.txt holds the save
    status: Optional[str] = None            # what GDI+ answered the save, where it did
    bytes: Optional[int] = None             # the copy's; None where there is none
    traced_bytes: Optional[int] = None      # what calls.txt says the file held
    decoded: Optional[bool] = None          # whether Pillow decodes the copy; None with no copy
    dimensions: Optional[tuple] = None      # (width, height) as decoded
    differing_pixels: Optional[int] = None  # against the test bitmap; None where not of its size
    largest_difference: Optional[int] = None  # the largest difference of a channel
    read_back_bpp: Optional[str] = None     # the depth the program printed for the file read back
    then: tuple = ()                        # the program's other lines in the pass, in order
    stopped: bool = False                   # whether the program stopped in this pass
    copy: Optional[str] = field(default=None, compare=False)  # the copy's name in the configuration's folder
    file: Optional[trace_file.FileFacts] = field(default=None, compare=False, repr=False)
    tile: Optional[trace_file.Tile] = field(default=None, compare=False, repr=False)

    def words(self):
        if self.outcome in (DID_NOT_RUN, NOT_REACHED):
            return '-'
        then = ''.join(f', then {quoted(line)}' for line in self.then)
        if self.outcome == FAILED:
            return f'failed at the save: {self.status_words()}' + then
        if self.outcome == NO_SAVE:
            cell = 'no save in the trace'
        elif self.bytes is None:
            cell = 'no copy' + (f' (calls.txt: {self.traced_bytes} B)' if self.traced_bytes is not None else '')
        else:
            cell = f'{self.bytes} B' + (f' (calls.txt: {self.traced_bytes} B)' if self.cut() else '')
            if not self.decoded:
                cell += ' not decodable'
            elif self.differing_pixels is None:
                cell += f', another size: {self.dimensions[0]}x{self.dimensions[1]}'
            elif self.differing_pixels == 0:
                cell += ' exact'
            else:
                cell += f', {self.differing_pixels} px ' + ('differs' if self.differing_pixels == 1 else 'differ')
        if self.read_back_bpp is not None:
            cell += f', bpp {self.read_back_bpp}'
        return cell + then + (', stopped here' if self.stopped else '')

    def status_words(self):
        return 'not traced' if not self.traced else self.status or 'unanswered'

    def cut(self):
        """Whether the copy is not what the library wrote, in full."""
        return self.traced_bytes not in (None, self.bytes)

    def kind(self):
        if self.outcome in (DID_NOT_RUN, NOT_REACHED, FAILED):
            return self.outcome
        if self.stopped:
            return 'stopped here'
        if self.outcome == NO_SAVE or self.bytes is None or self.cut():
            return 'other'
        if not self.decoded:
            return 'not decodable'
        if self.differing_pixels is None:
            return 'other'
        return 'exact' if self.differing_pixels == 0 else 'pixels differ'

    def copies(self):
        return [self.copy] if self.copy is not None else []

    def picture(self):
        return None if self.file is None else self.file.picture

    def caption(self, title, reference):
        """The sheet's caption of its file, or what became of the pass; where the program stopped;
        and the depth it read back."""
        if self.outcome in (DID_NOT_RUN, NOT_REACHED, NO_SAVE):
            lines = [title, 'no save in the trace' if self.outcome == NO_SAVE else self.outcome]
        elif self.outcome == FAILED:
            lines = [title, 'failed at the save', f'GDI+ save {self.status_words()}']
            if self.copy is not None:
                lines.append(f'it left {self.bytes} bytes')
        else:
            lines = sheet.caption(self.tile, self.file, reference)
        if self.stopped:
            lines.append('the program stopped here')
        return lines + ([f'the program read back bpp {self.read_back_bpp}'] if self.read_back_bpp is not None else [])


def exit_words(status):
    """An exit status, and an NTSTATUS (an exception's code) in hex too."""
    code = status & 0xFFFFFFFF
    return str(status) + (f' (0x{code:08X})' if code >= 0x80000000 else '')


@named('exit')
@dataclass(frozen=True)
class Exit(Fact):
    """round_trip's exit status; whether it came after the last pass was complete."""
    status: Optional[int]
    after_last_pass: bool = False

    def words(self):
        if self.status is None:
            return 'did not run'
        return exit_words(self.status) + (', after the last pass' if self.after_last_pass else '')

    def kind(self):
        return 'did not run' if self.status is None else 'plain'

    def label(self):
        return self.words() if self.status is None else f'exit status {self.words()}'


@named('program exit')
@dataclass(frozen=True)
class ProgramExit(Fact):
    """A program's exit status, or the time limit that ended it."""
    status: Optional[int]
    time_limit: Optional[int] = None

    def words(self):
        if self.time_limit is not None:
            return f'ended at the time limit, {self.time_limit} s'
        return 'did not run' if self.status is None else exit_words(self.status)

    def kind(self):
        if self.time_limit is not None:
            return 'time limit'
        if self.status is None:
            return 'did not run'
        return 'ok' if self.status == 0 else 'failed'


@named('printed')
@dataclass(frozen=True)
class Printed(Fact):
    """Every line a program printed on its standard output."""
    told_by_output: ClassVar[bool] = True
    lines: tuple

    def words(self):
        return '\n'.join(self.lines)

    def short_words(self):
        return shortened(list(self.lines))

    def kind(self):
        return 'plain'


@named('calls')
@dataclass(frozen=True)
class CallCount(Fact):
    """How many GDI+ calls the tracer recorded; None: it left no trace."""
    count: Optional[int]

    def words(self):
        return 'no trace' if self.count is None else str(self.count)

    def kind(self):
        return 'other' if self.count is None else 'plain'


@named('failed calls')
@dataclass(frozen=True)
class FailedCalls(Fact):
    """The calls whose status was not Ok: how many, and the first's name and status; count None:
    no trace."""
    count: Optional[int]
    first: Optional[str] = None
    first_status: Optional[str] = None

    def words(self):
        if self.count is None:
            return '-'
        return f'{self.count}, the first {self.first}: {self.first_status}' if self.count else '0'

    def kind(self):
        if self.count is None:
            return 'other'
        return 'failed' if self.count else 'ok'


@named('files written')
@dataclass(frozen=True)
class FilesWritten(Fact):
    """The names of the files the library wrote, each once, and how many writes; names None: no
    trace."""
    names: Optional[tuple]
    count: int = 0
    kept: tuple = field(default=(), compare=False)  # the copies there are, in the configuration's folder

    def words(self):
        if self.names is None:
            return '-'
        return f'{self.count}: ' + ', '.join(self.names) if self.count else 'none'

    def kind(self):
        return 'other' if self.names is None else 'plain'

    def copies(self):
        return list(self.kept)


@named('words')
@dataclass(frozen=True)
class Words(Fact):
    """A cell of an earlier matrix.json that no other field of it tells: its words are all there is."""
    text: str
    cell_kind: str = 'plain'

    def words(self):
        return self.text

    def kind(self):
        return self.cell_kind


def from_record(values):
    """A Fact from matrix.json's record of it; None where it is not one this reads."""
    if not isinstance(values, dict) or values.get('fact') not in FACTS:
        return None
    cls = FACTS[values['fact']]
    wanted = {f.name for f in dataclasses.fields(cls) if f.compare}
    given = {k: tuple(tuple(x) if isinstance(x, list) else x for x in v) if isinstance(v, list) else v
             for k, v in values.items() if k in wanted}
    try:
        return cls(**given)
    except TypeError:
        return None


# Comparing facts.

def masked(value):
    """A fact's value with noise masked, lists and all."""
    if isinstance(value, str):
        return noise.masked(value)
    if isinstance(value, (list, tuple)):
        return [masked(v) for v in value]
    return value


def differing_values(old, new):
    """[(value, old, new)] of two facts' records, noise masked: the values both hold that differ (an
    earlier format may not hold them all), or ('fact', …) where they are not of one fact."""
    if old.get('fact') != new.get('fact'):
        return [('fact', old.get('fact'), new.get('fact'))]
    return [(k, old[k], new[k]) for k in new if k != 'fact' and k in old and masked(old[k]) != masked(new[k])]


def same(old, new):
    return not differing_values(old, new)


def compared(record):
    """A fact's record as rows and Wines compare it: hashable, noise masked."""
    return tuple(sorted((k, repr(masked(v))) for k, v in record.items()))


# A kind's columns.

@dataclass(frozen=True)
class Column:
    """A column of the table: its title, how its fact is read from a configuration's folder and
    from an earlier run's record, and where the picture draws it (a tile of the file, the cell as
    text, or in the row's label)."""
    title: str
    read: Callable              # (reading.Folder, what the kind saw of it) → Fact
    recall: Callable            # (a configuration's record in an earlier matrix.json) → Fact
    drawn: str = 'text'         # 'tile', 'text' or 'label'
    css: str = ''               # the page's class for the column's cells
    case: bool = False          # a test case of its own for a CI system


# A value an earlier format's record does not hold: its fact leaves it out of matrix.json, and so
# of comparisons.
UNKNOWN = type('Unknown', (), {'__repr__': lambda self: 'UNKNOWN'})()


# The encoders' passes, in the order round_trip makes them.
PASSES = ['#0 PNG', '#1 TIFF', '#2 GIF', '#3 JPEG', '#4 BMP']
# The lines before the first pass, as the program prints them; and a read-back's, after a pass.
FIRST_LINES = ['image1', 'image2', 'image2']
READ_BACK = re.compile(r'image2 bpp: (\S+)')


def depths_of(output, ran):
    """The Depths fact of the lines before the first pass."""
    lines = []
    for n, line in enumerate(reading.before_passes(output)):
        label = FIRST_LINES[n] if n < len(FIRST_LINES) else None
        found = re.fullmatch(rf'{label} bpp: (\S+)', line) if label else None
        lines.append((found.group(1), None) if found else (None, line))
    return Depths(tuple(lines), ran)


def printed_part(output, index, exit_status):
    """What the program printed of pass index: None where it did not print its number; else
    (whether the save failed, the depth read back, the other lines, whether it stopped there)."""
    printed = reading.pass_lines(output, index)
    if printed is None:
        return None
    failed = bool(printed) and printed[0] == f'failed at #{index}'
    found = READ_BACK.fullmatch(printed[0]) if printed else None
    depth = found.group(1) if found else None
    others = printed[1:] if failed or depth is not None else printed
    return failed, depth, tuple(others), reading.stopped_at(output, index, exit_status)


def unreached(exit_status):
    return Pass(DID_NOT_RUN if exit_status is None else NOT_REACHED, file=trace_file.FileFacts(problem='not reached'))


def pass_of(index, save, output, exit_status, reference):
    """How pass index went: from the program's lines, and from the save that the trace holds for it
    (a Tile, its path that of the copy; or None)."""
    part = printed_part(output, index, exit_status)
    if part is None:
        return unreached(exit_status)
    failed, depth, then, stopped = part
    traced = save is not None
    copy = None if save is None or not os.path.isfile(save.path) else save.name
    recorded = None if save is None else save.recorded_size
    if failed:
        size = None if copy is None else os.path.getsize(save.path)
        left = trace_file.FileFacts(problem='failed at the save', size=size)
        return Pass(FAILED, traced, None if save is None else save.save_status, size, recorded, then=then,
                    copy=copy, file=left, tile=save)
    if save is None:
        return Pass(NO_SAVE, False, read_back_bpp=depth, then=then, stopped=stopped,
                    file=trace_file.FileFacts(problem='no save in the trace'))
    described = trace_file.describe_file(save.path, reference)
    decoded = None if described.size is None else described.picture is not None
    return Pass(SAVED, True, save.save_status, described.size, recorded, decoded, described.dimensions,
                described.differing, described.largest, depth, then, stopped, copy, described, save)


def from_passes_record(index, record, output, exit_status, cell):
    """An earlier matrix.json's pass, from its fields; its cell only for what no field says (the
    save's status, another size's dimensions, a save the trace did not hold)."""
    part = printed_part(output, index, exit_status)
    if part is None:
        return unreached(exit_status)
    failed, depth, then, stopped = part
    sizes = dict(bytes=record.get('bytes'), traced_bytes=record.get('traced_bytes'))
    if failed:
        said = re.match(r'failed at the save: (.*?)(?:, then "|$)', cell or '')
        status = said.group(1) if said else None
        return Pass(FAILED, status != 'not traced', None if status in ('not traced', 'unanswered') else status, **sizes,
                    then=then, copy=record.get('copy'))
    if (cell or '').startswith('no save in the trace'):
        return Pass(NO_SAVE, False, read_back_bpp=depth, then=then, stopped=stopped)
    dimensions = re.search(r', another size: (\d+)x(\d+)', cell or '')
    decoded = None if record.get('bytes') is None else bool(record.get('decoded'))
    return Pass(SAVED, True, UNKNOWN, **sizes, decoded=decoded,
                dimensions=(int(dimensions.group(1)), int(dimensions.group(2))) if dimensions else UNKNOWN,
                differing_pixels=record.get('differing_pixels'), largest_difference=UNKNOWN, read_back_bpp=depth,
                then=then, stopped=stopped, copy=record.get('copy'))


def finished(output):
    """Whether the program printed the last pass's outcome, not only its number."""
    return bool(reading.pass_lines(output, len(PASSES) - 1))


def round_trip_exit(output, exit_status):
    # Every pass complete: only this cell shows the program did not end well.
    return Exit(exit_status, exit_status not in (None, 0) and finished(output))


@dataclass
class Seen:
    """What a kind saw of a configuration's folder besides the folder's own files, read once for
    all its columns: the saves of round_trip's passes, or a program's copies and failed calls."""
    copies: list = field(default_factory=list)   # the copies' names, in the configuration's folder, the page links to
    record: dict = field(default_factory=dict)   # what matrix.json says of them, beside the facts
    saves: list = field(default_factory=list)    # round_trip: [Tile or None] a pass
    reference: object = None                     # round_trip: the test bitmap, RGB
    found: list = field(default_factory=list)    # a program: [reading.Copy]
    failed: list = field(default_factory=list)   # a program: [trace_file.Call] whose status is not Ok


class Heading(NamedTuple):
    """A program of the user's own: its command line, as a shell takes it, and the time limit that
    ended some of its runs."""
    command: str
    time_limit: Optional[int]


class Kind(abc.ABC):
    """What a matrix's runs are: their columns, the kinds of their cells, what the kind reads of a
    configuration's folder once for all columns, and what the views say of the run besides its
    cells."""
    columns: list               # [Column]
    cell_kinds: list            # [CellKind], in the legend's order
    legend: str                 # what the terminal says under the table
    terms: list                 # [(term, words)]: the page's legend

    def titles(self):
        return [column.title for column in self.columns]

    def verdict(self, cell_kind):
        return next(k.verdict for k in self.cell_kinds if k.name == cell_kind)

    def read(self, folder, reference, test_bitmap):
        """(facts a column, Seen) of a configuration's reading.Folder."""
        seen = self.see(folder, reference, test_bitmap)
        return [column.read(folder, seen) for column in self.columns], seen

    def recall(self, record):
        """The facts of a configuration's record in an earlier matrix.json, a column each."""
        return [column.recall(record) for column in self.columns]

    @abc.abstractmethod
    def see(self, folder, reference, test_bitmap) -> Seen:
        """What the columns read of the folder besides its own files."""

    @abc.abstractmethod
    def name(self) -> str:
        """The program's name."""

    @abc.abstractmethod
    def heading(self, time_limit) -> list:
        """[Heading] of the program, told before the table."""

    @abc.abstractmethod
    def record(self, facts) -> dict:
        """What a configuration's record in matrix.json holds besides its facts and what every
        record holds."""


def listed(record, name):
    """A record's list of dicts, None where it has none."""
    found = record.get(name)
    return found if isinstance(found, list) and all(isinstance(f, dict) for f in found) else None


def or_words(title, fact):
    """An earlier record's fact where its fields tell it, else its cell's words."""
    def recall(record):
        if record.get('calls') is None:
            return fact(None)
        found = fact(record)
        if found is None:
            return Words(record['cells'].get(title, ''), record.get('kinds', {}).get(title, 'plain'))
        return found
    return recall


def recalled_call_count(record):
    if record is None:
        return CallCount(None)
    return CallCount(record['call_count']) if type(record.get('call_count')) is int else None


def recalled_pass(index, title):
    def recall(record):
        passes = record.get('passes') if isinstance(record.get('passes'), list) else []
        p = passes[index] if index < len(passes) and isinstance(passes[index], dict) else None
        if p is None and title in record['cells']:
            return Words(record['cells'][title], record.get('kinds', {}).get(title, 'plain'))
        return from_passes_record(index, p or {}, record['output'], record.get('exit_status'), record['cells'].get(title))
    return recall


def pass_column(index, title):
    return Column(title, lambda f, seen: pass_of(index, seen.saves[index], f.output, f.exit_status, seen.reference),
                  recalled_pass(index, title), drawn='tile', css='pass', case=True)


class RoundTrip(Kind):
    """round_trip's runs: the depths it printed, a column for each encoder's pass with the tile of the
    file it wrote, the exit status."""
    columns = ([Column('bpp', lambda f, seen: depths_of(f.output, f.exit_status is not None),
                       lambda r: depths_of(r['output'], r.get('exit_status') is not None), drawn='label')]
               + [pass_column(index, title) for index, title in enumerate(PASSES)]
               + [Column('exit', lambda f, seen: round_trip_exit(f.output, f.exit_status),
                         lambda r: round_trip_exit(r['output'], r.get('exit_status')), drawn='label')])
    cell_kinds = [
        CellKind('exact', 'exact: the file decodes to the test bitmap', '#c8e6c9', 'passed'),
        CellKind('pixels differ', 'pixels differ from the test bitmap', '#fff3b0', 'passed'),
        CellKind('failed at the save', 'failed at the save', '#ffcdd2', 'failure'),
        CellKind('not decodable', 'the file is not decodable', '#ffccbc', 'failure'),
        CellKind('stopped here', 'the program stopped here', '#e1bee7', 'failure'),
        CellKind('not reached', 'not reached', '#eeeeee', 'failure'),
        CellKind('did not run', 'did not run', '#bdbdbd', 'error'),
        CellKind('other', 'something else: no copy, no save in the trace, another size', '#bbdefb', 'failure'),
        CellKind('plain', 'what the program printed', '#ffffff', 'passed'),
    ]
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

    def name(self):
        return 'round_trip'

    def heading(self, time_limit):
        return []

    def see(self, folder, reference, test_bitmap):
        run = folder.run
        tiles = trace_file.tile_records(run, folder.path, test_bitmap)[1:]
        # The saves in call order are the passes in order; a save's copy is its file.
        saves = [call for call in run.calls if call.name == 'GdipSaveImageToFile']
        written = {tile.name: tile for tile in tiles if tile.kind == 'wrote'}
        found = []
        for index in range(len(PASSES)):
            save = None
            if index < len(saves):
                copy = trace_file.unquote(saves[index].outs.get('copy'))
                save = written.get(copy) or trace_file.Tile(
                    'no copy', '', 'wrote', recorded_size=trace_file.size_or_none(saves[index].outs.get('file')),
                    save_status=saves[index].result)
            found.append(save)
        files = [file_record(tile, trace_file.describe_file(tile.path, reference)) for tile in tiles]
        return Seen(copies=[tile.name for tile in tiles], record={'files': files}, saves=found, reference=reference)

    def record(self, facts):
        """Each pass's facts, words and copy, as earlier formats had them."""
        return {'passes': [dict(p.record(), title=column.title, cell=p.words(), kind=p.kind(), copy=p.copy)
                           for column, p in zip(self.columns, facts) if column.drawn == 'tile']}


def file_record(tile, facts):
    decoded = facts.picture is not None
    return {'name': tile.name, 'bytes': facts.size, 'traced_bytes': tile.recorded_size, 'decoded': decoded,
            'differing_pixels': facts.differing if decoded else None,
            'largest_difference': facts.largest if decoded else None}


def failed_calls(failed):
    first = failed[0] if failed else None
    return FailedCalls(len(failed), first and first.name, first and first.result)


def recalled_failed_calls(record):
    if record is None:
        return FailedCalls(None)
    failed = listed(record, 'failed_calls')
    if failed is None:
        return None
    return FailedCalls(len(failed), failed[0].get('call') if failed else None, failed[0].get('status') if failed else None)


def files_written(written):
    return FilesWritten(tuple(dict.fromkeys(name for name, _ in written)), len(written),
                        tuple(copy for _, copy in written if copy is not None))


def recalled_files_written(record):
    if record is None:
        return FilesWritten(None)
    files = listed(record, 'files')
    if files is None:
        return None
    return files_written([(f.get('file'), None) for f in files if f.get('kind') == 'wrote'])


class Program(Kind):
    """A program of the user's own: how it ended, what it printed, its calls, those that failed and
    the files the library wrote."""
    columns = [
        Column('exit', lambda f, seen: ProgramExit(f.exit_status, f.time_limit),
               lambda r: ProgramExit(r.get('exit_status'), r.get('time_limit'))),
        Column('printed', lambda f, seen: Printed(tuple(f.output)), lambda r: Printed(tuple(r['output'])), css='printed'),
        Column('calls', lambda f, seen: CallCount(len(f.run.calls) if f.run.found else None),
               or_words('calls', recalled_call_count)),
        Column('failed calls', lambda f, seen: failed_calls(seen.failed) if f.run.found else FailedCalls(None),
               or_words('failed calls', recalled_failed_calls)),
        Column('files written', lambda f, seen: files_written([(c.name, c.copy if c.size is not None else None)
                                                               for c in seen.found if c.kind == 'wrote'])
               if f.run.found else FilesWritten(None),
               or_words('files written', recalled_files_written)),
    ]
    cell_kinds = [
        CellKind('ok', 'as hoped: exit status 0, no call failed', '#c8e6c9', 'passed'),
        CellKind('failed', 'a non-zero exit status, or calls whose status was not Ok', '#ffcdd2', 'failure'),
        CellKind('time limit', 'ended at the time limit', '#e1bee7', 'failure'),
        CellKind('did not run', 'did not run', '#bdbdbd', 'error'),
        CellKind('other', 'no calls.txt: the tracer left no trace', '#bbdefb', 'failure'),
        CellKind('plain', 'what the program printed or did', '#ffffff', 'passed'),
    ]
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

    def heading(self, time_limit):
        return [Heading(' '.join(shlex.quote(word) for word in [self.program['name']] + self.program['arguments']),
                        time_limit)]

    def see(self, folder, reference, test_bitmap):
        run = folder.run
        found = reading.copies(run, folder.path)
        failed = [call for call in run.calls if calls.failed(call.result)]
        return Seen(copies=list(dict.fromkeys(c.copy for c in found if c.size is not None)), found=found, failed=failed,
                    record={'time_limit': folder.time_limit, 'call_count': len(run.calls),
                            'failed_calls': [{'number': call.number, 'call': call.name, 'status': call.result}
                                             for call in failed],
                            'files': [{'name': f.copy, 'file': f.name, 'kind': f.kind, 'bytes': f.size,
                                       'traced_bytes': f.traced_bytes} for f in found]})

    def record(self, facts):
        return {'program': self.program}


ROUND_TRIP = RoundTrip()


def kind_of_program(program):
    """The Kind of the runs of program ({'name', 'arguments'}; None for round_trip)."""
    return ROUND_TRIP if program is None else Program(program)
