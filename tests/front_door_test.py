"""./run and the matrix with a library and a Wine of the user's own, under this machine's Wine.

The user's library is the stand-in gdiplus.dll of the target under test
(STAND_IN_GDIPLUS_DLL), whose answers a scenario sets; the user's Wine is
this machine's own, named by its path. CTest gives the target (ROUND_TRIP_TARGET).
"""
import hashlib
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = os.environ.get('ROUND_TRIP_TARGET', 'i686')
STAND_IN = os.environ.get('STAND_IN_GDIPLUS_DLL', '')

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


def run(*args, env=None):
    """(exit status, stdout lines without CRs, stderr) of a command in the checkout."""
    done = subprocess.run(args, cwd=ROOT, env=env, capture_output=True, text=True, errors='replace', timeout=55)
    return done.returncode, done.stdout.replace('\r', '').splitlines(), done.stderr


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


class WithTheStandIn(StandInScenario):

    def program_lines(self, lines):
        """The program's own lines of ./run's output: from its first to its exit status."""
        first = next(i for i, line in enumerate(lines) if line.startswith('image1 bpp: '))
        last = next(i for i, line in enumerate(lines) if line.startswith('exit status: '))
        return lines[first:last + 1]

    def test_run_with_the_library_gives_its_answers_traced_or_not(self):
        for traced in (False, True):
            with self.subTest(traced=traced):
                status, lines, error = run('./run', '--library', STAND_IN, *(['--trace'] if traced else []),
                                           env=self.env)
                self.assertEqual(status, 0, error)
                program = self.program_lines(lines)
                self.assertRegex(program[0], r'^image1 bpp: \d+$')
                self.assertEqual(program[1], 'image2' + program[0][len('image1'):])
                self.assertEqual(program[2:], ANSWERS + ['exit status: 0'])
                self.assertIn(f'({TARGET})', '\n'.join(lines), 'the run names the target the DLL is for')
                if traced:
                    # The tracer forwarded to the stand-in: the failed save is in the trace by name.
                    saves = [line for line in lines if ' GdipSaveImageToFile ' in line]
                    self.assertEqual(len(saves), 5, '\n'.join(lines))
                    self.assertIn('-> GenericError(1)', saves[2])

    def test_matrix_with_the_library_and_a_wine_by_path(self):
        out = os.path.join(self.scratch.name, 'matrix')
        wine = '/usr/bin/wine'
        status, lines, error = run('scripts/matrix', '--library', STAND_IN, '--wine', wine, '--no-debian-roots',
                                   '--screens', 'none', '--out', out, env=self.env)
        self.assertEqual(status, 0, error + '\n'.join(lines))
        with open(os.path.join(out, 'matrix.json')) as f:
            records = json.load(f)['configurations']
        # This machine's Wine and the same one by its path: the DLL's target only, no Debian root.
        self.assertEqual(sorted((r['wine_source'], r['target'], r['screen']) for r in records),
                         sorted([('this machine', TARGET, None), (wine, TARGET, None)]))
        with open(STAND_IN, 'rb') as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        for r in records:
            with self.subTest(wine=r['wine_source']):
                self.assertEqual(r['library'], {'name': os.path.basename(STAND_IN), 'sha256': digest})
                self.assertEqual(r['output'][2:], ANSWERS)
                self.assertEqual(r['exit_status'], 0)
                self.assertIn('GenericError(1)', r['cells']['#2 GIF'])
        # The rows name the Wine by its path.
        self.assertTrue(any(wine in line for line in lines), '\n'.join(lines))


class DebianRoots(StandInScenario):
    def test_a_root_that_cannot_be_made_or_run_is_skipped_in_one_line(self):
        # A root that exists but that bubblewrap cannot run (no namespaces
        # here), and one that mmdebstrap cannot make: both stand in for the
        # real ones, so that nothing is downloaded.
        roots = os.path.join(self.scratch.name, 'roots')
        os.makedirs(os.path.join(roots, 'debian-bullseye-root'))
        open(os.path.join(roots, 'debian-bullseye-root', '.ready'), 'w').close()
        tools = os.path.join(self.scratch.name, 'bin')
        os.makedirs(tools)
        for tool, line in (('bwrap', 'bwrap: No permissions to create new namespace'),
                           ('mmdebstrap', 'E: the mirror cannot be reached')):
            with open(os.path.join(tools, tool), 'w') as f:
                f.write(f'#!/bin/sh\necho "{line}" >&2\nexit 1\n')
            os.chmod(os.path.join(tools, tool), 0o755)
        out = os.path.join(ROOT, 'build', 'front-door-roots')
        env = dict(self.env, PATH=tools + os.pathsep + self.env['PATH'])
        try:
            status, lines, error = run('scripts/matrix', '--library', STAND_IN, '--roots', roots,
                                       '--screens', 'none', '--out', out, env=env)
            self.assertEqual(status, 0, error + '\n'.join(lines))
            with open(os.path.join(out, 'matrix.json')) as f:
                matrix = json.load(f)
        finally:
            subprocess.run(['rm', '-rf', out, out + '.library'])
        self.assertEqual(matrix['notes'], [
            "Debian 11's Wine: its root file system does not run here "
            "(bwrap: No permissions to create new namespace); its rows are missing",
            "Debian 13's Wine: no root file system (mmdebstrap failed: E: the mirror cannot be reached); "
            "its rows are missing"])
        self.assertEqual([r['wine_source'] for r in matrix['configurations']], ['this machine'])
        self.assertFalse(os.path.exists(os.path.join(roots, 'debian-trixie-root')), 'a root half made stays')


def wine_processes(prefix):
    """The live processes (not zombies) whose Wine prefix is PREFIX: a server, its services, programs."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                environ = f.read().split(b'\0')
            with open(f'/proc/{pid}/stat') as f:
                state = f.read().rsplit(')', 1)[1].split()[0]
        except OSError:
            continue
        if f'WINEPREFIX={prefix}'.encode() in environ and state != 'Z':
            found.append(pid)
    return found


def alive(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


class StoppedFromOutside(StandInScenario):
    """A matrix on an 8-bit screen, stopped while its program runs."""
    SCREEN_STATE = os.path.join(ROOT, 'build', 'x-screen-matrix')

    def setUp(self):
        super().setUp()
        version = subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.split()[0]
        self.prefix = os.path.join(ROOT, 'build', 'matrix-prefixes', version)
        self.out = os.path.join(self.scratch.name, 'matrix')
        self.args = ['scripts/matrix', '--library', STAND_IN, '--no-debian-roots', '--screens', '8', '--out', self.out]

    def start_and_wait_for_the_program(self):
        """The matrix, in a process group of its own, once its program has made its first call."""
        matrix = subprocess.Popen(self.args, cwd=ROOT, env=self.env, start_new_session=True,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        calls = os.path.join(self.out, f'01-{os.path.basename(self.prefix)}-{TARGET}-depth-8', 'calls.txt')
        deadline = time.monotonic() + 40
        while not (os.path.exists(calls) and os.path.getsize(calls) > 0):
            self.assertIsNone(matrix.poll(), 'the matrix ended before its program ran')
            self.assertLess(time.monotonic(), deadline, 'the program did not start within 40 s')
            time.sleep(0.1)
        with open(self.SCREEN_STATE) as f:
            screen = f.read().split()[1]
        return matrix, screen

    def test_sigterm_stops_the_run_its_session_and_its_screen(self):
        matrix, screen = self.start_and_wait_for_the_program()
        matrix.terminate()  # the script alone, not its process group
        self.assertEqual(matrix.wait(timeout=20), 143)
        self.assertFalse(alive(screen), 'the X screen is still running')
        self.assertFalse(os.path.exists(self.SCREEN_STATE))
        self.assertEqual(wine_processes(self.prefix), [], 'Wine processes of the matrix are still running')

    def test_a_run_killed_outright_breaks_nothing_in_the_next(self):
        matrix, screen = self.start_and_wait_for_the_program()
        os.killpg(matrix.pid, signal.SIGKILL)  # no chance to clean up
        matrix.wait(timeout=20)
        self.assertTrue(alive(screen) and wine_processes(self.prefix), 'nothing was left to clean up')
        status, lines, error = run(*self.args, env=self.env)
        self.assertEqual(status, 0, error)
        self.assertFalse(alive(screen), 'the screen the killed run left is still running')
        self.assertIn('that a stopped run left behind', error)
        # The next run's program met its own 8-bit screen, not the leftovers.
        with open(os.path.join(self.out, 'matrix.json')) as f:
            [record] = json.load(f)['configurations']
        self.assertEqual(record['output'][0], 'image1 bpp: 8')
        self.assertEqual(wine_processes(self.prefix), [])


class Refusals(unittest.TestCase):
    def test_a_wrong_library_or_wine_gets_one_line_and_nothing_starts(self):
        with tempfile.TemporaryDirectory() as scratch:
            text = os.path.join(scratch, 'notes.txt')
            with open(text, 'w') as f:
                f.write('not a library\n')
            missing = os.path.join(scratch, 'missing.dll')
            cases = [
                (['./run', '--library', missing], missing, 'does not exist'),
                (['./run', '--library', text, '--trace'], text, 'is not a PE file'),
                (['./run', '--matrix', '--library', text], text, 'is not a PE file'),
                (['./run', '--matrix', '--wine', missing], missing, 'no such program'),
                (['./run', '--matrix', '--wine', text], text, 'no such program'),
            ]
            for args, path, why in cases:
                with self.subTest(args=args):
                    status, lines, error = run(*args)
                    self.assertEqual(status, 1)
                    self.assertEqual(len(error.splitlines()), 1, error)
                    self.assertIn(path, error)
                    self.assertIn(why, error)
                    # Nothing built, no Wine started: at most the set-up's own lines.
                    self.assertFalse([line for line in lines if not line.startswith('setup')], lines)


if __name__ == '__main__':
    unittest.main()
