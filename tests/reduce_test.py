"""./run --reduce: the slice of a trace that one call depends on (report/reduce.py) over small traces
made by hand, and the reduced program of round_trip's GIF save, built and run under Wine 5.0 and
8.0 (scripts/reduce)."""
import os
import subprocess
import tempfile
import time
import unittest

from helpers import LIMIT, ROOT, left_after, processes_naming, stop, text
from report import reduce, trace_file

START = ('001 GdiplusStartup token=0x0040a000 input={GdiplusVersion=1 DebugEventCallback=NULL '
         'SuppressBackgroundThread=FALSE SuppressExternalCodecs=FALSE} output=NULL -> Ok(0) *token=0xdeadbeef')
END = 'GdiplusShutdown token=0xdeadbeef -> void'
GIF = '{557CF402-1A04-11D3-9A73-0000F81EF32E}'
PNG = '{557CF406-1A04-11D3-9A73-0000F81EF32E}'
ENCODERS = (f'numEncoders=2 size=152 encoders=0x00c7a8c0 -> Ok(0) encoders[0]={{mime="image/gif" clsid={GIF}}} '
            f'encoders[1]={{mime="image/png" clsid={PNG}}}')
SCAN0 = 'width=4 height=4 stride=16 format=PixelFormat32bppARGB(0x26200a) scan0=NULL'


def numbered(lines):
    """A Run of the lines, numbered from 002 after the start-up, with the shut-down last."""
    text = [START] + [f'{n:03} {line}' for n, line in enumerate(lines + [END], 2)]
    run = trace_file.Run(found=True, notes=[], calls=[trace_file.parse_call(line) for line in text])
    assert None not in run.calls, text
    return run


# A GDI bitmap taken twice, and a device context drawn on, then taken again.
OWN_HANDLES = [
    'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hbm.dib=TRUE hbm.size=9216 '
    'hbm.kept="002-hbm.bin" hpal=NULL bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
    'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hbm.dib=TRUE hbm.size=9216 '
    'hbm.kept="002-hbm.bin" hpal=NULL bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
    'GdipCreateFromHDC hdc=0x01010050 hdc.kind=memory hdc.width=48 hdc.height=48 hdc.bpp=32 '
    'graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
    'GdipCreatePen1 color=0xff000000 width=1 unit=UnitPixel(2) pen=0x0062fd20 -> Ok(0) *pen=0x00a60000',
    'GdipDrawLineI graphics=0x00a50000 pen=0x00a60000 x1=0 y1=0 x2=9 y2=9 -> Ok(0)',
    'GdipCreateFromHDC hdc=0x01010050 hdc.kind=memory hdc.width=48 hdc.height=48 hdc.bpp=32 '
    'graphics=0x0062fd30 -> Ok(0) *graphics=0x00a70000',
    'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=48']

# (what, the calls after the start-up, the call reduced, the calls kept besides start-up and shut-down)
CASES = [
    ('a call on an object changed by an earlier call keeps that call; an unrelated object\'s calls go',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
      'GdipBitmapSetPixel bitmap=0x00a10000 x=1 y=1 color=0xff0000ff -> Ok(0)',
      'GdipBitmapSetPixel bitmap=0x00a20000 x=2 y=2 color=0xff00ff00 -> Ok(0)',
      # A number given back is not where every equal number came from.
      'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=1',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0xff0000ff'],
     '007', {'002', '004'}),
    ('a call whose input came from another\'s output keeps it: a count by its name, a GUID from a list',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipGetImageEncodersSize numEncoders=0x0062fd68 size=0x0062fd6c -> Ok(0) *numEncoders=2 *size=152',
      f'GdipGetImageEncoders {ENCODERS}',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\a.gif" clsidEncoder={GIF} mime="image/gif" '
      'encoderParams=NULL -> Ok(0) file=24 copy="005-wrote-a.gif"'],
     '005', {'002', '003', '004'}),
    ('a pixel format that came back is a value, not an object: a lock passing it does not count',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
      'GdipGetImagePixelFormat image=0x00a20000 format=0x0062fd44 -> Ok(0) *format=PixelFormat32bppARGB(0x26200a)',
      'GdipBitmapLockBits bitmap=0x00a10000 rect=NULL flags=ImageLockModeRead(0x1) '
      'format=PixelFormat32bppARGB(0x26200a) lockedBitmapData=0x0062fd50 -> Ok(0)',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a30000'],
     '006', {'003', '004'}),
    ('an object given back at an address freed before is another object: the first one\'s calls go',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipBitmapSetPixel bitmap=0x00a10000 x=1 y=1 color=0xff0000ff -> Ok(0)',
      'GdipDisposeImage image=0x00a10000 -> Ok(0)',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0'],
     '006', {'005'}),
    ('what was drawn on a graphics of the image, with the brush and what made it, changed the image',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipCreateSolidFill color=0xff0000ff brush=0x0062fd20 -> Ok(0) *brush=0x00a30000',
      'GdipCreateSolidFill color=0xff00ff00 brush=0x0062fd20 -> Ok(0) *brush=0x00a40000',
      'GdipGetImageGraphicsContext image=0x00a10000 graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
      'GdipFillRectangleI graphics=0x00a50000 brush=0x00a30000 x=0 y=0 width=2 height=2 -> Ok(0)',
      'GdipDeleteGraphics graphics=0x00a50000 -> Ok(0)',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0xff0000ff'],
     '008', {'002', '003', '005', '006', '007'}),
    ('a graphics of the image, deleted, and another at its address: the other\'s calls go',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
      'GdipGetImageGraphicsContext image=0x00a10000 graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
      'GdipDeleteGraphics graphics=0x00a50000 -> Ok(0)',
      'GdipGetImageGraphicsContext image=0x00a20000 graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
      'GdipGraphicsClear graphics=0x00a50000 color=0xff00ff00 -> Ok(0)',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0'],
     '008', {'002', '004', '005'}),
    ('a file or a stream read back keeps the call that wrote it, not the one before it',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\a.png" clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) file=90 copy="003-wrote-a.png"',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\b.png" clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) file=90 copy="004-wrote-b.png"',
      f'GdipSaveImageToStream image=0x00a10000 stream=0x01590000 clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) stream.size=90 stream.kept="005-stream.bin"',
      'GdipCreateBitmapFromFile filename="C:\\t\\a.png" file=90 copy="006-read-a.png" bitmap=0x0062fd00 '
      '-> Ok(0) *bitmap=0x00a20000',
      'GdipCreateBitmapFromStream stream=0x01590000 stream.size=90 stream.kept="005-stream.bin" '
      'bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a30000',
      'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=4',
      'GdipGetImageWidth image=0x00a30000 width=0x0062fd40 -> Ok(0) *width=4'],
     '008', {'002', '003', '006'}),
    ('bytes a call wrote to one stream and another read from a second stream keep the writer',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipSaveImageToStream image=0x00a10000 stream=0x01590000 clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) stream.size=90 stream.kept="003-stream.bin"',
      'GdipCreateBitmapFromStream stream=0x01590100 stream.size=90 stream.kept="003-stream.bin" '
      'bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a30000',
      'GdipGetImageWidth image=0x00a30000 width=0x0062fd40 -> Ok(0) *width=4'],
     '005', {'002', '003', '004'}),
    ('a device context whose bits the line keeps is taken as its record says, what drew on it before goes',
     [line.replace('hdc.bpp=32 graphics=0x0062fd30 -> Ok(0) *graphics=0x00a70000',
                   'hdc.bpp=32 hdc.size=9216 hdc.kept="007-hdc.bin" graphics=0x0062fd30 -> Ok(0) *graphics=0x00a70000')
      for line in OWN_HANDLES],
     '007', set()),
    ('a GDI bitmap of the program\'s own is taken as its record says, not as other calls took it',
     OWN_HANDLES, '008', {'003'}),
    ('a device context of the program\'s own keeps what drew on it before: a graphics of it and its pen',
     OWN_HANDLES, '007', {'004', '005', '006'}),
]


class Slice(unittest.TestCase):
    def test_each_call_keeps_what_it_depends_on_and_nothing_else(self):
        for what, lines, target, others in CASES:
            run = numbered(lines)
            last = run.calls[-1].number
            with self.subTest(what):
                index = next(i for i, call in enumerate(run.calls) if call.number == target)
                kept = {run.calls[i].number for i in reduce.reduced(run, index)}
                self.assertEqual(kept, {'001', target, last} | others)

    def test_round_trips_gif_save_keeps_start_up_the_encoders_the_bitmap_the_save_and_shut_down(self):
        # Three passes as round_trip makes them, each with a bitmap at the same address.
        lines = []
        for n, (clsid, name) in enumerate([(PNG, 'png'), (GIF, 'gif'), (PNG, 'bmp')]):
            first = 2 + 5 * n
            lines += ['GdipGetImageEncodersSize numEncoders=0x0062fd68 size=0x0062fd6c -> Ok(0) *numEncoders=2 '
                      '*size=152',
                      f'GdipGetImageEncoders {ENCODERS}',
                      'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hpal=NULL '
                      'bitmap=0x0062fd7c -> Ok(0) *bitmap=0x002148d0',
                      f'GdipSaveImageToFile image=0x002148d0 filename="C:\\t\\ant.{name}" clsidEncoder={clsid} '
                      f'mime="image/{name}" encoderParams=NULL -> Ok(0) file=24 copy="{first + 3:03}-wrote-ant.{name}"',
                      'GdipDisposeImage image=0x002148d0 -> Ok(0)']
        run = numbered(lines)
        kept = [run.calls[i].name for i in reduce.reduced(run, 9)]
        self.assertEqual(run.calls[9].args['filename'], '"C:\\t\\ant.gif"')
        self.assertEqual(kept, ['GdiplusStartup', 'GdipGetImageEncodersSize', 'GdipGetImageEncoders',
                                'GdipCreateBitmapFromHBITMAP', 'GdipSaveImageToFile', 'GdiplusShutdown'])
        self.assertEqual(list(reduce.reduced(run, 9)), [0, 6, 7, 8, 9, 16])


def configuration(folder, wine, source, calls, target='i686', screen='none'):
    """A configuration's folder as scripts/matrix leaves it, with these calls."""
    os.makedirs(folder)
    for name, value in (('calls.txt', '\n'.join(calls) + '\n'), ('target', target), ('screen', screen),
                        ('wine-source', source), ('wine-version', wine), ('exit-status', '0')):
        with open(os.path.join(folder, name), 'w') as f:
            f.write(value + '\n')
    return folder


def reduce_command(*args, cwd=ROOT, limit=LIMIT):
    """(exit status, standard output, standard error) of ./run --reduce ARGS from cwd."""
    done = subprocess.run([os.path.join(ROOT, 'run'), '--reduce', *args], cwd=cwd, capture_output=True, text=True,
                          errors='replace', timeout=limit, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


class Refused(unittest.TestCase):
    def test_what_cannot_start_is_said_in_one_line_with_exit_status_2(self):
        scratch = tempfile.TemporaryDirectory(prefix='reduce refused ')
        self.addCleanup(scratch.cleanup)
        calls = [line.replace('GdipSaveImageToFile', 'GdipSaveImageToFile') for line in
                 [START, f'002 GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
                  f'003 GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\a.gif" clsidEncoder={GIF} '
                  'encoderParams=NULL -> GenericError(1) file=0 copy="003-wrote-a.gif"', f'004 {END}']]
        old = configuration(os.path.join(scratch.name, '01-wine-5.0.3-i686-no-screen'), 'wine-5.0.3', 'Debian 11 root',
                            calls)
        same = configuration(os.path.join(scratch.name, '11-wine-8.0-i686-no-screen'), 'wine-8.0', 'this machine',
                             calls)
        wide = configuration(os.path.join(scratch.name, '12-wine-8.0-x86_64-no-screen'), 'wine-8.0', 'this machine',
                             [c.replace('GenericError(1)', 'Ok(0)') for c in calls], target='x86_64')
        os.remove(os.path.join(configuration(os.path.join(scratch.name, 'half'), 'wine-8.0', 'this machine', calls),
                               'wine-source'))
        brought = configuration(os.path.join(scratch.name, '31-wine-8.0-i686-no-screen'), 'wine-8.0', 'this machine',
                                calls)
        with open(os.path.join(brought, 'library'), 'w') as f:
            f.write('gdiplus.dll\n' + 'ab' * 32 + '\n')
        cases = [
            ((old, '--call', '5'), 'reduce: --call 5: no such call in 01-wine-5.0.3-i686-no-screen/calls.txt '
                                   '(its calls are 001 to 004)'),
            ((old, 'half'), 'reduce: half: not a configuration of a matrix (no wine-source); give a folder under '
                            'build/matrix/, such as build/matrix/01-wine-5.0.3-i686-no-screen'),
            ((old, '.'), 'reduce: .: not a configuration of a matrix (no calls.txt); give a folder under '
                         'build/matrix/, such as build/matrix/01-wine-5.0.3-i686-no-screen'),
            ((old, same), 'reduce: no call differs between 01-wine-5.0.3-i686-no-screen and '
                          '11-wine-8.0-i686-no-screen'),
            ((old, wide), 'reduce: 01-wine-5.0.3-i686-no-screen is of i686 and 12-wine-8.0-x86_64-no-screen of '
                          'x86_64; give two configurations of one target'),
            ((old, same, '--wine', '/usr/bin/wine'), 'reduce: --wine belongs to --reduce TRACE --call N: two '
                                                     'configurations bring their own'),
            ((old, '--call', '3', '--depth', '7'),
             'reduce: --depth: "7" is not a screen depth; give one of 8, 15, 16, 24'),
            ((old, brought), 'reduce: 31-wine-8.0-i686-no-screen: ran against gdiplus.dll of the user\'s own, which '
                             'its folder does not hold; give configurations of the Wines\' own libraries'),
            ((old, '--call', '3', '--out', '.'),
             'reduce: --out .: there already, and not a reduced program\'s folder; give a new one'),
            ((old,), 'reduce: give two configurations of a matrix (--reduce CONFIG_A CONFIG_B), or a trace and a call '
                     '(--reduce TRACE --call N)'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                # From the folder that holds them, as the user names them there.
                status, out, error = reduce_command(*(os.path.basename(a) if a.startswith(scratch.name) else a
                                                      for a in args), cwd=scratch.name)
                self.assertEqual((status, out, error), (2, '', line + '\n'))
        self.assertFalse(os.path.exists(os.path.join(ROOT, 'build', 'reduce', '01-wine-5.0.3-i686-no-screen-call-003')))


class UnderWine(unittest.TestCase):
    """round_trip's GIF save, GenericError(1) under Wine 5.0 and Ok(0) under 8.0 with no screen, reduced."""

    def test_the_gif_save_reduced_under_wine_5_and_8_shows_both_statuses(self):
        scratch = tempfile.TemporaryDirectory(prefix='reduce under wine ')
        self.addCleanup(scratch.cleanup)
        matrix = os.path.join(scratch.name, 'matrix')
        # A matrix and the reduced program's three runs of a matrix each: under a loaded machine's
        # Wine, minutes; the limits are a safety net over that.
        done = subprocess.run([os.path.join(ROOT, 'scripts', 'matrix'), '--screens', 'none', '--out', matrix],
                              cwd=ROOT, capture_output=True, text=True, timeout=LIMIT * 3, stdin=subprocess.DEVNULL)
        self.assertIn(done.returncode, (0, 1), done.stdout + done.stderr)
        folders = sorted(os.listdir(matrix))
        old = next(f for f in folders if f.endswith('-wine-5.0.3-i686-no-screen'))
        new = next(f for f in folders if f.endswith('-wine-8.0-i686-no-screen'))
        saves = [[c for c in trace_file.read_calls(os.path.join(matrix, f)).calls if c.number == '024'][0]
                 for f in (old, new)]
        self.assertEqual([(c.name, c.result) for c in saves],
                         [('GdipSaveImageToFile', 'GenericError(1)'), ('GdipSaveImageToFile', 'Ok(0)')])

        # From a folder with a space in its name, by paths from there.
        status, out, error = reduce_command(os.path.join('matrix', old), os.path.join('matrix', new),
                                            '--out', 'reduced', cwd=scratch.name, limit=LIMIT * 3)
        lines = out.splitlines()
        self.assertEqual(status, 0, out + error)
        self.assertEqual(lines[0], f'reduce: call 024 GdipSaveImageToFile of matrix/{old} is the first that differs '
                         f'from matrix/{new}: GdipSaveImageToFile %TEMP%\\ant.gif: GenericError(1) → Ok(0), '
                         'file: 0 → 24')
        listed = lines[2:lines.index(next(line for line in lines[2:] if not line.startswith('  ')))]
        kept = [line.split(':')[0].strip() for line in listed]
        self.assertEqual(kept, ['001 GdiplusStartup', '021 GdipGetImageEncodersSize', '022 GdipGetImageEncoders',
                                '023 GdipCreateBitmapFromHBITMAP', '024 GdipSaveImageToFile', '042 GdiplusShutdown'])
        # The line that builds it, from its folder, as the program's head says it too.
        build = lines[lines.index(next(line for line in lines if line.endswith('built in its folder with:'))) + 1]
        self.assertRegex(build, r'^  i686-w64-mingw32-g\+\+ .*-o replay\.exe replay\.cpp')
        self.assertIn('reduce: under Wine 5.0.3 (Debian 11 root), i686, no screen: GdipSaveImageToFile -> '
                      'GenericError(1)', lines)
        self.assertIn('reduce: under Wine 8.0 (this machine), i686, no screen: GdipSaveImageToFile -> Ok(0)', lines)
        self.assertEqual(lines[-1], 'reduce: it shows the difference: GdipSaveImageToFile %TEMP%\\ant.gif: '
                         'GenericError(1) → Ok(0), file: 0 → 24, as in the two configurations')
        # The program makes those calls and no others, each named in its source by its number in the trace.
        reduced = os.path.join(scratch.name, 'reduced')
        runs = [os.path.join(reduced, 'runs', f) for f in sorted(os.listdir(os.path.join(reduced, 'runs')))
                if os.path.isfile(os.path.join(reduced, 'runs', f, 'calls.txt'))]
        made = {tuple(c.name for c in trace_file.read_calls(r).calls) for r in runs}
        self.assertEqual(made, {('GdiplusStartup', 'GdipGetImageEncodersSize', 'GdipGetImageEncoders',
                                 'GdipCreateBitmapFromHBITMAP', 'GdipSaveImageToFile', 'GdiplusShutdown')})
        source = next(os.path.join(reduced, 'program', f) for f in os.listdir(os.path.join(reduced, 'program'))
                      if f.endswith('.cpp'))
        with open(source) as f:
            program = f.read()
        self.assertIn(f'// Build, in this folder: {build.strip()}\n', program)
        for number in ('001', '021', '022', '023', '024', '042'):
            self.assertRegex(program, rf'(?m)^\s*/[/*].*\b{number}\b')
        self.assertNotRegex(program, r'GdipDisposeImage|GdipCreateBitmapFromFile')

        # One call of the 5.0 trace under this machine's Wine, 8.0: compared with the trace.
        for call, expected_status, last in (
                ('24', 0, 'reduce: it shows a difference between the trace and the run: GdipSaveImageToFile '
                          '%TEMP%\\ant.gif: GenericError(1) → Ok(0), file: 0 → 24'),
                ('21', 1, 'reduce: it does not show a difference: GdipGetImageEncodersSize did the same in the trace '
                          'and in the run')):
            with self.subTest(call=call):
                status, out, error = reduce_command(os.path.join('matrix', old), '--call', call, '--out', 'one',
                                                    cwd=scratch.name, limit=LIMIT * 3)
                self.assertEqual((status, out.splitlines()[-1]), (expected_status, last), out + error)
        # Nothing it started is left running, and a SIGTERM while the matrix runs ends it all too.
        self.assertEqual(left_after(lambda: [p for p in processes_naming(scratch.name)]), [])
        stopped = subprocess.Popen([os.path.join(ROOT, 'run'), '--reduce', os.path.join('matrix', old),
                                    os.path.join('matrix', new), '--out', 'stopped'], cwd=scratch.name,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.addCleanup(stop, stopped)
        log = os.path.join(scratch.name, 'stopped', 'runs.log')
        deadline = time.monotonic() + LIMIT
        while not (os.path.exists(log) and '[1/' in text(log)) and time.monotonic() < deadline:
            self.assertIsNone(stopped.poll(), 'it ended before its matrix ran')
            time.sleep(0.1)
        stopped.terminate()
        self.assertEqual(stopped.wait(timeout=LIMIT), 143)
        self.assertEqual(left_after(lambda: [p for p in processes_naming(scratch.name)]), [])


if __name__ == '__main__':
    unittest.main()
