"""scripts/contain: whatever a command starts ends with it, however it ends:
by itself, by a signal whose cleanup it gets, or killed outright, SIGKILL
included, where no trap runs; daemons that left its session and process group
too. A signal sent to contain, or to its process group, reaches the command
once; a command deaf to it is ended after its grace. As root, and as a user
who is not (a user namespace of the same ids)."""
import concurrent.futures
import contextlib
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from helpers import ROOT, left_after, processes_naming

CONTAIN = os.path.join(ROOT, 'scripts', 'contain')

# Says when it is ready, after it has started what it leaves behind: a
# daemon in a session of its own, a child of its own process group and a
# plain one, each a sleep that carries the token. Each signal it hears is a
# line in its log; its trap ends it with its status, after a moment's
# cleanup, unless it is deaf.
COMMAND = '''#!/usr/bin/env bash
token=$1 what=$2 log=$3
setsid bash -c 'exec -a "$0" sleep 300' "$token-sleeper-daemon" </dev/null >/dev/null 2>&1 &
set -m; bash -c 'exec -a "$0" sleep 300' "$token-sleeper-group" & set +m
bash -c 'exec -a "$0" sleep 300' "$token-sleeper-child" &
for s in INT TERM HUP; do
  trap 'echo '$s' >>"$log"; sleep 0.2; [ "$what" = deaf ] || exit 7' $s
done
echo "ready $$ ${ROUND_TRIP_CONTAINED:-}"
case "$what" in
  # Once the test has seen what it started.
  ends) while [ ! -e "$log.go" ]; do sleep 0.05; done; exit 5 ;;
  *) while :; do sleep 0.1; done ;;
esac
'''


class Contain(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        os.chmod(self.scratch, 0o755)
        self.command = os.path.join(self.scratch, 'command')
        with open(self.command, 'w') as f:
            f.write(COMMAND)
        os.chmod(self.command, 0o755)

    def start(self, what, user=None, grace='2'):
        """contain running the command, in a process group of its own; its
        token and log, once the command is ready."""
        token = f'contain-test-{uuid.uuid4()}'
        log = os.path.join(self.scratch, token + '.log')
        open(log, 'w').close()
        os.chmod(log, 0o666)
        args = [CONTAIN, self.command, token, what, log]
        if user is not None:
            args = ['setpriv', f'--reuid={user.pw_uid}', f'--regid={user.pw_gid}', '--clear-groups'] + args
        # Its error output into a file: a pipe that what outlives it holds
        # would hold whoever reads it too.
        with open(log + '.err', 'w') as error:
            process = subprocess.Popen(args, env=dict(os.environ, CONTAIN_GRACE=grace), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=error, text=True, start_new_session=True)
        self.addCleanup(self.stop, process, token)
        ready = process.stdout.readline().split()
        # Not read again: what outlives the command may hold it open.
        process.stdout.close()
        self.assertEqual(ready[:1], ['ready'])
        process.ready, process.log = ready, log
        self.wait_until(lambda: len(processes_naming(token + '-sleeper')) == 3, 'its three sleeps started')
        return process, token, log

    @staticmethod
    def stop(process, token):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        # What a failed test left; the kernel may end it between the listing and the kill.
        for line in processes_naming(token + '-sleeper'):
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(line.split()[0]), signal.SIGKILL)

    def wait_until(self, done, what, seconds=5):
        deadline = time.monotonic() + seconds
        while not done():
            self.assertLess(time.monotonic(), deadline, f'not within {seconds} s: {what}')
            time.sleep(0.05)

    def assertNothingLeft(self, token):
        """At most a moment after contain's end: the kernel kills a namespace's
        processes as its first process ends, and they may take that moment."""
        self.assertEqual(left_after(lambda: processes_naming(token + '-sleeper')), [], 'left running')

    def test_whatever_ends_the_command_ends_what_it_started(self):
        cases = [
            # (what the command does, how it is ended, contain's status, signals it heard)
            ('ends', lambda p: open(p.log + '.go', 'w').close(), 5, []),
            ('waits', lambda p: os.kill(p.pid, signal.SIGKILL), -signal.SIGKILL, []),
            ('waits', lambda p: os.killpg(p.pid, signal.SIGKILL), -signal.SIGKILL, []),
            # Its trap's own status is the signal's, whatever the trap gave.
            ('waits', lambda p: os.kill(p.pid, signal.SIGTERM), 128 + signal.SIGTERM, ['TERM']),
            ('waits', lambda p: os.killpg(p.pid, signal.SIGINT), 128 + signal.SIGINT, ['INT']),
            ('waits', lambda p: os.killpg(p.pid, signal.SIGHUP), 128 + signal.SIGHUP, ['HUP']),
            # Deaf to it: ended after its grace, with the signal's status.
            ('deaf', lambda p: os.kill(p.pid, signal.SIGTERM), 128 + signal.SIGTERM, ['TERM']),
        ]

        def run(case):
            what, end = case[:2]
            # The deaf one is ended after its grace, however short.
            process, token, log = self.start(what, grace='1' if what == 'deaf' else '2')
            end(process)
            ended = process.wait(timeout=10)
            self.assertNothingLeft(token)
            with open(log) as f:
                return ended, f.read().split()

        # All at once: each is a contain of its own, and most of a case is its waits.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(run, cases))
        for (what, _, status, heard), (ended, said) in zip(cases, results):
            with self.subTest(what=what, status=status):
                self.assertEqual((ended, said), (status, heard))

    def test_the_command_alone_is_told_it_is_contained(self):
        """Its own process id, and contain's as those outside see it; what it
        starts is not contained by that."""
        process, token, _ = self.start('waits')
        self.assertEqual(process.ready[1:], ['2', '2', str(process.pid)])
        check = subprocess.run([CONTAIN, 'bash', '-c', '. scripts/command.sh; command_contained && echo "$command_pid"; '
                                'bash -c ". scripts/command.sh; command_contained || echo not again"'],
                               cwd=ROOT, capture_output=True, text=True, timeout=10)
        lines = check.stdout.split()
        self.assertEqual(lines[1:], ['not', 'again'], check.stderr)
        self.assertTrue(lines[0].isdigit() and lines[0] != '2', lines)

    def test_a_user_who_is_not_root_is_contained_too(self):
        if os.geteuid() != 0 or not shutil.which('setpriv'):
            self.skipTest('takes root, to become another user')
        user = pwd.getpwnam('nobody')
        process, token, _ = self.start('waits', user=user)
        owners = {os.stat(f'/proc/{line.split()[0]}').st_uid for line in processes_naming(token + '-sleeper')}
        self.assertEqual(owners, {user.pw_uid})
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=10)
        self.assertNothingLeft(token)

    def test_a_ctrl_c_as_contain_starts_is_no_failed_start(self):
        """SIGINT to the group at moments over contain's first 20 ms, as the commands start it
        (command_contain): each run ends as interrupted, never as a failed start of Python's. Or it
        runs to its end: bash, waiting for a $(...) whose process ends by itself, takes the signal
        as that process's."""
        for moment in range(40):
            with self.subTest(moment_ms=moment / 2):
                process = subprocess.Popen(['bash', '-c', '. scripts/command.sh; command_contain "$PWD" /bin/sleep 1'],
                                           cwd=ROOT, stderr=subprocess.PIPE, text=True, start_new_session=True)
                time.sleep(moment / 2000)
                os.killpg(process.pid, signal.SIGINT)
                _, error = process.communicate(timeout=10)
                self.assertIn(process.returncode, (130, -signal.SIGINT, 0), error)
                self.assertEqual(error, '')

    def test_a_tmpdir_that_cannot_be_used_stops_the_command_in_one_line(self):
        for tmpdir in (os.path.join(self.scratch, 'not there'), self.command):
            with self.subTest(tmpdir=tmpdir):
                done = subprocess.run(['bash', '-c', '. scripts/command.sh; command_check_tmpdir; echo went on'],
                                      cwd=ROOT, env=dict(os.environ, TMPDIR=tmpdir), capture_output=True, text=True,
                                      timeout=10)
                self.assertEqual((done.returncode, done.stdout), (1, ''))
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(f'TMPDIR={tmpdir} is not a folder', done.stderr)


if __name__ == '__main__':
    unittest.main()
