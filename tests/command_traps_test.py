"""scripts/command.sh's traps, in a command that scripts/contain runs as the
front doors are run: Ctrl-C ends it with 130 and its cleanup once, SIGTERM
with 143, also where a second signal comes as the first one's exit begins;
where the command's own trap never ran, as bash now and then fails it while
a $(...) is read, contain ends it after its grace, still with 130, and
nothing of it is left; a command that ends by itself keeps its status.
Small bash scripts stand in for the commands: some replace their INT trap with
what bash's failure leaves."""
import concurrent.futures
import os
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from helpers import ROOT, processes_naming

# Sets the traps, says so, then does what its argument says. The cleanup
# takes a moment, so that a second signal could cut it short.
COMMAND = '''#!/usr/bin/env bash
. "$ROOT/scripts/command.sh"
cleanup() { sleep 0.5; echo cleaned up; }
command_traps cleanup
echo ready
case "$1" in
  # bash's failed trap: the script goes on as if nothing had come ...
  missed) trap : INT; while :; do sleep 0.1; done ;;
  # ... and then fails by itself, later than its grace
  missed-then-failed) trap : INT; sleep 5; exit 2 ;;
  heard) while :; do sleep 0.1; done ;;
  # A second signal the moment the first one's exit begins, as from a
  # parent whose own cleanup ends it.
  signalled-as-it-exits)
    set -T
    trap '[[ ${FUNCNAME[0]:-} != command_exit || -n ${sent:-} ]] || { sent=yes; kill -TERM $$; }' DEBUG
    while :; do sleep 0.1; done ;;
  ends) exit 3 ;;
esac
'''


class CommandTraps(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.command = os.path.join(scratch.name, 'command')
        with open(self.command, 'w') as f:
            f.write(COMMAND)
        os.chmod(self.command, 0o755)

    def run_command(self, what, signals):
        """Runs the command, sends SIGNALS to its process group once it is
        ready, a moment apart; its status, output, and what of it is left:
        processes, and files in its TMPDIR."""
        token = str(uuid.uuid4())
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        command = subprocess.Popen([os.path.join(ROOT, 'scripts', 'contain'), self.command, what],
                                   env=dict(os.environ, ROOT=ROOT, COMMAND_TEST=token, TMPDIR=tmp.name,
                                            CONTAIN_GRACE='1'),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        self.addCleanup(lambda: command.poll() is not None or os.killpg(command.pid, signal.SIGKILL))
        self.assertEqual(command.stdout.readline(), 'ready\n')
        for sent in signals:
            time.sleep(0.3)
            os.killpg(command.pid, sent)
        output, _ = command.communicate(timeout=10)
        return command.returncode, output, processes_naming(f'COMMAND_TEST={token}') + os.listdir(tmp.name)

    def test_a_signal_ends_the_command_with_its_status_and_cleanup_once(self):
        # (what it does, signals to its process group, status, cleanups)
        cases = [
            ('heard', [signal.SIGINT], 130, 1),
            # Its trap failed: no cleanup where it never ends by itself, and what it
            # started ends all the same.
            ('missed', [signal.SIGINT], 130, 0),
            ('missed-then-failed', [signal.SIGINT], 130, 1),
            ('heard', [signal.SIGTERM], 143, 1),
            # The second comes while it cleans up.
            ('heard', [signal.SIGINT, signal.SIGINT], 130, 1),
            ('heard', [signal.SIGTERM, signal.SIGINT], 143, 1),
            ('signalled-as-it-exits', [signal.SIGINT], 130, 1),
            ('ends', [], 3, 1),
        ]
        # All at once: each is a command of its own, and most of a case is its waits.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda case: self.run_command(*case[:2]), cases))
        for (what, signals, expected, cleanups), (status, output, left) in zip(cases, results):
            with self.subTest(what=what, signals=[s.name for s in signals]):
                self.assertEqual(status, expected, output)
                self.assertEqual(output.count('cleaned up'), cleanups, output)
                self.assertEqual(left, [], 'left running')


if __name__ == '__main__':
    unittest.main()
