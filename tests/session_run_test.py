"""scripts/session-run ends its Wine session on every way out, also where a
signal comes while it is ending it: the matrix stops its screen first, so the
program there often ends by itself just before the matrix's SIGTERM reaches
the session. Wine is stood in for by two scripts, so that the signal can come
at exactly that moment: a server whose -k signals the script that calls it,
and a 64-bit loader whose cmd.exe answers the session's holder."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # leave no __pycache__ beside the script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SERVER = '''#!/bin/sh
echo "$*" >>"$(dirname "$0")/server.log"
[ "$1" != -k ] || kill -TERM $PPID
'''
LOADER = '''#!/bin/sh
# cmd.exe alone reads commands: each "echo X" gets X.
[ $# -ne 1 ] || while read -r line; do echo "${line#echo }"; done
exit 0
'''


def script(path, text):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class SignalWhileTheSessionEnds(unittest.TestCase):
    def test_the_end_goes_on_to_the_last_step(self):
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, 'prefix')
            os.mkdir(prefix)
            open(os.path.join(prefix, '.ready'), 'w').close()  # made already
            env = dict(os.environ, WINE='/bin/false', WINESERVER=script(os.path.join(scratch, 'wineserver'), SERVER),
                       WINE64=script(os.path.join(scratch, 'wine64'), LOADER))
            done = subprocess.run([os.path.join(ROOT, 'scripts', 'session-run'), prefix, 'true'], env=env,
                                  capture_output=True, text=True, timeout=30)
            with open(os.path.join(scratch, 'server.log')) as f:
                server = f.read().splitlines()
            self.assertEqual((done.returncode, server), (0, ['-p', '-k', '-w']), done.stderr)
            self.assertFalse(os.path.exists(os.path.join(prefix, '.session-group')), 'the session is not marked ended')


if __name__ == '__main__':
    unittest.main()
