"""scripts/debian-root where bubblewrap cannot make its sandbox: it says so
at once, in one line, and makes nothing, rather than minutes of making a root
that would not run. Stand-ins for bwrap and mmdebstrap; nothing runs Wine."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class WhereNoSandboxRuns(unittest.TestCase):
    def test_no_root_is_made_and_the_line_says_why(self):
        with tempfile.TemporaryDirectory() as scratch:
            tools = os.path.join(scratch, 'bin')
            os.makedirs(tools)
            made = os.path.join(scratch, 'mmdebstrap-ran')
            for tool, body in (('bwrap', 'echo "bwrap: No permissions to create new namespace" >&2; exit 1'),
                               ('mmdebstrap', f'touch "{made}"; exit 1')):
                with open(os.path.join(tools, tool), 'w') as f:
                    f.write(f'#!/bin/sh\n{body}\n')
                os.chmod(os.path.join(tools, tool), 0o755)
            root = os.path.join(scratch, 'debian-bullseye-root')
            done = subprocess.run(['scripts/debian-root', 'bullseye', root], cwd=ROOT, capture_output=True, text=True,
                                  env=dict(os.environ, PATH=tools + os.pathsep + os.environ['PATH']))
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, '')
            self.assertEqual(done.stderr, 'debian-root: bubblewrap cannot make its sandbox here '
                                          '(bwrap: No permissions to create new namespace), so no root is made\n')
            self.assertFalse(os.path.exists(made), 'mmdebstrap ran')
            self.assertFalse(os.path.exists(root))


if __name__ == '__main__':
    unittest.main()
