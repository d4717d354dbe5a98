"""bench/through-qemu: the qemu entry it registers is there while its command runs and gone after, where
the machine had none; an entry the machine had stays; two commands at once share one, removed after the
last. Against a folder that stands for binfmt_misc (QEMU_BINFMT_DIR) and a registration that makes the
entry there as the kernel would, so that nothing of the machine's is touched."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

from helpers import ROOT, script, text

THROUGH_QEMU = os.path.join(ROOT, 'bench', 'through-qemu')
# Says whether the entry is there as it starts, then waits for its go, and ends with 7.
COMMAND = '''
name=$1
if [ -e "$QEMU_BINFMT_DIR/qemu-i386" ]; then echo there; else echo missing; fi >"$SCRATCH/$name.seen"
until [ -e "$SCRATCH/$name.go" ]; do sleep 0.05; done
exit 7
'''


@unittest.skipUnless(os.geteuid() == 0, 'bench/through-qemu registers an entry, which needs root')
class ThroughQemu(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.binfmt = os.path.join(self.scratch, 'binfmt_misc')
        self.locks = os.path.join(self.scratch, 'locks')
        os.mkdir(self.binfmt)
        os.mkdir(self.locks)
        self.entry = os.path.join(self.binfmt, 'qemu-i386')
        setup = script(os.path.join(self.scratch, 'setup-qemu'),
                       f'[ -e "{self.entry}" ] || echo enabled >"{self.entry}"\n')
        self.command = script(os.path.join(self.scratch, 'command'), COMMAND)
        self.env = dict(os.environ, QEMU_BINFMT_DIR=self.binfmt, THROUGH_QEMU_LOCKS=self.locks,
                        THROUGH_QEMU_SETUP=setup, SCRATCH=self.scratch)

    def start(self, name):
        """The command NAME through qemu, once it has said whether the entry was there."""
        started = subprocess.Popen([THROUGH_QEMU, self.command, name], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: started.poll() is not None or (started.kill(), started.wait()))
        seen = os.path.join(self.scratch, name + '.seen')
        while not os.path.exists(seen) or not text(seen).endswith('\n'):
            self.assertIsNone(started.poll(), started.stderr.read() if started.poll() is not None else '')
            time.sleep(0.05)
        self.assertEqual(text(seen), 'there\n', 'the command ran without the entry')
        return started

    def removed(self):
        """Whether the entry is gone, or was told to go as the kernel is told (-1 written to it)."""
        return not os.path.exists(self.entry) or text(self.entry) == '-1'

    def end(self, name, started):
        open(os.path.join(self.scratch, name + '.go'), 'w').close()
        _, error = started.communicate(timeout=60)
        self.assertEqual(started.returncode, 7, error)

    def test_a_missing_entry_is_there_while_the_command_runs_and_gone_after(self):
        self.end('only', self.start('only'))
        self.assertTrue(self.removed(), 'the entry stayed')

    def test_an_entry_the_machine_had_stays(self):
        with open(self.entry, 'w') as f:
            f.write('enabled\n')
        self.end('only', self.start('only'))
        self.assertEqual(text(self.entry), 'enabled\n')

    def test_two_at_once_share_it_until_the_last_ends(self):
        first = self.start('first')
        second = self.start('second')
        self.end('first', first)
        self.assertFalse(self.removed(), 'removed while another command used it')
        self.end('second', second)
        self.assertTrue(self.removed(), 'the entry stayed after the last')

    def test_it_takes_a_command(self):
        done = subprocess.run([sys.executable, THROUGH_QEMU], env=self.env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn('give the command to run', done.stderr)


if __name__ == '__main__':
    unittest.main()
