"""scripts/wine-prefix's copies of a template: they share Wine's own DLL and EXE images with it and own
the rest, so that a Wine session in a copy (the registry saved, files written under C:\\windows)
changes neither the template nor another copy; a copy is its maker's, who can delete it; what was
made for another Wine is made again. A stand-in Wine makes a small template for most of them; one
runs the real Wine in a copy of the tree's template."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from helpers import LIMIT, ROOT, script

WINE_PREFIX = os.path.join(ROOT, 'scripts', 'wine-prefix')
NOBODY = 65534


def image(mark):
    """A DLL image as Wine installs one: its mark right after the DOS header."""
    return b'MZ' + bytes(62) + mark + bytes(48)


# The stand-in template: what is shared with a copy, and what each copy owns.
SHARED = {'drive_c/windows/system32/gdiplus.dll': image(b'Wine builtin DLL'),
          'drive_c/windows/syswow64/old.dll': image(b'Wine placeholder DLL')}
OWN = {'system.reg': b'WINE REGISTRY Version 2\n',
       'user.reg': b'WINE REGISTRY Version 2\n',
       'drive_c/windows/win.ini': b'[mail]\n',
       # Wine's mark, but not where an image has it.
       'drive_c/windows/system32/notes.txt': b'MZ' + b' ' * 200 + b'Wine builtin DLL\n'}
LINKS = {'dosdevices/c:': '../drive_c'}

# A stand-in for Wine: its version, and a wineboot that makes the stand-in
# template, counting the prefixes it made.
STAND_IN_WINE = '''case "$1" in
  --version) echo "$STAND_IN_VERSION" ;;
  wineboot) cp -a "$STAND_IN_MADE/." "$WINEPREFIX"; { echo "$WINEPREFIX" >>"$STAND_IN_LOG"; } 2>/dev/null || true ;;
esac
'''


def as_user(uid):
    """The command prefix that runs a command as UID (nothing for this process's own)."""
    if uid is None or uid == os.geteuid():
        return []
    return ['setpriv', f'--reuid={uid}', f'--regid={uid}', '--clear-groups']


# Each file's digest by its inode as it was when read: a file shared through hard links, or not
# written since (a write, even one that sets the times back, changes the inode's ctime), is read once.
DIGESTS = {}


def digest_of(path, st):
    inode = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    if inode not in DIGESTS:
        digest = hashlib.sha256()
        with open(path, 'rb') as f:
            for block in iter(lambda: f.read(1 << 20), b''):
                digest.update(block)
        DIGESTS[inode] = digest.hexdigest()
    return DIGESTS[inode]


def snapshot(folder):
    """Each entry below FOLDER: its inode, size, times, mode, owner, and content or link target. Not its
    link count, which every copy made of a template meanwhile changes."""
    found = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            st = os.lstat(path)
            if os.path.islink(path):
                what = os.readlink(path)
            elif os.path.isfile(path):
                what = digest_of(path, st)
            else:
                what = None
            found[os.path.relpath(path, folder)] = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_mode, st.st_uid, what)
    return found


class StandInTemplate(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        os.chmod(self.scratch, 0o755)  # another user's copies are made in it
        made = os.path.join(self.scratch, 'made')
        for path, content in {**SHARED, **OWN}.items():
            os.makedirs(os.path.dirname(os.path.join(made, path)), exist_ok=True)
            with open(os.path.join(made, path), 'wb') as f:
                f.write(content)
        for path, target in LINKS.items():
            os.makedirs(os.path.dirname(os.path.join(made, path)), exist_ok=True)
            os.symlink(target, os.path.join(made, path))
        self.log = os.path.join(self.scratch, 'made.log')
        self.env = dict(os.environ, WINE=script(os.path.join(self.scratch, 'bin', 'wine'), STAND_IN_WINE),
                        WINE64=script(os.path.join(self.scratch, 'bin', 'wine64'), ''),
                        WINESERVER=script(os.path.join(self.scratch, 'bin', 'wineserver'), ''),
                        STAND_IN_VERSION='wine-9.9 (stand-in)', STAND_IN_MADE=made, STAND_IN_LOG=self.log)
        self.env.pop('LOCKS_HELD', None)

    def make(self, prefix, templates, uid=None):
        """Runs scripts/wine-prefix PREFIX as UID, with its templates in TEMPLATES."""
        done = subprocess.run(as_user(uid) + [WINE_PREFIX, prefix], env=dict(self.env, ROUND_TRIP_PREFIX_TEMPLATES=templates),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def folder(self, name, uid):
        path = os.path.join(self.scratch, name)
        os.mkdir(path)
        if uid is not None:
            os.chown(path, uid, uid)
        return path

    def test_a_copy_shares_wines_images_owns_the_rest_and_is_its_makers_to_delete(self):
        # Who makes the template, who the copy; the kernel lets no one link another user's files.
        cases = [('this user', None, None, True)]
        if os.geteuid() == 0:
            cases += [('another user', NOBODY, NOBODY, True), ('a template of root', None, NOBODY, False)]
        for name, template_uid, copy_uid, shared in cases:
            with self.subTest(name):
                where = self.folder(name, copy_uid)
                templates = self.folder(name + ' templates', template_uid)
                self.make(os.path.join(where, 'first'), templates, template_uid)
                template = os.path.join(templates, 'wine-9.9')
                copy = os.path.join(where, 'prefix')
                said = self.make(copy, templates, copy_uid)
                self.assertEqual('cannot link' not in said, shared, said)
                for path, content in {**SHARED, **OWN}.items():
                    with open(os.path.join(copy, path), 'rb') as f:
                        self.assertEqual(f.read(), content, path)
                    same = os.path.samefile(os.path.join(copy, path), os.path.join(template, path))
                    self.assertEqual(same, shared and path in SHARED, path)
                for path, target in LINKS.items():
                    self.assertEqual(os.readlink(os.path.join(copy, path)), target)
                    self.assertNotEqual(os.lstat(os.path.join(copy, path)).st_ino,
                                        os.lstat(os.path.join(template, path)).st_ino, path)
                with open(os.path.join(copy, '.update-timestamp')) as f:
                    self.assertEqual(f.read(), 'disable\n', 'Wine would update the shared images in place')
                owner = os.geteuid() if copy_uid is None else copy_uid
                others = [path for path, entry in snapshot(copy).items() if entry[4] != owner]
                self.assertEqual(others, [], f'not the copy maker\'s ({owner})')
                done = subprocess.run(as_user(copy_uid) + ['rm', '-rf', copy], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stderr), (0, ''))
                self.assertFalse(os.path.exists(copy))

    def test_what_was_made_for_another_wine_is_made_again(self):
        # What the prefix's and the template's .ready say, and which of them Wine makes again.
        cases = [('the prefix for another Wine', 'wine-9.8 (stand-in)', 'wine-9.9 (stand-in)', True, False),
                 ('both for another Wine', 'wine-9.8 (stand-in)', 'wine-9.8 (stand-in)', True, True),
                 ('both for this Wine', 'wine-9.9 (stand-in)', 'wine-9.9 (stand-in)', False, False),
                 ('the prefix made before they named it', '', 'wine-9.8 (stand-in)', False, False)]
        for name, prefix_said, template_said, copied, template_made in cases:
            with self.subTest(name):
                templates = self.folder(name + ' templates', None)
                prefix = os.path.join(self.scratch, name)
                for folder, said in ((prefix, prefix_said), (os.path.join(templates, 'wine-9.9'), template_said)):
                    os.makedirs(folder)
                    with open(os.path.join(folder, '.ready'), 'w') as f:
                        f.write(said and said + '\n')
                open(os.path.join(prefix, 'stale'), 'w').close()
                if os.path.exists(self.log):
                    os.remove(self.log)
                self.make(prefix, templates)
                self.assertEqual(not os.path.exists(os.path.join(prefix, 'stale')), copied)
                self.assertEqual(os.path.exists(self.log), template_made)
                if copied:
                    with open(os.path.join(prefix, '.ready')) as f:
                        self.assertEqual(f.read(), 'wine-9.9 (stand-in)\n')


def wine_command():
    """How the tests start Wine: with the kernel's address randomization off where it can be."""
    arch = ['setarch', '-R'] if subprocess.run(['setarch', '-R', 'true'], capture_output=True).returncode == 0 else []
    return arch


class RealWine(unittest.TestCase):
    """In copies of a copy of the tree's own template, all under build/ beside it: on one file system, as
    ./test's are, and apart from the copies other tests make of it meanwhile. The copy of the template
    is of hard links, as a copy shares Wine's images: a full one would fill 1.3 GB of the disk for each
    test."""

    def setUp(self):
        if not shutil.which('wine'):
            self.skipTest('no Wine')
        scratch = tempfile.TemporaryDirectory(dir=os.path.join(ROOT, 'build'), prefix='prefix-copy-test-')
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        version = subprocess.run(['wine', '--version'], capture_output=True, text=True, check=True).stdout.split()[0]
        self.template = os.path.join(self.scratch, 'templates', version)
        os.makedirs(os.path.dirname(self.template))
        subprocess.run(['cp', '-a', '--link', os.path.join(ROOT, 'build', 'wine-prefix-templates', version),
                        self.template], check=True)
        self.env = dict(os.environ, WINEDEBUG='-all', ROUND_TRIP_PREFIX_TEMPLATES=os.path.dirname(self.template))
        self.env.pop('LOCKS_HELD', None)

    def copy(self, name):
        prefix = os.path.join(self.scratch, name)
        subprocess.run([WINE_PREFIX, prefix], env=self.env, capture_output=True, check=True, timeout=LIMIT)
        return prefix

    def wine(self, prefix, *args):
        """Runs Wine in PREFIX; its output to a file, since the services it starts outlive it."""
        with open(os.path.join(self.scratch, 'wine.log'), 'a') as log:
            done = subprocess.run(wine_command() + list(args), env=dict(self.env, WINEPREFIX=prefix),
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=LIMIT)
        self.assertEqual(done.returncode, 0, args)

    def test_a_wine_session_in_a_copy_changes_neither_its_template_nor_another_copy(self):
        copy, other = self.copy('copy'), self.copy('other')
        before = snapshot(self.template), snapshot(other)
        try:
            # Both registry views, each by the loader of its own bitness, and files under C:\windows: an old one
            # written into, a new one in system32.
            for loader in ('wine', '/usr/lib/wine/wine64' if os.path.exists('/usr/lib/wine/wine64') else 'wine'):
                for key in ('HKLM', 'HKCU'):
                    self.wine(copy, loader, 'reg', 'add', f'{key}\\Software\\PrefixCopyTest', '/v', 'written',
                              '/t', 'REG_SZ', '/d', loader, '/f')
            self.wine(copy, 'wine', 'cmd', '/c', r'echo written>>C:\windows\win.ini & '
                                                 r'echo written>C:\windows\system32\written.txt')
        finally:
            self.wine(copy, 'wineserver', '-k')
        self.wine(copy, 'wineserver', '-w')
        for name in ('system.reg', 'user.reg'):
            with open(os.path.join(copy, name), errors='replace') as f:
                self.assertIn('PrefixCopyTest', f.read(), f'the session did not save {name}')
        with open(os.path.join(copy, 'drive_c', 'windows', 'win.ini')) as f:
            self.assertIn('written', f.read())
        after = snapshot(self.template), snapshot(other)
        for name, was, now in zip(('the template', 'another copy'), before, after):
            changed = sorted(path for path in was.keys() | now.keys() if was.get(path) != now.get(path))
            self.assertEqual(changed, [], f'{name} changed')

    def test_a_copy_owns_a_small_fraction_of_the_template(self):
        copy = self.copy('copy')
        # du counts a block once per run: the copy's own blocks are what it adds to the template's.
        done = subprocess.run(['du', '-s', '--block-size=1', self.template, copy], capture_output=True, text=True,
                              check=True)
        template_bytes, copy_bytes = (int(line.split()[0]) for line in done.stdout.splitlines())
        self.assertLess(copy_bytes, template_bytes / 20, done.stdout)


if __name__ == '__main__':
    unittest.main()
