"""The replay of a trace (trace/replay.py): round_trip's traces, with no screen and on an 8-bit one,
and the tour's, made again under the Wine they came from, call for call alike (status, values
given back, the bytes of the files written); and a small hand-made trace of the records the tracer
keeps (pixels, a stream read, bits written into a locked bitmap, a memory device context, a
callback), with a bad pointer and a failed call, replayed as they were. Each run is in a scratch
folder of its own, under the tree's Wine."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

from helpers import LIMIT, ROOT, TARGET, TEST_BITMAP, TOUR, text
from report import calls, trace_file

sys.path.insert(0, os.path.join(ROOT, 'trace'))
import interface  # noqa: E402
import replay  # noqa: E402

ROUND_TRIP = os.environ.get('ROUND_TRIP_EXE', '')
TRACER = os.environ.get('GDIPLUS_TRACE_DLL', '')
WINE = shlex.split(os.environ.get('TOUR_WINE', ''))
# On an X screen: the state of the screen fixture (its display on the first line) and its prefix.
SCREEN = os.environ.get('REPLAY_SCREEN', '')
SCREEN_PREFIX = os.environ.get('REPLAY_SCREEN_PREFIX', '')


def wine(screen=False):
    """The tree's Wine command, on the 8-bit screen and in its prefix where asked."""
    if not screen:
        return WINE
    with open(SCREEN) as f:
        display = f.readline().strip()
    command = [f'WINEPREFIX={SCREEN_PREFIX}' if word.startswith('WINEPREFIX=') else word for word in WINE]
    return command[:1] + [f'DISPLAY={display}'] + command[1:] if command[0] == 'env' else \
        ['env', f'DISPLAY={display}', f'WINEPREFIX={SCREEN_PREFIX}'] + command


def traced(folder, exe, screen=False, beside=()):
    """(exit status, output lines) of exe copied into folder, with the files beside, and run beside
    the tracer, which traces into folder/trace."""
    os.makedirs(folder, exist_ok=True)
    for path in (exe, *beside):
        shutil.copy(path, folder)
    shutil.copy(TRACER, os.path.join(folder, 'gdiplus.dll'))
    trace = os.path.join(folder, 'trace')
    env = dict(os.environ, WINEDLLOVERRIDES='gdiplus=n,b', GDIPLUS_TRACE_DIR='Z:' + trace.replace('/', '\\'))
    if not screen:
        env.pop('DISPLAY', None)
    # Into files, not pipes: a process Wine starts beside the program may hold a pipe open.
    output, error = os.path.join(folder, 'output.txt'), os.path.join(folder, 'error.txt')
    with open(output, 'wb') as out, open(error, 'wb') as err:
        status = subprocess.run([*wine(screen), os.path.basename(exe)], cwd=folder, env=env, stdout=out, stderr=err,
                                timeout=LIMIT).returncode
    return status, text(output).replace('\r', '').splitlines()


def compared(old, new):
    """[Difference] of the calls of two traces, as ./run --replay finds them: with what each tracer
    kept, named by its content, so that the replay passed the same bytes where the program did."""
    return calls.differences(*[calls.normalise(trace_file.read_calls(f), f) for f in (old, new)])


def differences(old, new):
    """The calls of two traces that differ, as the matrix names them."""
    return [d.said() if d.old and d.new else f'{d.what}: {d.old or d.new}' for d in compared(old, new)]


def replayed(trace, folder, screen=False):
    """(exit status, output lines, the replay's trace folder, what it could not make as it was)."""
    source = replay.write_program(trace, os.path.join(folder, 'program'))
    exe = replay.build_program(source, replay.target_of(trace))
    data = [os.path.join(exe.parent, name) for name in os.listdir(exe.parent) if name != exe.name]
    status, lines = traced(os.path.join(folder, 'run'), exe, screen, data)
    return status, lines, os.path.join(folder, 'run', 'trace'), replay.not_replayed(source.parent)


def add_records(trace, number, records, data=None, after_result=False):
    """The records the tracer keeps of a call, written into a trace of a tracer that did not yet:
    records is what goes after the argument (or the result), data {file: bytes} beside it."""
    path = os.path.join(trace, 'calls.txt')
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    for n, line in enumerate(lines):
        if line.startswith(f'{number} '):
            if after_result:
                lines[n] = line + ' ' + records
            else:
                name, _, _ = records.partition('.')
                lines[n] = re.sub(rf'( {re.escape(name)}=\S+)', lambda m: m.group(1) + ' ' + records, line, count=1)
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))
    for name, content in (data or {}).items():
        with open(os.path.join(trace, name), 'wb') as f:
            f.write(content)


def resource_bits():
    """The test bitmap's bits as GetDIBits gives them from the program's 32-bit GDI bitmap: top-down
    rows of blue, green, red and a zero byte."""
    with Image.open(TEST_BITMAP) as ant:
        return b''.join(bytes((b, g, r, 0)) for r, g, b in ant.convert('RGB').getdata())


def statuses(folder):
    return [(c.number, c.name, c.result) for c in trace_file.read_calls(folder).calls]


def printed(lines):
    """(number, entry point, result) of each call as the replay printed it."""
    return [tuple(re.match(r'(\d+) (\S+) -> (\S+)', line).groups()) for line in lines]


class Replay(unittest.TestCase):
    def setUp(self):
        self.assertTrue(WINE, 'no Wine command in TOUR_WINE')
        self.assertTrue(os.path.isfile(TRACER), f'no tracer at {TRACER!r}')
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def assert_alike(self, original, replay_trace, lines, unexact):
        self.assertEqual(differences(original, replay_trace), [])
        self.assertEqual(unexact, [])
        # What it printed is what the trace says each call gave.
        self.assertEqual(printed(lines), [(n, name, result) for n, name, result in statuses(original)])
        # The files written, byte for byte (their copies, as the tracer kept them).
        written = [c.outs.get('copy') for c in trace_file.read_calls(original).calls if c.outs.get('copy')]
        self.assertTrue(written)
        for copy in written:
            name = trace_file.unquote(copy)
            with open(os.path.join(original, name), 'rb') as a, open(os.path.join(replay_trace, name), 'rb') as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_round_trip_with_no_screen_replays_alike(self):
        self.assertTrue(os.path.isfile(ROUND_TRIP), f'no program at {ROUND_TRIP!r}')
        status, _ = traced(os.path.join(self.scratch, 'program'), ROUND_TRIP)
        original = os.path.join(self.scratch, 'program', 'trace')
        self.assertEqual(status, 3)  # Wine's GIF encoder, pass 2 (README)
        # The program's own GDI bitmap, as the tracer keeps its bits: from the resource it loaded. The
        # program's is the screen's (LoadBitmap's); a DIB section of the same bits is taken alike.
        for dib in 'FALSE', 'TRUE':
            with self.subTest(dib=dib):
                given = os.path.join(self.scratch, f'given-{dib}')
                shutil.copytree(original, given)
                for call in trace_file.read_calls(given).calls:
                    hbm = call.argument('hbm')
                    if hbm and not hbm.attr('kept'):
                        self.assertEqual((call.args['width'], call.args['height'], call.args['bpp']), ('48', '48', '32'))
                        add_records(given, call.number, f'hbm.dib={dib} hbm.size=9216 hbm.kept="007-hbm.bin"',
                                    {'007-hbm.bin': resource_bits()})
                status, lines, replay_trace, unexact = replayed(given, os.path.join(self.scratch, f'replay-{dib}'))
                self.assertEqual(status, 0, lines)
                self.assert_alike(original, replay_trace, lines, unexact)

    def test_round_trip_on_an_8_bit_screen(self):
        self.assertTrue(os.path.isfile(SCREEN), f'no screen fixture state at {SCREEN!r}')
        status, _ = traced(os.path.join(self.scratch, 'program'), ROUND_TRIP, screen=True)
        original = os.path.join(self.scratch, 'program', 'trace')
        self.assertEqual(status, 0)
        taking = [c.number for c in trace_file.read_calls(original).calls if c.argument('hbm')]
        self.assertEqual(len(taking), 5)
        status, lines, replay_trace, unexact = replayed(original, os.path.join(self.scratch, 'replay'), screen=True)
        self.assertEqual(status, 0, lines)
        if all(trace_file.read_calls(original).calls[int(n) - 1].argument('hbm').attr('kept') for n in taking):
            self.assert_alike(original, replay_trace, lines, unexact)
            return
        # A tracer that keeps no bits of the program's own bitmap: each call that takes it is named,
        # and only the bytes made from it differ.
        self.assertEqual([number for number, _, _ in unexact], taking)
        self.assertTrue(all('blank DIB section of 48x48, 8 bpp' in why for _, _, why in unexact), unexact)
        found = compared(original, replay_trace)
        self.assertTrue(found)
        self.assertEqual({d.what for d in found} - {'written', 'read'}, set(), [d.said() for d in found])
        self.assertEqual([(n, name, result.split('(')[0]) for n, name, result in printed(lines)],
                         [(n, name, result.split('(')[0]) for n, name, result in statuses(original)])

    def test_the_tour_replays_alike(self):
        self.assertTrue(os.path.isfile(TOUR), f'no program at {TOUR!r}')
        status, _ = traced(os.path.join(self.scratch, 'program'), TOUR)
        original = os.path.join(self.scratch, 'program', 'trace')
        self.assertEqual(status, 0)
        png_copy = next(trace_file.unquote(c.outs['copy']) for c in trace_file.read_calls(original).calls
                        if (c.outs.get('copy') or '').endswith('-wrote-tour.png"'))
        status, lines, replay_trace, unexact = replayed(original, os.path.join(self.scratch, 'replay'))
        self.assertEqual(status, 0, lines)
        self.assert_alike(original, replay_trace, lines, unexact)
        with Image.open(os.path.join(replay_trace, png_copy)) as png, \
                Image.open(os.path.join(original, png_copy)) as before:
            self.assertEqual(list(png.convert('RGBA').getdata()), list(before.convert('RGBA').getdata()))


# A trace of the records the tracer keeps, by hand: pixels passed in, a PNG read from a stream,
# pixels written into a locked bitmap, a memory device context, a callback; a bad pointer and a
# failed call. The values given back are what GDI+ gives for those bytes.
WIDE = TARGET == 'x86_64'


def address(n):
    return f'0x{n:016x}' if WIDE else f'0x{n:08x}'


HAND_MADE = [
    'GdiplusStartup token={s1} input={{GdiplusVersion=1 DebugEventCallback=NULL SuppressBackgroundThread=FALSE '
    'SuppressExternalCodecs=FALSE}} output=NULL -> Ok(0) *token={token}',
    'GdipCreateBitmapFromScan0 width=2 height=2 stride=8 format=PixelFormat32bppARGB(0x26200a) scan0={pixels} '
    'scan0.size=16 scan0.kept="002-scan0.bin" bitmap={s2} -> Ok(0) *bitmap={b1}',
    'GdipBitmapGetPixel bitmap={b1} x=1 y=1 color={s3} -> Ok(0) *color=0xff102030',
    'GdipCreateBitmapFromStream stream={stream} stream.size={png} stream.kept="004-stream.bin" bitmap={s2} '
    '-> Ok(0) *bitmap={b2}',
    'GdipBitmapGetPixel bitmap={b2} x=0 y=1 color={s3} -> Ok(0) *color=0xff0a0b0c',
    'GdipBitmapLockBits bitmap={b1} rect={{0,0,2,2}} flags=ImageLockModeWrite(0x2) format=PixelFormat32bppARGB(0x26200a) '
    'lockedBitmapData={s4} -> Ok(0) *lockedBitmapData={{Width=2 Height=2 Stride=8 PixelFormat=2498570 Scan0={locked}}}',
    'GdipBitmapUnlockBits bitmap={b1} lockedBitmapData={{Width=2 Height=2 Stride=8 PixelFormat=2498570 Scan0={locked}}} '
    'lockedBitmapData.size=16 lockedBitmapData.kept="007-lockedBitmapData.bin" -> Ok(0)',
    'GdipBitmapGetPixel bitmap={b1} x=0 y=1 color={s3} -> Ok(0) *color=0xff405060',
    'GdipCreateFromHDC hdc={hdc} hdc.kind=memory hdc.width=4 hdc.height=4 hdc.bpp=32 hdc.size=64 hdc.kept="009-hdc.bin" '
    'graphics={s5} -> Ok(0) *graphics={g}',
    'GdipDrawImageRectRectI graphics={g} image={b1} dstx=0 dsty=0 dstwidth=4 dstheight=4 srcx=0 srcy=0 srcwidth=2 '
    'srcheight=2 srcUnit=UnitPixel(2) imageAttributes=NULL callback={callback} callback.kind=callback callbackData=NULL '
    '-> Ok(0)',
    'GdipGetImageWidth image={bad} width=NULL -> InvalidParameter(2)',
    'GdipCreatePen1 color=0xff000000 width=1 unit=UnitWorld(0) pen=NULL -> InvalidParameter(2)',
    'GdipDeleteGraphics graphics={g} -> Ok(0)',
    'GdipDisposeImage image={b2} -> Ok(0)',
    'GdipDisposeImage image={b1} -> Ok(0)',
    'GdiplusShutdown token={token} -> void',
]


def hand_made(folder):
    """The trace folder of HAND_MADE."""
    os.makedirs(folder)
    png = os.path.join(folder, '004-stream.bin')
    picture = Image.new('RGBA', (2, 2), (1, 2, 3, 255))
    picture.putpixel((0, 1), (10, 11, 12, 255))
    picture.save(png, 'PNG')
    names = {name: address(0x00a1b000 + 0x100 * n) for n, name in
             enumerate(['b1', 'b2', 'g', 'stream', 'pixels', 'locked', 'hdc', 'callback'])}
    names.update({f's{n}': address(0x0061fe00 + 4 * n) for n in range(1, 6)}, token=address(0xdeadbeef),
                 bad=address(0xbad), png=os.path.getsize(png))
    with open(os.path.join(folder, 'calls.txt'), 'w') as f:
        f.write('# target="C:\\windows\\system32\\gdiplus.dll"\n')
        f.write(''.join(f'{n:03} {line.format(**names)}\n' for n, line in enumerate(HAND_MADE, 1)))
    # Pixels in memory as B, G, R, A: (1, 1) is 0xff102030; (0, 1) is written into the locked bits.
    with open(os.path.join(folder, '002-scan0.bin'), 'wb') as f:
        f.write(bytes(12) + bytes((0x30, 0x20, 0x10, 0xff)))
    with open(os.path.join(folder, '007-lockedBitmapData.bin'), 'wb') as f:
        f.write(bytes(8) + bytes((0x60, 0x50, 0x40, 0xff)) + bytes(4))
    # The memory DC's bitmap: 4 x 4 of blue, top-down.
    with open(os.path.join(folder, '009-hdc.bin'), 'wb') as f:
        f.write(bytes((0xff, 0, 0, 0)) * 16)
    return names


def every_function(folder):
    """A trace of a call of every function the annotation declares, each argument a value of its type
    and role as the tracer writes one, each out-pointer given something back."""
    lines = []
    for n, function in enumerate(interface.read(os.path.join(ROOT, 'trace', 'interface.txt')).values(), 1):
        asked, given = [], []
        for p in function.parameters:
            base, depth = replay.base_of(p.type), replay.depth_of(p.type)
            if p.role != 'in' and depth:
                value = '0x0061fe00'
                target = replay.pointee(p.type)
                back = (address(0x00a1b000 + n) if replay.is_thing(target)
                        else '"x"' if replay.base_of(target) == 'WCHAR' else '1')
                given.append(f'*{p.name}={back}')
            elif depth and p.count and p.kind != 'bytes':
                element = replay.pointee(p.type)
                pairs = 'Point' in base or base == 'CharacterRange'
                value = ('[{1,2,3,4},{3,4,5,6}]' if 'Rect' in base else '[{1,2},{3,4}]' if pairs
                         else f'[{address(0x00a1b000)},{address(0x00a1b100)}]' if replay.depth_of(element) else '[1,2]')
            elif depth:
                value = ('"C:\\users\\me\\x.png"' if base == 'WCHAR' else '{557CF406-1A04-11D3-9A73-0000F81EF32E}'
                         if base in ('CLSID', 'GUID') else '{0,0,4,4}' if 'Rect' in base else address(0x00a1b000))
            elif '&' in p.type:
                value = '{1,2,3,4}' if 'Rect' in base else '{1,2}'
            else:
                value = '{557CF406-1A04-11D3-9A73-0000F81EF32E}' if base == 'GUID' else '1'
            asked.append(f'{p.name}={value}')
        result = {'GpStatus': 'Ok(0)', 'void': 'void'}.get(function.result, address(0x00a1c000))
        lines.append(f'{n:03} {function.name} {" ".join(asked)} -> {result}{"".join(" " + g for g in given)}')
    os.makedirs(folder)
    with open(os.path.join(folder, 'calls.txt'), 'w') as f:
        f.write(''.join(line + '\n' for line in lines))
    return lines


class HandMade(unittest.TestCase):
    def setUp(self):
        self.assertTrue(WINE, 'no Wine command in TOUR_WINE')
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def test_kept_bytes_a_bad_pointer_and_a_failed_call_replay_as_they_were(self):
        folder = os.path.join(self.scratch, 'trace')
        names = hand_made(folder)
        status, lines, replay_trace, unexact = replayed(folder, os.path.join(self.scratch, 'replay'))
        self.assertEqual(status, 0, lines)
        with open(os.path.join(replay_trace, 'calls.txt')) as f:
            made = {c.number: c for c in map(trace_file.parse_call, f.read().splitlines()[1:])}
        found = differences(folder, replay_trace)
        # The values given back are those of the bytes kept; the callback is the replay's own.
        expected = []
        if re.fullmatch(r'0x[0-9a-f]+', made['007'].args['lockedBitmapData']):
            # A tracer that writes the locked data by its address, not as the record it keeps.
            expected.insert(0, 'GdipBitmapUnlockBits: asked otherwise, lockedBitmapData: '
                               '{Width=2 Height=2 Stride=8 PixelFormat=2498570 Scan0=pointer} → pointer')
        self.assertEqual(found, expected)
        self.assertEqual(printed(lines), statuses(folder))
        # Every call was made as it was: the abort callback is one of the replay's that never aborts.
        self.assertEqual(unexact, [])
        self.assertEqual(made['011'].args['image'], names['bad'])
        self.assertNotEqual(made['010'].args['callback'], 'NULL')
        self.assertEqual(made['010'].argument('callback').attr('kind'), 'callback')

    def test_a_call_of_every_function_the_annotation_declares_builds(self):
        folder = os.path.join(self.scratch, 'trace')
        lines = every_function(folder)
        source = replay.write_program(folder, os.path.join(self.scratch, 'replay'))
        self.assertTrue(replay.build_program(source, replay.target_of(folder)).is_file())
        with open(source) as f:
            made = re.findall(r'^    // (\d+ \w+)$', f.read(), re.MULTILINE)
        self.assertEqual(made, [' '.join(line.split(' ')[:2]) for line in lines])
        # Each call it could not make as it was names the parameter, and why.
        for number, name, why in replay.not_replayed(source.parent):
            self.assertRegex(why, r'^\w+: .+', (number, name))

    def test_what_cannot_be_replayed_is_said_in_one_line(self):
        folder = os.path.join(self.scratch, 'trace')
        hand_made(folder)
        os.remove(os.path.join(folder, '004-stream.bin'))
        empty = os.path.join(self.scratch, 'empty')
        os.makedirs(empty)
        with open(os.path.join(empty, 'calls.txt'), 'w') as f:
            f.write('001 GdiplusStartup token=0x0061fe50 input={Gdiplus')
        cases = [
            (os.path.join(self.scratch, 'nowhere'), 'no such trace folder'),
            (empty, 'calls.txt holds no whole call (its one line is cut short)'),
            (os.path.join(self.scratch, 'empty', 'calls.txt'), 'not a folder'),
            (folder, '1 file that calls.txt names is missing (004-stream.bin)'),
        ]
        for trace, said in cases:
            with self.subTest(said):
                done = subprocess.run([sys.executable, os.path.join(ROOT, 'scripts', 'replay'), 'check', trace],
                                      capture_output=True, text=True, timeout=LIMIT)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, '')
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)


class FrontDoor(unittest.TestCase):
    """./run --replay, as a user gives it a trace folder: by a path from where they stand."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def run_replay(self, trace):
        done = subprocess.run([os.path.join(ROOT, 'run'), '--replay', trace], cwd=self.scratch, capture_output=True,
                              text=True, errors='replace', timeout=LIMIT)
        lines = done.stdout.replace('\r', '').splitlines()
        # What the run made in the checkout: the replay's program and its trace.
        for line in lines:
            made = re.match(r'run: building the replay of .* in (build/replay/\S+)$', line) or \
                re.match(r'run: the trace is in (.+?): ', line)
            if made:
                self.addCleanup(shutil.rmtree, os.path.join(ROOT if made.group(1).startswith('build/') else self.scratch,
                                                            made.group(1)), True)
        return done.returncode, lines, done.stderr

    def test_run_replay_says_how_the_calls_went_again(self):
        folder = os.path.join(self.scratch, 'mailed to me', 'trace')
        hand_made(folder)
        # Every call, the locked bits and the callback too, can be made as it was.
        with open(os.path.join(folder, 'calls.txt')) as f:
            header, *lines = f.read().splitlines()
        kept = [line.split(' ', 1)[1] for line in lines]
        alike = ''.join(f'{n:03} {line}\n' for n, line in enumerate(kept, 1))
        cases = [
            ('alike', alike, 0, f'replay: {len(kept)} calls: {len(kept)} replayed alike, 0 differ, 0 not replayed exactly'),
            ('a status the library does not give', alike.replace('width=NULL -> InvalidParameter(2)', 'width=NULL -> Ok(0)'),
             1, 'first call that differs: GdipGetImageWidth: Ok(0) → InvalidParameter(2)'),
            ('cut inside a line', alike + f'{len(kept) + 1:03} GdipDisposeImage ima', 0,
             f'replay: {len(kept)} calls: {len(kept)} replayed alike, 0 differ, 0 not replayed exactly'),
        ]
        for what, calls_txt, status, said in cases:
            with self.subTest(what):
                with open(os.path.join(folder, 'calls.txt'), 'w') as f:
                    f.write(header + '\n' + calls_txt)
                got, out, err = self.run_replay(os.path.join('mailed to me', 'trace'))
                self.assertEqual(got, status, '\n'.join(out) + err)
                self.assertIn(said, [line.strip() for line in out], out)
                if what == 'cut inside a line':
                    self.assertIn(f'calls.txt ends inside a line (the run was cut short there): the {len(kept)} whole '
                                  'calls before it are replayed', err)
        got, out, err = self.run_replay('nowhere')
        self.assertEqual((got, out), (2, []))
        self.assertEqual(err.splitlines(), [f'replay: {os.path.join(self.scratch, "nowhere")}: no such trace folder'])


if __name__ == '__main__':
    unittest.main()
