"""scripts/session-run ends its Wine session on every way out, also where a
signal comes while the session starts or while it ends: the matrix stops its
screen first, so the program there often ends by itself just before the
matrix's SIGTERM reaches the session; and a run stopped from outside may be
stopped as its next session starts. Wine is stood in for by two scripts, so
that the signal comes at exactly that moment: a server whose -p leaves a
server process of its own session behind, as wineserver -p does, and then
signals the script that called it (or whose -k does), and a 64-bit loader
whose cmd.exe answers the session's holder."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # leave no __pycache__ beside the script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SERVER = '''#!/bin/sh
here=$(dirname "$0")
case "$1" in
  serve) while :; do sleep 1; done ;;
  -p) setsid "$0" serve </dev/null >/dev/null 2>&1 &
      echo $! >"$here/server.pid" ;;
  -k) kill "$(cat "$here/server.pid")" ;;
esac
echo "$*" >>"$here/server.log"
[ "$1" != "$SIGNAL_ON" ] || kill -TERM $PPID
'''
LOADER = '''#!/bin/sh
# cmd.exe alone reads commands: each "echo X" gets X.
[ $# -ne 1 ] || while read -r line; do echo "${line#echo }"; done
exit 0
'''

# The server option at which the signal comes, the exit status, and what the
# server was asked.
CASES = [
    ('while_it_ends', '-k', 0, ['-p', '-k', '-w']),
    ('while_it_starts', '-p', 143, ['-p']),
]


def script(path, text):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def running(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


class SignalDuringTheSession(unittest.TestCase):
    def test_the_session_ends_whole(self):
        for name, signal_on, status, asked in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                prefix = os.path.join(scratch, 'prefix')
                os.mkdir(prefix)
                open(os.path.join(prefix, '.ready'), 'w').close()  # made already
                env = dict(os.environ, SIGNAL_ON=signal_on, WINE='/bin/false',
                           WINESERVER=script(os.path.join(scratch, 'wineserver'), SERVER),
                           WINE64=script(os.path.join(scratch, 'wine64'), LOADER))
                done = subprocess.run([os.path.join(ROOT, 'scripts', 'session-run'), prefix, 'true'], env=env,
                                      capture_output=True, text=True, timeout=30)
                with open(os.path.join(scratch, 'server.pid')) as f:
                    server = int(f.read())
                if running(server):
                    os.kill(server, signal.SIGKILL)
                    self.fail('the server is still running')
                with open(os.path.join(scratch, 'server.log')) as f:
                    self.assertEqual((done.returncode, f.read().splitlines()), (status, asked), done.stderr)
                self.assertFalse(os.path.exists(os.path.join(prefix, '.session-group')), 'the session is not marked ended')


if __name__ == '__main__':
    unittest.main()
