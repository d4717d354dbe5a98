"""case_batch.py over stand-in test programs (short Python scripts that record
their cases as tests/test_main.cpp's listener does): which case the run
answers, how, and when its own test fails; and the answers, each given once,
to the right case only."""
import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

BATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'case_batch.py')

# Cases A, B and C of a program, in order; each entry is what the program
# does in that case: pass, fail (a message of two lines, with a backslash),
# crash (exit 3 mid-case), hang, or skip.
PASS = 'print("ok")'
FAIL = r'record("failure x.cpp:1: Failure\\nC:\\\\dir")'
CRASH = 'sys.stdout.flush(); os._exit(3)'
HANG = 'sys.stdout.flush(); time.sleep(60)'
SKIP = 'record("skip x.cpp:2: Skipped")'


def program(cases, end=0):
    """The source of a stand-in test program running CASES, then exiting with
    END, or with 1 where a case failed; it prints as it goes, and records each
    event at once in the file that TEST_CASE_RECORD names."""
    lines = ['import os, sys, time', 'out = open(os.environ["TEST_CASE_RECORD"], "w")',
             'def record(line): out.write(line + "\\n"); out.flush()',
             'print("[==========] Running tests.")']
    failed = [name for name, body in cases if body == FAIL]
    for name, body in cases:
        lines.append(f'record("start {name}"); print("[ RUN      ] {name}", flush=True)')
        lines.append(body)
        verdict = {FAIL: 'failed', SKIP: 'skipped'}.get(body, 'passed')
        lines.append(f'record("end {name} {verdict}")')
    lines.append(f'sys.exit({1 if failed else end})')
    return '\n'.join(lines) + '\n'


class CaseBatch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)
        self.folder = os.path.join(self.scratch.name, 'answers')
        self.exe = os.path.join(self.scratch.name, 'program.py')

    def run_batch(self, cases, end=0, limit=20):
        with open(self.exe, 'w') as f:
            f.write(program(cases, end))
        return subprocess.run([sys.executable, BATCH, 'run', self.folder, str(limit), '--', sys.executable,
                               self.exe], capture_output=True, text=True)

    def answer(self, name):
        """(exit status, output) of NAME's test: the answer, or `echo` run alone."""
        done = subprocess.run([sys.executable, BATCH, 'answer', self.folder, self.exe, '--', 'echo', 'alone:',
                               self.exe, f'--gtest_filter={name}', '--gtest_also_run_disabled_tests'],
                              capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_each_case_gets_its_own_verdict_and_output_or_runs_alone(self):
        table = [
            # cases, the program's own end, the verdict each case's test gives, the run's own status
            ([('S.A', PASS), ('S.B', PASS), ('S.C', PASS)], 0, ['passed', 'passed', 'passed'], 0),
            ([('S.A', PASS), ('S.B', FAIL), ('S.C', PASS)], 0, ['passed', 'failed', 'passed'], 0),
            ([('S.A', PASS), ('S.B', CRASH), ('S.C', PASS)], 0, ['passed', 'failed', 'alone'], 0),
            ([('P/S.A/x', SKIP), ('P/S.B/y', PASS)], 0, ['passed', 'passed'], 0),
            # The program crashes after its last case: no case's doing.
            ([('S.A', PASS), ('S.B', PASS)], 5, ['passed', 'passed'], 1),
        ]
        for cases, end, verdicts, status in table:
            with self.subTest(cases=cases, end=end):
                run = self.run_batch(cases, end)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                for (name, body), verdict in zip(cases, verdicts):
                    code, out = self.answer(name)
                    if verdict == 'alone':
                        self.assertEqual((code, out.split()[:1]), (0, ['alone:']))
                        continue
                    self.assertEqual(code, 0 if verdict == 'passed' else 1, out)
                    self.assertIn(f'[ RUN      ] {name}', out)
                    self.assertNotIn('[ RUN', out.split(name, 1)[1], 'another case\'s output')
                    if body == CRASH:
                        self.assertIn('ended with exit status 3 during this case', out)
                    if body == FAIL:
                        self.assertIn('x.cpp:1: Failure\nC:\\dir\n', out, 'the message as the program gave it')
                    if body == SKIP:
                        self.assertIn('x.cpp:2: Skipped\n[  SKIPPED ]', out)

    def test_a_hang_fails_at_the_limit_and_the_cases_after_it_run_alone(self):
        run = self.run_batch([('S.A', PASS), ('S.B', HANG), ('S.C', PASS)], limit=1)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn('(stopped)', run.stdout, 'the hang ended by itself, not at the limit')
        self.assertEqual(self.answer('S.A')[0], 0)
        code, out = self.answer('S.B')
        self.assertEqual(code, 1)
        self.assertIn('not done within 1.0 s', out)
        self.assertTrue(self.answer('S.C')[1].startswith('alone:'))

    def test_an_answer_is_given_once_and_only_for_the_program_it_ran(self):
        self.run_batch([('S.A', FAIL), ('S.B', PASS)])
        self.assertEqual(self.answer('S.A')[0], 1)
        self.assertTrue(self.answer('S.A')[1].startswith('alone:'), 'an answer given twice')
        os.utime(self.exe, (time.time() + 10, time.time() + 10))  # built again since the run
        self.assertTrue(self.answer('S.B')[1].startswith('alone:'), 'an answer from before the build')

    def list_cases(self, *command):
        started = time.monotonic()
        done = subprocess.run([sys.executable, BATCH, 'answer', self.folder, self.exe, '--', *command,
                               '--gtest_list_tests'], capture_output=True, text=True)
        return done.returncode, done.stdout, time.monotonic() - started

    def test_a_listing_is_the_programs_own_and_kept_until_the_program_changes(self):
        with open(self.exe, 'w') as f:
            f.write('built')
        self.assertEqual(self.list_cases('false')[0], 1)
        self.assertEqual(self.list_cases('echo', 'listed')[:2], (0, 'listed --gtest_list_tests\n'),
                         'a failed listing kept')
        self.assertEqual(self.list_cases('echo', 'again')[:2], (0, 'listed --gtest_list_tests\n'),
                         'the program listed again, unchanged')
        os.utime(self.exe, (time.time() + 10, time.time() + 10))  # built again since
        self.assertEqual(self.list_cases('echo', 'again')[:2], (0, 'again --gtest_list_tests\n'))

    def test_a_listing_waits_for_its_own_wine_server_and_nothing_else(self):
        # A server of the listing's own lives on after the program, until the
        # test lets it go; the next listing could meet it on its way out.
        # Something else the program left is not waited for.
        server = os.path.join(self.scratch.name, 'wineserver')
        with open(server, 'w') as f:
            # Also gone with the scratch folder, should a failed test leave it waiting.
            f.write('#!/bin/sh\n: >"$0.started"\nuntil [ -e "$0.go" ] || [ ! -e "$0" ]; do sleep 0.05; done\n')
        os.chmod(server, 0o755)
        with open(self.exe, 'w') as f:
            f.write('built')
        other = f'case-batch-test-{os.getpid()}-left'
        # Quoted: TMPDIR may hold a space.
        quoted = shlex.quote(server)
        program = (f'({quoted} &); (exec -a {other} sleep 300 &); until [ -e {quoted}.started ]; do sleep 0.05; '
                   f'done; echo listed "$@"; : >{quoted}.listed')
        listing = subprocess.Popen([sys.executable, BATCH, 'answer', self.folder, self.exe, '--', 'bash', '-c',
                                    program, 'sh', '--gtest_list_tests'], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: open(server + '.go', 'w').close())
        self.addCleanup(subprocess.run, ['pkill', '-f', other])
        self.addCleanup(lambda: listing.poll() is not None or (listing.kill(), listing.wait()))
        while not os.path.exists(server + '.listed'):
            self.assertIsNone(listing.poll(), 'the listing ended before its program did')
            time.sleep(0.05)
        time.sleep(0.2)
        self.assertIsNone(listing.poll(), 'the listing did not wait for its server')
        open(server + '.go', 'w').close()
        out, _ = listing.communicate(timeout=10)
        self.assertEqual((listing.returncode, out), (0, 'listed --gtest_list_tests\n'))
        self.assertEqual(subprocess.run(['pgrep', '-f', other], capture_output=True).returncode, 0,
                         'what else the program left was waited for')


if __name__ == '__main__':
    unittest.main()
