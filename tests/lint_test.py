"""The lint tests (tests/shellcheck-all, tests/flake8-all) check again only what
did not pass before unchanged: in a small checkout of their own, a fault fails
each time it is there, whatever passed before, and a sourced file that changes
has the scripts that source it checked again."""
import os
import shutil
import subprocess
import tempfile
import unittest

from helpers import ROOT

PARTS = ['tests/lint-passed.sh', 'tests/shellcheck-all', 'tests/flake8-all', '.shellcheckrc', '.flake8']

# A script that sources a neighbour, which sets what the script uses.
LIBRARY = '# shellcheck shell=bash\n# shellcheck disable=SC2034  # used by who sources it\nfrom_library=yes\n'
SCRIPT = '#!/usr/bin/env bash\n. "$(dirname "$0")/library.sh"\necho "$from_library"\n'
FAULTY_SCRIPT = SCRIPT + 'echo $unquoted\n'
PYTHON = 'x = 1\n'
FAULTY_PYTHON = 'x = 1 ;\n'


class CheckedAgain(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.checkout = scratch.name
        for part in PARTS:
            os.makedirs(os.path.join(self.checkout, os.path.dirname(part)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, part), os.path.join(self.checkout, part))
        subprocess.run(['git', 'init', '-q'], cwd=self.checkout, check=True)

    def write(self, path, content):
        path = os.path.join(self.checkout, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(content)

    def lint(self, command):
        done = subprocess.run([os.path.join(self.checkout, 'tests', command)], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_a_fault_fails_each_time_it_is_there(self):
        for command, path, good, faulty in (('shellcheck-all', 'scripts/go', SCRIPT, FAULTY_SCRIPT),
                                            ('flake8-all', 'report/names.py', PYTHON, FAULTY_PYTHON)):
            with self.subTest(command=command):
                self.write('scripts/library.sh', LIBRARY)
                for content, passes in ((faulty, False), (good, True), (good, True), (faulty, False), (good, True)):
                    self.write(path, content)
                    status, said = self.lint(command)
                    self.assertEqual(status == 0, passes, said)
                # The last, unchanged since it passed, is not checked again.
                self.assertIn(', 0 to check', said)

    def test_a_sourced_file_that_changes_has_its_scripts_checked_again(self):
        self.write('scripts/library.sh', LIBRARY)
        self.write('scripts/go', SCRIPT)
        status, said = self.lint('shellcheck-all')
        self.assertEqual(status, 0, said)
        # The script, unchanged, now uses what nothing sets.
        self.write('scripts/library.sh', LIBRARY.replace('from_library=yes', 'other=yes'))
        status, said = self.lint('shellcheck-all')
        self.assertNotEqual(status, 0, said)
        self.assertIn('from_library is referenced but not assigned', said)


if __name__ == '__main__':
    unittest.main()
