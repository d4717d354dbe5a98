"""Reading a trace folder: its calls.txt, as the tracing gdiplus.dll writes it (a line a call,
`NNN Entry arg=value ... -> Status(n) *out=value ...`, and notes that start with '#'); the copies it
names, with what GDI+ answered of each; and each file as Pillow, a decoder independent of the
library under test, sees it. The contact sheet, the matrix, the replay and the tests read traces
only through this.

A call holds its arguments in order (`arguments`: name, value and the parameter's attributes,
`NAME.KEY=VALUE` after it: `scan0.size=9216 scan0.kept="012-scan0.bin"`), its result (`status`:
name and number; `value`: a result that is no status, `void`, `absent` or `forwarded`), and what
came back (`given`: `*out=value`, records such as `file=`, `copy=` and `encoders[0]=`, and the
attributes of what the call wrote, `stream.kept=`). `args` and `outs` keep every field by its key
as written. calls.txt ends at its last newline: what follows it (a line cut by the end of the run,
the NUL bytes of a killed one) is not a call, and is kept as `Run.cut`."""
import copy
import dataclasses
import hashlib
import os
import re
from dataclasses import dataclass, field
from typing import Optional

from PIL import Image, ImageChops, UnidentifiedImageError


@dataclass
class Argument:
    name: str
    value: Optional[str]        # as written; None for a token alone
    attrs: dict = field(default_factory=dict)   # {KEY: VALUE} of NAME.KEY=VALUE after it

    def attr(self, key):
        """An attribute's value, a quoted one as its text."""
        value = self.attrs.get(key)
        return unquote(value) if value and value.startswith('"') else value


@dataclass
class Call:
    number: str
    name: str
    args: dict
    result: Optional[str]  # None when the line stops before its result
    outs: dict
    arguments: list = field(default_factory=list)   # [Argument] before the arrow, in order
    given: list = field(default_factory=list)       # [Argument] after the result, in order

    @property
    def status(self):
        """(name, number) of a result that is a status, else None."""
        found = STATUS.fullmatch(self.result or '')
        return (found.group(1), int(found.group(2))) if found else None

    @property
    def value(self):
        """A result that is no status: '0x0034f450', 'void', 'absent', 'forwarded'; None otherwise."""
        return None if self.result is None or self.status else self.result

    def argument(self, name):
        return next((a for a in self.arguments if a.name == name), None)

    def returned(self, name):
        """What came back as name ('*bitmap', 'file', 'stream'), with its attributes."""
        return next((a for a in self.given if a.name == name), None)


@dataclass
class Run:
    found: bool                 # whether the folder had a calls.txt
    notes: list                 # the '#' lines, without the '#'
    calls: list
    not_understood: int = 0     # lines that are neither notes nor calls
    cut: str = ''               # what follows the last newline, without NUL bytes: not a call


STATUS = re.compile(r'(\w+)\((-?\d+)\)')
# An attribute of the parameter before it: scan0.kept, hbm.palette.kept.
ATTRIBUTE = re.compile(r'([^.]+)\.(.+)')


def grouped(fields):
    """[Argument] of (key, value) fields, each NAME.KEY=VALUE joined to the NAME it follows."""
    found = []
    for key, value in fields:
        attribute = ATTRIBUTE.fullmatch(key) if value is not None else None
        if attribute:
            owner = next((a for a in reversed(found) if a.name in (attribute.group(1), '*' + attribute.group(1))), None)
            if owner is not None:
                owner.attrs[attribute.group(2)] = value
                continue
        found.append(Argument(key, value))
    return found


CALL_LINE = re.compile(r'(\d{3,}) (\S+)(.*)')


# A run of characters that neither open nor close a value, nor end a field.
PLAIN = re.compile(r'[^ "{}\[\]]*')
# A field of a line without braces or brackets: plain runs and quoted values, the last maybe cut.
FLAT_FIELD = re.compile(r'(?:[^ "{}\[\]]+|"[^"]*"?)+')
NESTING = re.compile(r'[{}\[\]]')


def split_fields(text):
    """[(key, value)] of 'a=1 b="x y" c={p q={r}} d=[{1,2} {3,4}]': quoted, braced and bracketed values
    stay whole.
    A token without '=' (the result, or '->') has the value None."""
    if not NESTING.search(text):
        # Most lines: their fields at once.
        return [(key, value if sep else None) for key, sep, value in
                (field.partition('=') for field in FLAT_FIELD.findall(text))]
    fields = []
    i, n = 0, len(text)
    while i < n:
        if text[i] == ' ':
            i += 1
            continue
        start, depth = i, 0
        while True:
            # A trace has thousands of lines: the plain runs at once, not a character at a time.
            i = PLAIN.match(text, i).end()
            if i >= n:
                break
            c = text[i]
            if c == '"':
                close = text.find('"', i + 1)
                i = n if close < 0 else close + 1
                continue
            if c in '{[':
                depth += 1
            elif c in '}]':
                depth = max(0, depth - 1)
            elif depth == 0:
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
    before, after = [], []
    after_arrow = False
    for key, value in split_fields(match.group(3)):
        if key == '->' and value is None and not after_arrow:
            after_arrow = True
        elif not after_arrow:
            args[key] = value
            before.append((key, value))
        elif result is None and value is None:
            result = key
        else:
            outs[key] = value
            after.append((key, value))
    given = grouped(after)
    # What a call wrote is said after its result, of a parameter before it: stream.kept=.
    arguments = grouped(before)
    for a in list(given):
        attribute = ATTRIBUTE.fullmatch(a.name)
        owner = attribute and next((b for b in arguments if b.name == attribute.group(1)), None)
        if owner:
            given.remove(a)
            owner_given = next((g for g in given if g.name == owner.name), None)
            if owner_given is None:
                owner_given = Argument(owner.name, owner.value)
                given.append(owner_given)
            owner_given.attrs[attribute.group(2)] = a.value
    return Call(match.group(1), match.group(2), args, result, outs, arguments, given)


def without_records(run):
    """The run with no parameter records (NAME.KEY=VALUE): what one tracer keeps of the bytes a call
    read, and another may keep otherwise, is not how the call went; the calls, values and files are."""
    def plain(fields):
        return {k: v for k, v in fields.items() if v is None or not ATTRIBUTE.fullmatch(k)}
    return Run(run.found, run.notes, [dataclasses.replace(c, args=plain(c.args), outs=plain(c.outs)) for c in run.calls],
               run.not_understood, run.cut)


def without_result(line):
    """A call's line as a run cut inside the call leaves it: up to its arrow."""
    return line.split(' -> ', 1)[0]


def read_calls(trace_dir):
    path = os.path.join(trace_dir, 'calls.txt')
    try:
        with open(path, 'rb') as f:
            text = f.read().decode('utf-8', errors='replace')
    except FileNotFoundError:
        return Run(found=False, notes=[], calls=[])
    run = Run(found=True, notes=[], calls=[])
    text, _, cut = text.lstrip('\ufeff').rpartition('\n')
    run.cut = cut.replace('\0', '').strip()
    for line in text.split('\n'):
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


# The copies a trace names, in call order.

@dataclass
class Tile:
    name: str
    path: str
    kind: str                   # 'test bitmap', 'read' or 'wrote'
    recorded_size: Optional[int] = None
    save_status: Optional[str] = None
    mime: Optional[str] = None
    read_back: bool = False
    read_status: Optional[str] = None
    convert_status: Optional[str] = None
    bpp: Optional[str] = None


def same_file(a, b):
    # Windows file names do not tell case apart.
    return a is not None and b is not None and a.casefold() == b.casefold()


def next_read(calls, after, filename):
    """Index of the read of filename that follows calls[after], unless the file is saved again first."""
    for i in range(after + 1, len(calls)):
        call = calls[i]
        if not same_file(call.args.get('filename'), filename):
            continue
        if call.name == 'GdipCreateBitmapFromFile':
            return i
        if call.name == 'GdipSaveImageToFile':
            return None
    return None


def fill_read_back(tile, calls, index):
    """What GDI+ answered to the read calls[index]: its status, and the conversion of the bitmap it gave."""
    read = calls[index]
    tile.read_back = True
    tile.read_status = read.result
    bitmap = read.outs.get('*bitmap')
    if not bitmap or bitmap == 'NULL':
        return
    for call in calls[index + 1:]:
        if call.name == 'GdipDisposeImage' and call.args.get('image') == bitmap:
            return
        if call.name == 'GdipCreateHBITMAPFromBitmap' and call.args.get('bitmap') == bitmap:
            tile.convert_status = call.result
            tile.bpp = call.outs.get('bpp')
            return


def tile_records(run, trace_dir, test_bitmap):
    """The tiles of a trace: the test bitmap first, then every copy calls.txt names, in call order."""
    tiles = [Tile(os.path.basename(test_bitmap), test_bitmap, 'test bitmap')]
    calls = run.calls
    for i, call in enumerate(calls):
        if call.name == 'GdipCreateBitmapFromFile':
            copy = unquote(call.args.get('copy'))
            if copy is None:
                continue
            tile = Tile(copy, os.path.join(trace_dir, copy), 'read',
                        recorded_size=size_or_none(call.args.get('file')))
            fill_read_back(tile, calls, i)
        elif call.name == 'GdipSaveImageToFile':
            copy = unquote(call.outs.get('copy'))
            if copy is None:
                continue
            tile = Tile(copy, os.path.join(trace_dir, copy), 'wrote',
                        recorded_size=size_or_none(call.outs.get('file')),
                        save_status=call.result, mime=unquote(call.args.get('mime')))
            read = next_read(calls, i, call.args.get('filename'))
            if read is not None:
                fill_read_back(tile, calls, read)
        else:
            continue
        tiles.append(tile)
    return tiles


# Describing a file as Pillow sees it.

@dataclass
class FileFacts:
    format: Optional[str] = None    # as Pillow identifies it
    size: Optional[int] = None      # bytes; None when there is no file
    mode: Optional[str] = None
    dimensions: Optional[tuple] = None
    problem: Optional[str] = None   # why there is no picture
    differing: Optional[int] = None
    largest: Optional[int] = None
    picture: Optional[Image.Image] = field(default=None, repr=False)  # RGB


class Undecodable(Exception):
    def __init__(self, reason, format=None):
        super().__init__(reason)
        self.reason, self.format = reason, format


def unopenable(path):
    """Why Pillow will not open the file: the format whose signature it has, and what stops that format's reader."""
    with open(path, 'rb') as f:
        prefix = f.read(16)
    if not prefix:
        # As a failed save may leave it; some formats' signature checks cannot take it.
        return Undecodable('empty file')
    for name in Image.ID:
        factory, accept = Image.OPEN[name]
        if not accept or not accept(prefix):
            continue
        try:
            with open(path, 'rb') as f:
                factory(f, os.path.basename(path))
        except Exception as error:
            # Pillow's readers turn running out of data while parsing into a SyntaxError.
            if isinstance(error, EOFError) or isinstance(error.__cause__, EOFError):
                return Undecodable('truncated: no image data', name)
            return Undecodable(f'undecodable: {error}' if str(error) else 'undecodable', name)
        return Undecodable('undecodable', name)
    return Undecodable('not an image')


def undecodable_because(error, path, format):
    message = str(error).replace(path, os.path.basename(path))
    return Undecodable(f'{"truncated" if "truncated" in message.lower() else "undecodable"}: {message}', format)


def decode(path):
    """(format, mode, dimensions, RGB picture) of the file's first picture; raises Undecodable."""
    try:
        image = Image.open(path)
    except UnidentifiedImageError:
        raise unopenable(path) from None
    except Exception as error:
        raise undecodable_because(error, path, unopenable(path).format) from None
    with image:
        try:
            image.load()
        except Exception as error:
            # A header that parses, with the picture's data to start where the file ends.
            if image.tile and image.tile[0][2] >= os.path.getsize(path):
                raise Undecodable('truncated: no image data', image.format) from None
            raise undecodable_because(error, path, image.format) from None
        return image.format, image.mode, image.size, image.convert('RGB')


# What each file made of, by its name, contents and reference: a matrix's
# configurations mostly write the same files, and each is read by several views.
_described = {}


def describe_file(path, reference):
    """What Pillow makes of the file at path, compared with reference (an RGB image, or None)."""
    if not os.path.isfile(path):
        return FileFacts(problem='missing')
    with open(path, 'rb') as f:
        contents = hashlib.sha256(f.read()).digest()
    key = (os.path.basename(path), contents,
           None if reference is None else (reference.size, hashlib.sha256(reference.tobytes()).digest()))
    if key not in _described:
        _described[key] = described(path, reference)
    return copy.copy(_described[key])


def described(path, reference):
    facts = FileFacts()
    facts.size = os.path.getsize(path)
    try:
        facts.format, facts.mode, facts.dimensions, facts.picture = decode(path)
    except Undecodable as failure:
        facts.problem, facts.format = failure.reason, failure.format
        return facts
    if reference is not None and reference.size == facts.picture.size:
        difference = ImageChops.difference(facts.picture, reference)
        pixels = [p for p in difference.getdata() if p != (0, 0, 0)]
        facts.differing = len(pixels)
        facts.largest = max((max(p) for p in pixels), default=0)
    return facts
