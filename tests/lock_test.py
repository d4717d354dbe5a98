"""scripts/lock.sh: a second run waits for the holder, saying for whom, and
goes on the moment the holder ends, however it ends: at its end, killed
outright, or ended but not yet reaped by its parent; a command that the holder
starts uses the holder's lock. Small bash scripts stand in for the runs."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Takes the lock, says so, then does what its argument says: 'hold' (until
# killed), 'end' (ends at once), or 'child' (runs a second taker under it).
TAKER = '''#!/usr/bin/env bash
set -euo pipefail
. "$LOCK_SH"
lock_take "$LOCK_FILE" "the thing"
echo "took it${lock_joined:+ (joined)}"
case "$1" in
  hold) exec 3>&-; while :; do sleep 0.1; done ;;
  child) "$0" end ;;
esac
'''


class Lock(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.taker = os.path.join(scratch.name, 'taker')
        with open(self.taker, 'w') as f:
            f.write(TAKER)
        os.chmod(self.taker, 0o755)
        self.env = dict(os.environ, LOCK_SH=os.path.join(ROOT, 'scripts', 'lock.sh'),
                        LOCK_FILE=os.path.join(scratch.name, 'thing.lock'))
        self.env.pop('LOCKS_HELD', None)

    def start(self, what):
        return subprocess.Popen([self.taker, what], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)

    def holder(self):
        holder = self.start('hold')
        self.assertEqual(holder.stdout.readline(), 'took it\n')
        self.addCleanup(self.end, holder)
        return holder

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
                time.sleep(1.5)
                self.assertIsNone(waiter.poll(), 'the waiter did not wait')
                end(holder)
                out, error = waiter.communicate(timeout=10)
                self.assertEqual((waiter.returncode, out), (0, 'took it\n'), error)
                self.assertRegex(error, rf'^taker: waiting for .*taker hold \(process {holder.pid}, since '
                                        r'\d\d:\d\d:\d\d\) to let go of the thing\n$')

    def test_a_command_the_holder_starts_uses_its_lock(self):
        done = subprocess.run([self.taker, 'child'], env=self.env, capture_output=True, text=True, timeout=10)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, 'took it\ntook it (joined)\n', ''))

    def test_nobody_else_joins(self):
        holder = self.holder()
        with open(self.env['LOCK_FILE']) as f:
            token = f.readline().strip()
        # A token that names another lock is no key to this one.
        env = dict(self.env, LOCKS_HELD='not-' + token)
        waiter = subprocess.Popen([self.taker, 'end'], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
        time.sleep(1.5)
        self.assertIsNone(waiter.poll(), 'it joined a lock it was not handed')
        os.killpg(holder.pid, signal.SIGKILL)
        self.assertEqual(waiter.communicate(timeout=10)[0], 'took it\n')


if __name__ == '__main__':
    unittest.main()
