"""scripts/setup-qemu registers qemu for 32-bit programs only where the entry
must change: registering anew removes the entry first, and a 32-bit program
that starts in that moment cannot start at all.

It runs here against a folder that stands for /proc/sys/fs/binfmt_misc
(QEMU_BINFMT_DIR), so that nothing of the machine's is touched; which file
runs 32-bit programs is still this machine's, so the cases need its entry to
be current, as scripts/setup leaves it."""
import os
import shutil
import subprocess
import tempfile
import unittest


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP_QEMU = os.path.join(ROOT, 'scripts', 'setup-qemu')
LIBRARY = os.path.join(ROOT, 'scripts', 'qemu-binfmt.sh')
MACHINE_ENTRY = '/proc/sys/fs/binfmt_misc/qemu-i386'
QEMU = shutil.which('qemu-i386')

MAGIC = r'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
MASK = r'\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'


def entry(qemu, state='enabled', flags='F'):
    """The entry as the kernel shows it once qemu is registered."""
    return (f'{state}\ninterpreter {qemu}\nflags: {flags}\noffset 0\n'
            'magic 7f454c4601010100000000000000000002000300\n'
            'mask fffffffffffefe00fffffffffffffffffeffffff\n')


def registration(qemu):
    return f':qemu-i386:M::{MAGIC}:{MASK}:{qemu}:F\n'


def machine_is_current():
    if not QEMU or not os.path.exists(MACHINE_ENTRY):
        return False
    check = subprocess.run(['bash', '-c', f'. {LIBRARY} && qemu_binfmt_current'])
    return check.returncode == 0


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


# name, the entry there is (None: none), whether the qemu on PATH is a copy
# installed since, and why it registers (None: it must not).
CASES = [
    ('no_entry', lambda qemu: None, False, 'no entry yet'),
    ('disabled', lambda qemu: entry(qemu, state='disabled'), False, 'the entry is disabled'),
    ('another_qemu', lambda qemu: entry('/usr/bin/qemu-i386-static', flags='OCF'), False,
     'the entry differs (interpreter /usr/bin/qemu-i386-static,flags OCF)'),
    ('without_flag_F', lambda qemu: entry(qemu, flags=''), False, 'the entry differs'),
    ('qemu_replaced_since', lambda qemu: entry(qemu), True, 'that has been replaced since'),
    ('current', lambda qemu: entry(qemu), False, None),
]


@unittest.skipUnless(machine_is_current(),
                     'this machine runs 32-bit programs without a current qemu entry')
class SetupQemu(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.binfmt = os.path.join(self.dir, 'binfmt_misc')
        os.mkdir(self.binfmt)
        self.register = os.path.join(self.binfmt, 'register')
        self.entry = os.path.join(self.binfmt, 'qemu-i386')

    def setup_qemu(self, path):
        env = dict(os.environ, QEMU_BINFMT_DIR=self.binfmt, PATH=path)
        run = subprocess.run([SETUP_QEMU], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=50)
        self.assertEqual(run.returncode, 0, run.stdout)
        return run.stdout

    def test_the_machines_entry_reads_as_the_cases_write_it(self):
        self.assertEqual(read(MACHINE_ENTRY), entry(QEMU))

    def test_it_registers_only_where_the_entry_must_change(self):
        for name, there, replaced, why in CASES:
            with self.subTest(name):
                qemu, path = QEMU, os.environ['PATH']
                if replaced:
                    # Another file under the same name: what an upgrade leaves.
                    bin_dir = os.path.join(self.dir, name)
                    os.mkdir(bin_dir)
                    qemu = shutil.copy2(QEMU, os.path.join(bin_dir, 'qemu-i386'))
                    path = bin_dir + os.pathsep + path
                write(self.register, '')
                if os.path.exists(self.entry):
                    os.remove(self.entry)
                if there(qemu) is not None:
                    write(self.entry, there(qemu))

                output = self.setup_qemu(path)
                if why is None:
                    self.assertNotIn('registering', output)
                    self.assertEqual(read(self.register), '')
                    self.assertEqual(read(self.entry), there(qemu))
                    continue
                self.assertIn(f'setup-qemu: registering {qemu} for 32-bit x86 programs: ', output)
                self.assertIn(why, output)
                self.assertEqual(read(self.register), registration(qemu))
                if there(qemu) is not None:
                    self.assertEqual(read(self.entry), '-1\n')  # removed first
                if replaced:
                    continue  # the machine's kernel holds the installed qemu, not this copy

                # Once the kernel shows what was registered, a second run touches nothing.
                write(self.entry, entry(qemu))
                write(self.register, '')
                output = self.setup_qemu(path)
                self.assertNotIn('registering', output)
                self.assertEqual(read(self.register), '')
                self.assertEqual(read(self.entry), entry(qemu))


if __name__ == '__main__':
    unittest.main()
