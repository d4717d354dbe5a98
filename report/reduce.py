"""One call of a trace and the calls it depends on, and no others: the slice that scripts/reduce
writes as a small program of its own.

A call depends on
- the call that gave back each object it takes (an address some earlier call gave back after its
  arrow; the latest such call, since a freed address comes back as another object), and every call
  between the two that took the object, since it may have changed it, as may the calls on what those
  gave back from it (a graphics on the image);
- a value it passes that an earlier call gave back: a GUID or an array wherever it came from
  (the encoder's class identifier out of the encoders' list), a number or a string where it came
  back under the parameter's own name (numEncoders from *numEncoders);
- the latest earlier call that wrote the file it names or the stream it takes (a save, then the
  read of what it wrote);
- start-up and shut-down, always;
and, in turn, whatever those depend on. A handle the program made itself (a GDI bitmap, a stream)
is taken as the call's record of it says: the bits and bytes are kept beside calls.txt at that
call, and bytes kept that an earlier call wrote (a stream written, then read from another) keep that
call. Only a device context or a window whose contents the line does not keep depends on the earlier
calls that took it too, since they may have drawn on it.

Which argument is which comes from trace/interface.txt: a parameter the call writes through is
only where the answer goes, a colour is a value and never an address.
"""
import bisect
import functools
import re
import runpy
from dataclasses import dataclass

from report import calls as call_lines
from report import trace_file

# An address or handle, not the number of an enumeration or of flags: PixelFormat32bppARGB(0x26200a).
HEX = re.compile(r'(?<![(\w])0x[0-9A-Fa-f]+')
GUID = re.compile(r'\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}')
START, END = 'GdiplusStartup', 'GdiplusShutdown'
# Handles the program makes whose contents no record keeps: what GDI+ drew on them earlier counts.
DRAWN_ON = {'HDC', 'HWND'}
DRAWN_KINDS = {'memory', 'window', 'screen'}


@dataclass(frozen=True)
class Parameter:
    role: str   # 'in', 'out' or 'inout'
    type: str
    kind: str = None  # what the declaration marks it: 'dc', 'window', 'stream', ...


@functools.lru_cache(maxsize=None)
def parameters():
    """{function: {parameter: Parameter}} of trace/interface.txt."""
    found = {}
    read = runpy.run_path(call_lines.INTERFACE + '.py')['read']
    for name, function in read(call_lines.INTERFACE + '.txt').items():
        found[name] = {p.name: Parameter(p.role, p.type, getattr(p, 'kind', None)) for p in function.parameters}
    return found


def addresses(value):
    """The addresses in a value, NULL and 0 left out."""
    return {a.lower() for a in HEX.findall(value or '') if int(a, 16) != 0}


def atoms(key, value):
    """[(name, value)] of a field and every field nested in it: encoders[2]={mime="image/gif"
    clsid={...}} gives encoders, mime and clsid."""
    name = re.sub(r'\[\d+\]$', '', key.lstrip('*'))
    found = [(name, value)]
    if value and value.startswith('{') and value.endswith('}') and not GUID.fullmatch(value):
        for inner_key, inner_value in trace_file.split_fields(value[1:-1]):
            if inner_value is not None:
                found += atoms(inner_key, inner_value)
    return found


def distinctive(value):
    """A value that says where it came from by itself: a GUID or an array, not a count or a flag."""
    return bool(GUID.fullmatch(value)) or (value.startswith('[') and len(value) > 2)


class Trace:
    """What each call of a trace takes, gives back, passes and writes, for the slice."""

    def __init__(self, run, interface):
        self.calls = run.calls
        self.takes, self.gives, self.passes, self.given, self.files, self.wrote = [], [], [], [], [], []
        self.drawn_on = []
        for call in self.calls:
            declared = interface.get(call.name, {})
            takes, drawn_on, passes, files = set(), set(), [], set()
            for key, value in call.args.items():
                parameter = declared.get(key)
                # Only what the interface declares: the tracer's notes (file=, copy=, mime=, NAME.kept=) are
                # not arguments, and an out parameter is the caller's memory.
                if parameter is None or parameter.role == 'out' or value is None:
                    continue
                if parameter.type.replace('const ', '').rstrip('*') != 'ARGB':
                    takes |= addresses(value)
                    # A device context or a window, by its declaration or the kind the line gives it,
                    # unless the line kept its bits.
                    if (parameter.type in DRAWN_ON or parameter.kind in ('dc', 'window')
                            or call.args.get(f'{key}.kind') in DRAWN_KINDS) and f'{key}.kept' not in call.args:
                        drawn_on |= addresses(value)
                if not HEX.fullmatch(value) and value != 'NULL':
                    passes.append((key, value))
                if value.startswith('"'):
                    files.add(value.casefold())
                # Bytes kept at this call that an earlier call wrote (the same file, kept once).
                kept = call.args.get(f'{key}.kept')
                if kept and kept != 'none':
                    files.add(('kept', kept))
            given = []
            for key, value in call.outs.items():
                if value is not None:
                    given += atoms(key, value)
            gives = set()
            for key, value in call.outs.items():
                gives |= addresses(value)
            if call.result and HEX.fullmatch(call.result):
                gives |= addresses(call.result)
            self.takes.append(takes)
            self.drawn_on.append(drawn_on)
            self.gives.append(gives)
            self.passes.append(passes)
            self.given.append(given)
            self.files.append(files)
            # A copy after the arrow is a file the call wrote; NAME.kept there, the bytes it wrote to NAME.
            wrote = set(files) if 'copy' in call.outs else set()
            for key in call.outs:
                if key.endswith('.kept') and key[:-5] in declared:
                    wrote |= addresses(call.args.get(key[:-5]))
                    wrote.add(('kept', call.outs[key]))
            self.wrote.append(wrote)

        # Where each address was taken and given back, each value given back and each thing written:
        # a trace has thousands of calls, and each slice asks of many.
        self.taken_at, self.given_at, self.source_at, self.written_at = {}, {}, {}, {}
        for i in range(len(self.calls)):
            for address in self.takes[i]:
                self.taken_at.setdefault(address, []).append(i)
            for address in self.gives[i]:
                self.given_at.setdefault(address, []).append(i)
            for name, value in self.given[i]:
                for key in ((name, value), (None, value)) if distinctive(value) else ((name, value),):
                    at = self.source_at.setdefault(key, [])
                    if not at or at[-1] != i:
                        at.append(i)
            for thing in self.wrote[i]:
                self.written_at.setdefault(thing, []).append(i)

    @staticmethod
    def latest(indices, before):
        """The last of the sorted indices before `before`, or None."""
        n = bisect.bisect_left(indices or [], before)
        return indices[n - 1] if n else None

    def made(self, address, before):
        """The latest call before `before` that gave back the address, or None."""
        return self.latest(self.given_at.get(address), before)

    def takers(self, address, after, before):
        """The calls between after and before that took the address, until it was given back as
        another object."""
        given = self.given_at.get(address, [])
        n = bisect.bisect_right(given, after)
        if n < len(given):
            # The call that gives it back again may take it too (a clone of itself into the same variable).
            before = min(before, given[n] + 1)
        taken = self.taken_at.get(address, [])
        return taken[bisect.bisect_right(taken, after):bisect.bisect_left(taken, before)]

    def source_of(self, key, value, before):
        """The latest call before `before` that gave the value back, as a value of its own name or,
        for a distinctive one, of any name."""
        found = [self.latest(self.source_at.get((key, value)), before)]
        if distinctive(value):
            found.append(self.latest(self.source_at.get((None, value)), before))
        found = [j for j in found if j is not None]
        return max(found) if found else None

    def writer_of(self, thing, before):
        """The latest call before `before` that wrote the file or stream, or None."""
        return self.latest(self.written_at.get(thing), before)

    def needs(self, i):
        """{index: why} of the calls that call i needs directly."""
        found = {}

        def add(j, why):
            if j is not None and j != i:
                found.setdefault(j, why)

        def follow(address, born, why):
            # What took the object may have changed it, and so may what was done to what it gave back
            # from it (the drawing on a graphics of the image).
            following, seen = [(address, born)], set()
            while following:
                thing, since = following.pop()
                if (thing, since) in seen:
                    continue
                seen.add((thing, since))
                for k in self.takers(thing, since, i):
                    add(k, why(thing))
                    following += [(other, k) for other in self.gives[k]]

        for address in self.takes[i]:
            maker = self.made(address, i)
            if maker is not None:
                add(maker, f'made {address}')
                follow(address, maker, lambda thing: f'took {thing} before it')
            elif address in self.drawn_on[i]:
                follow(address, -1, lambda thing: f'drew on {thing} before it')
        for key, value in self.passes[i]:
            add(self.source_of(key, value, i), f'gave back {key}={value}')
        for thing in self.files[i] | self.takes[i]:
            add(self.writer_of(thing, i), f'wrote {thing[1] if isinstance(thing, tuple) else thing}')
        return found


def reduced(run, index, interface=None):
    """{index: why} of the calls of run that call run.calls[index] depends on, itself and start-up
    and shut-down included."""
    trace = Trace(run, parameters() if interface is None else interface)
    kept = {index: 'the call'}
    for j, call in enumerate(run.calls):
        # The first start-up before it, the last shut-down after it.
        if call.name == START and j < index and not any(run.calls[k].name == START for k in kept):
            kept[j] = 'start-up'
    shutdowns = [j for j, call in enumerate(run.calls) if call.name == END and j > index]
    if shutdowns:
        kept[shutdowns[-1]] = 'shut-down'
    waiting = list(kept)
    while waiting:
        i = waiting.pop()
        for j, why in trace.needs(i).items():
            if j not in kept:
                kept[j] = f'{run.calls[i].number} needs it: {why}'
                waiting.append(j)
    return dict(sorted(kept.items()))


def first_difference(run_a, folder_a, run_b, folder_b):
    """(index in run_a, index in run_b, Difference) of the first call that differs between two traces,
    as report.calls says it (the first whose status changed, where one did); None where no call of
    both differs."""
    old, new = call_lines.normalise(run_a, folder_a), call_lines.normalise(run_b, folder_b)
    found = [d for d in call_lines.differences(old, new) if d.old is not None and d.new is not None]
    if not found:
        return None
    first = next((d for d in found if d.what == 'status'), found[0])
    return first.old_index, first.new_index, first
