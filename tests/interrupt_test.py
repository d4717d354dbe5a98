"""Ctrl-C (SIGINT to the process group) at moments spread over the length of
./run --trace and of a small ./run --matrix: each exits with 130 (or dies of the
signal before its traps are set), and nothing it
started is left running after it, nor starts after it: no script, program,
wineserver or Xvfb. Every process of the run carries a token in its
environment.

INTERRUPTS (default 6) is the number of moments for each command."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from helpers import LIMIT, ROOT, left_after, text

sys.dont_write_bytecode = True  # leave no __pycache__ beside the script

COUNT = int(os.environ.get('INTERRUPTS', '6'))


def carrying(token):
    """The live processes whose environment carries TOKEN, as their argument lists by id."""
    found = {}
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                if f'INTERRUPT_TEST={token}'.encode() not in f.read().split(b'\0'):
                    continue
            with open(f'/proc/{pid}/stat') as f:
                if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                    continue
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                found[pid] = f.read().decode(errors='replace').split('\0')[:-1]
        except OSError:
            continue
    return found


def shown(found):
    return '\n'.join(f'{pid}: {" ".join(argv)[:120]}' for pid, argv in found.items())


class Interrupted(unittest.TestCase):
    def interrupt_at_moments(self, args, states, finished):
        """Runs ARGS once whole, then interrupts it at COUNT moments spread over
        that length; STATES are the screen state files that must be gone. A
        run whose output has the line FINISHED had done its work, and may exit 0."""
        with tempfile.TemporaryDirectory() as scratch:
            log = os.path.join(scratch, 'log')

            def start(token):
                with open(log, 'w') as f:
                    return subprocess.Popen(args, cwd=ROOT, env=dict(os.environ, INTERRUPT_TEST=token),
                                            stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                            start_new_session=True)

            began = time.monotonic()
            # A token of its own: the other command's test runs beside it.
            token = f'whole-{uuid.uuid4()}'
            whole = start(token)
            self.assertEqual(whole.wait(timeout=LIMIT), 0, text(log))
            length = time.monotonic() - began
            self.assertEqual(shown(self.left_after(token)), '', 'the whole run left these running:\n' + text(log))
            for i in range(COUNT):
                delay = length * (i + 0.5) / COUNT
                with self.subTest(delay=round(delay, 2)):
                    token = str(uuid.uuid4())
                    run = start(token)
                    time.sleep(delay)
                    ended_before = run.poll() is not None
                    if not ended_before:
                        os.killpg(run.pid, signal.SIGINT)
                    try:
                        status = run.wait(timeout=LIMIT)
                    except subprocess.TimeoutExpired:
                        still = shown(carrying(token))
                        os.killpg(run.pid, signal.SIGKILL)
                        run.wait()
                        self.fail(f'not ended 60 s after Ctrl-C; it said:\n{text(log)}\nits processes:\n{still}')
                    left, later = self.left_at_exit(token), self.left_after(token)
                    said = text(log)
                    self.assertEqual(shown(left), '', 'left running at its exit; it said:\n' + said)
                    self.assertEqual(shown(later), '', 'still running 5 s after its exit; it said:\n' + said)
                    # Before its traps are set, bash dies of the signal itself.
                    done = [0] if any(line.startswith(finished) for line in said.splitlines()) else []
                    self.assertIn(status, [0] if ended_before else [130, -signal.SIGINT] + done, said)
                    for state in states:
                        self.assertFalse(os.path.exists(state), f'{state} names a screen still')

    def left_at_exit(self, token):
        """At once: nothing of it. (A process whose command line is gone is
        ending, and one that has ended since it was seen is not left.)"""
        found = carrying(token)
        return {pid: argv for pid, argv in found.items() if argv and pid in carrying(token)}

    def left_after(self, token):
        """Whatever of it is still there once it has had the time to end."""
        return left_after(lambda: carrying(token))

    def test_run_interrupted_at_any_moment_leaves_nothing(self):
        # Traced, its program in a script of its own. No screen: under ./test it
        # runs in the session ./test opened, which has none.
        self.interrupt_at_moments(['./run', '--trace'], [os.path.join(ROOT, 'build', 'x-screen-run')],
                                  'exit status: ')

    def test_matrix_interrupted_at_any_moment_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, 'matrix')
            self.interrupt_at_moments(['./run', '--matrix', '--no-debian-roots', '--screens', 'none,8', '--out', out],
                                      [out + '.x-screen'], 'Wines:')


if __name__ == '__main__':
    unittest.main()
