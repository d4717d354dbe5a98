"""scripts/command.sh's command_build, with a stand-in for CMake: a Ctrl-C at
its start ends the build, and a tree that cannot be built as it is (made with
Make, not configured to the end, made in another folder) is configured again."""
import os
import shutil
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

# A build of a tree in a state STATE makes (its cache, build.ninja, an object
# of its own); its cmake says how it was called, and what of the tree was there then.
MADE = """#!/usr/bin/env bash
. "$ROOT/scripts/lock.sh"
touch CMakeLists.txt
tree=build/stand-in
mkdir -p $tree/CMakeFiles/3.25.1 $tree/CMakeFiles/program.dir
touch $tree/CMakeFiles/program.dir/program.o
made=$PWD/$tree home=$PWD generator=Ninja
case $STATE in
  make) generator='Unix Makefiles' ;;
  moved) made=/nowhere/$tree home=/nowhere ;;
  copied) mkdir -p elsewhere/$tree; made=$PWD/elsewhere/$tree; touch $made/CMakeCache.txt ;;
  other-sources) home=/nowhere ;;
esac
[ "$STATE" = unfinished ] || touch $tree/build.ninja
printf '%s\\n' "CMAKE_CACHEFILE_DIR:INTERNAL=$made" "CMAKE_HOME_DIRECTORY:INTERNAL=$home" \\
  "CMAKE_GENERATOR:INTERNAL=$generator" >$tree/CMakeCache.txt
command_build stand-in build/stand-in.log
cat build/stand-in.log
"""
SAYS_HOW = ('#!/bin/sh\necho "cmake $* ($(cd build/stand-in && find . -path \'./CMake*\' | cut -c 3- | sort | '
            'tr \'\\n\' \' \'))"\n')


class Build(unittest.TestCase):
    maxDiff = None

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

    def test_a_tree_that_cannot_be_built_as_it_is_is_configured_again_keeping_its_objects(self):
        script = self.script('command', MADE)
        self.script('bin/cmake', SAYS_HOW)
        kept = 'CMakeFiles CMakeFiles/program.dir CMakeFiles/program.dir/program.o '
        # The stand-in writes no cache: the build finds the tree as the configure left it.
        configured = [f'cmake --preset stand-in ({kept})', f'cmake --build --preset stand-in ({kept})']
        again = 'command: build/stand-in {}; configuring it again\n'
        cases = [
            # (the tree's state, how cmake was called and what of the tree was there, what was said)
            ('built', [f'cmake --build --preset stand-in (CMakeCache.txt CMakeFiles CMakeFiles/3.25.1 {kept[11:]})'],
             ''),
            # An earlier checkout's tree of Make's: its objects are Make's, and go.
            ('make', ['cmake --preset stand-in ()', 'cmake --build --preset stand-in ()'],
             again.format('was made with another generator than Ninja')),
            ('unfinished', configured, again.format('was not configured to the end')),
            ('moved', configured, again.format('was made in /nowhere/build/stand-in')),
            ('copied', configured, again.format(f'was made in {self.scratch}/elsewhere/build/stand-in')),
            ('other-sources', configured, again.format('was made for the sources in /nowhere')),
        ]
        for state, called, said in cases:
            with self.subTest(state=state):
                shutil.rmtree(os.path.join(self.scratch, 'build'), ignore_errors=True)
                done = self.run_script(script, STATE=state)
                self.assertEqual((done.returncode, done.stdout.splitlines(), done.stderr), (0, called, said))


if __name__ == '__main__':
    unittest.main()
