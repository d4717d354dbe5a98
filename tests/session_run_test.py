"""scripts/session-run ends its Wine session on every way out, also where a
signal comes while the session starts or while it ends: the matrix stops its
screen first, so the program there often ends by itself just before the
matrix's SIGTERM reaches the session; and a run stopped from outside may be
stopped as its next session starts. Wine is stood in for by two scripts, so
that the signal comes at exactly that moment: a server whose -p leaves a
server process of its own session behind, as wineserver -p does, and then
signals the script that called it (or whose -k does), and a 64-bit loader
whose cmd.exe answers the session's holder. And a server that no run of ours
started (a user's) is used only where its screen is the one asked for."""
import os
import signal
import subprocess
import tempfile
import time
import unittest


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SERVER = '''#!/bin/sh
here=$(dirname "$0")
case "$1" in
  serve) while :; do sleep 1; done ;;
  -p) setsid "$0" serve </dev/null >/dev/null 2>&1 &
      # Back once the server is itself, as wineserver -p is: not yet setsid,
      # nor a copy of this shell, which a search for it by name would miss.
      until [ "$(cat /proc/$!/comm)" = wineserver ] && grep -qz '^serve$' /proc/$!/cmdline; do sleep 0.01; done
      echo $! >"$here/server.pid" ;;
  -k) kill "$(cat "$here/server.pid")" ;;
  # Back once the server is gone, as wineserver -w is.
  -w) pid=$(cat "$here/server.pid")
      while [ -e /proc/$pid ] && ! grep -q '^State:.Z' /proc/$pid/status; do sleep 0.01; done ;;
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
    # Under the prefix's lock, a server there is this run's: asked to end as at any end.
    ('while_it_starts', '-p', 143, ['-p', '-k', '-w']),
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
                self.assertFalse(os.path.exists(os.path.join(prefix, '.session')), 'the session is not marked ended')


class ACommandEndingSlowly(unittest.TestCase):
    def test_is_given_the_time_to_end_what_it_started(self):
        """Stopped by SIGTERM, session-run gives its command the seconds that
        scripts/traced-run takes to end its program (2 s and a little), not
        killing it halfway: here a command that takes 3 s to end, marking
        the end of its cleanup."""
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, 'prefix')
            os.mkdir(prefix)
            open(os.path.join(prefix, '.ready'), 'w').close()
            env = dict(os.environ, SIGNAL_ON='', WINE='/bin/false',
                       WINESERVER=script(os.path.join(scratch, 'wineserver'), SERVER),
                       WINE64=script(os.path.join(scratch, 'wine64'), LOADER))
            started, cleaned = os.path.join(scratch, 'started'), os.path.join(scratch, 'cleaned')
            command = (f'trap "sleep 3; touch \'{cleaned}\'; exit 0" TERM; touch \'{started}\'; '
                       'while :; do sleep 0.1; done')
            run = subprocess.Popen([os.path.join(ROOT, 'scripts', 'session-run'), prefix, 'bash', '-c', command],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                while not os.path.exists(started):
                    self.assertIsNone(run.poll(), run.stdout.read() if run.poll() is not None else '')
                    time.sleep(0.05)
                run.terminate()
                self.assertEqual(run.wait(timeout=30), 143, run.stdout.read())
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
                run.stdout.close()
            self.assertTrue(os.path.exists(cleaned), 'the command was killed before it had ended what it started')
            with open(os.path.join(scratch, 'server.pid')) as f:
                self.assertFalse(running(int(f.read())), 'the server is still running')


# A server that runs already: -p fails, and the rest does nothing.
RUNNING_SERVER = '''#!/bin/sh
[ "$1" != -p ]
'''

# The screen of a server that no run of ours started, this run's, and whether
# the run goes on in it (with the one-line warning) or is refused.
FOREIGN = [
    (None, None, 0, 'the programs use it'),
    (':42', ':42', 0, 'the programs use it'),
    (':42', None, 1, 'on the screen :42, not none'),
    (None, ':42', 1, 'on the screen none, not :42'),
]


def with_display(env, display):
    """ENV with DISPLAY set to DISPLAY, or without one where it is None."""
    env = dict(env)
    env.pop('DISPLAY', None)
    if display:
        env['DISPLAY'] = display
    return env


class AServerThatNoRunStarted(unittest.TestCase):
    def test_is_used_only_on_the_screen_asked_for(self):
        for theirs, ours, status, said in FOREIGN:
            with self.subTest(theirs=theirs, ours=ours), tempfile.TemporaryDirectory() as scratch:
                prefix = os.path.join(scratch, 'prefix')
                os.mkdir(prefix)
                open(os.path.join(prefix, '.ready'), 'w').close()
                # A process that looks like a wineserver in that prefix, on that screen.
                os.symlink('/bin/sleep', os.path.join(scratch, 'wineserver'))
                server = subprocess.Popen([os.path.join(scratch, 'wineserver'), '60'],
                                          env=with_display(dict(os.environ, WINEPREFIX=prefix), theirs))
                marker = os.path.join(scratch, 'ran')
                try:
                    env = dict(os.environ, WINE='/bin/false',
                               WINESERVER=script(os.path.join(scratch, 'server'), RUNNING_SERVER),
                               WINE64=script(os.path.join(scratch, 'wine64'), LOADER))
                    done = subprocess.run([os.path.join(ROOT, 'scripts', 'session-run'), prefix, 'touch', marker],
                                          env=with_display(env, ours), capture_output=True, text=True,
                                          timeout=30)
                finally:
                    server.kill()
                    server.wait()
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(os.path.exists(marker), status == 0)


def cpus(status):
    """The CPUs in the Cpus_allowed_list line of a /proc/PID/status."""
    [line] = [line for line in status.splitlines() if line.startswith('Cpus_allowed_list:')]
    found = set()
    for part in line.split()[1].split(','):
        first, _, last = part.partition('-')
        found.update(range(int(first), int(last or first) + 1))
    return found


# The server and the desktop's holder note the CPUs they may run on.
NOTING_SERVER = '''#!/bin/sh
[ "$1" != -p ] || cat /proc/self/status >"${0%/*}/server.status"
'''
NOTING_LOADER = '''#!/bin/sh
[ $# -ne 1 ] || { cat /proc/self/status >"${0%/*}/holder.status"; while read -r line; do echo "${line#echo }"; done; }
exit 0
'''


class TheSessionsCPU(unittest.TestCase):
    def test_the_server_and_its_processes_share_one_cpu_and_the_command_has_its_own_or_theirs(self):
        """The command has this run's CPUs, or with --beside (round_trip.exe) the server's one."""
        for beside in ([], ['--beside']):
            with self.subTest(beside=beside), tempfile.TemporaryDirectory() as scratch:
                prefix = os.path.join(scratch, 'prefix')
                os.mkdir(prefix)
                open(os.path.join(prefix, '.ready'), 'w').close()
                env = dict(os.environ, WINE='/bin/false',
                           WINESERVER=script(os.path.join(scratch, 'wineserver'), NOTING_SERVER),
                           WINE64=script(os.path.join(scratch, 'wine64'), NOTING_LOADER))
                done = subprocess.run([os.path.join(ROOT, 'scripts', 'session-run'), *beside, prefix,
                                       'cat', '/proc/self/status'], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(scratch, 'server.status')) as f:
                    server = cpus(f.read())
                with open(os.path.join(scratch, 'holder.status')) as f:
                    holder = cpus(f.read())
                mine = os.sched_getaffinity(0)
                self.assertEqual(len(server), 1)
                self.assertLessEqual(server, mine)
                self.assertEqual(holder, server)
                self.assertEqual(cpus(done.stdout), server if beside else mine)


if __name__ == '__main__':
    unittest.main()
