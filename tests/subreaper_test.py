"""scripts/subreaper: a process that the command's own leave orphaned becomes
the command's child, which reaps it as it ends, rather than init's."""
import os
import subprocess
import time
import unittest

from helpers import ROOT


def parent_of(pid):
    with open(f'/proc/{pid}/stat') as f:
        return int(f.read().rsplit(')', 1)[1].split()[1])


def settled_parent(pid, command):
    """PID's parent once it is no longer its first, the shell, a child of COMMAND that ends at once."""
    while True:
        parent = parent_of(pid)
        try:
            if parent == command or parent_of(parent) != command:
                return parent
        except FileNotFoundError:  # the shell, gone between the two reads
            pass
        time.sleep(0.01)


class Subreaper(unittest.TestCase):
    def test_an_orphan_is_the_commands_child(self):
        # The command starts a shell that starts a sleep, says its number and ends at once, as Wine
        # starts its services; then the command waits for a line.
        command = subprocess.Popen([os.path.join(ROOT, 'scripts', 'subreaper'), 'bash', '-c',
                                    'sh -c \'sleep 300 </dev/null >/dev/null & echo $!\'; read -r _'],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        orphan = int(command.stdout.readline())
        self.addCleanup(command.wait, 10)
        self.addCleanup(command.stdin.close)
        self.addCleanup(os.kill, orphan, 9)
        self.assertEqual(settled_parent(orphan, command.pid), command.pid,
                         'the orphan went to another process than the command')


if __name__ == '__main__':
    unittest.main()
