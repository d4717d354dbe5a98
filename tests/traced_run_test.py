"""scripts/traced-run's end, with a stand-in for Wine's loader: a signal whose
trap runs just after the program's fork, before the script has noted it, ends
the program all the same."""
import os
import subprocess
import tempfile
import unittest
import uuid

from helpers import ROOT, left_after, processes_naming

# Says which Wine it is, or runs as the program: a sleep that carries the
# environment it was given.
LOADER = '''#!/bin/sh
[ "$1" != --version ] || { echo "wine-0.0 (stand-in)"; exit 0; }
exec sleep 300
'''
# Read by bash before the script: SIGINT to the script just before the
# command that MOMENT matches, so that its trap runs there.
AT_THE_MOMENT = '''set -T
trap '[[ $BASH_COMMAND != $MOMENT ]] || kill -INT $$' DEBUG
'''


class TracedRun(unittest.TestCase):
    def test_a_signal_just_after_the_programs_fork_ends_the_program(self):
        with tempfile.TemporaryDirectory() as scratch:
            loader = os.path.join(scratch, 'wine')
            with open(loader, 'w') as f:
                f.write(LOADER)
            os.chmod(loader, 0o755)
            at_the_moment = os.path.join(scratch, 'at-the-moment')
            with open(at_the_moment, 'w') as f:
                f.write(AT_THE_MOMENT)
            token = f'traced-run-test-{uuid.uuid4()}'
            env = dict(os.environ, WINE=loader, WINE64=loader, WINESERVER='true', BASH_ENV=at_the_moment,
                       MOMENT='pid=$!*', TRACED_RUN_TEST=token)
            done = subprocess.run([os.path.join(ROOT, 'scripts', 'traced-run'), 'x86_64',
                                   os.path.join(scratch, 'out')], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 130, done.stderr)
            # The kernel may take a moment to end what was told to end.
            self.assertEqual(left_after(lambda: processes_naming(f'TRACED_RUN_TEST={token}')), [],
                             'the program was left running')


if __name__ == '__main__':
    unittest.main()
