#!/usr/bin/python3
"""Compares two matrix.json files that report.matrix wrote: an earlier run and a later one.

    python3 -m report.compare OLD.json NEW.json
    python3 -m report.compare --check FILE.json

OLD.json and NEW.json may each be a matrix folder that holds a matrix.json.
A configuration is the same in both files when it has the same Wine source
(this machine, a Debian release's root, or the path of a user's wine), target,
screen and library file name. For each such configuration, everything that
changed goes to standard output as a line `configuration: what: old → new`:
the Wine's version and the library's SHA-256, each cell whose facts changed
(in the cells' words, then the facts that changed), the exit status, each line
the program printed (in order) on standard output and on standard error, and
its library calls (the first call that differs, then the others; see
calls.py); for a user's program, its arguments too. Then the configurations
that only one file holds. Matrices of two programs are not compared. Exit status as
diff's: 0 nothing changed, 1 something changed, 2 trouble (a file that cannot
be read, is not JSON or is not a matrix), said in one line on standard error.
--check only says whether FILE is a matrix this script reads: 0, or 2 and the
line.

Cells are compared by their facts, never by their words, so that a report
that words a cell otherwise changes no verdict. Format 3 records each cell's
facts; a record of formats 1 and 2 has them taken from the fields it has (the
bytes, the pixels that differ, the depth read back, what the program printed),
and from its cells' words only where nothing else tells them. Never seconds or
the paths of a machine are compared, nor what changes from run to run in what
a program prints (thread ids, addresses: noise.py), so runs on two machines
that behave alike compare as equal.
"""
import difflib
import json
import os
import sys

from report import arguments, calls, facts, noise
from report.names import describe, key, libraries

# What a matrix.json says it is, so that a foreign file is refused rather than misread.
KIND = 'round_trip matrix'
FORMAT = 3
# Format 1 had no calls: its configurations are compared in all else. Format 2 had no facts:
# they are taken from its fields.
READABLE = (1, 2, 3)


class Trouble(Exception):
    """A file that cannot be compared; the message is the line for standard error."""


# Reading.

def is_configuration(record):
    library = record.get('library') if isinstance(record, dict) else None
    return (isinstance(record, dict)
            and all(isinstance(record.get(name), str) for name in ('wine', 'wine_source', 'target'))
            and (record.get('screen') is None or type(record.get('screen')) is int)
            and (library is None or is_dll(library)
                 or (isinstance(library, list) and library and all(is_dll(dll) for dll in library)))
            and isinstance(record.get('cells'), dict)
            and all(isinstance(value, str) for value in record['cells'].values())
            and isinstance(record.get('output'), list) and all(isinstance(line, str) for line in record['output'])
            and isinstance(record.get('error'), str)
            and (record.get('exit_status') is None or type(record.get('exit_status')) is int)
            and (record.get('calls') is None
                 or (isinstance(record['calls'], list) and all(isinstance(c, str) for c in record['calls'])))
            and is_program(record.get('program'))
            and (record.get('facts') is None
                 or (isinstance(record['facts'], dict)
                     and all(facts.from_record(value) is not None for value in record['facts'].values()))))


def is_dll(dll):
    return isinstance(dll, dict) and isinstance(dll.get('name'), str) and isinstance(dll.get('sha256'), str)


def is_program(program):
    """A record's program where it is not round_trip: its name and arguments."""
    return program is None or (isinstance(program, dict) and isinstance(program.get('name'), str)
                               and isinstance(program.get('arguments'), list)
                               and all(isinstance(a, str) for a in program['arguments']))


def program_of(records):
    """The name of the program a loaded matrix's runs ran: 'round_trip' for round_trip's."""
    for record in records.values():
        return 'round_trip' if record.get('program') is None else record['program']['name']
    return None


def same_program(records, name, path):
    """Raises Trouble where the matrix at path holds runs of another program than name: runs of two
    programs are not compared."""
    theirs = program_of(records)
    if theirs is not None and name is not None and theirs != name:
        raise Trouble(f'{path}: a matrix of {theirs}, not of {name}; compare runs of one program')


def facts_of(record):
    """{column: the record of its fact} of a loaded configuration: its own, or for an earlier format
    the facts its fields tell."""
    if isinstance(record.get('facts'), dict):
        return record['facts']
    kind = facts.kind_of_program(record.get('program'))
    found = {column.title: fact.record() for column, fact in zip(kind.columns, kind.recall(record))}
    # A column this report no longer has is compared by its words.
    return found | {column: facts.Words(cell).record() for column, cell in record['cells'].items() if column not in found}


def load(path):
    """{key: record} of the matrix.json at path (or in the folder path), in its order; raises Trouble."""
    if os.path.isdir(path):
        if not os.path.isfile(os.path.join(path, 'matrix.json')):
            raise Trouble(f'{path}: a folder with no matrix.json')
        path = os.path.join(path, 'matrix.json')
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as error:
        raise Trouble(f'{path}: cannot be read: {error.strerror or error}') from None
    try:
        document = json.loads(data.decode('utf-8'))
    except ValueError:  # UnicodeDecodeError included
        raise Trouble(f'{path}: not JSON') from None
    if not isinstance(document, dict) or document.get('kind') != KIND:
        raise Trouble(f'{path}: not a matrix (no "kind": "{KIND}")')
    if document.get('format') not in READABLE:
        raise Trouble(f'{path}: a matrix of format {document.get("format")!r}; this script reads formats 1 to 3')
    records = document.get('configurations')
    if not isinstance(records, list):
        raise Trouble(f'{path}: not a matrix (no list of configurations)')
    keyed = {}
    for number, record in enumerate(records, 1):
        if not is_configuration(record):
            raise Trouble(f'{path}: record {number} is not a configuration')
        if key(record) in keyed:
            raise Trouble(f'{path}: two records for {describe(record)}')
        keyed[key(record)] = record
    return keyed


# Comparing.

def shown(value):
    return 'nothing' if value is None else json.dumps(value, ensure_ascii=False)


def said(what, before, after, told=''):
    """A change's line: the cell's words, and told, the facts that changed (words may not say them,
    or may be worded otherwise in the two files)."""
    return f'{what}: {shown(before)} → {shown(after)}' + (f' ({told})' if told else '')


def changed_lines(what, old, new):
    """[(what line N, old line, new line)]: the lines of two lists that differ, in order, noise
    masked; N counts the new list's lines, or the old's for a line only it has."""
    changes = []
    matcher = difflib.SequenceMatcher(None, noise.masked_lines(old), noise.masked_lines(new), autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == 'equal':
            continue
        for n in range(max(i2 - i1, j2 - j1)):
            before = old[i1 + n] if i1 + n < i2 else None
            after = new[j1 + n] if j1 + n < j2 else None
            changes.append((f'{what} line {(j1 if after is not None else i1) + n + 1}', before, after))
    return changes


def changed_facts(old, new):
    """[(column, old words, new words, the facts that changed)] of the cells whose facts differ,
    noise masked; a cell that only its words tell is compared by them."""
    before, after = facts_of(old), facts_of(new)
    found = []
    for column in list(after) + [column for column in before if column not in after]:
        a, b = before.get(column), after.get(column)
        words = old['cells'].get(column), new['cells'].get(column)
        if a is None or b is None:
            found.append((column, *words, ''))
        elif 'words' in (a['fact'], b['fact']):
            if noise.masked(words[0]) != noise.masked(words[1]):
                found.append((column, *words, ''))
        elif a['fact'] == b['fact'] and facts.FACTS[b['fact']].told_by_output:
            continue  # compared line by line below
        else:
            differing = facts.differing_values(a, b)
            if differing:
                found.append((column, *words, '; '.join(f'{what} {shown(x)} → {shown(y)}' for what, x, y in differing)))
    return found


def changes(old, new):
    """[line] of what changed in one configuration: the Wine's version and library first, then the
    cells, the exit status, the printed lines, the calls."""
    found = []
    if old['wine'] != new['wine']:
        found.append(('Wine', old['wine'], new['wine']))
    # The same names, in one order: the key says so.
    for before, after in zip(libraries(old['library']), libraries(new['library'])):
        if before['sha256'] != after['sha256']:
            what = 'library SHA-256' if before['name'] == 'gdiplus.dll' else f'{before["name"]} SHA-256'
            found.append((what, before['sha256'], after['sha256']))
    if new.get('program') is not None and old.get('program') is not None:
        if old['program']['arguments'] != new['program']['arguments']:
            found.append(('arguments', old['program']['arguments'], new['program']['arguments']))
    found += changed_facts(old, new)
    found += changed_lines('output', old['output'], new['output'])
    found += changed_lines('standard error', old['error'].splitlines(), new['error'].splitlines())
    lines = [said(*change) for change in found]
    if old.get('calls') is not None and new.get('calls') is not None:
        differences = calls.differences(old['calls'], new['calls'])
        lines += ['calls: ' + line for line in calls.summary(differences, 'the old run', 'the new run')]
    return lines


def changes_by_key(old, new):
    """{key: [line]} of what changed in each configuration both loaded matrices hold."""
    return {k: changes(old[k], record) for k, record in new.items() if k in old}


def compare(old, new, old_name, new_name):
    """(lines, whether anything changed) between two loaded matrices."""
    lines, count, configurations = [], 0, 0
    for k, changed in changes_by_key(old, new).items():
        record = new[k]
        configurations += bool(changed)
        count += len(changed)
        lines += [f'{describe(record)}: {line}' for line in changed]
    only_old = [record for k, record in old.items() if k not in new]
    only_new = [record for k, record in new.items() if k not in old]
    lines += [f'only in {old_name}: {describe(record)}' for record in only_old]
    lines += [f'only in {new_name}: {describe(record)}' for record in only_new]
    both = len(new) - len(only_new)
    if not lines:
        return [f'no change: {both} configuration{"" if both == 1 else "s"} alike'], False
    if count:
        summary = f'{count} change{"" if count == 1 else "s"} in {configurations} of {both} configurations in both'
    else:
        summary = f'nothing changed in the {both} configurations in both'
    if only_old or only_new:
        summary += f'; {len(only_old)} only in {old_name}, {len(only_new)} only in {new_name}'
    return lines + [summary], True


def compare_files(old_path, new_path, out=None):
    """Prints the comparison; returns diff's exit status."""
    out = out or sys.stdout
    try:
        old, new = load(old_path), load(new_path)
        same_program(old, program_of(new), old_path)
    except Trouble as trouble:
        print(f'{PROG}: {trouble}', file=sys.stderr)
        return 2
    lines, changed = compare(old, new, old_path, new_path)
    for line in lines:
        print(line, file=out)
    return 1 if changed else 0


PROG = 'report.compare'


def parser():
    p = arguments.Parser(prog=PROG, description='Compares two matrix.json files: what changed from OLD to NEW, '
                         'a line each; exit status 0 nothing changed, 1 something changed, 2 trouble.')
    p.add_argument('files', nargs='*', metavar='OLD.json NEW.json', help='the earlier run and the later one')
    p.add_argument('--check', metavar='FILE.json', help='only say whether FILE.json is a matrix this reads')
    return p


def main(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.check is not None:
        if args.files:
            p.error('--check takes one file and no other')
        try:
            load(args.check)
        except Trouble as trouble:
            print(f'{PROG}: {trouble}', file=sys.stderr)
            return 2
        return 0
    if len(args.files) != 2:
        p.error('give two files, OLD.json and NEW.json')
    return compare_files(*args.files)


if __name__ == '__main__':
    if hasattr(sys.stdout, 'reconfigure'):
        sys.stdout.reconfigure(errors='replace')
    sys.exit(main(sys.argv[1:]))
