"""The front door in fresh clones of this checkout below the system's
temporary folder, on a path with a space in it and reached through a symbolic
link: each form of ./run and scripts/release works as a first command there,
started at once with others, a Debian root's Wine runs from there, and runs
side by side each get the right answer. Under this machine's Wine, with the
stand-in as the user's library where a run's answers must be known; nothing is
downloaded. Each test starts its commands together: a clone's builds and Wine
prefixes are most of the cost, and the commands share them as users would."""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest
import uuid

from helpers import configurations, describe, left_after, wine_processes
from helpers import ANSWERS, ROOT, STAND_IN, TARGET, TOUR, StandInScenario, processes_naming, program_lines, text

# Seconds for the commands a test starts together, which make their builds
# and Wine prefixes: many times what they take on the slowest machine of the
# kind (a cold clone's through qemu-user, another run beside it, took up to
# 171 s for a whole test), and within CTest's limit, so that a command that
# hangs is stopped and named, with what it said, rather than the test killed whole.
LIMIT = 900


def fresh_clone(scratch, name):
    """A clone of this checkout as its working tree stands (uncommitted changes
    and new files committed in the clone), and its path through a link:
    SCRATCH/NAME with spaces/link/checkout, the link pointing at real/."""
    base = os.path.join(scratch, name + ' with spaces')
    real = os.path.join(base, 'real', 'checkout')
    subprocess.run(['git', 'clone', '-q', ROOT, real], check=True)
    listed = subprocess.run(['git', 'ls-files', '-z', '-co', '--exclude-standard'], cwd=ROOT,
                            capture_output=True, check=True).stdout.split(b'\0')
    present = b'\0'.join(f for f in listed if f and os.path.lexists(os.path.join(ROOT.encode(), f)))
    files = subprocess.run(['tar', '--null', '-T', '-', '-cf', '-'], cwd=ROOT, input=present,
                           capture_output=True, check=True).stdout
    subprocess.run(['tar', '-xf', '-'], cwd=real, input=files, check=True)
    for f in listed:
        if f and not os.path.lexists(os.path.join(ROOT.encode(), f)):
            subprocess.run(['git', 'rm', '-q', '--ignore-unmatch', f.decode()], cwd=real, check=True)
    subprocess.run(['git', 'add', '-A'], cwd=real, check=True)
    if subprocess.run(['git', 'diff', '--cached', '--quiet'], cwd=real).returncode:
        subprocess.run(['git', '-c', 'user.name=test', '-c', 'user.email=test@localhost', 'commit', '-qm',
                        'the working tree'], cwd=real, check=True)
    os.symlink('real', os.path.join(base, 'link'))
    return os.path.join(base, 'link', 'checkout')


def start(clone, *args, env=None):
    """A command started in CLONE as from a shell there, by the path CLONE
    names (PWD, not the real path), in a process group of its own, its output
    going to files beside the clone."""
    logs = [os.path.join(os.path.dirname(clone), f'{os.getpid()}-{time.monotonic_ns()}.{kind}')
            for kind in ('out', 'err')]
    with open(logs[0], 'w') as out, open(logs[1], 'w') as error:
        process = subprocess.Popen(args, cwd=clone, env=dict(env or os.environ, PWD=clone), stdout=out,
                                   stderr=error, start_new_session=True)
    process.logs = logs
    return process


def finish(test, processes):
    """(exit status, stdout lines without CRs, stderr) of each command; a
    failure naming each that is not done within LIMIT seconds, with what it
    said and the clones' Wine processes as they were then, once SIGTERM to
    its process group has ended it and its sessions."""
    deadline = time.monotonic() + LIMIT
    late = []
    for process in processes:
        try:
            process.wait(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            late.append(process)
    running = [p for clone in test.clones for prefix in test.prefixes(clone) for p in wine_processes(prefix)] if late else []
    for process in late:
        os.killpg(process.pid, signal.SIGTERM)
    for process in late:
        process.wait(timeout=30)
    if late:
        test.fail(f'not done within {LIMIT} s:\n' + '\n'.join(
            f'{" ".join(p.args)}\n{text(p.logs[0])}{text(p.logs[1])}' for p in late) +
            '\nWine processes then:\n' + '\n'.join(describe(running)))
    return [(p.returncode, text(p.logs[0]).replace('\r', '').splitlines(), text(p.logs[1])) for p in processes]


def matrix_records(out):
    """The configurations of the matrix in OUT, by (Wine's source, screen)."""
    with open(os.path.join(out, 'matrix.json')) as f:
        matrix = json.load(f)
    return matrix['notes'], {(r['wine_source'], r['screen']): r for r in matrix['configurations']}


class FreshClones(StandInScenario):
    def setUp(self):
        super().setUp()
        self.clones = []
        # Each Wine prefix a clone makes is a copy of this checkout's template
        # for its Wine, made once: making one is ./test's first step, and the
        # clones' commands still make theirs, at once, under their locks.
        self.env['ROUND_TRIP_PREFIX_TEMPLATES'] = os.path.join(ROOT, 'build', 'wine-prefix-templates')
        # The clones' compilers through ccache, one cache for them all: a clone's build
        # still configures, compiles where the cache misses and links, but the same
        # source compiled in another clone, or in the last ./test, is not compiled again.
        # Paths below the scratch folder are taken as relative, the same in every clone.
        self.env.update(CMAKE_C_COMPILER_LAUNCHER='ccache', CMAKE_CXX_COMPILER_LAUNCHER='ccache',
                        CCACHE_DIR=os.path.join(ROOT, 'build', 'fresh-clone-ccache'), CCACHE_MAXSIZE='2G',
                        CCACHE_BASEDIR=os.path.realpath(self.scratch.name))

    def tearDown(self):
        # Nothing of the runs is left running in the clones' prefixes, once
        # those that were ending as the runs ended are gone.
        left = left_after(lambda: [p for clone in self.clones for prefix in self.prefixes(clone)
                                   for p in wine_processes(prefix)])
        super().tearDown()
        self.assertEqual(describe(left), [], 'Wine processes were left running')

    def clone(self, name):
        clone = fresh_clone(self.scratch.name, name)
        self.clones.append(clone)
        return clone

    @staticmethod
    def prefixes(clone):
        build = os.path.realpath(os.path.join(clone, 'build'))
        found = [os.path.join(build, 'wine-prefix')]
        matrix = os.path.join(build, 'matrix-prefixes')
        if os.path.isdir(matrix):
            found += [os.path.join(matrix, p) for p in os.listdir(matrix) if not p.endswith('.lock')]
        return found

    def test_run_plain_and_traced_and_the_release_work_first(self):
        """./run, ./run --trace and scripts/release, started at once as the
        first commands of a clone: each gives its answer. (Whether one had
        to wait is chance; lock_test.py shows a wait by holding the lock.)"""
        clone = self.clone('run and release')
        started = {name: start(clone, *command, env=self.env) for name, command in
                   (('plain', ['./run']), ('trace', ['./run', '--trace']), ('release', ['scripts/release']))}
        runs = dict(zip(started, finish(self, list(started.values()))))
        for name in ('plain', 'trace'):
            with self.subTest(command=name):
                status, lines, error = runs[name]
                self.assertEqual(status, 0, error + '\n'.join(lines))
                program = program_lines(lines)
                self.assertEqual(program[0], 'image1 bpp: 32')  # no screen: GDI's bitmaps are 32-bit under Wine
                self.assertRegex(program[-1], r'^exit status: \d+$')
        trace = os.path.join(clone, 'build', 'trace')
        with open(os.path.join(trace, 'calls.txt')) as f:
            self.assertIn('GdiplusStartup', f.read())
        self.assertTrue(os.path.isfile(os.path.join(trace, 'sheet.png')))
        status, lines, error = runs['release']
        self.assertEqual(status, 0, error + '\n'.join(lines))
        self.assertRegex(lines[-1], r'/build/release/round_trip-[0-9a-f]+\.zip$')
        self.assertTrue(os.path.isfile(lines[-1]))

    def test_matrices_and_a_run_side_by_side_first_with_debian_roots(self):
        """Started at once as the first commands of a clone, by a user who is
        not root, with a TMPDIR outside /tmp: a matrix whose Debian roots are
        made of this machine's own /usr and /etc, so that what is tested is
        the sandbox's mounts (the clone behind its link, an output folder and
        a library outside it); a matrix of this machine's Wine into another
        folder; and ./run --depth 8 --library. They share the builds, the
        matrix's prefix and its sessions, one at a time, and each answers for
        its own screen. Everything they made is the user's."""
        if os.geteuid() != 0:
            self.skipTest('binding this machine\'s /usr into a root, and being another user, take root')
        user = pwd.getpwnam('nobody')
        os.chmod(self.scratch.name, 0o755)
        clone = self.clone('side by side')
        # The user's own: the clone, the roots, their home, an output folder outside the clone.
        mine = [os.path.dirname(os.path.dirname(os.path.realpath(clone)))]
        roots = os.path.join(self.scratch.name, 'small roots')
        binds = []
        for release, _, _ in configurations.debian_releases():
            root = os.path.join(roots, f'debian-{release}-root')
            for folder in ('usr', 'etc'):
                os.makedirs(os.path.join(root, folder))
                binds.append(f'mount --bind /{folder} "{os.path.join(root, folder)}"')
            for link in ('bin', 'sbin', 'lib', 'lib32', 'lib64'):
                os.symlink(f'usr/{link}', os.path.join(root, link))
            open(os.path.join(root, '.ready'), 'w').close()
        home, outside = os.path.join(self.scratch.name, 'home'), os.path.join(self.scratch.name, 'outside')
        os.makedirs(home)
        os.makedirs(outside)
        # The stand-in's scenario where the sandbox sees it: in the checkout.
        scenario = os.path.join(clone, 'stand-in scenario.txt')
        with open(self.env['STAND_IN_GDIPLUS_SCENARIO']) as f, open(scenario, 'w') as copy:
            copy.write(f.read())
        # A TMPDIR outside /tmp, with a space in it, as a CI runner's own may be:
        # inside the roots' sandbox it is the sandbox's own /tmp.
        tmpdir = os.path.join(ROOT, 'build', 'fresh clone tmp', str(uuid.uuid4()))
        os.makedirs(tmpdir)
        self.addCleanup(shutil.rmtree, tmpdir, True)
        mine += [roots, home, outside, tmpdir]
        subprocess.run(['chown', '-R', f'{user.pw_uid}:{user.pw_gid}', *mine], check=True)
        # The user's own prefix templates, made by the clone's first command: the kernel lets
        # no one link root's.
        # The cache is root's: the user takes from it and adds nothing, its temporary files in its own TMPDIR.
        env = dict(self.env, STAND_IN_GDIPLUS_SCENARIO=scenario, TMPDIR=tmpdir, HOME=home, CCACHE_READONLY='1',
                   CCACHE_TEMPDIR=tmpdir)
        env.pop('ROUND_TRIP_PREFIX_TEMPLATES')
        as_user = ['setpriv', f'--reuid={user.pw_uid}', f'--regid={user.pw_gid}', '--clear-groups']
        outs = [os.path.join(outside, 'matrix out'), os.path.join(clone, 'build', 'matrix')]
        # The binds exist in a mount namespace of that matrix's own, and end with it.
        with_roots = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                      ' && '.join(binds) + ' && exec "$@"', 'sh']
        started = [
            start(clone, *with_roots, *as_user, './run', '--matrix', '--roots', roots, '--screens', '8',
                  '--library', STAND_IN, '--out', outs[0], env=env),
            start(clone, *as_user, './run', '--matrix', '--no-debian-roots', '--screens', 'none,8', '--library',
                  STAND_IN, env=env),
            start(clone, *as_user, './run', '--depth', '8', '--library', STAND_IN, env=env)]
        (*matrices, run) = finish(self, started)
        expected = [{('this machine', 8)} | {(f'{release} root', 8) for _, release, _ in configurations.debian_releases()},
                    {('this machine', 8), ('this machine', None)}]
        for out, wanted, (status, lines, error) in zip(outs, expected, matrices):
            with self.subTest(out=out):
                self.assertEqual(status, 0, error + '\n'.join(lines))
                notes, records = matrix_records(out)
                self.assertEqual(notes, [])
                self.assertEqual(set(records), wanted)
                for (_, screen), record in records.items():
                    depth = screen or 32  # without a screen, GDI's bitmaps are 32-bit under Wine
                    self.assertEqual(record['target'], TARGET)
                    self.assertEqual(record['output'], [f'image1 bpp: {depth}', f'image2 bpp: {depth}'] + ANSWERS)
                    self.assertEqual(record['exit_status'], 0)
                self.assertFalse(os.path.exists(out + '.x-screen'), 'a screen was left')
                self.assertNotIn('did not start', error)
        status, lines, error = run
        self.assertEqual(status, 0, error + '\n'.join(lines))
        self.assertEqual(program_lines(lines), ['image1 bpp: 8', 'image2 bpp: 8'] + ANSWERS + ['exit status: 0'])
        others = [path for folder in (os.path.join(os.path.realpath(clone), 'build'), outside)
                  for parent, folders, files in os.walk(folder) for path in (os.path.join(parent, name)
                                                                             for name in folders + files)
                  if os.lstat(path).st_uid != user.pw_uid]
        self.assertEqual(others, [], 'not the user\'s')

    # What is killed, one after another in one clone: a clone's builds and prefixes are most of its cost.
    KILLED = {
        'matrix': ['./run', '--matrix', '--no-debian-roots', '--screens', 'none,8', '--library', STAND_IN],
        'run': ['./run', '--depth', '8'],
        'trace': ['./run', '--trace'],
        'program': ['./run', '--program', TOUR],
    }

    def full_run(self, clone, command):
        """COMMAND run to its end in CLONE; its lines."""
        [(status, lines, error)] = finish(self, [start(clone, *command, env=self.env)])
        self.assertEqual(status, 0, error + '\n'.join(lines))
        return lines

    def test_whatever_state_a_user_leaves_the_next_run_works_or_says_why(self):
        """A build whose configure stopped at its start or at its end, the checkout moved, the checkout copied,
        build/ a link to another folder: each made as a user leaves it, and then ./run gives the round trip as
        the first ./run did. A build/ on a small file system: one line naming it, and no program run."""
        clone = self.clone('states')
        base = os.path.dirname(clone)  # the link, whose target's checkout moves

        def round_trip(checkout):
            # The assertion names the source by its path from the build tree, which a link to build/ changes.
            return [re.sub(r'file \S*src/round_trip\.cpp', 'file src/round_trip.cpp', line)
                    for line in program_lines(self.full_run(checkout, ['./run']))]
        first = round_trip(clone)

        def configure_stopped_at_its_start(checkout):
            for name in ('CMakeCache.txt', 'build.ninja'):
                os.remove(os.path.join(checkout, 'build', 'i686', name))
            return checkout

        def configure_stopped_at_its_end(checkout):
            os.remove(os.path.join(checkout, 'build', 'i686', 'build.ninja'))  # CMake writes it last
            return checkout

        def moved(checkout):
            os.rename(os.path.realpath(checkout), os.path.realpath(checkout) + ' moved')
            return os.path.join(base, os.path.basename(checkout) + ' moved')

        def copied(checkout):
            copy = os.path.join(base, 'copy')
            subprocess.run(['cp', '-a', os.path.realpath(checkout), os.path.realpath(copy)], check=True)
            return copy

        def build_a_link(checkout):
            elsewhere = os.path.join(os.path.realpath(base), 'elsewhere')
            os.makedirs(elsewhere)
            build = os.path.join(checkout, 'build')
            os.rename(build, os.path.join(elsewhere, 'build'))
            os.symlink(os.path.join(elsewhere, 'build'), build)
            return checkout

        checkout = clone
        for state in (configure_stopped_at_its_start, configure_stopped_at_its_end, moved, copied, build_a_link):
            with self.subTest(state=state.__name__):
                checkout = state(checkout)
                self.clones.append(checkout)
                self.assertEqual(round_trip(checkout), first)
        with self.subTest(state='cleaned'):
            lines = self.full_run(checkout, ['./run', '--clean'])
            self.assertRegex(lines[-1], r'^clean: freed [1-9]\d* MB')
            self.assertEqual(round_trip(checkout), first)
        if os.geteuid() != 0:
            return  # mounting the small file system takes root
        with self.subTest(state='a small file system'):
            small = os.path.join(os.path.realpath(base), 'small')
            os.makedirs(small)
            fresh = self.clone('small disk')
            os.symlink(small, os.path.join(fresh, 'build'))
            # Mounted in a namespace of its own: gone with the command, however it ends.
            env = dict(self.env)
            env.pop('ROUND_TRIP_PREFIX_TEMPLATES')  # the clone makes its own template there
            [(status, lines, error)] = finish(self, [start(
                fresh, 'unshare', '--mount', '--propagation', 'private', 'sh', '-c',
                'mount -t tmpfs -o size=64m tmpfs "$1" && exec ./run', 'sh', small, env=env)])
            said = error.strip().splitlines()
            self.assertNotEqual(status, 0, error)
            where = re.escape(small)
            self.assertRegex(said[-1], rf'^[\w-]+: .* needs about .* in {where}/.*\(the file system on {where}\), '
                                       r'\d+ MB free; free some space there')
            self.assertFalse([line for line in lines if line.startswith('image1 bpp')], 'the program ran')

    def test_killed_outright_at_moments(self):
        """SIGKILL, which no trap sees, to each command's process group at
        moments spread over its length, as a CI runner's time-out or the OOM
        killer would: a few seconds later nothing of it runs, no screen, server,
        sandbox or program, and the next ./run --depth 8 gives its thirteen lines."""
        clone = self.clone('killed')
        # Built and made first, then timed: the moments cover the run alone. The matrix
        # builds both targets and the tracers, which the other commands use too, and the
        # check after its kills makes what ./run needs besides.
        self.full_run(clone, self.KILLED['matrix'])
        for name, command in self.KILLED.items():
            began = time.monotonic()
            self.full_run(clone, command)
            length = time.monotonic() - began
            for moment in (0.1, 0.4, 0.7, 0.95):
                with self.subTest(command=name, moment=moment):
                    token = f'killed-{uuid.uuid4()}'
                    process = start(clone, *command, env=dict(self.env, KILL_TEST=token))
                    time.sleep(length * moment)
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait(timeout=10)
                    self.assertEqual(left_after(lambda: processes_naming(f'KILL_TEST={token}')), [],
                                     f'left running after SIGKILL at {moment} of {name}')
            with self.subTest(command=name, after='the kills'):
                program = program_lines(self.full_run(clone, self.KILLED['run']))
                self.assertEqual(len(program), 14, program)  # thirteen lines, then the exit status
                self.assertEqual(program[-1], 'exit status: 0')


if __name__ == '__main__':
    unittest.main()
