"""./run with a gdiplus.dll of the user's own (the stand-in), and the one-line
refusals of a library or Wine that cannot be used, under this machine's Wine."""
import os
import signal
import subprocess
import tempfile
import unittest

from helpers import ANSWERS, ROOT, STAND_IN, TARGET, StandInScenario, program_lines, run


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


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.communicate()


if __name__ == '__main__':
    unittest.main()
