"""scripts/clean in a checkout of its own with a build/ of stand-ins: what it removes by default and
with --all, what it keeps, a prefix whose lock another command holds left with a line, how much it
freed, and what it refuses. Nothing runs Wine."""
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from helpers import ROOT

# What runs and set-up leave in build/: each path, and whether clean keeps it by default and with --all.
BUILD = [('wine-prefix', False, False),
         ('wine-prefix.lock', True, True),
         ('bench-wine-prefix', False, False),
         ('matrix-prefixes/wine-8.0', False, False),
         ('matrix-prefixes/wine-8.0.lock', True, True),
         ('x86_64/wine-prefix-depth-8', False, False),
         ('i686/wine-prefix', False, False),
         ('trace', False, False),
         ('program-trace/tour-20261214-212443', False, False),
         ('run-program', False, False),
         ('run-output.txt', False, False),
         ('matrix', False, False),
         ('test-x86_64.log', False, False),
         ('fresh clone tmp/clone', False, False),
         ('wine-prefix-templates/wine-8.0', True, False),
         ('wine-prefix-templates/wine-8.0.lock', True, True),
         ('debian-trixie-root', True, False),
         ('x86_64/CMakeCache.txt', True, False),
         ('x86_64/round_trip.exe', True, False),
         ('test.lock', True, True),
         ('run.lock', True, True),
         # Stale: a tree of a checkout since moved, half-made templates and roots.
         ('i686/round_trip.exe', False, False),
         ('wine-prefix-templates/wine-9.0', False, False),
         ('debian-bullseye-root', False, False)]
# What says a tree is whole (its cache names it, and this checkout) and a template or root made.
WHOLE = {'x86_64/CMakeCache.txt': 'CMAKE_CACHEFILE_DIR:INTERNAL={build}/x86_64\n'
                                  'CMAKE_HOME_DIRECTORY:INTERNAL={checkout}\nCMAKE_GENERATOR:INTERNAL=Ninja\n',
         'x86_64/build.ninja': '',
         'i686/CMakeCache.txt': 'CMAKE_CACHEFILE_DIR:INTERNAL=/moved/away/build/i686\n',
         'wine-prefix-templates/wine-8.0/.ready': 'wine-8.0\n',
         'debian-trixie-root/.ready': ''}
SIZE = 1 << 20  # each stand-in's content, for a measurable amount freed (zeros take their blocks as any bytes do)


class Clean(unittest.TestCase):
    def setUp(self, build_elsewhere=False):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.checkout = os.path.join(scratch.name, 'checkout')
        os.makedirs(os.path.join(self.checkout, 'scripts'))
        open(os.path.join(self.checkout, 'CMakeLists.txt'), 'w').close()
        for name in ('clean', 'lock.sh', 'command.sh', 'configurations.py'):
            shutil.copy2(os.path.join(ROOT, 'scripts', name), os.path.join(self.checkout, 'scripts', name))
        self.build = os.path.join(self.checkout, 'build')
        if build_elsewhere:
            os.mkdir(os.path.join(scratch.name, 'elsewhere'))
            os.symlink(os.path.join(scratch.name, 'elsewhere'), self.build)
        for path, _, _ in BUILD:
            full = os.path.join(self.build, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if path.endswith('.lock'):
                open(full, 'w').close()
            elif '.' in os.path.basename(path) and not os.path.basename(path).startswith('wine-'):  # wine-8.0/
                with open(full, 'wb') as f:
                    f.write(bytes(SIZE))
            else:
                os.makedirs(full)
                with open(os.path.join(full, 'content'), 'wb') as f:
                    f.write(bytes(SIZE))
        for path, content in WHOLE.items():
            with open(os.path.join(self.build, path), 'w') as f:
                f.write(content.format(build=os.path.realpath(self.build), checkout=self.checkout))

    def clean(self, *args):
        env = dict(os.environ)
        env.pop('LOCKS_HELD', None)
        return subprocess.run([os.path.join(self.checkout, 'scripts', 'clean'), *args], capture_output=True,
                              text=True, env=env, timeout=30)

    def test_removes_what_is_quick_to_make_again_and_with_all_what_is_not(self):
        for (args, column), elsewhere in itertools.product((((), 1), (('--all',), 2)), (False, True)):
            with self.subTest(args=args, build='a link' if elsewhere else 'a folder'):
                self.setUp(elsewhere)
                done = self.clean(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                kept = {path for path, *keeps in BUILD if os.path.exists(os.path.join(self.build, path))}
                self.assertEqual(kept, {row[0] for row in BUILD if row[column]})
                removed = sum(1 for row in BUILD if not row[column] and row[0] not in WHOLE)
                freed = int(done.stdout.splitlines()[-1].split()[2])
                self.assertGreaterEqual(freed, removed * SIZE >> 20, done.stdout)
                self.assertRegex(done.stdout.splitlines()[-1], r'^clean: freed \d+ MB; build/ holds \d+ MB$')

    def test_leaves_a_prefix_whose_lock_another_command_holds(self):
        prefix = os.path.join(self.build, 'x86_64', 'wine-prefix-depth-8')
        with open(prefix + '.lock', 'w') as f:
            f.write('token\n./test (process 4242, since 12:00:00)\n')
        # Its sleep in a session of its own, so that it holds no pipe of CTest's once killed.
        holder = subprocess.Popen(['flock', prefix + '.lock', 'sleep', '60'], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(holder.wait)
        self.addCleanup(os.killpg, holder.pid, signal.SIGKILL)
        while subprocess.run(['flock', '-n', prefix + '.lock', 'true']).returncode == 0:
            pass  # until the holder has it
        done = self.clean('--all')
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(prefix, 'content')), 'a prefix in use was removed')
        self.assertIn('clean: leaves build/x86_64/wine-prefix-depth-8, which ./test (process 4242, since 12:00:00) '
                      'uses now\n', done.stdout)
        # Nor the build tree it is in; the rest goes.
        self.assertTrue(os.path.exists(os.path.join(self.build, 'x86_64', 'CMakeCache.txt')))
        self.assertFalse(os.path.exists(os.path.join(self.build, 'i686')))

    def test_help_and_a_refused_word(self):
        # What it is given, its exit status, and where it says what.
        for args, status, out, error in ((('--help',), 0, 'Removes from build/ what runs made', ''),
                                         (('-h',), 0, 'Removes from build/ what runs made', ''),
                                         (('--everything',), 2, '', 'clean: no option --everything; it takes --all, '
                                                                    '--help\n'),
                                         (('--all', '--all'), 2, '', 'clean: --all is given twice; give it once\n')):
            with self.subTest(args=args):
                done = self.clean(*args)
                self.assertEqual((done.returncode, done.stderr), (status, error))
                self.assertTrue(done.stdout.startswith(out), done.stdout)
                self.assertTrue(os.path.exists(os.path.join(self.build, 'wine-prefix')), 'it removed something')


if __name__ == '__main__':
    unittest.main()
