"""Reads interface.txt, the annotation of GDI+'s flat interface: a function a line, each parameter
with its type, its name and its role. generate.py writes the tracer's entry points from it, and
report/calls.py learns from it which arguments are addresses the call writes through.

    GdipCreatePath2(const GpPointF* points[count], const BYTE* types[count], INT count, GpFillMode fillMode,
                    out GpPath** path)
    GdipGetMatrixElements(const GpMatrix* matrix, out REAL* matrixOut[6])
    GdipCreateHalftonePalette() -> HPALETTE

A parameter is `[in|out|inout] TYPE NAME[COUNT] [: enum NAME | : flags NAME]`; see docs/tracing.md."""
import re
from dataclasses import dataclass
from typing import Optional

LINE = re.compile(r'(\w+)\((.*)\)(?:\s*->\s*(.+))?')
PARAMETER = re.compile(r'(?:(in|out|inout)\s+)?(.+?)\s*\b(\w+)(?:\[([^\]]+)\])?(?:\s*:\s*(enum|flags)\s+(\w+))?')
COUNT_NAMES = re.compile(r'(\*?)\b([A-Za-z_]\w*)\b(?!\s*\()')


@dataclass
class Parameter:
    name: str
    type: str                   # as the header writes it, GDIPCONST as const, one space at most
    role: str                   # 'in', 'out' or 'inout'
    count: Optional[str]        # an array's count, an expression over the other parameters
    enum: Optional[str] = None  # the enumeration it is named by ...
    flags: bool = False         # ... as a set of flags


@dataclass
class Function:
    name: str
    parameters: list
    result: str
    line: int


class Malformed(Exception):
    """A line of the annotation that cannot be read; the message says where and why."""


def normal_type(text):
    """'GDIPCONST GpPointF *' -> 'const GpPointF*': the same spelling for the header and the annotation."""
    text = text.replace('GDIPCONST', 'const').replace('VOID', 'void')
    text = re.sub(r'\s*([*&])\s*', r'\1', text)
    return re.sub(r'\s+', ' ', text).strip()


def split_parameters(text):
    """The parameters of a line, split at the commas outside brackets and parentheses."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in '([':
            depth += 1
        elif c in ')]':
            depth -= 1
        elif c == ',' and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def parse_parameter(text):
    found = PARAMETER.fullmatch(text)
    if not found or not found.group(2).strip():
        return None
    role, type_, name, count, how, enum = found.groups()
    return Parameter(name, normal_type(type_), role or 'in', count.strip() if count else None, enum, how == 'flags')


def read(path):
    """{name: Function} of the annotation at path, in its order; raises Malformed."""
    functions = {}
    with open(path) as f:
        lines = f.read().split('\n')
    number = 0
    while number < len(lines):
        first = number + 1
        text = lines[number].split('#', 1)[0].strip()
        number += 1
        # A long declaration goes on over the lines that start with spaces.
        while number < len(lines) and lines[number][:1].isspace() and lines[number].strip() \
                and not lines[number].lstrip().startswith('#'):
            text += ' ' + lines[number].strip()
            number += 1
        if not text:
            continue
        found = LINE.fullmatch(text)
        if not found:
            raise Malformed(f'{path}:{first}: not a declaration: {text}')
        name, params, result = found.groups()
        parameters = []
        for part in split_parameters(params):
            parameter = parse_parameter(part)
            if parameter is None:
                raise Malformed(f'{path}:{first}: {name}: not a parameter: {part}')
            parameters.append(parameter)
        if name in functions:
            raise Malformed(f'{path}:{first}: {name} twice')
        functions[name] = Function(name, parameters, normal_type(result or 'GpStatus'), first)
    return functions


def count_names(count):
    """The parameters a count names, each with whether it is read through its pointer: [('*', 'n')]."""
    return COUNT_NAMES.findall(count or '')
