"""Reads interface.txt, the declaration of GDI+'s flat interface as the tracer sees it: a function a
line, each parameter with its type, its name and its role; what each type is (a handle of which
kind, a colour, a DC, ...); and how each record is written. generate.py writes the tracer's entry
points from it, and report/calls.py learns from it which arguments are addresses the call writes
through, which are colours and which handles of which kind.

    GdipCreatePath2(const GpPointF* points[count], const BYTE* types[count], INT count, GpFillMode fillMode,
                    out GpPath** path)
    GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                              BYTE* scan0: pixels(width, height, stride, format), out GpBitmap** bitmap)
    GdipCreateHalftonePalette() -> HPALETTE
    type GpBitmap: handle bitmap
    record GpPointF {X, Y}

A parameter is `[in|out|inout] TYPE NAME[COUNT] [: MARK]`; see the file's first lines and
docs/tracing.md."""
import re
from dataclasses import dataclass
from typing import Optional

LINE = re.compile(r'(\w+)\((.*)\)(?:\s*->\s*(.+))?')
PARAMETER = re.compile(r'(?:(in|out|inout)\s+)?(.+?)\s*\b(\w+)(?:\[([^\]]+)\])?(?:\s*:\s*(.+))?')
TYPE_LINE = re.compile(r'type\s+(\w+)\s*:\s*(.+)')
RECORD_LINE = re.compile(r'record\s+(\w+)\s+(named\s+)?\{([^}]*)\}')
# The marks a parameter takes, each with the words or the parameters after it.
MARK = re.compile(r'(enum|flags)\s+(\w+)|(file|stream)\s+(read|written)|(pixels|lock|unlock|encoders)\s*\(([^)]*)\)'
                  r'|(bytes|gdi bitmap|dc|window|callback|encoder)|handle\s+([a-z][a-z ]*[a-z])|(colour|bool|guid|hex)')
# What a type line may say of every parameter of that type: a mark, or how its value is written.
WRITERS = {'colour', 'bool', 'guid', 'hex'}
# Things the program makes itself and hands over, which the library never gave it.
OWN = {'gdi bitmap': 'hbitmap', 'dc': 'hdc', 'window': 'hwnd', 'callback': 'callback', 'stream': 'stream'}
COUNT_NAMES = re.compile(r'(\*?)\b([A-Za-z_]\w*)\b(?!\s*\()')


@dataclass
class Parameter:
    name: str
    type: str                   # as the header writes it, GDIPCONST as const, one space at most
    role: str                   # 'in', 'out' or 'inout'
    count: Optional[str]        # an array's count, an expression over the other parameters
    enum: Optional[str] = None  # the enumeration it is named by ...
    flags: bool = False         # ... as a set of flags
    # What it is, from its own mark or its type's: 'file', 'stream', 'pixels', 'bytes', 'lock',
    # 'unlock', 'gdi bitmap', 'dc', 'window', 'callback', 'handle', 'encoder' (an encoder's class
    # identifier, written with its MIME type), 'encoders' (a table of them); None for a plain value.
    kind: Optional[str] = None
    how: Optional[str] = None   # 'read' or 'written' for a file or stream, the kind of a handle
    uses: tuple = ()            # the parameters pixels and locks are worked out from
    writer: Optional[str] = None  # how its type's values are written: 'colour', 'bool', 'guid', 'hex'

    def thing(self):
        """What a report calls what it points to: a handle by its kind ('fontfamily'), a GDI
        bitmap, DC, window, callback or stream of the program's own as 'hbitmap', 'hdc', 'hwnd',
        'callback', 'stream'; None for anything else."""
        if self.kind == 'handle':
            return self.how.replace(' ', '')
        return OWN.get(self.kind)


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


def split_parameters(text, opens='([', closes=')]'):
    """The parameters of a line, split at the commas outside brackets and parentheses
    (outside OPENS ... CLOSES)."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in opens:
            depth += 1
        elif c in closes:
            depth -= 1
        elif c == ',' and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def parse_mark(text):
    """(enum, flags, kind, how, uses) of a mark, a writer's mark as the kind 'writer'; None where it
    is none."""
    found = MARK.fullmatch(text.strip())
    if not found:
        return None
    enum_how, enum, io_kind, io, call_kind, uses, plain, handle, writer = found.groups()
    if writer:
        return None, False, 'writer', writer, ()
    if enum_how:
        return enum, enum_how == 'flags', None, None, ()
    if io_kind:
        return None, False, io_kind, io, ()
    if call_kind:
        return None, False, call_kind, None, tuple(u.strip() for u in uses.split(',') if u.strip())
    if plain:
        return None, False, plain, None, ()
    return None, False, 'handle', handle, ()


def parse_parameter(text):
    found = PARAMETER.fullmatch(text)
    if not found or not found.group(2).strip():
        return None
    role, type_, name, count, mark = found.groups()
    parameter = Parameter(name, normal_type(type_), role or 'in', count.strip() if count else None)
    if mark:
        parsed = parse_mark(mark)
        if parsed is None:
            return None
        if parsed[2] == 'writer':
            parameter.writer = parsed[3]
        else:
            parameter.enum, parameter.flags, parameter.kind, parameter.how, parameter.uses = parsed
    return parameter


def base_name(type_):
    """'const GpBitmap**' -> 'GpBitmap'."""
    return re.sub(r'\bconst\b|[*&]', '', type_).strip()


@dataclass
class Record:
    name: str
    fields: list                # [(field, how it is written: a writer of WRITERS, or None)]
    named: bool                 # written {Width=1 Height=2} rather than {1,2}


@dataclass
class Declaration:
    functions: dict             # {name: Function}, each parameter's kind resolved from its type
    types: dict                 # {type: (kind, how) or (None, writer)}
    records: dict               # {type: Record}


def read(path):
    """{name: Function} of the annotation at path, in its order; raises Malformed."""
    return declaration(path).functions


def declaration(path):
    """The Declaration at path: its functions in order, their parameters' kinds resolved (a mark of
    the parameter's own, or its type's); raises Malformed."""
    functions, types, records = {}, {}, {}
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
        typed = TYPE_LINE.fullmatch(text)
        if typed:
            name, said = typed.group(1), typed.group(2).strip()
            if name in types:
                raise Malformed(f'{path}:{first}: type {name} twice')
            if said in WRITERS:
                types[name] = (None, said)
                continue
            parsed = parse_mark(said)
            if parsed is None or parsed[2] in (None, 'writer') or parsed[4]:
                raise Malformed(f'{path}:{first}: type {name}: not a kind of thing: {said}')
            types[name] = (parsed[2], parsed[3])
            continue
        record = RECORD_LINE.fullmatch(text)
        if record:
            name, named, fields = record.groups()
            if name in records:
                raise Malformed(f'{path}:{first}: record {name} twice')
            parts = [f.split(':') for f in fields.split(',') if f.strip()]
            if any(len(part) > 2 or (len(part) == 2 and part[1].strip() not in WRITERS) for part in parts):
                raise Malformed(f'{path}:{first}: record {name}: a field of no writer: {fields}')
            records[name] = Record(name, [(part[0].strip(), part[1].strip() if len(part) == 2 else None)
                                          for part in parts], bool(named))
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
    for function in functions.values():
        names = {p.name for p in function.parameters}
        for p in function.parameters:
            kind, how = types.get(base_name(p.type), (None, None))
            if kind is None and p.writer is None:
                p.writer = how
            if p.kind is None and p.enum is None and kind is not None:
                p.kind, p.how = kind, how
            unknown = [u for u in p.uses if u not in names]
            if unknown:
                raise Malformed(f'{path}:{function.line}: {function.name}: {p.name}: its {p.kind} names no '
                                f'parameter: {unknown[0]}')
    return Declaration(functions, types, records)


def count_names(count):
    """The parameters a count names, each with whether it is read through its pointer: [('*', 'n')]."""
    return COUNT_NAMES.findall(count or '')
