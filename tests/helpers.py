"""What the Python tests share: running the project's commands; the stand-in gdiplus.dll of the
target under test (STAND_IN_GDIPLUS_DLL) as the user's own library, with a scenario that sets its
answers (CTest gives the target, ROUND_TRIP_TARGET); the processes a run leaves; and the trace
and matrix folders that the report's tests build from res/ant.bmp."""
import contextlib
import functools
import io
import json
import os
import re
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from typing import Optional

from report import trace_file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_BITMAP = os.path.join(ROOT, 'res', 'ant.bmp')
TARGET = os.environ.get('ROUND_TRIP_TARGET', 'i686')
STAND_IN = os.environ.get('STAND_IN_GDIPLUS_DLL', '')
# A windowscodecs.dll of the user's own that forwards to this machine's Wine's, saying each call on
# standard error, and one that does not load (tests/stand_in_windowscodecs.cpp).
STAND_IN_CODECS = os.environ.get('STAND_IN_WINDOWSCODECS_DLL', '')
STAND_IN_CODECS_NOT_LOADING = os.environ.get('STAND_IN_WINDOWSCODECS_NOT_LOADING', '')
# gdiplus_tour.exe of the target under test: a program that calls a broad slice of GDI+ (tour_test.py).
TOUR = os.environ.get('GDIPLUS_TOUR_EXE', '')

# Every encoder, a read-back depth of its own for each bitmap read back, and
# a third save (pass #2) that fails.
ENCODERS = {'image/bmp': '{557CF400-1A04-11D3-9A73-0000F81EF32E}',
            'image/jpeg': '{557CF401-1A04-11D3-9A73-0000F81EF32E}',
            'image/gif': '{557CF402-1A04-11D3-9A73-0000F81EF32E}',
            'image/tiff': '{557CF405-1A04-11D3-9A73-0000F81EF32E}',
            'image/png': '{557CF406-1A04-11D3-9A73-0000F81EF32E}'}
DEPTHS = [1, 4, 8, 16, 24]  # the exported file's read-back, then passes #0, #1, #3, #4
SCENARIO = (''.join(f'encoder {mime} {clsid}\n' for mime, clsid in ENCODERS.items())
            + ''.join(f'read {i} bpp {bpp}\n' for i, bpp in enumerate(DEPTHS, 1))
            + 'save 3 fails\n')
# What the program prints over it after its first two lines (the test bitmap's
# own depth, which the screen decides).
ANSWERS = ['image2 bpp: 1', '#0', 'image2 bpp: 4', '#1', 'image2 bpp: 8', '#2', 'failed at #2',
           '#3', 'image2 bpp: 16', '#4', 'image2 bpp: 24']


# A safety net for a command that builds or runs Wine: many times what the slowest run takes on any machine
# of this kind (32-bit Wine through qemu-user, cold, another run beside it), and below CTest's limit for a
# test (TEST_TIMEOUT in tests/CMakeLists.txt), so that a test that hangs fails saying what it ran.
LIMIT = 240


def run(*args, env=None):
    """(exit status, stdout lines without CRs, stderr) of a command in the checkout."""
    done = subprocess.run(args, cwd=ROOT, env=env, capture_output=True, text=True, errors='replace', timeout=LIMIT)
    return done.returncode, done.stdout.replace('\r', '').splitlines(), done.stderr


# How long what was told to end may take to be gone (the kernel ending a namespace, a command its
# last step) on a loaded machine: far less than the sleep of 300 s that the tests leave behind.
SETTLE = 30


def left_after(find):
    """What FIND (a function listing what is left) lists once it lists nothing, or SETTLE seconds from now."""
    deadline = time.monotonic() + SETTLE
    while (left := find()) and time.monotonic() < deadline:
        time.sleep(0.1)
    return left


def stop(process):
    """Ends a process started in a session of its own, its whole group, and reaps it."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.communicate()


def report_command(name, *args):
    """A report command run as a user runs it, from the checkout: python3 -m report.NAME ARGS."""
    return subprocess.run([sys.executable, '-m', f'report.{name}', *args], cwd=ROOT, capture_output=True,
                          text=True, encoding='utf-8', timeout=30)


def program_lines(lines):
    """What the program printed in ./run's output, from its first line to its exit status."""
    first = next(i for i, line in enumerate(lines) if line.startswith('image1 bpp: '))
    last = next(i for i, line in enumerate(lines) if line.startswith('exit status: '))
    return lines[first:last + 1]


def script(path, text):
    """An executable shell script at PATH (its folder made), for a stand-in of a tool."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + text)
    os.chmod(path, 0o755)
    return path


def text(path):
    with open(path, errors='replace') as f:
        return f.read()


def codecs_forwarded(folder, env):
    """ENV with what the stand-in windowscodecs.dll forwards to: a copy in FOLDER of this machine's
    Wine's own, with Wine's mark of a built-in DLL cleared, as the runs clear it in the DLLs they
    bring; under their native-only order for windowscodecs.dll Wine loads no other."""
    wine_dlls = {'i686': '/usr/lib/i386-linux-gnu/wine/i386-windows',
                 'x86_64': '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows'}[TARGET]
    copy = os.path.join(folder, 'wine-windowscodecs.dll')
    with open(os.path.join(wine_dlls, 'windowscodecs.dll'), 'rb') as f:
        image = bytearray(f.read())
    image[64:80] = bytes(16)
    with open(copy, 'wb') as f:
        f.write(image)
    return dict(env, STAND_IN_WINDOWSCODECS_REAL='Z:' + copy.replace('/', '\\'))


class StandInScenario(unittest.TestCase):
    """The scenario above, in a scratch folder; self.env hands it to the stand-in."""
    def setUp(self):
        self.assertTrue(os.path.isfile(STAND_IN), f'no stand-in library at {STAND_IN!r}')
        self.scratch = tempfile.TemporaryDirectory()
        scenario = os.path.join(self.scratch.name, 'scenario.txt')
        with open(scenario, 'w') as f:
            f.write(SCENARIO)
        self.env = dict(os.environ, STAND_IN_GDIPLUS_SCENARIO=scenario)

    def tearDown(self):
        self.scratch.cleanup()


# The processes a run leaves.

def stat(pid):
    """The fields of /proc/PID/stat after the command's name (state, parent, group, ...), or None when it is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()
    except OSError:
        return None


def alive(pid):
    """Running, and not a zombie waiting to be reaped."""
    fields = stat(pid)
    return fields is not None and fields[0] != 'Z'


def in_namespace(pid, namespace):
    """The live process that is PID in the PID namespace NAMESPACE (as /proc/self/ns/pid names it), as this
    namespace numbers it, or None. A command in a namespace of its own writes its ids as it sees them: the
    same number here is another process."""
    if os.readlink('/proc/self/ns/pid') == namespace:
        return pid if alive(pid) else None
    for candidate in filter(str.isdigit, os.listdir('/proc')):
        try:
            if os.readlink(f'/proc/{candidate}/ns/pid') != namespace:
                continue
            with open(f'/proc/{candidate}/status') as f:
                ids = next(line for line in f if line.startswith('NSpid:')).split()[1:]
        except (OSError, StopIteration):
            continue
        if ids[-1] == str(pid) and alive(candidate):
            return candidate
    return None


def screen_running(state):
    """The X screen that an x-screen STATE file names, where it still runs: its process here, or None. The file
    holds the display, the server's process id and the PID namespace that id belongs to."""
    _, pid, namespace = text(state).split('\n')[:3]
    found = in_namespace(pid, namespace)
    if found is None:
        return None
    with open(f'/proc/{found}/comm') as f:
        return found if f.read().strip() == 'Xvfb' else None


def wine_processes(prefix):
    """The live processes whose Wine prefix is PREFIX: a server, its services, programs."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                environ = f.read().split(b'\0')
        except OSError:
            continue
        if f'WINEPREFIX={prefix}'.encode() in environ and alive(pid):
            found.append(pid)
    return found


def processes_naming(text):
    """The live processes whose environment or command line holds TEXT, described."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                environ = f.read()
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                command = f.read()
        except OSError:
            continue
        if (text.encode() in environ or text.encode() in command) and alive(pid):
            found.append(pid)
    return describe(found)


def describe(pids):
    """What each process is: its id, parent, group, and command line."""
    described = []
    for pid in pids:
        fields = stat(pid)
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                command = f.read().replace(b'\0', b' ').decode(errors='replace')[:80]
        except OSError:
            continue
        if fields is not None:
            described.append(f'{pid} parent {fields[1]} group {fields[2]}: {command}')
    return described


# Traces and matrix folders.

# GIFs whose header parses but which hold no picture. One has header, logical
# screen descriptor without a colour table, a comment and the trailer; the
# other, as Wine's encoder writes it, an image descriptor that no data follows.
GIF_WITHOUT_IMAGE = (b'GIF89a' + struct.pack('<HHBBB', 48, 48, 0, 0, 0)
                     + b'\x21\xfe\x06nodata\x00' + b'\x3b')
GIF_WITHOUT_IMAGE_DATA = (b'GIF89a' + struct.pack('<HHBBB', 48, 48, 0x77, 0, 0)
                          + b'\x2c' + struct.pack('<HHHHB', 0, 0, 48, 48, 0) + b'\x3b')


def pixel_difference(path):
    """How many pixels of the file differ from the test bitmap in RGB, and by how much at most."""
    from PIL import Image  # here: most tests never load Pillow
    with Image.open(TEST_BITMAP) as ours, Image.open(path) as theirs:
        ours, theirs = ours.convert('RGB').getdata(), theirs.convert('RGB').getdata()
    gaps = [max(abs(a - b) for a, b in zip(p, q)) for p, q in zip(ours, theirs) if p != q]
    return len(gaps), max(gaps, default=0)


ASSERTION = 'Assertion failed: pBitmap, file src/round_trip.cpp, line 159\n\n'
LIBRARY_SHA256 = '3f' * 32


def program_output(bpp, passes):
    """What the program prints: the three depths, then for each pass reached 'ok' (saved and read
    back), 'failed' (the save failed) or 'stop' (the read-back ended the program)."""
    lines = [f'image1 bpp: {bpp[0]}', f'image2 bpp: {bpp[1]}', f'image2 bpp: {bpp[2]}']
    for n, outcome in enumerate(passes):
        lines.append(f'#{n}')
        if outcome == 'ok':
            lines.append('image2 bpp: 32')
        elif outcome == 'failed':
            lines.append(f'failed at #{n}')
    return lines


COMPLETE_8 = program_output((8, 8, 32), ['ok'] * 5)
COMPLETE_32 = program_output((32, 32, 32), ['ok'] * 5)
STOPPED_32 = program_output((32, 32, 32), ['ok', 'ok', 'stop'])
GIF_FAILED_32 = program_output((32, 32, 32), ['ok', 'ok', 'failed', 'ok', 'ok'])
GIF_FAILED_8 = program_output((8, 8, 32), ['ok', 'ok', 'failed', 'ok', 'ok'])


@dataclass
class Save:
    """A pass's save as the trace records it."""
    extension: str
    data: Optional[bytes] = None    # the copy's bytes; None: the test bitmap in that format
    result: str = 'Ok(0)'           # what GDI+ answered the save
    read: str = 'Ok(0)'             # what it answered the read-back of a save that succeeded
    copy: bool = True               # whether the tracer's copy is in the folder
    traced_extra: int = 0           # calls.txt's size of the file, less the copy's


EXACT = [Save(extension) for extension in ('png', 'tif', 'gif', 'jpg', 'bmp')]
STOPPED_SAVES = EXACT[:2] + [Save('gif', GIF_WITHOUT_IMAGE_DATA, read='GenericError(1)')]
GIF_FAILED_SAVES = EXACT[:2] + [Save('gif', b'', result='GenericError(1)')] + EXACT[3:]


def write(folder, name, data):
    with open(os.path.join(folder, name), 'wb' if isinstance(data, bytes) else 'w') as f:
        f.write(data)


def save_copy(path, extension):
    """The test bitmap written by Pillow; a JPEG is lossy, the rest exact."""
    with open(path, 'wb') as f:
        f.write(copy_bytes(extension))


@functools.cache
def copy_bytes(extension):
    """The test bitmap in that format, encoded once a process."""
    from PIL import Image  # here: most tests never load Pillow
    if extension == 'bmp':
        with open(TEST_BITMAP, 'rb') as f:
            return f.read()
    out = io.BytesIO()
    with Image.open(TEST_BITMAP) as ant:
        (ant.convert('RGB') if extension == 'jpg' else ant).save(out, format=Image.registered_extensions()[f'.{extension}'],
                                                                 quality=75)
    return out.getvalue()


def differing_png(pixels):
    """A PNG of the test bitmap with this many pixels changed."""
    from PIL import Image  # here: most tests never load Pillow
    with Image.open(TEST_BITMAP) as ant:
        picture = ant.convert('RGB')
    for x in range(pixels):
        r, g, b = picture.getpixel((x, 0))
        picture.putpixel((x, 0), (r ^ 1, g, b))
    out = io.BytesIO()
    picture.save(out, 'PNG')
    return out.getvalue()


TEMP = 'C:\\users\\me\\Temp\\'


def make_configuration(folder, wine, target, screen, output, status, saves, error='', source=None, library=None,
                       temp=TEMP, newline=None):
    """A configuration's folder as scripts/matrix leaves it. status: a number, 'MISSING' or 'EMPTY';
    source None leaves wine-source out, as older folders have it. temp: the run's temporary folder;
    newline: what ends each line the program and the tracer wrote, where not as under Wine (CRLF, LF)."""
    os.makedirs(folder)
    calls, number = ['# target="C:\\windows\\system32\\gdiplus.dll"'], 1
    for save in saves:
        wrote, read = f'{number:03}-wrote-ant.{save.extension}', f'{number + 1:03}-read-ant.{save.extension}'
        path = os.path.join(folder, wrote)
        if save.data is None:
            save_copy(path, save.extension)
        else:
            write(folder, wrote, save.data)
        size = os.path.getsize(path)
        if save.result == 'Ok(0)':
            shutil.copy(path, os.path.join(folder, read))
        if not save.copy:
            os.remove(path)
        name = f'{temp}\\ant.{save.extension}'
        calls.append(f'{number:03} GdipSaveImageToFile image=0x00a1b310 filename="{name}" '
                     'clsidEncoder={557CF406-1A04-11D3-9A73-0000F81EF32E} mime="image/x" encoderParams=NULL '
                     f'-> {save.result} file={size + save.traced_extra} copy="{wrote}"')
        if save.result != 'Ok(0)':
            pass  # the program reads back only what was saved
        elif save.read == 'Ok(0)':
            calls.append(f'{number + 1:03} GdipCreateBitmapFromFile filename="{name}" file={size} copy="{read}" '
                         'bitmap=0x0061fe5c -> Ok(0) *bitmap=0x00a1b2c8')
            calls.append(f'{number + 2:03} GdipCreateHBITMAPFromBitmap bitmap=0x00a1b2c8 hbmReturn=0x0061fe58 '
                         'background=0xffffffff -> Ok(0) *hbmReturn=0x00000a44 width=48 height=48 bpp=32')
        else:
            calls.append(f'{number + 1:03} GdipCreateBitmapFromFile filename="{name}" file={size} copy="{read}" '
                         f'bitmap=0x0061fe5c -> {save.read} *bitmap=NULL')
        number += 3
    write(folder, 'calls.txt', ''.join(line + (newline or '\n') for line in calls))
    write(folder, 'output.txt', ''.join(line + (newline or '\r\n') for line in output))
    write(folder, 'error.txt', error)
    if status != 'MISSING':
        write(folder, 'exit-status', '' if status == 'EMPTY' else f'{status}\n')
    write(folder, 'wine-version', f'{wine}\n')
    write(folder, 'target', f'{target}\n')
    write(folder, 'screen', f'{screen}\n')
    if source is not None:
        write(folder, 'wine-source', f'{source}\n')
    if library is not None:
        write(folder, 'library', f'{library}\n{LIBRARY_SHA256}\n')


def run_main(main, *args):
    """(exit status, standard output lines, standard error) of a command's main in this process."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = main(list(args))
        except SystemExit as stop:  # argparse's way out
            status = stop.code
    return status, out.getvalue().splitlines(), err.getvalue()


def run_matrix(*args):
    from report import matrix
    return run_main(matrix.main, *args)


def read_json(folder):
    with open(os.path.join(folder, 'matrix.json'), encoding='utf-8') as f:
        return json.load(f)


def read_table(lines):
    """The terminal's table read back: (titles, [[configurations, cell, ...]] a row, the number of
    lines it took). A row's cells wrap within their columns, which start where their titles do."""
    titles = re.split(r'  +', lines[0].strip())
    starts = []
    for title in titles:
        starts.append(lines[0].index(title, starts[-1] + 1 if starts else 0))
    spans = list(zip(starts, starts[1:] + [None]))
    rows, at = [], 2
    while lines[at]:
        parts = [lines[at][start:end].strip() for start, end in spans]
        if parts[0]:
            rows.append([[] for _ in spans])
        for cell, part in zip(rows[-1], parts):
            if part:
                cell.append(part)
        at += 1
    cells = [[' '.join(cell) for cell in row[1:]] for row in rows]
    at += 1
    named = []
    while at < len(lines) and lines[at]:
        found = re.match(r'\d+: \d+ configurations?, (.*)', lines[at])
        if found:
            named.append(found.group(1))
        else:
            named[-1] += ' ' + lines[at]
        at += 1
    return ['configurations'] + titles[1:], [[name] + row for name, row in zip(named, cells)], at


# A program of the user's own: its trace, as the tracer writes calls of any function.

PROGRAM = ['tour.exe', '--shapes', 'lines and fills']
PEN_COLOUR = '0xff102030'


def program_calls(address=0x00a1b000, lines=3, statuses=None, colour=PEN_COLOUR, temp=TEMP, cut=False, stack=None,
                  width=64, failing=()):
    """A drawing program's calls, without their numbers, its objects at address and after it: a
    bitmap, its graphics, a pen of colour drawing lines, a brush filling a polygon, a save to
    tour.png whose copy is named COPY (the call's number goes in its place), a block it allocates
    and frees, a function the tracer has no declaration of. statuses: {entry point: the status each
    of its calls gives}; cut: the run ended inside the last line drawn, which has no result; stack:
    where its out-pointers lie, as 0x0061fe (its first six digits); width: what each query of the
    bitmap's width gives back; failing: the numbers of the lines drawn whose drawing fails."""
    statuses = statuses or {}
    bitmap, graphics, pen, brush, block = (f'0x{address + offset:08x}' for offset in (0, 0x100, 0x200, 0x300, 0x400))

    def status(name):
        return statuses.get(name, 'Ok(0)')
    calls = ['GdiplusStartup token=0x0061fe50 input={GdiplusVersion=1 DebugEventCallback=NULL '
             'SuppressBackgroundThread=0 SuppressExternalCodecs=0} output=NULL -> Ok(0) *token=0x00000001',
             f'GdipCreateBitmapFromScan0 int=64 int2=64 int3=0 pixelFormat=2498570 byte=NULL bitmap=0x0061fe4c '
             f'-> Ok(0) *bitmap={bitmap}',
             f'GdipGetImageGraphicsContext image={bitmap} graphics=0x0061fe48 -> Ok(0) *graphics={graphics}',
             f'GdipCreatePen1 argb={colour} real=1.5 unit=0 pen=0x0061fe44 -> {status("GdipCreatePen1")} *pen={pen}']
    calls += [f'GdipDrawLineI graphics={graphics} pen={pen} int={n % 64} int2=2 int3=30 int4=40 '
              f'-> {"OutOfMemory(3)" if n in failing else status("GdipDrawLineI")}' for n in range(lines)]
    if cut:
        return calls[:-1] + [trace_file.without_result(calls[-1])]
    calls += [f'GdipCreateSolidFill argb=0xff00ff00 brush=0x0061fe40 -> Ok(0) *brush={brush}',
              f'GdipFillPolygonI graphics={graphics} brush={brush} points=[{{1,2}},{{30,4}},{{5,60}}] int=3 fillMode=0 '
              f'-> {status("GdipFillPolygonI")}',
              f'GdipGetImageWidth image={bitmap} uint=0x0061fe3c -> Ok(0) *uint={width}',
              f'GdipSaveImageToFile image={bitmap} filename="{temp}\\tour.png" '
              'clsidEncoder={557CF406-1A04-11D3-9A73-0000F81EF32E} encoderParams=NULL '
              f'-> {status("GdipSaveImageToFile")} file={{size}} copy="{{number}}-wrote-tour.png"',
              f'GdipCreateBitmapFromFile filename="{temp}\\tour.png" file={{size}} copy="{{number}}-read-tour.png" '
              f'bitmap=0x0061fe38 -> Ok(0) *bitmap=0x{address + 0x500:08x}',
              f'GdipDisposeImage image=0x{address + 0x500:08x} -> Ok(0)',
              f'GdipAlloc size=16 -> {block}',
              f'GdipFree ptr={block} -> void',
              'GdipTestControl -> forwarded',
              f'GdipDeleteBrush brush={brush} -> Ok(0)',
              f'GdipDeletePen pen={pen} -> Ok(0)',
              f'GdipDeleteGraphics graphics={graphics} -> Ok(0)',
              f'GdipDisposeImage image={bitmap} -> Ok(0)',
              'GdiplusShutdown token=0x00000001 -> void']
    return [call.replace('0x0061fe', stack) for call in calls] if stack else calls


def make_program_configuration(folder, wine, target, screen, calls, output, status, source=None, program=None,
                               time_limit=None, written=b'\x89PNG tour', error=''):
    """A configuration's folder of a program other than round_trip, as scripts/matrix leaves it.
    calls: program_calls' lines, or None for no calls.txt; a call that writes or reads a file gets
    its number and the copy's size, and its copy holds written. status: a number or 'MISSING'."""
    os.makedirs(folder)
    if calls is not None:
        lines = []
        for number, call in enumerate(calls, 1):
            line = f'{number:03} ' + call.replace('{number}', f'{number:03}').replace('{size}', str(len(written)))
            parsed = trace_file.parse_call(line)
            copy = trace_file.unquote(parsed.args.get('copy') or parsed.outs.get('copy'))
            if copy:
                write(folder, copy, written)
            lines.append(line)
        write(folder, 'calls.txt', '# target="C:\\windows\\system32\\gdiplus.dll"\n' + ''.join(line + '\n' for line in lines))
    write(folder, 'output.txt', ''.join(line + '\r\n' for line in output))
    write(folder, 'error.txt', error)
    if status != 'MISSING':
        write(folder, 'exit-status', f'{status}\n')
    if time_limit is not None:
        write(folder, 'time-limit', f'{time_limit}\n')
    write(folder, 'program', ''.join(line + '\n' for line in program or PROGRAM))
    write(folder, 'wine-version', f'{wine}\n')
    write(folder, 'target', f'{target}\n')
    write(folder, 'screen', f'{screen}\n')
    if source is not None:
        write(folder, 'wine-source', f'{source}\n')
