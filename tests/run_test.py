"""./run with a gdiplus.dll of the user's own (the stand-in), and the one-line
refusals of a library or Wine that cannot be used, under this machine's Wine."""
import hashlib
import os
import subprocess
import tempfile
import unittest

from helpers import (ANSWERS, ROOT, STAND_IN, STAND_IN_CODECS, STAND_IN_CODECS_NOT_LOADING, TARGET, StandInScenario,
                     codecs_forwarded, program_lines, run, stop, text)


class WithTheStandIn(StandInScenario):
    def test_run_with_the_library_gives_its_answers_traced_or_not(self):
        for traced in (False, True):
            with self.subTest(traced=traced):
                status, lines, error = run('./run', '--library', STAND_IN, *(['--trace'] if traced else []),
                                           env=self.env)
                self.assertEqual(status, 0, error)
                program = program_lines(lines)
                self.assertRegex(program[0], r'^image1 bpp: \d+$')
                self.assertEqual(program[1], 'image2' + program[0][len('image1'):])
                self.assertEqual(program[2:], ANSWERS + ['exit status: 0'])
                self.assertIn(f'({TARGET})', '\n'.join(lines), 'the run names the target the DLL is for')
                if traced:
                    # The tracer forwarded to the stand-in: the failed save is in the trace by name.
                    saves = [line for line in lines if ' GdipSaveImageToFile ' in line]
                    self.assertEqual(len(saves), 5, '\n'.join(lines))
                    self.assertIn('-> GenericError(1)', saves[2])


class BroughtDLLs(unittest.TestCase):
    """A windowscodecs.dll of the user's own beside Wine's GDI+, and one that does not load."""
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.env = codecs_forwarded(self.scratch.name, os.environ)

    def test_a_windowscodecs_dll_brought_is_what_wines_gdiplus_meets(self):
        """The stand-in says each call Wine's GDI+ makes to it; less those lines, the program
        prints what it prints beside Wine's own, traced or not."""
        for traced in ([], ['--trace']):
            with self.subTest(traced=traced):
                status, plain, error = run('./run', *traced, env=self.env)
                self.assertEqual(status, 0, error)
                status, lines, error = run('./run', '--library', STAND_IN_CODECS, *traced, env=self.env)
                self.assertEqual(status, 0, error)
                self.assertIn(f'with windowscodecs.dll, {STAND_IN_CODECS} beside it', '\n'.join(lines))
                program = program_lines(lines)
                met = [line for line in program if line.startswith('stand-in windowscodecs.dll: ')]
                self.assertIn('stand-in windowscodecs.dll: WICCreateImagingFactory_Proxy', met)
                self.assertEqual([line for line in program if line not in met], program_lines(plain))
                if traced:
                    with open(STAND_IN_CODECS, 'rb') as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                    self.assertEqual(text(os.path.join(ROOT, 'build', 'trace', 'library')).split(),
                                     ['windowscodecs.dll', digest])

    def test_a_dll_built_in_a_wine_tree_is_still_the_users(self):
        """A DLL built in Wine's own tree carries Wine's mark of a built-in DLL, which would have Wine
        load its own in its place: the stand-in with that mark is still what the program meets."""
        marked = os.path.join(self.scratch.name, 'wine build', 'windowscodecs.dll')
        os.makedirs(os.path.dirname(marked))
        with open(STAND_IN_CODECS, 'rb') as f:
            image = bytearray(f.read())
        image[64:81] = b'Wine builtin DLL\0'
        with open(marked, 'wb') as f:
            f.write(image)
        status, lines, error = run('./run', '--library', marked, env=self.env)
        self.assertEqual(status, 0, error)
        self.assertIn('stand-in windowscodecs.dll: WICCreateImagingFactory_Proxy', program_lines(lines))

    def test_a_dll_that_does_not_load_is_named_in_one_line_and_the_program_does_not_run(self):
        for args in (['--library', STAND_IN_CODECS_NOT_LOADING], ['--trace', '--library', STAND_IN_CODECS_NOT_LOADING],
                     ['--library', STAND_IN, '--library', STAND_IN_CODECS_NOT_LOADING, '--trace']):
            with self.subTest(args=args):
                status, lines, error = run('./run', *args, env=self.env)
                self.assertEqual(status, 1, error)
                # Less a line that says it waits for another ./run of the suite's.
                said = [line for line in error.splitlines() if not line.startswith('run: waiting for ')]
                self.assertEqual(said[0], 'run: windowscodecs.dll does not load: DLL initialization failed. (error 1114)')
                self.assertRegex(said[1], r"^run: a DLL must come from the Wine release it runs under: "
                                          r"bring one built from wine-[0-9.]+'s sources, for " + TARGET + '$')
                self.assertEqual(len(said), 2, error)
                self.assertFalse([line for line in lines if line.startswith('image1')], 'the program ran')


class MachineType(unittest.TestCase):
    def test_a_library_gets_the_program_of_its_machine_type(self):
        done = subprocess.run(['scripts/library-target', STAND_IN], cwd=ROOT, capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, TARGET + '\n', ''))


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
                    self.assertEqual(status, 2)
                    self.assertEqual(len(error.splitlines()), 1, error)
                    self.assertIn(path, error)
                    self.assertIn(why, error)
                    # Nothing built, no Wine started: at most the set-up's own lines.
                    self.assertFalse([line for line in lines if not line.startswith('setup')], lines)


class BesideTheSuite(StandInScenario):
    def test_a_run_that_waits_for_the_suites_wine_prefix_keeps_none_of_what_the_suite_needs(self):
        """A ./run started by hand while ./test runs waits for ./test's Wine
        prefix, holding nothing the suite's own ./run needs meanwhile: the
        prefix's lock comes before ./run's own. A holder here takes the prefix
        as ./test does (under ./test it joins ./test's)."""
        holder = subprocess.Popen(['bash', '-c', '. scripts/wine-session.sh; wine_session_lock build/wine-prefix; '
                                   'echo "$LOCKS_HELD"; exec sleep 300'], cwd=ROOT, env=self.env,
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(stop, holder)
        held = holder.stdout.readline().strip()
        by_hand = dict(self.env)
        by_hand.pop('LOCKS_HELD', None)
        outsider = subprocess.Popen(['./run', '--library', STAND_IN], cwd=ROOT, env=by_hand, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(stop, outsider)
        while 'waiting for' not in (line := outsider.stderr.readline()):
            self.assertNotEqual(line, '', 'the run by hand did not wait')
        self.assertIn('the Wine session in build/wine-prefix', line)
        status, lines, error = run('./run', '--library', STAND_IN, env=dict(self.env, LOCKS_HELD=held))
        self.assertEqual(status, 0, error)
        self.assertEqual(program_lines(lines)[2:], ANSWERS + ['exit status: 0'])
        self.assertIsNone(outsider.poll(), 'the run by hand did not wait for the suite')


if __name__ == '__main__':
    unittest.main()
