"""Reading a trace folder's calls.txt, as the tracing gdiplus.dll writes it: a line a call,
`NNN Entry arg=value ... -> Status(n) *out=value ...`, and notes that start with '#'."""
import os
import re
from dataclasses import dataclass
from typing import Optional


@dataclass
class Call:
    number: str
    name: str
    args: dict
    result: Optional[str]  # None when the line stops before its result
    outs: dict


@dataclass
class Run:
    found: bool                 # whether the folder had a calls.txt
    notes: list                 # the '#' lines, without the '#'
    calls: list
    not_understood: int = 0     # lines that are neither notes nor calls


CALL_LINE = re.compile(r'(\d{3,}) (\S+)(.*)')


def split_fields(text):
    """[(key, value)] of 'a=1 b="x y" c={p q={r}} d=[{1,2} {3,4}]': quoted, braced and bracketed values
    stay whole.
    A token without '=' (the result, or '->') has the value None."""
    fields = []
    i = 0
    while i < len(text):
        if text[i] == ' ':
            i += 1
            continue
        start, depth, quoted = i, 0, False
        while i < len(text):
            c = text[i]
            if quoted:
                quoted = c != '"'
            elif c == '"':
                quoted = True
            elif c in '{[':
                depth += 1
            elif c in '}]':
                depth = max(0, depth - 1)
            elif c == ' ' and depth == 0:
                break
            i += 1
        key, sep, value = text[start:i].partition('=')
        fields.append((key, value if sep else None))
    return fields


def unquote(value):
    """The text of a "..." value; None when the line was cut inside it."""
    if value and len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return value[1:-1]
    return None


def parse_call(line):
    match = CALL_LINE.fullmatch(line)
    if not match:
        return None
    args, outs, result = {}, {}, None
    after_arrow = False
    for key, value in split_fields(match.group(3)):
        if key == '->' and value is None and not after_arrow:
            after_arrow = True
        elif not after_arrow:
            args[key] = value
        elif result is None and value is None:
            result = key
        else:
            outs[key] = value
    return Call(match.group(1), match.group(2), args, result, outs)


def read_calls(trace_dir):
    path = os.path.join(trace_dir, 'calls.txt')
    try:
        with open(path, 'rb') as f:
            text = f.read().decode('utf-8', errors='replace')
    except FileNotFoundError:
        return Run(found=False, notes=[], calls=[])
    run = Run(found=True, notes=[], calls=[])
    for line in text.lstrip('\ufeff').split('\n'):
        line = line.rstrip('\r')
        if not line:
            continue
        if line.startswith('#'):
            run.notes.append(line[1:].strip())
            continue
        call = parse_call(line)
        if call:
            run.calls.append(call)
        else:
            run.not_understood += 1
    return run


def size_or_none(value):
    return int(value) if value and value.isdigit() else None
