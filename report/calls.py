"""Two traces compared call by call, as API tracers that people trust compare them.

A call from calls.txt is normalised first: every pointer, handle and token is
named by its first appearance (`bitmap#1`), a path in the temporary directory
becomes `%TEMP%\\ant.gif`, and a copy the tracer kept is named by its content.
Then two runs of one configuration on two machines give the same lines. Two
call streams align on each call's entry point and file, like diff aligns
lines; aligned calls whose names differ only by a consistent renaming are
alike, and the differences left are real ones.
"""
import difflib
import functools
import hashlib
import os
import re
import runpy
from dataclasses import dataclass
from typing import Optional

from report import trace_file

# The tracer writes every pointer, handle and token as 0x and hex digits; of the arguments written
# so, the colours the declaration names are values (trace/interface.txt). What each other one is,
# the declaration says too: a handle of which kind, or a GDI bitmap, DC, window or callback that the
# program makes itself and passes in, named like those the library gives back. An argument it says
# nothing of (a function it does not declare, a name it does not give, or a checkout without it) is
# of the kind its name says, and only these are values or the program's own.
VALUES = {'background', 'argb'}
OWN_HANDLES = {'hbm'}
# An argument written in hex, or a result that is neither a status nor a number (a pointer or handle
# the function returns).
HEX_FIELD = re.compile(r'(?<![\w*])(\*?)(\w+)=(0x[0-9A-Fa-f]+)|(?<= -> )(0x[0-9A-Fa-f]+)(?![^ ])')
HEX = re.compile(r'0x[0-9A-Fa-f]+')
HEX_ARRAY = re.compile(r'(?<![\w*])(\*?)(\w+)=\[([^\]]*)\]')
# The calls after which the objects they take are gone.
DISPOSES = re.compile(r'Gdip(Delete|Dispose)\w*$|GdipFree$')
# The temporary directory, as Wine's releases name it: ...\Temp\ or ...\Tmp\.
TEMP_PATH = re.compile(r'"[A-Za-z]:\\(?:[^"]*\\)?(?:Temp|Tmp)\\+([^"\\]*)"', re.IGNORECASE)
COPY = re.compile(r'copy="\d+-(read|wrote)-[^"]*"')
# The bytes the tracer kept of what a call read or wrote: NAME.kept="012-scan0.bin".
KEPT = re.compile(r'(?<=\.kept=)"[^"]*"')
# A result that is a status: GDI+'s Name(n), Ok(0) for success. Other results are values, void, or
# 'forwarded' for a function the tracer has no declaration of.
STATUS = re.compile(r'\w+\((-?\d+)\)')


# The annotation of the flat interface that the tracer is generated from: what each argument is.
INTERFACE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'trace', 'interface')


@dataclass
class Declared:
    out: set        # the arguments the call writes through
    colours: set    # those that are colours
    things: dict    # {argument: what it is: 'brush', 'hdc', ...}
    own: set        # those the program makes itself: GDI bitmaps, DCs, windows, callbacks
    names: set      # every argument it declares


NOTHING_DECLARED = Declared(set(), set(), {}, set(), set())


@functools.lru_cache(maxsize=None)
def interface():
    """{function: Declared} from trace/interface.txt, through the tracer's own reader of it (trace/
    interface.py); nothing where the checkout has none, and the names then say."""
    try:
        functions = runpy.run_path(INTERFACE + '.py')['read'](INTERFACE + '.txt')
    except (OSError, ImportError):
        return {}
    return {name: Declared({p.name for p in f.parameters if p.role == 'out'},
                           {p.name for p in f.parameters if p.writer == 'colour'},
                           {p.name: p.thing() for p in f.parameters if p.thing()},
                           {p.name for p in f.parameters if p.thing() and p.kind != 'handle'},
                           {p.name for p in f.parameters})
            for name, f in functions.items()}


@functools.lru_cache(maxsize=4096)  # a few dozen names, asked of every argument of every call
def kind(key):
    """What an argument the declaration says nothing of is, by its name: a repeated argument (pen2)
    is of its first one's kind (pen)."""
    return re.sub(r'(?<=[A-Za-z])\d+$', '', key)


def is_status(result):
    return result is not None and STATUS.fullmatch(result) is not None


def failed(result):
    """Whether a result is a status other than Ok(0)."""
    found = STATUS.fullmatch(result or '')
    return found is not None and int(found.group(1)) != 0


def content(folder, copy):
    """A copy named by its bytes: the same file in two runs has the same name."""
    try:
        with open(os.path.join(folder, copy), 'rb') as f:
            return 'sha256:' + hashlib.sha256(f.read()).hexdigest()[:12]
    except OSError:
        return 'missing'


def normalise(run, folder):
    """The calls of a trace_file.Run as lines without their numbers, each pointer named by its first
    appearance. A pointer that a call gives back is a new thing, even at an address seen before; one
    the library never gave back, and that is not a handle of the program's own, is only 'pointer'."""
    names, counts, lines = {}, {}, []

    def name_of(what, value, given_back):
        if value not in names or given_back:
            counts[what] = counts.get(what, 0) + 1
            names[value] = f'{what}#{counts[what]}'
        return names[value]

    for call in run.calls:
        # An argument that the call writes through (its out-value is *key, or the annotation says so) is
        # only where the value goes, whatever its type; a colour is a value.
        declared = interface().get(call.name, NOTHING_DECLARED)
        named = {k.lstrip('*') for k in [*call.args, *call.outs]}
        colours = declared.colours | {k for k in named if k not in declared.names and kind(k) in VALUES}
        own = declared.own | (OWN_HANDLES - declared.names)
        written_through = declared.out | {key[1:] for key in call.outs if key.startswith('*')}

        def thing(key):
            return declared.things.get(key) or kind(key)

        text = f'{call.name}' + ''.join(f' {k}' if v is None else f' {k}={v}' for k, v in call.args.items())
        if call.result is not None:
            text += f' -> {call.result}' + ''.join(f' {k}' if v is None else f' {k}={v}' for k, v in call.outs.items())
        arrow = text.find(' -> ')

        def is_value(key, at):
            return key in colours and not (key in written_through and asks(at))

        def asks(at):
            return arrow == -1 or at < arrow

        def named(star, key, value, at):
            value = value.lower()
            if is_value(key, at):
                return value
            given_back = bool(star) and arrow != -1 and at > arrow
            asked = asks(at)
            if asked and (key in written_through or (value not in names and key not in own)):
                # The caller's own memory, or only where a value goes: its address says nothing of the library.
                return 'pointer'
            return name_of(thing(key), value, given_back)

        def replace(match):
            star, key, value, returned = match.groups()
            if returned is not None:
                # A pointer or handle the function returns: a new thing, as one given back through a pointer.
                return name_of('result', returned.lower(), True)
            if is_value(key, match.start()):
                return match.group(0)
            return f'{star}{key}={named(star, key, value, match.start())}'

        def replace_each(match):
            # An array of pointers (the families of a collection): each element named as one alone.
            star, key, elements = match.groups()
            return f'{star}{key}=[' + HEX.sub(lambda m: named(star, key, m.group(0), match.start()), elements) + ']'

        text = HEX_ARRAY.sub(replace_each, text)
        text = HEX_FIELD.sub(replace, text)
        if DISPOSES.match(call.name):
            # Its objects are gone: their addresses may come back as other things, which the library
            # gives back as new ones, or which the program makes itself.
            for value in call.args.values():
                for address in HEX.findall(value or ''):
                    names.pop(address.lower(), None)
        text = TEMP_PATH.sub(lambda m: f'"%TEMP%\\{m.group(1)}"', text)
        text = COPY.sub(lambda m: f'copy={content(folder, trace_file.unquote(m.group(0)[5:]))}', text)
        text = KEPT.sub(lambda m: content(folder, trace_file.unquote(m.group(0))), text)
        lines.append(text)
    return lines


# Aligning and comparing.

def shape(line):
    """The key two streams align on: the entry point, and the file it is about where it has one.
    Whatever else differs is a difference between aligned calls."""
    found = re.search(r' filename="[^"]*"', line.split(' -> ')[0])
    return line.split(' ')[0] + (found.group(0) if found else '')


@dataclass
class Difference:
    # 'status', 'result', 'unfinished', 'written', 'read', 'out', 'asked', 'only in old' or 'only in new'
    what: str
    old: Optional[str]          # the normalised lines; None where a run has no such call
    new: Optional[str]
    renamed: Optional[str] = None  # old with its names as new's, where they match

    def call(self):
        return (self.old or self.new).split(' ')[0]

    def target(self):
        """The file the call is about, where it has one: '%TEMP%\\ant.gif'."""
        line = self.old or self.new
        found = re.search(r'filename="([^"]*)"', line)
        return found.group(1) if found else None

    def title(self):
        target = self.target()
        return self.call() + (f' {target}' if target else '')

    def said(self):
        """One line: how the call differs."""
        if self.old is None or self.new is None:
            return f'{self.title()}: {self.what}'
        old, new = split(self.renamed or self.old), split(self.new)
        asked = changed(old.args, new.args)
        given = changed(old.outs, new.outs)
        if self.what == 'status':
            return f'{self.title()}: {old.result} → {new.result}' + asked + given
        if self.what == 'result':
            return f'{self.title()}: returned {old.result} → {new.result}' + asked + given
        if self.what == 'unfinished':
            return (f'{self.title()}: {old.result or "no result"} → {new.result or "no result"} '
                    '(the run ended inside the call)' + asked)
        if self.what == 'written':
            return f'{self.title()}: both {new.result}, wrote other bytes' + given
        if self.what == 'out':
            return f'{self.title()}: both {new.result}, gave back other values' + given
        if self.what == 'read':
            return f'{self.title()}: both {new.result}, read other bytes' + asked + given
        return f'{self.title()}: asked otherwise' + asked + given


@dataclass
class Split:
    args: dict
    result: Optional[str]
    outs: dict


# Each aligned pair is split to be matched, classified and said, and a run's lines
# meet every other configuration's: each line is parsed once. Callers only read a Split.
@functools.lru_cache(maxsize=1 << 16)
def split(line):
    call = trace_file.parse_call('000 ' + line)
    return Split(call.args, call.result, call.outs)


def changed(old, new):
    """', file: 431 → 338': the fields of two calls that differ; a copy's content only where its
    size is the same."""
    keys = [k for k in list(old) + [k for k in new if k not in old] if old.get(k) != new.get(k)]
    if 'file' in keys and 'copy' in keys:
        keys.remove('copy')
    return ''.join(f', {k}: {old.get(k, "nothing")} → {new.get(k, "nothing")}' for k in keys)


NAMED_VALUE = re.compile(r'(?<![\w#])[A-Za-z]+#\d+')


class Renaming:
    """Names of one run matched to the other's as aligned calls meet them: a pair that breaks an
    earlier match is a real difference, a consistent one only a renaming."""

    def __init__(self):
        self.forward, self.backward = {}, {}

    def agree(self, old, new):
        """Whether the names in the fields both calls have are each other's, as far as seen."""
        a, b = split(old), split(new)
        pairs = [(a.args[k], b.args[k]) for k in a.args if k in b.args] + [(a.result, b.result)]
        pairs += [(a.outs[k], b.outs[k]) for k in a.outs if k in b.outs]
        for x, y in pairs:
            x_names, y_names = NAMED_VALUE.findall(x or ''), NAMED_VALUE.findall(y or '')
            for p, q in zip(x_names, y_names):
                if self.forward.setdefault(p, q) != q or self.backward.setdefault(q, p) != p:
                    return False
        return True

    def plain(self, line):
        """The line with each name as its match in the other run, where it has one."""
        return NAMED_VALUE.sub(lambda m: self.forward.get(m.group(0), m.group(0)), line)


def classify(old, new):
    """How two aligned calls, their names already matched, differ; None where they do not. A changed
    status comes first: whatever else differs follows from it. A result that is not a status (a
    count, a pointer) is a value the call gave back."""
    if old == new:
        return None
    a, b = split(old), split(new)
    if a.result != b.result:
        if a.result is None or b.result is None:
            return 'unfinished'
        return 'status' if is_status(a.result) and is_status(b.result) else 'result'
    if a.args != b.args:
        return 'read' if differing(a.args, b.args) <= FILE_KEYS else 'asked'
    return 'written' if differing(a.outs, b.outs) <= FILE_KEYS else 'out'


FILE_KEYS = {'file', 'copy'}


def differing(a, b):
    return {k for k in set(a) | set(b) if a.get(k) != b.get(k)}


def differences(old, new):
    """[Difference] between two lists of normalised calls, in call order: aligned calls that differ,
    and calls that only one run made."""
    found = []
    renaming = Renaming()
    for tag, i1, i2, j1, j2 in aligned([shape(line) for line in old], [shape(line) for line in new]):
        if tag == 'equal':
            for a, b in zip(old[i1:i2], new[j1:j2]):
                if not renaming.agree(a, b):
                    found.append(Difference('asked', a, b))
                    continue
                what = classify(renaming.plain(a), b)
                if what:
                    found.append(Difference(what, a, b, renaming.plain(a)))
            continue
        found += [Difference('only in old', a, None) for a in old[i1:i2]]
        found += [Difference('only in new', None, b) for b in new[j1:j2]]
    return found


def aligned(a, b):
    """difflib's opcodes for two lists of shapes. Long traces repeat a few entry points thousands of
    times, where difflib takes seconds: the same shapes are one block at once, and a common start and
    end are left out of what difflib aligns."""
    if a == b:
        return [('equal', 0, len(a), 0, len(b))] if a else []
    start = 0
    while start < min(len(a), len(b)) and a[start] == b[start]:
        start += 1
    end = 0
    while end < min(len(a), len(b)) - start and a[-1 - end] == b[-1 - end]:
        end += 1
    opcodes = [('equal', 0, start, 0, start)] if start else []
    matcher = difflib.SequenceMatcher(None, a[start:len(a) - end], b[start:len(b) - end], autojunk=False)
    opcodes += [(tag, i1 + start, i2 + start, j1 + start, j2 + start) for tag, i1, i2, j1, j2 in matcher.get_opcodes()]
    if end:
        opcodes.append(('equal', len(a) - end, len(a), len(b) - end, len(b)))
    return opcodes


def summary(found, old_name, new_name):
    """The lines that say how two runs' calls differ: the first call that differs, then the others
    in call order; calls that only one run made, one after another, share a line. The first is the
    first whose status changed, where one did, since the others follow from it."""
    lines = []
    for difference in found:
        if difference.what.startswith('only in') and lines and lines[-1][0] == difference.what:
            lines[-1][1].append(difference)
        else:
            lines.append((difference.what, [difference]))
    told = []
    for what, group in lines:
        if what.startswith('only in'):
            name = old_name if what == 'only in old' else new_name
            count = f'{len(group)} call' + ('' if len(group) == 1 else 's')
            span = group[0].title() + (f' … {group[-1].title()}' if len(group) > 1 else '')
            told.append(f'{count} only in {name}: {span}')
        else:
            told.append(group[0].said())
    # A changed status explains what follows it, other bytes written before it do not: it comes first.
    first = next((n for n, (what, _) in enumerate(lines) if what == 'status'), 0)
    if told:
        told.insert(0, 'first call that differs: ' + told.pop(first))
    return told


# How each kind of difference is counted.
COUNTED = {'status': 'with another status', 'result': 'returned another value', 'unfinished': 'cut short by the end of the run',
           'written': 'wrote other bytes', 'read': 'read other bytes', 'out': 'gave back other values',
           'asked': 'asked otherwise'}


def counts(found, old_name, new_name):
    """One line of how many calls differ, and how: '8 calls differ: 1 with another status, 6 only in
    wine-5.0.3'."""
    by = {}
    for difference in found:
        if difference.what == 'only in old':
            what = f'only in {old_name}'
        elif difference.what == 'only in new':
            what = f'only in {new_name}'
        else:
            what = COUNTED[difference.what]
        by[what] = by.get(what, 0) + 1
    total = len(found)
    return (f'{total:,} call{"" if total == 1 else "s"} differ{"s" if total == 1 else ""}: '
            + ', '.join(f'{n:,} {what}' for what, n in by.items()))
