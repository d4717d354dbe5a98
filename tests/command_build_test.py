"""scripts/command.sh's command_build, with a stand-in for CMake: a Ctrl-C at
its start ends the build, and a tree that an earlier checkout made with Make
is made again with Ninja."""
import os
import subprocess
import tempfile
import unittest
import uuid

from helpers import ROOT, processes_naming

# A build (its cmake a stand-in that never ends) with a job of the script's
# own started before it, a process group of its own as the build is; a DEBUG
# trap sends the script SIGINT just before the command that MOMENT matches,
# so that its trap runs there. The cleanup says whether the earlier job still
# runs: the build's end must not take it for the build.
STOPPED = '''#!/usr/bin/env bash
. "$ROOT/scripts/lock.sh"
set -m
sleep 300 &
earlier=$!
set +m
cleanup() { ! kill "$earlier" 2>/dev/null || echo earlier job ran; }
command_traps cleanup
mkdir -p build/stand-in
touch build/stand-in/CMakeCache.txt
set -T
trap '[[ $BASH_COMMAND != $MOMENT ]] || kill -INT $$' DEBUG
command_build stand-in build/stand-in.log
echo built
'''

# A build of a tree whose cache names GENERATOR; its cmake says how it was
# called, and what of the tree was there then.
MADE = '''#!/usr/bin/env bash
. "$ROOT/scripts/lock.sh"
mkdir -p build/stand-in/CMakeFiles
echo "CMAKE_GENERATOR:INTERNAL=$GENERATOR" >build/stand-in/CMakeCache.txt
command_build stand-in build/stand-in.log
cat build/stand-in.log
'''
SAYS_HOW = '#!/bin/sh\necho "cmake $* ($(ls build/stand-in | tr \'\\n\' \' \'))"\n'


class Build(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        os.mkdir(os.path.join(self.scratch, 'bin'))

    def script(self, name, text):
        path = os.path.join(self.scratch, name)
        with open(path, 'w') as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def run_script(self, script, **env):
        return subprocess.run([script], cwd=self.scratch, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, ROOT=ROOT, PATH=f'{self.scratch}/bin:{os.environ["PATH"]}', **env))

    def test_a_ctrl_c_at_the_builds_start_ends_the_build(self):
        script = self.script('command', STOPPED)
        self.script('bin/cmake', '#!/bin/sh\nexec sleep 300\n')
        # Before the build's fork, and between the fork and its note.
        for moment in ('set -m', 'command_build_job=*'):
            with self.subTest(moment=moment):
                token = str(uuid.uuid4())
                done = self.run_script(script, MOMENT=moment, COMMAND_TEST=token)
                self.assertEqual((done.returncode, done.stdout), (130, 'earlier job ran\n'), done.stderr)
                self.assertEqual(processes_naming(f'COMMAND_TEST={token}'), [], 'left running')

    def test_a_tree_that_make_made_is_made_again_with_ninja(self):
        script = self.script('command', MADE)
        self.script('bin/cmake', SAYS_HOW)
        cases = [
            # (the tree's generator, how cmake was called and what of the tree was there, what was said)
            ('Unix Makefiles', ['cmake --preset stand-in ()', 'cmake --build --preset stand-in ()'],
             'command: making build/stand-in again, with Ninja\n'),
            ('Ninja', ['cmake --build --preset stand-in (CMakeCache.txt CMakeFiles )'], ''),
        ]
        for generator, called, said in cases:
            with self.subTest(generator=generator):
                done = self.run_script(script, GENERATOR=generator)
                self.assertEqual((done.returncode, done.stdout.splitlines(), done.stderr), (0, called, said))


if __name__ == '__main__':
    unittest.main()
