"""./run --program: a user's own program (tests/misbehaves.cpp, of each target)
traced under this machine's Wine from a folder of links to the user's folder,
which stays as it was; one that crashes or never ends; and the one-line
refusals of what is no program that runs here. After each, nothing that the
run started is left: no process whose environment or command line holds the
run's mark or names its trace folder."""
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import uuid

from helpers import LIMIT, ROOT, TEST_BITMAP, processes_naming, run, stop, text

MISBEHAVES = {target: os.environ.get(f'MISBEHAVES_{target}', '') for target in ('i686', 'x86_64')}
STAND_IN = os.environ.get('STAND_IN_GDIPLUS_DLL', '')
BESIDE = 'a file beside the program\n'
# The limit for a program that never ends: long enough for it and the child it starts to have said so on the
# slowest machine of this kind (each a 32-bit Wine program's start through qemu-user, another run beside it).
NEVER_ENDS = 20
# The folder named from where ./run was started: the checkout, here.
TRACE_LINE = re.compile(r'^run: the trace is in (build/program-trace/[^/]+): (\d+) calls? in calls\.txt, (\d+) files? the '
                        r'library read or wrote$')


def folder_listing(folder):
    return sorted((name, os.path.getsize(os.path.join(folder, name))) for name in os.listdir(folder))


class ProgramRun(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.mark = str(uuid.uuid4())

    def user_folder(self, target, folder='programs', library=None):
        """The test program of TARGET in a folder of the user's, with a picture and a text file beside it, and
        LIBRARY as its own GdiPlus.dll where given."""
        self.assertTrue(os.path.isfile(MISBEHAVES[target]), f'no {target} test program at {MISBEHAVES[target]!r}')
        path = os.path.join(self.scratch.name, folder)
        os.makedirs(path)
        shutil.copy(MISBEHAVES[target], os.path.join(path, 'misbehaves.exe'))
        shutil.copy(TEST_BITMAP, os.path.join(path, 'ant.bmp'))
        with open(os.path.join(path, 'data.txt'), 'w') as f:
            f.write(BESIDE)
        if library:
            shutil.copy(library, os.path.join(path, 'GdiPlus.dll'))
        return os.path.join(path, 'misbehaves.exe')

    def run_program(self, *args):
        """./run ARGS with this test's mark in its environment: (status, stdout lines, stderr)."""
        return run('./run', *args, env=dict(os.environ, PROGRAM_RUN_TEST=self.mark))

    def trace_of(self, lines):
        """The trace folder that ./run's last lines name, checked against what they say of it."""
        found = [TRACE_LINE.match(line) for line in lines]
        said = [m for m in found if m]
        self.assertEqual(len(said), 1, '\n'.join(lines))
        trace = os.path.join(ROOT, said[0].group(1))
        self.addCleanup(shutil.rmtree, trace, True)
        calls, files = int(said[0].group(2)), int(said[0].group(3))
        self.assertTrue(trace.startswith(os.path.join(ROOT, 'build', 'program-trace') + os.sep), trace)
        with open(os.path.join(trace, 'calls.txt')) as f:
            self.assertEqual(calls, sum(1 for line in f if line[:1].isdigit() and line.endswith('\n')))
        copies = sorted(name for name in os.listdir(trace) if re.match(r'\d+-(read|wrote)-', name))
        self.assertEqual(files, len(copies))
        listed = lines[found.index(said[0]) + 1:]
        self.assertEqual(listed, [f'  {name}, {os.path.getsize(os.path.join(trace, name))} bytes' for name in copies])
        for name in ('output.txt', 'error.txt', 'exit-status', 'wine-version', 'seconds', 'program'):
            self.assertTrue(os.path.isfile(os.path.join(trace, name)), name)
        return trace

    def assertNothingLeft(self, *names):
        """No process carries the run's mark or names NAMES (its trace folder)."""
        for name in (self.mark,) + names:
            self.assertEqual(processes_naming(name), [], f'left running, naming {name}')

    def test_a_program_runs_traced_with_its_arguments_from_its_own_folder(self):
        cases = [('i686', 'programs', None), ('x86_64', 'my programs', None), ('x86_64', 'own library', STAND_IN)]
        steps = ['print', 'two words', 'where', 'beside', 'data.txt', 'load', 'ant.bmp', 'exit', '7']
        for target, folder, library in cases:
            with self.subTest(target=target, folder=folder, library=library):
                exe = self.user_folder(target, folder, library)
                before = folder_listing(os.path.dirname(exe))
                status, lines, error = self.run_program('--program', exe, *steps)
                self.assertEqual(status, 0, error)
                self.assertIn(f'run: wine misbehaves.exe ({target}), traced', '\n'.join(lines))
                trace = self.trace_of(lines)
                start = lines.index('two words')
                where = lines[start + 1]
                self.assertEqual(lines[start:start + 5], ['two words', where, BESIDE.strip(), 'load ant.bmp: 0',
                                                          'exit status: 7'])
                # Started through its link, by that name, where the tracer is.
                windows_trace = 'Z:' + trace.replace('/', '\\')
                self.assertEqual(where, windows_trace + '.program\\misbehaves.exe')
                self.assertEqual(text(os.path.join(trace, 'program')).splitlines(), ['misbehaves.exe'] + steps)
                self.assertEqual(text(os.path.join(trace, 'exit-status')), '7\n')
                self.assertFalse(os.path.exists(os.path.join(trace, 'time-limit')))
                calls = text(os.path.join(trace, 'calls.txt'))
                self.assertRegex(calls, r'\n\d+ GdipCreateBitmapFromFile filename="ant.bmp" .*-> Ok\(0\)')
                first = calls.splitlines()[0]
                if library:
                    # The tracer forwards to the user's own, by its path.
                    own = 'Z:' + os.path.join(os.path.dirname(exe), 'GdiPlus.dll').replace('/', '\\')
                    self.assertEqual(first, f'# target="{own}"')
                    self.assertIn('forwarding to GdiPlus.dll beside it', '\n'.join(lines))
                else:
                    self.assertNotIn('Z:', first)
                copies = [line for line in lines if line.startswith('  ') and '-read-ant.bmp, ' in line]
                self.assertEqual(len(copies), 1, lines)
                self.assertTrue(copies[0].endswith(f', {os.path.getsize(TEST_BITMAP)} bytes'))
                # The user's folder as it was; the program's own folder gone.
                self.assertEqual(folder_listing(os.path.dirname(exe)), before)
                self.assertFalse(os.path.exists(trace + '.program'))
                self.assertNothingLeft(trace)

    def test_runs_of_one_program_at_once_each_keep_a_trace_folder_of_their_own(self):
        """Started together with the same arguments, in one session and taking no lock of ./run's, most
        in the same second, so under the same name: each has a folder of its own, which holds its run
        whole. (Their builds, one at a time, keep them apart by a moment: that the claim holds at the
        same moment is mkdir's.)"""
        exe = self.user_folder('x86_64')
        env = dict(os.environ, PROGRAM_RUN_TEST=self.mark)
        started = [subprocess.Popen(['./run', '--program', exe, 'print', 'at once'], cwd=ROOT, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(3)]
        traces = []
        for process in started:
            out, error = process.communicate(timeout=LIMIT)
            self.assertEqual(process.returncode, 0, error)
            trace = self.trace_of(out.splitlines())
            self.assertEqual(text(os.path.join(trace, 'output.txt')).splitlines(), ['at once'])
            traces.append(trace)
        self.assertEqual(len(set(traces)), 3, traces)
        self.assertNothingLeft(*traces)

    def test_a_program_on_no_screen_leaves_what_the_lock_of_run_guards_alone(self):
        """While a holder has ./run's lock and a file in ./run's program folder, as a plain ./run does,
        a program's run neither waits for the lock (it would wait out its limit) nor removes the folder
        at its end."""
        held = os.path.join(ROOT, 'build', 'run-program', f'held-{self.mark}')
        holder = subprocess.Popen(['bash', '-c', '. scripts/lock.sh; lock_take run build/run.lock "a test of ./run --program"'
                                   ' && mkdir -p build/run-program && touch "$1" && echo held && exec sleep 300',
                                   'holder', held], cwd=ROOT, stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(stop, holder)
        self.addCleanup(lambda: os.path.exists(held) and os.remove(held))
        self.assertEqual(holder.stdout.readline(), 'held\n')
        status, lines, error = self.run_program('--program', self.user_folder('x86_64'), 'print', 'beside')
        self.assertEqual(status, 0, error)
        self.assertIn('beside', lines)
        self.trace_of(lines)
        self.assertTrue(os.path.exists(held), "the program's run removed ./run's program folder")

    def test_a_program_that_crashes_gets_its_status_and_keeps_its_trace(self):
        exe = self.user_folder('x86_64')
        status, lines, error = self.run_program('--program', exe, 'print', 'before', 'crash', 'print', 'after')
        self.assertEqual(status, 0, error)
        trace = self.trace_of(lines)
        self.assertIn('before', lines)
        self.assertNotIn('after', lines)
        ended = [line for line in lines if line.startswith('exit status: ')]
        self.assertEqual(ended, [f'exit status: {text(os.path.join(trace, "exit-status")).strip()}'])
        self.assertNotEqual(ended[0], 'exit status: 0')
        self.assertIn(' GdiplusStartup ', text(os.path.join(trace, 'calls.txt')))
        self.assertNothingLeft(trace)

    def test_a_program_that_never_ends_is_ended_at_the_limit_with_what_it_started(self):
        exe = self.user_folder('i686')
        status, lines, error = self.run_program('--time-limit', str(NEVER_ENDS), '--program', exe, 'spawn')
        self.assertEqual(status, 0, error)
        trace = self.trace_of(lines)
        self.assertEqual(text(os.path.join(trace, 'time-limit')), f'{NEVER_ENDS}\n')
        given = text(os.path.join(trace, 'exit-status')).strip()
        self.assertIn(f'run: misbehaves.exe did not end by itself: ended after {NEVER_ENDS} s (--time-limit), '
                      f'exit status: {given}',
                      lines)
        self.assertNotIn('exit status: 0', lines)
        # Its child, detached, started and hung too: both were ended.
        self.assertRegex(text(os.path.join(trace, 'output.txt')), r'^started \d+\r?\nhanging\r?\n$')
        self.assertIn(' GdiplusStartup ', text(os.path.join(trace, 'calls.txt')))
        self.assertNothingLeft(trace, exe)

    def test_traced_run_itself_ends_at_the_limit_what_the_program_started(self):
        """scripts/traced-run in the form the matrix uses, in ./run's session: the program's detached child
        leaves its process group, and goes all the same, before traced-run returns."""
        exe = self.user_folder('x86_64')
        out = os.path.join(self.scratch.name, 'trace')
        env = dict(os.environ, WINEPREFIX=os.path.join(ROOT, 'build', 'wine-prefix'), WINEDEBUG='-all',
                   PROGRAM_RUN_TEST=self.mark)
        done = subprocess.run(['scripts/traced-run', '--program', exe, '--time-limit', str(NEVER_ENDS), 'x86_64', out,
                               '--', 'spawn', 'x'], cwd=ROOT, env=env, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, '', ''))
        self.assertNothingLeft(out)
        self.assertEqual(text(os.path.join(out, 'time-limit')), f'{NEVER_ENDS}\n')
        self.assertEqual(text(os.path.join(out, 'program')), 'misbehaves.exe\nspawn\nx\n')
        self.assertRegex(text(os.path.join(out, 'output.txt')), r'^started \d+\r?\nhanging\r?\n$')
        self.assertRegex(text(os.path.join(out, 'exit-status')), r'^\d+\n$')
        self.assertFalse(os.path.exists(out + '.program'))

    def test_ctrl_c_during_a_program_leaves_nothing(self):
        """Ctrl-C (SIGINT to ./run's process group) while the program, in a group of its own, hangs."""
        exe = self.user_folder('x86_64')
        # Its trace, named after its arguments, the mark among them.
        traces, label = os.path.join(ROOT, 'build', 'program-trace'), f'misbehaves-print-{self.mark.replace("-", "_")}-'
        self.addCleanup(lambda: [shutil.rmtree(os.path.join(traces, name), True) for name in os.listdir(traces)
                                 if name.startswith(label)])
        with open(os.path.join(self.scratch.name, 'log'), 'w+') as log:
            started = subprocess.Popen(['./run', '--program', exe, 'print', self.mark, 'hang'], cwd=ROOT,
                                       env=dict(os.environ, PROGRAM_RUN_TEST=self.mark), stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                # The program runs once its command line, which holds the mark, is the loader's.
                while not [line for line in processes_naming(self.mark) if ': misbehaves.exe print' in line]:
                    self.assertIsNone(started.poll(), 'the run ended before its program ran')
                    time.sleep(0.1)
                os.killpg(started.pid, signal.SIGINT)
                status = started.wait(timeout=LIMIT)
            finally:
                if started.poll() is None:
                    os.killpg(started.pid, signal.SIGKILL)
                    started.wait()
            log.seek(0)
            self.assertEqual(status, 130, log.read())
            self.assertNothingLeft()

    def test_paths_are_taken_from_where_the_user_stands(self):
        """From a folder outside the checkout with a space in its name, each path option given relative
        to it: the program and its library (a matrix's are in matrix_runs_test.py, which has the matrix's
        prefix to itself). The trace folder is named after the program and its arguments, and named from
        there."""
        exe = self.user_folder('x86_64', 'my programs')
        here = os.path.dirname(os.path.dirname(exe))
        os.makedirs(os.path.join(here, 'my library'))
        shutil.copy(STAND_IN, os.path.join(here, 'my library', 'GdiPlus.dll'))
        command = os.path.join(ROOT, 'run')
        env = dict(os.environ, PROGRAM_RUN_TEST=self.mark)
        done = subprocess.run([command, '--library', 'my library/GdiPlus.dll', '--program', 'my programs/misbehaves.exe',
                               'print', 'two words'], cwd=here, env=env, capture_output=True, text=True, timeout=LIMIT)
        lines = done.stdout.replace('\r', '').splitlines()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f'run: wine misbehaves.exe (x86_64), traced, forwarding to GdiPlus.dll, '
                      f'{os.path.join(here, "my library", "GdiPlus.dll")}', lines)
        [said] = [line for line in lines if line.startswith('run: the trace is in ')]
        trace = os.path.normpath(os.path.join(here, said.split(' ')[5].rstrip(':')))
        self.addCleanup(shutil.rmtree, trace, True)
        self.assertTrue(os.path.isdir(trace), said)
        self.assertRegex(os.path.basename(trace), r'^misbehaves-print-two_words-\d{8}-\d{6}$')
        self.assertEqual(text(os.path.join(trace, 'library')).splitlines()[0], 'gdiplus.dll')
        self.assertNothingLeft()

    def test_what_is_no_program_that_runs_here_gets_one_line_and_nothing_starts(self):
        exe = self.user_folder('x86_64')
        notes = os.path.join(self.scratch.name, 'notes.txt')
        with open(notes, 'w') as f:
            f.write('not a program\n')
        arm = os.path.join(self.scratch.name, 'arm64.exe')
        with open(exe, 'rb') as f:
            image = bytearray(f.read())
        struct.pack_into('<H', image, struct.unpack_from('<I', image, 60)[0] + 4, 0xAA64)
        with open(arm, 'wb') as f:
            f.write(image)
        missing = os.path.join(self.scratch.name, 'missing.exe')
        dll = os.path.join(ROOT, 'build', 'x86_64', 'trace', 'gdiplus.dll')
        cases = [
            (['--program', missing], missing, 'does not exist'),
            (['--program', notes, 'exit', '0'], notes, 'is not a PE file'),
            (['--program', dll], dll, 'is a DLL, not a program'),
            (['--program', arm, 'exit', '0'], arm, 'machine type 0xaa64'),
            (['--time-limit', 'soon', '--program', exe], 'soon', 'is not a whole number of seconds'),
            (['--library', dll, '--program', MISBEHAVES['i686']], dll, 'is for x86_64'),
        ]
        for args, named, why in cases:
            with self.subTest(args=args):
                status, lines, error = self.run_program(*args)
                self.assertEqual(status, 2, error)
                self.assertEqual(len(error.splitlines()), 1, error)
                self.assertIn(named, error)
                self.assertIn(why, error)
                # Nothing built, no Wine started: at most the set-up's own lines.
                self.assertFalse([line for line in lines if not line.startswith('setup')], lines)
                self.assertNothingLeft()


if __name__ == '__main__':
    unittest.main()
