"""Real matrix runs under this machine's Wine: the stand-in as the user's
library, this machine's Wine by its path as the user's own, Debian roots that
cannot be made or run, and a matrix stopped or killed from outside. They share
the matrix's prefix and screen state: one at a time."""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import configurations
from helpers import (ANSWERS, LIMIT, ROOT, STAND_IN, STAND_IN_CODECS, STAND_IN_CODECS_NOT_LOADING, TARGET, StandInScenario,
                     codecs_forwarded, describe, program_lines, read_json, run, screen_running, text,
                     wine_processes)


class WithTheUsersOwn(StandInScenario):
    def test_matrix_with_the_library_a_wine_by_path_and_roots_that_cannot_run(self):
        # The Debian roots: one that exists but that bubblewrap cannot run (no
        # namespaces for it), and one that mmdebstrap cannot make, where
        # bubblewrap's sandbox of this machine's own root runs. Both stand in
        # for the real ones, so that nothing is downloaded.
        roots = os.path.join(self.scratch.name, 'roots')
        (made, *unmade) = configurations.debian_releases()
        os.makedirs(os.path.join(roots, f'debian-{made[0]}-root'))
        open(os.path.join(roots, f'debian-{made[0]}-root', '.ready'), 'w').close()
        tools = os.path.join(self.scratch.name, 'bin')
        os.makedirs(tools)
        for tool, line in (('bwrap', 'bwrap: No permissions to create new namespace'),
                           ('mmdebstrap', 'E: the mirror cannot be reached')):
            with open(os.path.join(tools, tool), 'w') as f:
                f.write('#!/bin/sh\ncase " $* " in *" --bind / / "*) exit 0 ;; esac\n'
                        f'echo "{line}" >&2\nexit 1\n')
            os.chmod(os.path.join(tools, tool), 0o755)
        out = os.path.join(self.scratch.name, 'matrix')
        wine = '/usr/bin/wine'
        env = dict(self.env, PATH=tools + os.pathsep + self.env['PATH'])
        try:
            status, lines, error = run('scripts/matrix', '--library', STAND_IN, '--wine', wine, '--roots', roots,
                                       '--screens', 'none', '--out', out, env=env)
            self.assertEqual(status, 75, error + '\n'.join(lines))
            with open(os.path.join(out, 'matrix.json')) as f:
                matrix = json.load(f)
        finally:
            subprocess.run(['rm', '-rf', out, out + '.library'])
        # A partial matrix says so last, with the rows missing and why.
        cannot_run = 'its root does not run here: bwrap: No permissions to create new namespace'
        cannot_make = 'mmdebstrap failed: E: the mirror cannot be reached'
        self.assertEqual(lines[-1], "matrix: partial (exit status 75), rows missing: " + '; '.join(
            [f"{made[1]}'s Wine's ({cannot_run})"] + [f"{release}'s Wine's ({cannot_make})" for _, release, _ in unmade]))
        self.assertEqual(matrix['notes'], [
            f"{made[1]}'s Wine: its root file system does not run here "
            "(bwrap: No permissions to create new namespace); its rows are missing"] + [
            f"{release}'s Wine: no root file system ({cannot_make}); its rows are missing" for _, release, _ in unmade])
        for code, _, _ in unmade:
            self.assertFalse(os.path.exists(os.path.join(roots, f'debian-{code}-root')), 'a root half made stays')
        # This machine's Wine and the same one by its path, for the DLL's target only.
        records = matrix['configurations']
        self.assertEqual(sorted((r['wine_source'], r['target'], r['screen']) for r in records),
                         sorted([('this machine', TARGET, None), (wine, TARGET, None)]))
        with open(STAND_IN, 'rb') as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        for r in records:
            with self.subTest(wine=r['wine_source']):
                self.assertEqual(r['library'], [{'name': 'gdiplus.dll', 'sha256': digest}])
                self.assertEqual(r['output'][2:], ANSWERS)
                self.assertEqual(r['exit_status'], 0)
                self.assertIn('GenericError(1)', r['cells']['#2 GIF'])
        # The rows name the Wine by its path.
        self.assertTrue(any(wine in line for line in lines), '\n'.join(lines))

    def wine_of_scripts(self, folder, halves):
        """This machine's Wine as a user's own, through a script for each of HALVES (a name in
        /usr/lib/wine: what the script does before it hands on); its launcher's path."""
        folder = os.path.join(self.scratch.name, folder)
        os.makedirs(folder)
        for name, first in halves.items():
            with open(os.path.join(folder, name), 'w') as f:
                f.write(f'#!/bin/sh\n{first}exec /usr/lib/wine/{name} "$@"\n')
            os.chmod(os.path.join(folder, name), 0o755)
        return os.path.join(folder, 'wine')

    def matrix_with(self, wine):
        """A matrix of the stand-in, this machine's Wine and WINE, with no screen: its status,
        lines, error output and matrix.json."""
        out = os.path.join(self.scratch.name, 'matrix')
        try:
            status, lines, error = run('scripts/matrix', '--library', STAND_IN, '--wine', wine, '--no-debian-roots',
                                       '--screens', 'none', '--out', out, env=self.env)
            with open(os.path.join(out, 'matrix.json')) as f:
                return status, lines, error, json.load(f)
        finally:
            subprocess.run(['rm', '-rf', out, out + '.library'])

    def test_a_target_the_users_wine_cannot_run_did_not_run_and_the_matrix_says_it_is_partial(self):
        # A Wine of 32 bits only: this machine's launcher and server through
        # scripts of their own, with no 64-bit loader beside them.
        wine = self.wine_of_scripts('only32', {'wine': '', 'wineserver': ''})
        status, lines, error, matrix = self.matrix_with(wine)
        why = (f'no 64-bit loader of its own (looked for wine64 in {os.path.dirname(wine)}, its loader/, ../loader/, '
               '../lib/wine/ and ../lib64/wine/)')
        if TARGET == 'x86_64':
            self.assertEqual(status, 75, error + '\n'.join(lines))
            self.assertEqual(lines[-1], f'matrix: partial (exit status 75), rows missing: {wine}\'s x86_64 ones ({why})')
            self.assertEqual(matrix['notes'], [f"{wine}'s Wine: its x86_64 rows did not run: {why}"])
        else:
            self.assertEqual(status, 0, error + '\n'.join(lines))
        ran = {r['wine_source']: r['exit_status'] for r in matrix['configurations']}
        self.assertEqual(ran, {'this machine': 0, wine: None if TARGET == 'x86_64' else 0})

    def test_a_wine_whose_session_fails_is_rows_missing_and_a_partial_matrix(self):
        """A failure is never a success: this machine's Wine by scripts whose
        64-bit loader will not run the session's command prompt, so that the
        session does not start; its rows are missing, with why, exit 75."""
        wine = self.wine_of_scripts('no session', {'wine': '', 'wine64': '[ "$1" != cmd.exe ] || exit 1\n',
                                                   'wineserver': ''})
        status, lines, error, matrix = self.matrix_with(wine)
        self.assertEqual(status, 75, error + '\n'.join(lines))
        # Whether the holder has ended before it is asked is chance: either way, the same words.
        self.assertIn("the desktop's holder in", error)
        self.assertIn('ended without answering', error)
        version = subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.split()[0]
        why = 'its Wine session failed, exit status 1 (see above)'
        self.assertEqual(lines[-1], f"matrix: partial (exit status 75), rows missing: Wine {version[5:]} {TARGET} "
                                    f"no screen's ({why})")
        self.assertEqual(matrix['notes'], [f'Wine {version[5:]} ({wine}), {TARGET}, no screen: {why}; '
                                           'its row is missing'])
        ran = {r['wine_source']: r['exit_status'] for r in matrix['configurations']}
        self.assertEqual(ran, {'this machine': 0, wine: None})


class WithTheUsersCodecs(unittest.TestCase):
    def test_a_windowscodecs_dll_names_its_rows_and_one_that_does_not_load_leaves_them_missing(self):
        """The stand-in windowscodecs.dll that forwards to this machine's Wine's: its row names it
        and shows its calls; the one that does not load: the row is missing, with why, exit 75."""
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        env = codecs_forwarded(scratch.name, os.environ)
        out = os.path.join(scratch.name, 'matrix')
        version = subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.split()[0]
        for dll in (STAND_IN_CODECS, STAND_IN_CODECS_NOT_LOADING):
            with self.subTest(dll=dll):
                status, lines, error = run('scripts/matrix', '--library', dll, '--no-debian-roots', '--screens', 'none',
                                           '--out', out, env=env)
                [record] = read_json(out)['configurations']
                self.assertEqual((record['wine_source'], record['target'], record['screen']),
                                 ('this machine', TARGET, None))
                with open(dll, 'rb') as f:
                    brought = [{'name': 'windowscodecs.dll', 'sha256': hashlib.sha256(f.read()).hexdigest()}]
                self.assertEqual(record['library'], brought)
                if dll == STAND_IN_CODECS:
                    self.assertEqual(status, 0, error + '\n'.join(lines))
                    self.assertIn('stand-in windowscodecs.dll: WICCreateImagingFactory_Proxy', record['error'])
                    self.assertEqual(record['output'][:2], ['image1 bpp: 32', 'image2 bpp: 32'])
                    self.assertTrue(any(f'windowscodecs.dll ({brought[0]["sha256"][:12]})' in line for line in lines),
                                    '\n'.join(lines))
                else:
                    self.assertEqual(status, 75, error + '\n'.join(lines))
                    why = "windowscodecs.dll does not load: DLL initialization failed. (error 1114), not run as this " \
                          "Wine's own"
                    self.assertEqual(lines[-1], f"matrix: partial (exit status 75), rows missing: Wine {version[5:]} "
                                                f"{TARGET} no screen's ({why})")
                    self.assertEqual((record['exit_status'], record['output']), (None, []))
        subprocess.run(['rm', '-rf', out, out + '.library'])


class StoppedFromOutside(StandInScenario):
    """A matrix on an 8-bit screen, stopped while its program runs."""
    maxDiff = None  # every process left, whole

    def setUp(self):
        super().setUp()
        version = subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.split()[0]
        self.prefix = os.path.join(ROOT, 'build', 'matrix-prefixes', version)
        self.out = os.path.join(self.scratch.name, 'matrix')
        self.screen_state = self.out + '.x-screen'
        self.args = ['scripts/matrix', '--library', STAND_IN, '--no-debian-roots', '--screens', '8', '--out', self.out]
        # Started as from a user's shell, not for ./test: its locks name the matrix itself.
        self.env.pop('ROUND_TRIP_OUTER', None)

    def wait_for(self, done, what, process):
        deadline = time.monotonic() + LIMIT
        while not done():
            self.assertIsNone(process.poll(), f'it ended before {what}')
            self.assertLess(time.monotonic(), deadline, f'not within {LIMIT} s: {what}')
            time.sleep(0.1)

    def start_and_wait_for_the_program(self, meanwhile=lambda matrix: None):
        """The matrix, in a process group of its own, once its program has made
        its first call; MEANWHILE runs once it holds its output folder."""
        shutil.rmtree(self.out, ignore_errors=True)  # not the last run's calls
        self.log = os.path.join(self.scratch.name, 'matrix.log')
        with open(self.log, 'w') as log:
            matrix = subprocess.Popen(self.args, cwd=ROOT, env=self.env, start_new_session=True,
                                      stdout=log, stderr=subprocess.STDOUT)
        lock = self.out + '.lock'
        self.wait_for(lambda: os.path.exists(lock) and f'(process {matrix.pid},' in text(lock),
                      'it held its output folder', matrix)
        meanwhile(matrix)
        calls = os.path.join(self.out, f'01-{os.path.basename(self.prefix)}-{TARGET}-depth-8', 'calls.txt')
        self.wait_for(lambda: os.path.exists(calls) and os.path.getsize(calls) > 0, 'its program ran', matrix)
        # Read now: the run removes it as it stops its screen.
        screen = self.screen_state + '.seen'
        shutil.copy(self.screen_state, screen)
        self.assertIsNotNone(screen_running(screen), 'the screen the program runs on is not found running')
        return matrix, screen

    def test_a_stopped_run_leaves_nothing_and_a_killed_one_breaks_nothing(self):
        matrix, screen = self.start_and_wait_for_the_program()
        matrix.terminate()  # the script alone, not its process group
        self.assertEqual(matrix.wait(timeout=LIMIT), 143)
        self.assertIsNone(screen_running(screen), 'SIGTERM left the X screen running')
        self.assertFalse(os.path.exists(self.screen_state))
        self.assertEqual(describe(wine_processes(self.prefix)), [],
                         'SIGTERM left Wine processes of the matrix running; it said:\n' + text(self.log))

        # A second matrix into the same folder waits for the first, naming it,
        # and goes on once the first is killed outright.
        waiter_log = os.path.join(self.scratch.name, 'waiter.log')
        waiters = []

        def start_the_waiter(matrix):
            with open(waiter_log, 'w') as log:
                waiters.append(subprocess.Popen(self.args, cwd=ROOT, env=self.env, stdout=subprocess.DEVNULL,
                                                stderr=log))
            self.wait_for(lambda: 'waiting for' in text(waiter_log), 'the second said it waits', waiters[0])
            self.assertIn(f'(process {matrix.pid}, since ', text(waiter_log))
        matrix, screen = self.start_and_wait_for_the_program(start_the_waiter)
        [waiter] = waiters
        os.killpg(matrix.pid, signal.SIGKILL)  # no chance to clean up
        matrix.wait(timeout=LIMIT)
        self.assertEqual(waiter.wait(timeout=LIMIT), 0, text(waiter_log))
        error = text(waiter_log)
        self.assertIsNone(screen_running(screen), 'the screen the killed run left is still running')
        self.assertIn('that a stopped run left behind', error)
        # The next run's program met its own 8-bit screen, not the leftovers.
        with open(os.path.join(self.out, 'matrix.json')) as f:
            [record] = json.load(f)['configurations']
        self.assertEqual(record['output'][0], 'image1 bpp: 8')
        self.assertEqual(wine_processes(self.prefix), [])


class WithARun(StandInScenario):
    def test_a_run_and_a_matrix_each_started_while_the_other_holds_its_locks(self):
        """Each in turn first: the second starts once the first has taken the
        locks of its start, and both give their answers."""
        out = os.path.join(self.scratch.name, 'matrix')
        commands = {'run': ['./run', '--library', STAND_IN],
                    'matrix': ['./run', '--matrix', '--no-debian-roots', '--screens', 'none', '--library', STAND_IN,
                               '--out', out]}
        for order in (('run', 'matrix'), ('matrix', 'run')):
            with self.subTest(first=order[0]):
                started = {}
                for name in order:
                    log = os.path.join(self.scratch.name, name + '.log')
                    with open(log, 'w') as f:
                        started[name] = subprocess.Popen(commands[name], cwd=ROOT, env=self.env, stdout=f,
                                                         stderr=subprocess.STDOUT, start_new_session=True)
                    self.addCleanup(lambda p: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL), started[name])
                    # Its builds come after the locks of its start.
                    deadline = time.monotonic() + LIMIT
                    while f'{name}: building' not in text(log) and started[name].poll() is None:
                        self.assertLess(time.monotonic(), deadline, f'{name} did not start building:\n{text(log)}')
                        time.sleep(0.1)
                said = {}
                for name, process in started.items():
                    status = process.wait(timeout=LIMIT)
                    said[name] = text(os.path.join(self.scratch.name, name + '.log'))
                    self.assertEqual(status, 0, said[name])
                program = program_lines(said['run'].replace('\r', '').splitlines())
                self.assertRegex(program[0], r'^image1 bpp: \d+$')
                self.assertEqual(program[2:], ANSWERS + ['exit status: 0'])
                with open(os.path.join(out, 'matrix.json')) as f:
                    [record] = json.load(f)['configurations']
                self.assertEqual((record['wine_source'], record['target'], record['screen'], record['exit_status']),
                                 ('this machine', TARGET, None, 0))
                self.assertEqual(record['output'][2:], ANSWERS)


# A program of the user's own: the tour of GDI+.
PROGRAM = os.environ.get('GDIPLUS_TOUR_EXE', '')
# A program that prints the file its arguments name, from its own folder.
MISBEHAVES = os.environ.get('MISBEHAVES_EXE', '')


class AUsersProgram(unittest.TestCase):
    def test_a_program_on_this_machines_wine_and_two_screens(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        out = os.path.join(scratch.name, 'matrix')
        argument = '25'  # the tour's number of fills, after its tour
        try:
            done = subprocess.run(['scripts/matrix', '--program', PROGRAM, '--no-debian-roots', '--screens', 'none,8',
                                   '--out', out, '--', argument], cwd=ROOT, capture_output=True, text=True, timeout=LIMIT)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(out, 'matrix.json')) as f:
                records = json.load(f)['configurations']
            self.assertEqual({(r['target'], r['screen']) for r in records}, {(TARGET, None), (TARGET, 8)})
            for r in records:
                with self.subTest(screen=r['screen']):
                    folder = os.path.join(out, r['folder'])
                    self.assertEqual(r['program'], {'name': os.path.basename(PROGRAM), 'arguments': [argument]})
                    self.assertEqual(text(os.path.join(folder, 'program')).splitlines(),
                                     [os.path.basename(PROGRAM), argument])
                    self.assertIsNotNone(r['exit_status'])
                    # The cells say what the folder holds, read here on their own.
                    calls = [line for line in text(os.path.join(folder, 'calls.txt')).splitlines()
                             if re.match(r'\d{3,} ', line)]
                    failed = [line for line in calls if re.search(r' -> \w+\((-?[1-9]\d*)\)', line)]
                    self.assertGreater(len(calls), 0)
                    self.assertEqual(r['cells']['calls'], str(len(calls)))
                    self.assertEqual(r['cells']['failed calls'].split(',')[0], str(len(failed)))
                    if failed:
                        self.assertIn(failed[0].split(' ')[1], r['cells']['failed calls'])
                    wrote = [name for name in os.listdir(folder) if re.match(r'\d+-wrote-', name)]
                    self.assertEqual(r['cells']['files written'].split(':')[0], str(len(wrote)) if wrote else 'none')
                    self.assertEqual(r['output'], text(os.path.join(folder, 'output.txt')).splitlines())
                    self.assertTrue(r['output'][-1].startswith(f'fills {argument}: '), r['output'])
            # The same runs with every object at another address (colours are values): no change.
            moved = os.path.join(scratch.name, 'moved')
            shutil.copytree(out, moved, ignore=shutil.ignore_patterns('matrix.json', 'index.html', 'tiles'))
            for r in records:
                path = os.path.join(moved, r['folder'], 'calls.txt')
                with open(path) as f:
                    trace = f.read()
                with open(path, 'w') as f:
                    f.write(moved_addresses(trace))
            said = subprocess.run([sys.executable, '-m', 'report.matrix', moved, 'res/ant.bmp', '--against',
                                   os.path.join(out, 'matrix.json')], cwd=ROOT, capture_output=True, text=True)
            self.assertNotEqual(moved_addresses(trace), trace, 'nothing was moved')
            self.assertEqual(said.returncode, 0, said.stdout + said.stderr)
            self.assertIn('no change', said.stdout)
        finally:
            subprocess.run(['rm', '-rf', out, out + '.program'])

    def test_paths_are_taken_from_where_the_user_stands(self):
        """From a folder outside the checkout with a space in its name: the program and the output folder
        given relative to it; the program runs from its own folder, where it finds the file beside it."""
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        here = os.path.join(scratch.name, 'a user')
        os.makedirs(os.path.join(here, 'my programs'))
        shutil.copy(MISBEHAVES, os.path.join(here, 'my programs', 'misbehaves.exe'))
        with open(os.path.join(here, 'my programs', 'data.txt'), 'w') as f:
            f.write('a file beside the program\n')
        done = subprocess.run([os.path.join(ROOT, 'run'), '--matrix', '--program', 'my programs/misbehaves.exe',
                               '--no-debian-roots', '--screens', 'none', '--out', 'my matrix', '--', 'beside',
                               'data.txt'], cwd=here, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(here, 'my matrix', 'matrix.json')) as f:
            [record] = json.load(f)['configurations']
        self.assertEqual(record['output'], ['a file beside the program'])
        self.assertFalse(os.path.exists(os.path.join(ROOT, 'my matrix')))
        self.assertFalse(os.path.exists(os.path.join(ROOT, 'my matrix.lock')))


def colour_arguments():
    """{function: the keys of its trace line that hold colours}, as the tracer's annotation of the
    interface declares them: an ARGB value or an array of them by its name, and one given back
    through a pointer as *name (the pointer itself is an address)."""
    found = {}
    with open(os.path.join(ROOT, 'trace', 'interface.txt')) as f:
        for line in f:
            if (m := re.match(r'(\w+)\((.*)\)', line)):
                keys = set()
                for out, pointer, name in re.findall(r'(out\s+)?(?:const\s+)?ARGB(\*?)\s+(\w+)', m.group(2)):
                    keys.add('*' + name if out and pointer else name)
                found[m.group(1)] = keys
    return found


def moved_addresses(trace):
    """The trace with every address the tracer wrote 0x1000 further on, its width kept, in arrays too."""
    colours = colour_arguments()

    def move(match):
        digits = match.group(1)
        return f'0x{(int(digits, 16) + 0x1000) % 16 ** len(digits):0{len(digits)}x}'

    def moved_line(line):
        call = re.match(r'\d+ (\w+)', line)
        kept = colours.get(call.group(1), set()) if call else set()

        def argument(match):
            if match.group(1) in kept:
                return match.group(0)
            return match.group(1) + '=' + re.sub(r'0x([0-9a-f]+)', move, match.group(2))
        return re.sub(r'(\*?\w+)=(\[[^\]]*\]|0x[0-9a-f]+)', argument, line)
    return '\n'.join(moved_line(line) for line in trace.split('\n'))


if __name__ == '__main__':
    unittest.main()
