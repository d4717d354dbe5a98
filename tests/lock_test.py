"""scripts/lock.sh: a second run waits for the holder, saying for whom, and
goes on the moment the holder ends, however it ends: at its end, killed
outright, or ended but not yet reaped by its parent; a command that the holder
starts uses the holder's lock; a run that takes its locks against their order
fails at once. Small bash scripts stand in for the runs."""
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from helpers import SETTLE, left_after, stat, wine_processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Takes the lock, says so, then does what its argument says: 'hold' (until
# killed), 'end' (ends at once), 'child' (runs a second taker under it), or
# 'release' (lets it go, says so, and holds on without it).
TAKER = '''#!/usr/bin/env bash
set -euo pipefail
. "$LOCK_SH"
lock_take run "$LOCK_FILE" "the thing"
echo "took it${lock_joined:+ (joined)}"
case "$1" in
  hold) exec 3>&-; while :; do sleep 0.1; done ;;
  child) "$0" end ;;
  release) lock_release "$LOCK_FILE"; echo released; exec 3>&-; while :; do sleep 0.1; done ;;
esac
'''


class Lock(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.taker = os.path.join(scratch.name, 'taker')
        with open(self.taker, 'w') as f:
            f.write(TAKER)
        os.chmod(self.taker, 0o755)
        self.env = dict(os.environ, LOCK_SH=os.path.join(ROOT, 'scripts', 'lock.sh'),
                        LOCK_FILE=os.path.join(scratch.name, 'thing.lock'))
        self.env.pop('LOCKS_HELD', None)
        # As from a user's shell, not for a command of ours (./test's, this test's own).
        self.env.pop('ROUND_TRIP_OUTER', None)

    def start(self, what):
        return subprocess.Popen([self.taker, what], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)

    def holder(self):
        holder = self.start('hold')
        self.assertEqual(holder.stdout.readline(), 'took it\n')
        self.addCleanup(self.end, holder)
        return holder

    def assert_waits(self, waiter):
        """The waiter says for whom it waits, and is still waiting a moment later; that line."""
        said = waiter.stderr.readline()
        self.assertIn(' waiting for ', said)
        time.sleep(0.2)
        self.assertIsNone(waiter.poll(), 'the waiter did not wait')
        return said

    @staticmethod
    def end(holder):
        if holder.poll() is None:
            os.killpg(holder.pid, signal.SIGKILL)
        holder.communicate()

    def test_a_waiter_names_the_holder_and_goes_on_however_the_holder_ends(self):
        ends = {
            'killed outright': lambda holder: os.killpg(holder.pid, signal.SIGKILL),
            # Ended, but its parent (this test) has not reaped it yet.
            'a zombie': lambda holder: os.kill(holder.pid, signal.SIGTERM),
        }
        for name, end in ends.items():
            with self.subTest(name):
                holder = self.holder()
                waiter = self.start('end')
                said = self.assert_waits(waiter)
                end(holder)
                out, error = waiter.communicate(timeout=10)
                error = said + error
                self.assertEqual((waiter.returncode, out), (0, 'took it\n'), error)
                self.assertRegex(error, rf'^taker: waiting for .*taker hold \(process {holder.pid}, since '
                                        r'\d\d:\d\d:\d\d\) to let go of the thing\n$')

    def test_a_holder_in_a_commands_namespace_is_named_by_that_command(self):
        # Its own process id is the namespace's, which no one outside can look up.
        self.env['ROUND_TRIP_OUTER'] = '4242 /home/u/checkout/run --depth 8'
        self.holder()
        waiter = self.start('end')
        said = self.assert_waits(waiter)
        self.end(waiter)
        self.assertRegex(said, r'^taker: waiting for .*taker hold \(for /home/u/checkout/run --depth 8, process 4242, '
                               r'since \d\d:\d\d:\d\d\) to let go of the thing\n$')

    def test_a_command_the_holder_starts_uses_its_lock(self):
        done = subprocess.run([self.taker, 'child'], env=self.env, capture_output=True, text=True, timeout=10)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, 'took it\ntook it (joined)\n', ''))

    def test_a_release_lets_go_at_once_where_there_is_no_pkill(self):
        """As in a Debian root, whose essentials have no pkill: the waiter gets
        the lock while the releaser runs on, and nothing of the lock is left
        running in the releaser's session."""
        tools = os.path.join(self.scratch, 'tools')
        os.mkdir(tools)
        for tool in ('bash', 'cat', 'date', 'dirname', 'flock', 'mkdir', 'rm', 'sed', 'sleep', 'tr'):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        self.env['PATH'] = tools
        releaser = self.start('release')
        self.addCleanup(self.end, releaser)
        self.assertEqual(releaser.stdout.readline(), 'took it\n')
        waiter = self.start('end')
        self.assertEqual(waiter.communicate(timeout=10)[0], 'took it\n')
        self.assertEqual(releaser.stdout.readline(), 'released\n')
        # What the lock started ends at once; a command it was running as it
        # was told to end may finish its last step.
        self.assertEqual(left_after(lambda: self.session_but_sleeps(releaser.pid)), [])

    @staticmethod
    def session_but_sleeps(session):
        """The names of the processes of SESSION but its leader and sleeps."""
        found = []
        for pid in filter(str.isdigit, os.listdir('/proc')):
            fields = stat(pid)
            if fields is None or fields[3] != str(session) or int(pid) == session:
                continue
            try:
                with open(f'/proc/{pid}/comm') as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name != 'sleep':
                found.append(name)
        return found

    def test_nobody_else_joins(self):
        holder = self.holder()
        with open(self.env['LOCK_FILE']) as f:
            token = f.readline().strip()
        # A token that names another lock is no key to this one.
        env = dict(self.env, LOCKS_HELD='not-' + token)
        waiter = subprocess.Popen([self.taker, 'end'], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        self.assert_waits(waiter)
        os.killpg(holder.pid, signal.SIGKILL)
        self.assertEqual(waiter.communicate(timeout=10)[0], 'took it\n')

    def test_what_a_run_leaves_running_in_a_session_holds_none_of_its_locks(self):
        """As the desktop's explorer.exe, which a program of a run in a session not its own may start, and
        which lives on after the run: what wine_session_run starts, a command or a function, and what that
        leaves running, hold none of the run's locks once the run has ended."""
        # Says it is there, then lives on.
        left = 'bash -c \': >"$1"; exec -a "$0" sleep 300\' "$TOKEN" "$READY"'
        for kind, start in (('a command', f'wine_session_run {left}'),
                            ('a function', f'left() {{ {left}; }}; wine_session_run left')):
            with self.subTest(kind):
                token = f'lock-test-left-{uuid.uuid4()}'
                ready = os.path.join(self.scratch, token)
                self.addCleanup(subprocess.run, ['pkill', '-f', token])
                script = f'. "$WINE_SESSION_SH"; lock_take run "$LOCK_FILE" "the thing"; {start}'
                # Its output into a file: what it leaves running holds that too.
                with tempfile.TemporaryFile('w+') as said:
                    done = subprocess.run(['bash', '-c', script, 'run'], stdout=said, stderr=said, timeout=10,
                                          env=dict(self.env, TOKEN=token, READY=ready, WINE_SESSION_SH=os.path.join(
                                              ROOT, 'scripts', 'wine-session.sh')))
                    said.seek(0)
                    self.assertEqual((done.returncode, said.read()), (0, ''))
                # The run may end before what it started is there.
                deadline = time.monotonic() + SETTLE
                while not os.path.exists(ready) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(subprocess.run(['pgrep', '-f', token]).returncode, 0, 'nothing was left running')
                with open(self.env['LOCK_FILE']) as f:
                    try:
                        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        self.fail('what the run left holds its lock')

    def test_a_wine_server_that_outlives_its_run_holds_none_of_its_locks(self):
        """wine_session_start starts a persistent server, which stays up after the run that started it
        (as where the run is killed, or its session is the suite's): this machine's wineserver, with a
        stand-in for the desktop's holder. Once the run has ended, its locks are free at once: another
        takes them without waiting."""
        prefix = os.path.join(self.scratch, 'prefix')
        os.makedirs(prefix)
        holder = os.path.join(self.scratch, 'wine64')
        # As `wine64 cmd.exe`: answers each `echo` on its input; `cmd.exe /c exit` ends at once.
        with open(holder, 'w') as f:
            f.write('#!/bin/bash\n[ "${2:-}" != /c ] || exit 0\nwhile read -r line; do echo "${line#echo }"; done\n')
        os.chmod(holder, 0o755)
        env = dict(self.env, WINE_SESSION_SH=os.path.join(ROOT, 'scripts', 'wine-session.sh'), WINE64=holder,
                   WINESERVER=shutil.which('wineserver') or '/usr/lib/wine/wineserver', PREFIX=prefix)
        self.addCleanup(subprocess.run, [env['WINESERVER'], '-k'], env=dict(env, WINEPREFIX=prefix),
                        stderr=subprocess.DEVNULL)
        script = ('. "$WINE_SESSION_SH"; lock_take matrix "$LOCK_FILE" "the thing"; wine_session_start "$PREFIX"; '
                  'echo "$wine_session_server"')
        done = subprocess.run(['bash', '-c', script, 'run'], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, prefix + '\n', ''))
        self.assertTrue(wine_processes(prefix), 'no server stayed up')
        for lock in (self.env['LOCK_FILE'], prefix + '.lock'):
            with self.subTest(lock=os.path.basename(lock)), open(lock) as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    self.fail('the server that the run left holds its lock')

    def test_what_runs_without_the_locks_keeps_its_standard_output_and_error(self):
        """Closing the locks' descriptors leaves the standard three alone: the messages of what
        wine_session_run starts (traced-run's, say) reach the user."""
        script = ('. "$WINE_SESSION_SH"; lock_take run "$LOCK_FILE" "the thing"; '
                  'wine_session_run bash -c \'echo out; echo err >&2\'; wait "$wine_session_job"')
        done = subprocess.run(['bash', '-c', script, 'run'], capture_output=True, text=True, timeout=10,
                              env=dict(self.env, WINE_SESSION_SH=os.path.join(ROOT, 'scripts', 'wine-session.sh')))
        self.assertEqual((done.returncode, done.stdout.split(), done.stderr), (0, ['out'], 'err\n'))

    def test_locks_taken_against_their_order_fail_at_once(self):
        """Each step takes (KIND, NAME) or releases NAME. Waiting for a lock
        while holding one that comes after it in the order could wait for
        ever: ./run once took its own lock and then waited for the Wine
        prefix that ./test holds, while ./test's own ./run waited for it."""
        cases = [
            # ./run as it was: its lock, then the Wine prefix's.
            ([('take', 'run', 'run'), ('take', 'prefix', 'prefix')], 'prefix'),
            ([('take', 'build', 'i686'), ('take', 'test', 'test')], 'test'),
            ([('take', 'matrix', 'out'), ('take', 'build', 'i686'), ('take', 'matrix', 'other')], 'other'),
            # In order, or a later lock let go before an earlier one is taken.
            ([('take', 'test', 'test'), ('take', 'prefix', 'prefix'), ('take', 'run', 'run'),
              ('take', 'build', 'i686')], None),
            ([('take', 'matrix', 'out'), ('take', 'build', 'i686'), ('release', 'i686'),
              ('take', 'prefix', 'prefix')], None),
            # Several of one kind, and one held already.
            ([('take', 'prefix', 'prefix'), ('take', 'prefix', 'other'), ('take', 'run', 'run'),
              ('take', 'prefix', 'prefix')], None),
        ]
        for steps, refused in cases:
            with self.subTest(steps=steps):
                lines = ['set -euo pipefail', '. "$LOCK_SH"']
                for step in steps:
                    path = os.path.join(self.scratch, step[-1] + '.lock')
                    if step[0] == 'take':
                        lines.append(f'lock_take {step[1]} "{path}" "the {step[2]}"; echo took {step[2]}')
                    else:
                        lines.append(f'lock_release "{path}"')
                done = subprocess.run(['bash', '-c', '\n'.join(lines), 'taker'], env=self.env, capture_output=True,
                                      text=True, timeout=10)
                took = [s[2] for s in steps if s[0] == 'take']
                if refused is None:
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, ''.join(f'took {name}\n' for name in took), ''))
                else:
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stdout, ''.join(f'took {name}\n' for name in took[:took.index(refused)]))
                    self.assertRegex(done.stderr, rf'^taker: takes .*/{refused}\.lock \(\w+\) while it holds '
                                                  r'.*/\w+\.lock \(\w+\): against the order of scripts/lock\.sh '
                                                  r'\([a-z ]+\)\n$')


if __name__ == '__main__':
    unittest.main()
