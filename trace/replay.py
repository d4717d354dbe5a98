"""Turns a trace folder into a program that makes the same GDI+ calls: one C++ source in the
program's own idiom (gdiplus.dll loaded by name, each entry point through GetProcAddress, declared
as trace/interface.txt annotates it, in the toolchain's header types), with the data it needs
beside it. Run, it makes the calls in the trace's order with the trace's arguments, its own objects
and buffers standing where the program's stood, and prints what each gave back in calls.txt's shape.

    write_program(trace_dir, out_dir, numbers=None) -> Path
        Writes out_dir/replay.cpp and copies beside it the files the replay reads: the copies of the
        files the program read (put, at their call, where the replay reads them: its temporary
        folder, names kept) and the bytes the trace kept (streams, pixels, locked bits, GDI
        bitmaps). numbers: the call numbers to make, in the trace's order (all where None; start-up
        and shut-down are the caller's to include). Returns the source's path. What cannot be
        replayed exactly is a comment at its call in the source and a line of
        out_dir/not-replayed.txt, `NNN Entry: why`.
    build_program(source, target) -> Path
        Builds the source with the mingw-w64 toolchain of target (i686 or x86_64) into replay.exe
        beside it; raises BuildFailed with the compiler's message.
    target_of(trace_dir) -> 'i686' | 'x86_64'
        The trace's target: its `target` file where it has one, else the width of its pointers.
    not_replayed(out_dir) -> [(number, entry, why)]

How each argument is made:
  - an address the trace gave back (`*bitmap=0x...`, a returned pointer) is the replay's variable
    that received it; one passed that was never given back is passed as it was (a bad pointer
    stays bad), but for a stream, a GDI bitmap, a device context or a window, which the replay
    makes as the trace describes them (`.kept`, `.kind`, width, height and depth);
  - an out-pointer is the address of a variable of the replay's; memory the call may write
    (a BitmapData, the encoders' table) is a buffer of the replay's, the same one where the program
    passed the same address again;
  - values, records, arrays, strings and GUIDs are written as the trace wrote them; a path with a
    copy is in the replay's temporary folder, with its name kept;
  - what each parameter is (a handle of which kind, a stream, pixels, a GDI bitmap, a DC, a window,
    a callback) is the declaration's, trace/interface.py's reading of trace/interface.txt; an abort
    callback of the program's is one of the replay's that never aborts (or aborts at once, where
    the call was Aborted)."""
import functools
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
import interface  # noqa: E402
from report import trace_file  # noqa: E402

PRELUDE = HERE / 'replay_prelude.cpp'
NOT_REPLAYED = 'not-replayed.txt'

# What no header of the flat interface declares, in gdiplusinit.h's types.
STARTUP = [interface.Function('GdiplusStartup', [
    interface.Parameter('token', 'ULONG_PTR*', 'out', None),
    interface.Parameter('input', 'const GdiplusStartupInput*', 'in', None),
    interface.Parameter('output', 'GdiplusStartupOutput*', 'out', None)], 'GpStatus', 0),
    interface.Function('GdiplusShutdown', [interface.Parameter('token', 'ULONG_PTR', 'in', None)], 'void', 0)]

# What each parameter is (a handle of which kind, a stream, a GDI bitmap, a DC, a window, a
# callback) is the declaration's (trace/interface.txt); these are the kinds of things that stand
# for themselves, an address the replay names by its variable or makes as the trace describes it.
THINGS = {'handle', 'stream', 'gdi bitmap', 'dc', 'window', 'callback'}
# The callbacks the replay can stand in for: an abort callback asked whether to stop, which says no
# (or yes, where the call was aborted) as the program's must have.
ABORTS = {'DrawImageAbort', 'GetThumbnailImageAbort'}
# Numbers that the library gives back and later takes again, as it takes its objects.
TOKENS = {'ULONG_PTR', 'GraphicsState', 'GraphicsContainer'}
GUID = re.compile(r'\{([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\}')
ADDRESS = re.compile(r'0x[0-9A-Fa-f]+')
NUMBER = re.compile(r'-?(?:\d+\.?\d*(?:[eE][-+]?\d+)?|0x[0-9A-Fa-f]+|inf|nan)')
ABSOLUTE = re.compile(r'^(?:[A-Za-z]:|\\\\)')
BUFFER = 65536  # bytes of a buffer of the replay's standing for the program's


class BuildFailed(Exception):
    pass


# Pointer types the headers name without a star.
POINTER_NAMES = {'LPBYTE': 'BYTE*'}


@functools.lru_cache(maxsize=None)
def declared():
    return interface.declaration(HERE / 'interface.txt')


def kind_of(type_):
    """What a value of type_ is, as the declaration's type lines say ('handle', 'dc', ...), or None."""
    return declared().types.get(base_of(type_), (None, None))[0]


def is_thing(type_):
    """Whether a value of type_ stands for a thing (a pointer, or a handle the declaration names)
    rather than a number."""
    return bool(depth_of(type_)) or kind_of(type_) in THINGS


def base_of(type_):
    type_ = POINTER_NAMES.get(type_, type_)
    return type_.replace('const ', '').replace('*', '').replace('&', '').strip()


def depth_of(type_):
    return POINTER_NAMES.get(type_, type_).count('*')


def pointee(type_):
    """'GpBitmap**' -> 'GpBitmap*'; 'const WCHAR*' -> 'WCHAR'."""
    return POINTER_NAMES.get(type_, type_).replace('const ', '')[:-1].strip()


def target_of(trace_dir):
    target_file = os.path.join(trace_dir, 'target')
    if os.path.isfile(target_file):
        with open(target_file) as f:
            target = f.read().strip()
        if target in ('i686', 'x86_64'):
            return target
    run = trace_file.read_calls(trace_dir)
    for call in run.calls:
        for value in list(call.args.values()) + list(call.outs.values()):
            for address in ADDRESS.findall(value or ''):
                if len(address) == 18:
                    return 'x86_64'
                if len(address) == 10:
                    return 'i686'
    return 'i686'


def scalar(value):
    """The number a scalar of the trace stands for, as C++: 'FillModeWinding(1)' -> '1'."""
    found = re.fullmatch(r'.*\((-?(?:0x)?[0-9A-Fa-f]+)\)', value)
    if found:
        return found.group(1)
    if value in ('TRUE', 'FALSE'):
        return '1' if value == 'TRUE' else '0'
    if value == 'NULL':
        return '0'
    if NUMBER.fullmatch(value):
        return value
    return None


def wide(text):
    """A C++ wide string literal of text."""
    out = []
    for c in text:
        if c in '\\"':
            out.append('\\' + c)
        elif 32 <= ord(c) < 127:
            out.append(c)
        else:
            out.append(f'\\U{ord(c):08x}')
    return 'L"' + ''.join(out) + '"'


def guid(text):
    found = GUID.fullmatch(text)
    a, b, c, d, e = found.groups()
    tail = d + e
    return (f'{{0x{a}, 0x{b}, 0x{c}, {{' + ', '.join(f'0x{tail[i:i + 2]}' for i in range(0, 16, 2)) + '}}')


def elements(text):
    """The elements of '[a,b,{c,d}]' or the fields of '{a,b}', split at the top level's commas."""
    return interface.split_parameters(text[1:-1], '{[', '}]')


@dataclass
class Program:
    trace_dir: str
    out_dir: Path
    globals: list = field(default_factory=list)
    body: list = field(default_factory=list)
    bound: dict = field(default_factory=dict)       # entry point: its pointer's name
    names: dict = field(default_factory=dict)       # address the trace gave back: the replay's variable
    tokens: dict = field(default_factory=dict)      # (type, value) given back: the replay's variable
    buffers: dict = field(default_factory=dict)     # (type, address) the program passed: the replay's buffer
    made: dict = field(default_factory=dict)        # address of a thing the replay makes: its variable
    latest: dict = field(default_factory=dict)      # the address of the buffer of each type last passed
    copied: set = field(default_factory=set)        # data files beside the source
    written: set = field(default_factory=set)       # paths (casefolded) the replay has written
    unreplayable: list = field(default_factory=list)
    left: list = field(default_factory=list)        # the paths in the temporary folder it put files at
    count: int = 0

    def variable(self, stem, declaration):
        """A new variable of the file's, declared by declaration.format(name)."""
        self.count += 1
        name = f'{re.sub(r"[^A-Za-z0-9_]", "_", stem)}_{self.count}'
        self.globals.append(declaration.format(name) + ';')
        return name

    def keep(self, name):
        """Copies a file the trace kept beside the source; False where it is missing."""
        source = os.path.join(self.trace_dir, name)
        if not os.path.isfile(source):
            return False
        if name not in self.copied:
            shutil.copyfile(source, self.out_dir / name)
            self.copied.add(name)
        return True


class Maker:
    """The statements of one call."""

    def __init__(self, program, call, function):
        self.program, self.call, self.function = program, call, function
        self.before, self.after, self.why = [], [], []

    def flag(self, why):
        self.why.append(why)

    def kept(self, argument, key='kept'):
        """The literal naming a kept file of the argument's, or None; says so where it is missing."""
        name = argument.attr(key) if argument else None
        if not name or (name == 'none' and not argument.attrs.get(key, '').startswith('"')):
            return None
        if not self.program.keep(name):
            self.flag(f'{argument.name}: its kept file {name} is missing')
            return None
        return wide(name)

    def path(self, text):
        """Where the replay reads or writes a path of the program's: an absolute one in its temporary
        folder, with the name and what separates it kept; a relative one as it is, from its folder."""
        if not ABSOLUTE.match(text):
            return wide(text), text.casefold()
        found = re.fullmatch(r'(.*?)(\\+)([^\\]*)', text)
        rest = found.group(2)[1:] + found.group(3) if found else text
        name = self.program.variable('path', 'static std::wstring {}')
        self.before.append(f'{name} = temp + {wide(rest)};')
        self.program.left.append(name)
        return f'{name}.c_str()', 'temp:' + rest.lstrip('\\').casefold()

    def argument(self, p, argument):
        value = argument.value if argument else None
        if value is None:
            self.flag(f'{p.name}: not in the trace')
            return f'{p.type}()'
        if (p.kind == 'callback' or argument.attr('kind') == 'callback') and value != 'NULL':
            return self.callback(p)
        if p.role in ('out', 'inout') and depth_of(p.type):
            return self.out(p, argument)
        if not depth_of(p.type):
            return self.plain(p, argument)
        if value == 'NULL':
            return 'NULL'
        base = base_of(p.type)
        if depth_of(p.type) == 1 and (p.kind in THINGS or base == 'void'):
            return self.object(p, argument)
        if value.startswith('"') and base == 'WCHAR':
            text = trace_file.unquote(value)
            if text is None:
                self.flag(f'{p.name}: the string is cut short')
                text = value[1:]
            if 'file' in self.call.args or 'file' in self.call.outs:
                literal, where = self.path(text)
                copy = trace_file.unquote(self.call.args.get('copy'))
                if copy and where not in self.program.written:
                    if self.program.keep(copy):
                        self.before.append(f'Place({wide(copy)}, {literal});')
                    else:
                        self.flag(f'{p.name}: the copy {copy} of the file it read is missing')
                if trace_file.unquote(self.call.outs.get('copy')):
                    self.program.written.add(where)
                return literal
            return wide(text)
        if value.startswith('['):
            return self.array(p, argument)
        if value.startswith('{') and not p.type.startswith('const') and base in self.program.latest:
            # Memory the library wrote that the program hands back, as the tracer read it (a locked
            # bitmap's data at its unlock): the replay's own, where the library wrote it for the replay.
            return self.memory(p, argument, self.program.latest[base])
        if value.startswith('{'):
            return self.record(p, argument)
        if ADDRESS.fullmatch(value):
            return self.memory(p, argument)
        number = scalar(value)
        if number is not None:
            local = self.program.variable(p.name, f'static {pointee(p.type)} {{}}')
            self.before.append(f'{local} = static_cast<{pointee(p.type)}>({number});')
            return f'&{local}'
        self.flag(f'{p.name}: {value} is not a value the replay can write')
        return 'NULL'

    def plain(self, p, argument):
        value, base = argument.value, base_of(p.type)
        key = value.lower()
        if '&' in p.type or value.startswith('{'):
            # A record passed by value or by reference: a variable of the replay's holding it.
            name = self.program.variable(p.name, f'static {base} {{}}')
            if value.startswith('{'):
                self.before.append(f'{name} = {base}{self.element(base, value)};')
            else:
                self.flag(f'{p.name}: {value} is not a record the replay can write')
            return name
        if p.kind in THINGS:
            if value == 'NULL':
                return 'NULL'
            if key in self.program.names:
                return self.program.names[key]
            return self.handle(p, argument)
        if base in TOKENS and (base, key) in self.program.tokens:
            return self.program.tokens[(base, key)]
        number = scalar(value)
        if number is None:
            self.flag(f'{p.name}: {value} is not a value the replay can write')
            number = '0'
        if base in ('REAL', 'float', 'double'):
            return f'static_cast<{p.type}>({number})'
        if base in TOKENS or base.startswith('UINT') or base.startswith('ULONG'):
            return f'static_cast<{p.type}>({number}ULL)' if number.startswith('0x') else f'static_cast<{p.type}>({number})'
        # A number, or a handle no declaration describes (an HINSTANCE), as its type takes it.
        return f'Value<{p.type}>({number}{"ULL" if number.startswith("0x") else ""})'

    def described(self, name):
        """An attribute of the argument's, or a record after it on the line (hbm=... width=48)."""
        return self.call.args.get(name)

    def handle(self, p, argument):
        """A handle of the program's own that the library never gave: made as the trace describes it."""
        base, kind = base_of(p.type), argument.attr('kind')
        # The same handle with other bits kept (the program drew into it) is made again, with those.
        key = (argument.value.lower(), argument.attr('kept'), argument.attr('palette.kept'))
        if key in self.program.made:
            return self.made(key)
        start = len(self.why)
        width = argument.attr('width') or self.described('width')
        height = argument.attr('height') or self.described('height')
        bpp = argument.attr('bpp') or self.described('bpp')
        made = None
        if p.kind == 'gdi bitmap' and width and height and bpp:
            bits, palette = self.kept(argument), self.kept(argument, 'palette.kept')
            if not bits:
                self.flag(f'{p.name}: the trace keeps no bits of the program\'s bitmap; '
                          f'a blank DIB section of {width}x{height}, {bpp} bpp stands for it')
            # A device-dependent bitmap where the trace says it was one (hbm.dib=FALSE), as GDI+ takes the
            # two otherwise.
            maker = 'Ddb' if bits and argument.attr('dib') == 'FALSE' else 'Dib'
            made = f'{maker}({width}, {height}, {bpp}, {bits or "NULL"}, {palette or "NULL"})'
        elif p.kind == 'dc' and kind == 'memory' and width and height:
            bits = self.kept(argument)
            if not bits:
                self.flag(f'{p.name}: the trace keeps no bits of the program\'s memory DC; a blank one stands for it')
            made = f'MemoryDc({width}, {height}, {bpp or 32}, {bits or "NULL"}, {self.kept(argument, "palette.kept") or "NULL"})'
        elif p.kind == 'dc' and kind in ('screen', 'window'):
            if kind == 'window':
                self.flag(f'{p.name}: the program\'s window; the screen\'s device context stands for it')
            made = 'GetDC(NULL)'
        elif p.kind == 'window' and kind == 'window' and width and height:
            made = f'Window({width}, {height})'
        if made is None:
            self.flag(f'{p.name}: a {base} of the program\'s that the trace does not describe; passed as it was')
            return f'reinterpret_cast<{p.type}>(static_cast<ULONG_PTR>({argument.value}ULL))'
        name = self.program.variable(p.name, f'static {base} {{}}')
        self.before.append(f'{name} = {made};')
        self.program.made[key] = (name, self.why[start:])
        return name

    def callback(self, p):
        """The replay's own callback where the program passed one: an abort callback that says what
        the program's did (never, or at once where the call was aborted); any other is named."""
        if base_of(p.type) in ABORTS:
            aborted = self.call.status is not None and self.call.status[0] == 'Aborted'
            return f'reinterpret_cast<{p.type}>({"AbortAtOnce" if aborted else "NeverAbort"})'
        self.flag(f'{p.name}: a callback the program supplied; the replay passes none')
        return 'NULL'

    def made(self, key):
        """A thing the replay made, for a later call: what was not exact about it holds here too."""
        name, why = self.program.made[key]
        for reason in why:
            self.flag(reason)
        return name

    def object(self, p, argument):
        value = argument.value
        key = value.lower()
        if p.kind == 'stream' and key not in self.program.names:
            bytes_ = self.kept(argument)
            if not bytes_ and p.how != 'written' and not self.call.returned(p.name):
                self.flag(f'{p.name}: the trace keeps none of the stream\'s bytes; an empty stream stands for it')
            if key not in self.program.made:
                # The program's stream passed again is the replay's same one: a library may keep it.
                name = self.program.variable(p.name, 'static IStream* {}')
                self.before.append(f'{name} = Stream({bytes_ or "NULL"});')
                self.program.made[key] = (name, [])
                return name
            name = self.made(key)
            if bytes_:
                # What it held at this call, from where the call reads it.
                self.before.append(f'Refill({name}, {bytes_});')
            return name
        if key in self.program.names:
            return f'reinterpret_cast<{p.type}>({self.program.names[key]})'
        kept = self.kept(argument)
        if kept:
            return f'reinterpret_cast<{p.type}>({self.bytes(p, kept)})'
        # Never given back: passed as it was, as the program passed it.
        return f'reinterpret_cast<{p.type}>(static_cast<ULONG_PTR>({value}ULL))'

    def first_row(self, p):
        """Where the first row of pixels is in the bytes kept of them, which begin at the lowest row:
        the last of the file's rows where the stride is negative."""
        height, stride = (scalar(self.call.args.get(name) or '') for name in p.uses[1:3])
        if stride and height and stride.startswith('-') and height.isdigit():
            return -int(stride) * (int(height) - 1)
        return 0

    def bytes(self, p, kept):
        name = self.program.variable(p.name, 'static std::vector<BYTE> {}')
        self.before.append(f'{name} = Kept({kept});')
        return f'{name}.data()'

    def memory(self, p, argument, key=None):
        """Memory of the program's, known by its address only (or, as key, by the last it had)."""
        value, base = argument.value, base_of(p.type)
        key = key or value.lower()
        self.program.latest[base] = key
        if key in self.program.names:
            return f'reinterpret_cast<{p.type}>({self.program.names[key]})'
        if argument.attr('kept') == 'none' and argument.attr('size'):
            # Memory the program passed that could not be read: the replay's own that cannot be either.
            return f'reinterpret_cast<{p.type}>(Unreadable({argument.attr("size")}))'
        kept = self.kept(argument)
        if kept and p.kind == 'unlock' and (base, key) in self.program.buffers:
            # The pixels the program left in the bits it locked: into the replay's, before it unlocks them.
            self.before.append(f'Unlocking(reinterpret_cast<BitmapData*>({self.program.buffers[(base, key)]}), {kept});')
            return f'reinterpret_cast<{p.type}>({self.program.buffers[(base, key)]})'
        if kept and p.kind == 'pixels':
            return f'reinterpret_cast<{p.type}>({self.bytes(p, kept)} + {self.first_row(p)})'
        if kept:
            return f'reinterpret_cast<{p.type}>({self.bytes(p, kept)})'
        if (base, key) not in self.program.buffers:
            self.program.buffers[(base, key)] = self.program.variable(
                p.name, f'alignas(16) static BYTE {{}}[{BUFFER}]')
        if p.type.startswith('const') or base in ('BYTE', 'void'):
            self.flag(f'{p.name}: the trace keeps none of what it points to; zeroed memory stands for it')
        return f'reinterpret_cast<{p.type}>({self.program.buffers[(base, key)]})'

    def element(self, type_, text):
        if ADDRESS.fullmatch(text) and is_thing(type_):
            name = self.program.names.get(text.lower())
            return f'reinterpret_cast<{type_}>({name})' if name else \
                f'reinterpret_cast<{type_}>(static_cast<ULONG_PTR>({text}ULL))'
        if text.startswith('{'):
            if GUID.fullmatch(text):
                return guid(text)
            return '{' + ', '.join(self.element('REAL', e) if NUMBER.fullmatch(e) is None else e
                                   for e in elements(text)) + '}'
        number = scalar(text)
        if number is None:
            self.flag(f'an element {text} the replay cannot write')
            number = '0'
        return f'static_cast<{type_}>({number})'

    def array(self, p, argument):
        element_type = pointee(p.type)
        items = elements(argument.value)
        cut = bool(items) and items[-1] == '...'
        if cut:
            items = items[:-1]
            self.flag(f'{p.name}: the trace keeps only its first {len(items)} elements')
        size = max(len(items), self.count(p) or 0, 1)
        name = self.program.variable(p.name, f'static {element_type} {{}}[{size}]')
        for i, item in enumerate(items):
            self.before.append(f'{name}[{i}] = {element_type}{self.element(element_type, item)};'
                               if item.startswith('{') and not GUID.fullmatch(item)
                               else f'{name}[{i}] = {self.element(element_type, item)};')
        return name

    def record(self, p, argument):
        value, type_ = argument.value, pointee(p.type)
        name = self.program.variable(p.name, f'static {type_} {{}}')
        if GUID.fullmatch(value):
            self.before.append(f'{name} = {type_}{guid(value)};')
            return f'&{name}'
        fields = trace_file.split_fields(value[1:-1])
        if fields and all(v is not None for _, v in fields):
            # A field of a record within is written by its own name (biWidth for bmiHeader.biWidth).
            record = declared().records.get(type_)
            paths = {path.rsplit('.', 1)[-1]: path for path, _ in record.fields} if record else {}
            for key, v in fields:
                key = paths.get(key, key)
                number = scalar(v)
                if number is None:
                    self.flag(f'{p.name}.{key}: {v} is not a value the replay can write')
                    continue
                if key == 'DebugEventCallback' and v != 'NULL':
                    self.flag(f'{p.name}.{key}: a callback the program supplied; the replay passes none')
                    number = '0'
                self.before.append(f'{name}.{key} = static_cast<decltype({name}.{key})>({number});')
            self.before.append(f'Sized({name});')
        else:
            self.before.append(f'{name} = {type_}{self.element(type_, value)};')
        return f'&{name}'

    def count(self, p):
        """An upper bound of an array's count from the trace's values, or None."""
        if not p.count:
            return None
        if p.count.isdigit():
            return int(p.count)
        known = []
        for star, name in interface.count_names(p.count):
            value = self.call.outs.get('*' + name) if star else self.call.args.get(name)
            number = scalar(value) if value else None
            if number is not None and re.fullmatch(r'-?\d+', number):
                known.append(int(number))
        return max(known) if known else None

    def out(self, p, argument):
        value, target = argument.value, pointee(p.type)
        if value == 'NULL':
            return 'NULL'
        base = base_of(target)
        size = self.count(p)
        if p.count and not size:
            size = 'LF_FACESIZE' if p.count == 'LF_FACESIZE' else 1024
        if target == 'WCHAR' and not p.count:
            size = 1024
        declared = size if size else 1
        name = self.program.variable(p.name, f'static {target} {{}}[{declared}]')
        if p.role == 'inout' and not ADDRESS.fullmatch(value):
            number = scalar(value)
            if number is not None:
                self.before.append(f'{name}[0] = static_cast<{target}>({number});')
        given = self.call.outs.get('*' + p.name)
        status_ok = self.call.status is None or self.call.status[1] == 0
        if given is not None:
            addresses = elements(given) if given.startswith('[') else [given]
            if is_thing(target):
                for i, address in enumerate(addresses):
                    if ADDRESS.fullmatch(address):
                        self.program.names[address.lower()] = f'{name}[{i}]'
                if status_ok and not given.startswith('['):
                    # By the replay's name for it: its address changes from run to run.
                    self.after.append(f'Named("{p.name}"); printf("%s", {name}[0] ? "{name}" : "NULL");')
            elif base in TOKENS:
                self.program.tokens[(base, given.lower())] = f'{name}[0]'
                self.after.append(f'Show("{p.name}", reinterpret_cast<const void*>({name}[0]));'
                                  if given.startswith('0x') else f'Out("{p.name}", {name}[0]);')
            elif base == 'WCHAR':
                self.after.append(f'Show("{p.name}", static_cast<const wchar_t*>({name}));')
            elif not given.startswith('[') and not given.startswith('{'):
                self.after.append(f'Out("{p.name}", {name}[0]);')
        return name


def write_program(trace_dir, out_dir, numbers=None):
    trace_dir = os.path.abspath(trace_dir)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    functions = interface.read(HERE / 'interface.txt')
    for function in STARTUP:
        functions.setdefault(function.name, function)
    run = trace_file.read_calls(trace_dir)
    program = Program(trace_dir, out_dir)
    chosen = None if numbers is None else {f'{int(n):03}' for n in numbers}
    for call in run.calls:
        if chosen is not None and call.number not in chosen:
            continue
        function = functions.get(call.name)
        if function is None or call.result == 'forwarded':
            program.unreplayable.append((call.number, call.name, 'the trace has no declaration of it, nor its arguments'))
            program.body.append(f'    // {call.number} {call.name}: not replayed, the trace has no declaration of it')
            continue
        maker = Maker(program, call, function)
        args = [maker.argument(p, call.argument(p.name)) for p in function.parameters]
        pointer = program.bound.get(call.name)
        if pointer is None:
            pointer = program.bound[call.name] = f'p_{call.name}'
            types = ', '.join(p.type for p in function.parameters)
            program.globals.append(f'static {function.result} (WINAPI* {pointer})({types});')
        lines = [f'    // {call.number} {call.name}']
        for why in maker.why:
            program.unreplayable.append((call.number, call.name, why))
            lines.append(f'    // not replayed exactly: {why}')
        lines.append('    {')
        lines += [f'        {line}' for line in maker.before]
        lines.append(f'        if (!{pointer}) {{')
        lines.append(f'            printf("{call.number} {call.name} -> absent\\n");')
        lines.append('        } else {')
        invocation = f'{pointer}({", ".join(args)})'
        if function.result == 'GpStatus':
            lines.append(f'            GpStatus status = {invocation};')
            lines.append(f'            Said("{call.number}", "{call.name}", status);')
            if maker.after:
                lines.append('            if (status == Ok) {')
                lines += [f'                {line}' for line in maker.after]
                lines.append('            }')
        elif function.result == 'void':
            lines.append(f'            {invocation};')
            lines.append(f'            printf("{call.number} {call.name} -> void");')
        else:
            result = program.variable('result', f'static {function.result} {{}}')
            lines.append(f'            {result} = {invocation};')
            if is_thing(function.result):
                lines.append(f'            printf("{call.number} {call.name} -> %s", {result} ? "{result}" : "NULL");')
            else:
                lines.append(f'            printf("{call.number} {call.name} -> "); Out("", {result});')
            if call.value and ADDRESS.fullmatch(call.value):
                program.names[call.value.lower()] = result
        lines.append('            printf("\\n");')
        lines.append('            fflush(stdout);')
        lines.append('        }')
        lines.append('    }')
        program.body += lines
    binds = [f'    {pointer} = Entry<decltype({pointer})>("{name}");' for name, pointer in program.bound.items()]
    source = out_dir / 'replay.cpp'
    with open(PRELUDE) as f:
        prelude = f.read()
    with open(source, 'w') as f:
        f.write(f'// The calls of the trace {os.path.basename(trace_dir)}, made again: written by trace/replay.py.\n')
        f.write(prelude)
        f.write('\n// The replay\'s objects and buffers, standing where the program\'s stood.\n')
        f.write('\n'.join(program.globals) + '\n\n')
        f.write('int main()\n{\n    Start();\n')
        f.write('\n'.join(binds) + '\n')
        f.write('\n'.join(program.body) + '\n')
        # What it put in the temporary folder goes, as the files a program reads back and deletes: a
        # later replay finds there only what it puts there itself.
        f.write(''.join(f'    if (!{name}.empty()) DeleteFileW({name}.c_str());\n' for name in program.left))
        f.write('    return 0;\n}\n')
    with open(out_dir / NOT_REPLAYED, 'w') as f:
        f.write(''.join(f'{number} {name}: {why}\n' for number, name, why in program.unreplayable))
    return source


def not_replayed(out_dir):
    found = []
    path = Path(out_dir) / NOT_REPLAYED
    if path.is_file():
        for line in path.read_text().splitlines():
            number, rest = line.split(' ', 1)
            name, why = rest.split(': ', 1)
            found.append((number, name, why))
    return found


def build_program(source, target):
    source = Path(source)
    exe = source.with_name('replay.exe')
    compiler = f'{target}-w64-mingw32-g++'
    command = [compiler, '-std=c++17', '-O0', '-w', '-static', '-o', str(exe), str(source),
               '-lole32', '-lgdi32', '-luser32']
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise BuildFailed(f'{compiler} failed on {source}:\n{done.stderr.strip()}')
    return exe


if __name__ == '__main__':
    built = build_program(write_program(sys.argv[1], sys.argv[2]), target_of(sys.argv[1]))
    print(built)
