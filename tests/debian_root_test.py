"""scripts/debian-root where bubblewrap cannot make its sandbox: it says so
at once, in one line, and makes nothing, rather than minutes of making a root
that would not run; and made by a user who is not root: the root is theirs,
or nothing is left. Stand-ins for bwrap and mmdebstrap; nothing runs Wine."""
import io
import os
import subprocess
import tarfile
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


NOBODY = 65534


def has_subordinate_ids(user):
    try:
        with open('/etc/subuid') as f:
            return any(line.split(':')[0] == user for line in f)
    except FileNotFoundError:
        return False


def root_tarball(path):
    """What mmdebstrap gives on its standard output: a tarball of root's files, a device node among them."""
    with tarfile.open(path, 'w') as tar:
        for name, kind, mode, data in (('./usr/bin', tarfile.DIRTYPE, 0o755, b''),
                                       ('./usr/bin/wine', tarfile.REGTYPE, 0o755, b'#!/bin/sh\n'),
                                       ('./var/cache/private', tarfile.DIRTYPE, 0o700, b''),
                                       ('./var/cache/private/state', tarfile.REGTYPE, 0o600, b'state\n'),
                                       ('./dev', tarfile.DIRTYPE, 0o755, b''),
                                       ('./dev/null', tarfile.CHRTYPE, 0o666, b'')):
            entry = tarfile.TarInfo(name)
            entry.type, entry.mode, entry.size, entry.uid, entry.gid = kind, mode, len(data), 0, 0
            entry.devmajor, entry.devminor = (1, 3) if kind == tarfile.CHRTYPE else (0, 0)
            tar.addfile(entry, io.BytesIO(data))


@unittest.skipUnless(os.geteuid() == 0, 'running it as another user takes root')
class ByAUserWhoIsNotRoot(unittest.TestCase):
    def test_the_root_is_the_users_to_delete_or_nothing_is_left(self):
        # What mmdebstrap does in its user namespace: gives the tarball, or fails as where it has no subordinate ids.
        # nobody has no subordinate ids of its own, which the line names as the likely cause.
        cause = ("; nobody has no subordinate ids in /etc/subuid and /etc/subgid for mmdebstrap's user namespace "
                 '(as root: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 nobody)')
        if has_subordinate_ids('nobody'):
            cause = ''
        # (case, mmdebstrap's stand-in, exit status, what is said, the mirror from a stand-in apt-get): apt's
        # own lookup builds its package cache first, for a second and a half here, so once.
        cases = [('made', 'cat "$TARBALL"', 0, '', False),
                 ('no ids', 'echo "E: newuidmap failed: no subuid entry" >&2; exit 1', 1,
                  f'debian-root: mmdebstrap failed: E: newuidmap failed: no subuid entry{cause}\n', True)]
        for name, body, status, said, stand_in_apt in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                os.chown(scratch, NOBODY, NOBODY)  # where its stand-in writes what it was asked
                tarball = os.path.join(scratch, 'root.tar')
                root_tarball(tarball)
                tools, asked = os.path.join(scratch, 'bin'), os.path.join(scratch, 'asked')
                script(os.path.join(tools, 'bwrap'), 'exit 0\n')
                script(os.path.join(tools, 'mmdebstrap'), f'echo "$*" >"{asked}"\n{body}\n')
                if stand_in_apt:
                    script(os.path.join(tools, 'apt-get'), '. /etc/os-release; echo "$VERSION_CODENAME file:/nowhere/"\n')
                builds = os.path.join(scratch, 'build')
                os.mkdir(builds)
                os.chown(builds, NOBODY, NOBODY)
                root = os.path.join(builds, 'debian-bullseye-root')
                done = subprocess.run(['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups',
                                       'scripts/debian-root', 'bullseye', root], cwd=ROOT, capture_output=True,
                                      text=True, env=dict(os.environ, PATH=tools + os.pathsep + os.environ['PATH'],
                                                          TARBALL=tarball, TMPDIR=builds))
                self.assertEqual((done.returncode, done.stderr), (status, said))
                with open(asked) as f:
                    self.assertRegex(f.read(), r'^--mode=unshare --format=tar .* bullseye - deb ')
                if status:
                    self.assertEqual(os.listdir(builds), ['debian-bullseye-root.lock'])
                    continue
                self.assertTrue(os.path.exists(os.path.join(root, '.ready')))
                self.assertFalse(os.path.exists(os.path.join(root, 'dev', 'null')))
                owners = {os.lstat(os.path.join(parent, entry)).st_uid
                          for parent, folders, files in os.walk(root) for entry in folders + files}
                self.assertEqual(owners, {NOBODY})
                removed = subprocess.run(['setpriv', f'--reuid={NOBODY}', f'--regid={NOBODY}', '--clear-groups',
                                          'rm', '-rf', root], capture_output=True, text=True)
                self.assertEqual((removed.returncode, removed.stderr), (0, ''))


class WhileAptIsBusy(unittest.TestCase):
    def test_it_waits_for_the_package_managers_lock_saying_so_once(self):
        with tempfile.TemporaryDirectory() as scratch:
            tools = os.path.join(scratch, 'bin')
            calls = os.path.join(scratch, 'apt-get-calls')
            pauses = os.path.join(scratch, 'pauses')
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
            # Its pauses between tries are noted, not waited out.
            script(os.path.join(tools, 'sleep'), f'echo "$*" >>"{pauses}"\n')
            # A user who is not root installs through sudo, here one that asks nothing.
            script(os.path.join(tools, 'sudo'), 'exec "$@"\n')
            # Only the stand-ins: the system's programs but mmdebstrap and bwrap, through links.
            system = os.path.join(scratch, 'system')
            os.makedirs(system)
            for folder in ('/bin', '/usr/bin'):
                for name in os.listdir(folder):
                    if name not in ('mmdebstrap', 'bwrap', 'sudo') and not os.path.exists(os.path.join(system, name)):
                        os.symlink(os.path.join(folder, name), os.path.join(system, name))
            env = dict(os.environ, PATH=tools + os.pathsep + system)
            root = os.path.join(scratch, 'debian-bullseye-root')
            done = subprocess.run(['scripts/debian-root', 'bullseye', root], cwd=ROOT, capture_output=True,
                                  text=True, env=env)
            self.assertEqual(done.stdout, 'debian-root: installing mmdebstrap, bubblewrap and uidmap\n'
                                          "debian-root: waiting for the package manager's lock, which another apt "
                                          'or dpkg holds (held by process 4242 (apt-get))\n')
            with open(calls) as f:
                asked = [line.split()[-1] if 'update' in line else 'install' for line in f.read().splitlines()]
            self.assertEqual(asked, ['-q', '-q', '-q', 'install'])
            with open(pauses) as f:
                self.assertEqual(f.read().split(), ['2', '2'])
            self.assertEqual(done.stderr, 'debian-root: bubblewrap cannot make its sandbox here (bwrap: no), '
                                          'so no root is made\n')
            self.assertEqual(done.returncode, 1)


if __name__ == '__main__':
    unittest.main()
