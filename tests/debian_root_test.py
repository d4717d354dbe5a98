"""scripts/debian-root where bubblewrap cannot make its sandbox: it says so
at once, in one line, and makes nothing, rather than minutes of making a root
that would not run. Stand-ins for bwrap and mmdebstrap; nothing runs Wine."""
import os
import subprocess
import tempfile
import unittest

from helpers import ROOT, script


class WhereNoSandboxRuns(unittest.TestCase):
    def test_no_root_is_made_and_the_line_says_why(self):
        with tempfile.TemporaryDirectory() as scratch:
            tools = os.path.join(scratch, 'bin')
            made = os.path.join(scratch, 'mmdebstrap-ran')
            for tool, body in (('bwrap', 'echo "bwrap: No permissions to create new namespace" >&2; exit 1'),
                               ('mmdebstrap', f'touch "{made}"; exit 1')):
                script(os.path.join(tools, tool), body + '\n')
            root = os.path.join(scratch, 'debian-bullseye-root')
            done = subprocess.run(['scripts/debian-root', 'bullseye', root], cwd=ROOT, capture_output=True, text=True,
                                  env=dict(os.environ, PATH=tools + os.pathsep + os.environ['PATH']))
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, '')
            self.assertEqual(done.stderr, 'debian-root: bubblewrap cannot make its sandbox here '
                                          '(bwrap: No permissions to create new namespace), so no root is made\n')
            self.assertFalse(os.path.exists(made), 'mmdebstrap ran')
            self.assertFalse(os.path.exists(root))


class WhileAptIsBusy(unittest.TestCase):
    def test_it_waits_for_the_package_managers_lock_saying_so_once(self):
        with tempfile.TemporaryDirectory() as scratch:
            tools = os.path.join(scratch, 'bin')
            calls = os.path.join(scratch, 'apt-get-calls')
            # Another apt holds the lock for its first two calls; the install
            # brings a bwrap that cannot make its sandbox, which ends the run.
            script(os.path.join(tools, 'apt-get'), f'''echo "$*" >>"{calls}"
if [ "$(wc -l <"{calls}")" -le 2 ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
case "$*" in *install*)
  printf '#!/bin/sh\\nexit 1\\n' >"{tools}/mmdebstrap"
  printf '#!/bin/sh\\necho "bwrap: no" >&2\\nexit 1\\n' >"{tools}/bwrap"
  chmod +x "{tools}/mmdebstrap" "{tools}/bwrap" ;;
esac
''')
            # Only the stand-ins: the system's programs but mmdebstrap and bwrap, through links.
            system = os.path.join(scratch, 'system')
            os.makedirs(system)
            for folder in ('/bin', '/usr/bin'):
                for name in os.listdir(folder):
                    if name not in ('mmdebstrap', 'bwrap') and not os.path.exists(os.path.join(system, name)):
                        os.symlink(os.path.join(folder, name), os.path.join(system, name))
            env = dict(os.environ, PATH=tools + os.pathsep + system)
            root = os.path.join(scratch, 'debian-bullseye-root')
            done = subprocess.run(['scripts/debian-root', 'bullseye', root], cwd=ROOT, capture_output=True,
                                  text=True, env=env)
            self.assertEqual(done.stdout, 'debian-root: installing mmdebstrap and bubblewrap\n'
                                          "debian-root: waiting for the package manager's lock, which another apt "
                                          'or dpkg holds (held by process 4242 (apt-get))\n')
            with open(calls) as f:
                asked = [line.split()[-1] if 'update' in line else 'install' for line in f.read().splitlines()]
            self.assertEqual(asked, ['-q', '-q', '-q', 'install'])
            self.assertEqual(done.stderr, 'debian-root: bubblewrap cannot make its sandbox here (bwrap: no), '
                                          'so no root is made\n')
            self.assertEqual(done.returncode, 1)


if __name__ == '__main__':
    unittest.main()
