"""The matrix from its facts: each configuration's facts (facts.py) read once from its folder, the
rows that configurations share, where the Wines differ (down to the call) and, against an earlier
run, which facts changed. The table, the JSON, the picture, the page and the JUnit file only word
and lay these out."""
import os
import re
from dataclasses import dataclass, field
from typing import Optional

from report import calls, compare, facts, names, noise, reading, trace_file

ROUND_TRIP = facts.ROUND_TRIP
PASSES = facts.PASSES
COLUMNS = ROUND_TRIP.titles()
PROGRAM_COLUMNS = facts.Program.titles(facts.Program)
CELL_KINDS = ROUND_TRIP.cell_kinds
PROGRAM_CELL_KINDS = facts.Program.cell_kinds
shortened = facts.shortened
EVIDENCE = reading.EVIDENCE
configuration_folders = reading.configuration_folders


@dataclass
class Cell:
    """A configuration's cell: its column and its fact."""
    column: facts.Column
    fact: facts.Fact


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
    calls: list                 # calls.txt's calls, normalised (calls.normalise)
    traced: bool                # whether there was a calls.txt
    kind: facts.Kind            # what its cells are
    facts: list                 # [Fact], one a column of its kind
    seen: facts.Seen            # what its kind read of it besides
    evidence: list = field(default_factory=list)  # [(what, path in the matrix folder)] of its files there
    time_limit: Optional[int] = None  # the seconds after which the program was ended, where it was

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
        return self.kind.titles()

    def cells_of(self):
        return [Cell(column, fact) for column, fact in zip(self.kind.columns, self.facts)]

    def cells(self):
        """The cells in the table's words."""
        return [fact.words() for fact in self.facts]

    def kinds(self):
        return [fact.kind() for fact in self.facts]

    def fact_records(self):
        return {column.title: fact.record() for column, fact in zip(self.kind.columns, self.facts)}

    def compared(self):
        """The facts as rows and Wines are compared: without what changes from run to run alone."""
        return [facts.compared(fact.record()) for fact in self.facts]

    def compared_output(self):
        return noise.masked_lines(self.output)


def read_configuration(path, kind, reference, test_bitmap):
    folder = reading.read_folder(path)
    found, seen = kind.read(folder, reference, test_bitmap)
    return Configuration(
        folder=folder.folder, wine=folder.wine, wine_source=folder.wine_source, library=folder.library,
        target=folder.target, screen=folder.screen, output=folder.output, error=folder.error,
        exit_status=folder.exit_status, calls=calls.normalise(folder.run, path), traced=folder.run.found,
        kind=kind, facts=found, seen=seen, evidence=reading.evidence(folder, seen.copies),
        time_limit=folder.time_limit)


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


def kind_of(folder):
    """The kind of run a configuration folder holds: a Program where it has a file 'program'."""
    return facts.kind_of_program(reading.read_program(folder))


def programs_of(matrix_dir):
    """The names of the programs the configuration folders ran, round_trip's as 'round_trip'."""
    return list(dict.fromkeys(kind_of(folder).name() for folder in configuration_folders(matrix_dir)))


def read_configurations(matrix_dir, test_bitmap):
    """([Configuration] release by release, [note])."""
    reference = trace_file.describe_file(test_bitmap, None).picture
    configurations = [read_configuration(folder, kind_of(folder), reference, test_bitmap)
                      for folder in configuration_folders(matrix_dir)]
    return in_order(configurations), reading.notes(matrix_dir)


# Folding configurations into rows.

@dataclass
class Row:
    cells: list
    kinds: list
    members: list               # [Configuration] that share these facts, in order
    earlier: Optional[list] = None  # against an earlier run: its members' cells there, None where absent
    earlier_files: Optional[list] = None  # for each column, the path of the file the earlier run wrote, where kept
    changed_columns: list = field(default_factory=list)  # for each column, whether its fact changed since

    def changed(self):
        """For each column, whether the earlier run had another fact there."""
        return self.changed_columns or [False] * len(self.cells)


def merge(configurations, earlier=None):
    """[Row]: configurations that agree in every fact and every printed line (and, against an
    earlier run, in its facts too), noise masked, share one, in the order of their first.
    earlier: {key: record} of the earlier run, or None."""
    rows = {}
    for c in configurations:
        old, changed = None, []
        if earlier is not None and c.key() in earlier:
            record = earlier[c.key()]
            before = compare.facts_of(record)
            old = [record['cells'].get(column, '') for column in c.columns()]
            changed = [column not in before or not facts.same(before[column], new)
                       for column, new in c.fact_records().items()]
        key = (tuple(c.compared()), tuple(c.compared_output()), tuple(changed))
        rows.setdefault(key, Row(c.cells(), c.kinds(), [], old, None, changed)).members.append(c)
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
    """[(column, ((wine names), Fact))] of the cells that one place's Wines disagree on; Wines whose
    facts differ only in noise agree, the first one's fact standing for them."""
    differing = []
    for column, values in enumerate(zip(*(c.compared() for c in members))):
        if len(set(values)) < 2:
            continue
        wines, shown = {}, {}
        for c, value in zip(members, values):
            wines.setdefault(value, []).append(c.wine_name())
            shown.setdefault(value, c.facts[column])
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
    kind: object = None                 # the kind of its runs: a facts.Kind

    def columns(self):
        return self.kind.titles()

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
                folder = earlier_path if os.path.isdir(earlier_path) else os.path.dirname(earlier_path)
                row.earlier_files = earlier_files(earlier[row.members[0].key()], row.members[0].kind, folder)
    return matrix


def earlier_files(record, kind, folder):
    """The files an earlier run's cells tell of, where its matrix folder still holds them beside its
    matrix.json: [path or None] a column."""
    found = []
    for fact in kind.recall(record):
        copy = next(iter(fact.copies()), None)
        path = (os.path.join(folder, record['folder'], copy)
                if isinstance(record.get('folder'), str) and isinstance(copy, str) else None)
        found.append(path if path is not None and os.path.basename(copy) == copy and os.path.isfile(path) else None)
    return found
