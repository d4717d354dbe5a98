"""What a user meets on the command line: each refused argument or value gets
one line naming it and what would be accepted, exit status 2, and nothing is
set up, built or run; and a Wine of the user's own is checked, its halves
found only where that Wine keeps them."""
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from helpers import ROOT, script

sys.dont_write_bytecode = True  # leave no __pycache__ beside the script

SCREENS = 'give one or more of none,8,15,16,24, separated by commas'


def link(path, target):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)
    return path


def fake_wine(folder, version='wine-9.9 (fake)', server='Wine 9.9'):
    """A launcher that prints VERSION, with a server beside it that prints SERVER."""
    script(os.path.join(folder, 'wineserver'), f'echo "{server}" >&2\n')
    return script(os.path.join(folder, 'wine'), f'echo "{version}"\n')


def pe_file(path, machine, characteristics=0x0102):
    """A file with a PE header of that machine type and characteristics (0x2000: a DLL), all a
    refusal reads of it."""
    with open(path, 'wb') as f:
        header = struct.pack('<HHIIIHH', machine, 0, 0, 0, 0, 0, characteristics)
        f.write(b'MZ' + bytes(58) + struct.pack('<I', 64) + b'PE\0\0' + header)
    return path


class Refusals(unittest.TestCase):
    def setUp(self):
        # The scripts in a copy without build/: whatever a refused command set
        # up or built would show there.
        self.scratch = tempfile.TemporaryDirectory()
        self.copy = os.path.join(self.scratch.name, 'checkout')
        os.makedirs(self.copy)
        for part in ('run', 'test', 'scripts', 'bench', 'report'):
            source = os.path.join(ROOT, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, os.path.join(self.copy, part))

    def tearDown(self):
        self.scratch.cleanup()

    def test_each_refused_value_gets_one_line_naming_it_and_nothing_runs(self):
        s = self.scratch.name
        missing = os.path.join(s, 'missing.dll')
        text = script(os.path.join(s, 'notes.txt'), 'not a library\n')
        wines = os.path.join(s, 'wines')
        program = pe_file(os.path.join(s, 'tour.exe'), 0x014c)
        os.makedirs(os.path.join(s, '64'))
        dll64 = pe_file(os.path.join(s, '64', 'gdiplus.dll'), 0x8664, 0x2022)
        codecs = pe_file(os.path.join(s, 'WindowsCodecs.dll'), 0x014c, 0x2102)
        dlls = 'give a DLL for 32- or 64-bit x86 Windows, named as the one it stands for: ' \
               'gdiplus.dll, windowscodecs.dll or windowscodecsext.dll'
        arm = pe_file(os.path.join(s, 'arm.exe'), 0xaa64)
        dll = pe_file(os.path.join(s, 'a.dll'), 0x014c, 0x2102)
        exe = 'give a Windows program (.exe) for 32- or 64-bit x86'
        trace64 = os.path.join(s, 'trace 64')
        script(os.path.join(trace64, 'calls.txt'), '001 GdipGetImageWidth image=0x0000000000a1b000 width=NULL -> '
                                                   'InvalidParameter(2)\n')
        cases = [
            (['./run', '--depth', '9'], 'run: --depth: "9" is not a screen depth; give one of 8,15,16,24'),
            (['./run', '--depth'], 'run: --depth needs a value: one of 8,15,16,24'),
            (['./run', '--library'], 'run: --library needs a value: --library DLL, a gdiplus.dll or windowscodecs.dll'),
            (['./run', '--library', missing], f'library: {missing} does not exist; {dlls}'),
            (['./run', '--trace', '--library', text], f'library: {text} is not a PE file (no MZ header); {dlls}'),
            # A DLL is the one its file name says, each once, all of one target.
            (['./run', '--library', dll], f'library: {dll} is not named as a DLL of the imaging stack; {dlls}'),
            (['./run', '--library', codecs, '--library', codecs],
             f'library: windowscodecs.dll is given twice ({codecs} and {codecs}); give each DLL once'),
            (['./run', '--library', codecs, '--trace', '--library', dll64],
             f'library: {dll64} is for x86_64 and {codecs} for i686; give DLLs of one target'),
            (['./run', '--matrix', '--library', dll64, '--library', codecs],
             f'library: {codecs} is for i686 and {dll64} for x86_64; give DLLs of one target'),
            # A single run's Wine is checked as the matrix's is.
            (['./run', '--wine', missing], f'run: --wine {missing}: no such program'),
            (['./run', '--depth', '8', '--wine', script(os.path.join(wines, 'other', 'wine'), 'echo frob 1.0\n')],
             f'run: --wine {wines}/other/wine: `--version` printed "frob 1.0", not a Wine\'s version like wine-8.0'),
            (['./run', '--wine'], 'run: --wine needs a value: --wine PATH, the `wine` of a Wine of your own'),
            (['./run', '--wine', '/usr/bin/wine', '--wine', '/usr/bin/wine'], 'run: --wine is given twice; give it once'),
            (['./run', '--screens', '8'], 'run: --screens belongs to --matrix: ./run --matrix --screens LIST'),
            (['./run', '--trace', '--matrix'], "run: --matrix comes first: ./run --matrix [the matrix's options]"),
            (['./run', '-x'], 'run: "-x" is not an option of ./run; it takes --depth N (one of 8,15,16,24), '
                              '--trace, --library DLL, --wine PATH, --time-limit S, --replay TRACE and --program EXE '
                              '[ARG...] last, '
                              "or --matrix first with the matrix's options, or --clean [--all]"),
            (['./run', '--trace', '--clean'], 'run: --clean comes alone: ./run --clean [--all]'),
            # A trace to replay: a folder that holds one, alone or with the options of a run.
            (['./run', '--replay'], 'run: --replay needs a value: --replay TRACE, a trace folder'),
            (['./run', '--replay', s, '--replay', s], 'run: --replay is given twice; give it once'),
            (['./run', '--replay', s, '--trace'],
             'run: --replay TRACE runs the replay traced: it takes no --program or --trace'),
            (['./run', '--replay', missing], f'replay: {missing}: no such trace folder'),
            (['./run', '--replay', s], f'replay: {s}: no calls.txt: not a trace folder, or the program never loaded gdiplus.dll'),
            (['./run', '--matrix', '--replay', text], f'replay: {text}: not a folder'),
            # A trace of a target that the Wine given runs no program of.
            (['./run', '--wine', fake_wine(os.path.join(wines, 'only32')), '--replay', trace64],
             f'run: --wine {wines}/only32/wine: no 64-bit loader of its own (looked for wine64 in {wines}/only32, its loader/, '
             '../loader/, ../lib/wine/ and ../lib64/wine/), so it runs no 64-bit program'),
            (['./run', '--matrix', '--replay', s, '--program', program],
             "matrix: --replay TRACE runs the trace's replay as the program: it takes no --program"),
            (['./run', '--clean', 'now'], 'clean: no option now; it takes --all, --help'),
            (['./run', '--matrix', '--screens', '9'], f'matrix: --screens: "9" is not a screen; {SCREENS}'),
            (['./run', '--matrix', '--screens', 'none,,8'], f'matrix: --screens: "none,,8" has an empty item; {SCREENS}'),
            (['./run', '--matrix', '--screens', '8,'], f'matrix: --screens: "8," has an empty item; {SCREENS}'),
            (['./run', '--matrix', '--screens', '8,none,8'], 'matrix: --screens: "8" is given twice in "8,none,8"'),
            (['./run', '--matrix', '--screens'], 'matrix: --screens needs a value (it takes --screens LIST)'),
            (['./run', '--matrix', '--out', ''], 'matrix: --out needs a value (it takes --out DIR)'),
            (['./run', '--matrix', '--depth', '8'],
             'matrix: "--depth" is not an option of the matrix; it takes --wine PATH, --library DLL, '
             '--no-debian-roots, --roots DIR, --screens LIST, --against OLD.json, --junit FILE, --out DIR, --docs, '
             '--program EXE, --time-limit SECONDS, -- ARGS (after --program), --replay TRACE'),
            (['./run', '--matrix', '--junit', self.copy], f'matrix: --junit {self.copy}: a folder; give the file to write'),
            (['./run', '--matrix', '--junit', f'{missing}/junit.xml'],
             f'matrix: --junit {missing}/junit.xml: no such folder to write it in'),
            (['./run', '--junit', 'junit.xml'], 'run: --junit belongs to --matrix: ./run --matrix --junit FILE'),
            (['./run', '--matrix', '--program', missing], f'matrix: --program {missing}: no such file; {exe}'),
            (['./run', '--matrix', '--program', s], f'matrix: --program {s}: not a readable file; {exe}'),
            (['./run', '--matrix', '--program', text], f'matrix: --program {text}: not a Windows program (no MZ header); {exe}'),
            (['./run', '--matrix', '--program', dll], f'matrix: --program {dll}: a DLL, not a program; {exe}'),
            (['./run', '--matrix', '--program', arm],
             f'matrix: --program {arm}: a program for machine type 0xaa64, which no Wine here runs; {exe}'),
            (['./run', '--matrix', '--program', program, '--library', dll64],
             f'matrix: --program {program} is for i686 and --library {dll64} for x86_64; give both of one target'),
            (['./run', '--matrix', '--program'], 'matrix: --program needs a value (it takes --program EXE)'),
            (['./run', '--matrix', '--program', program, '--docs'],
             'matrix: --docs renews the pictures of the whole matrix; it takes no other option'),
            (['./run', '--matrix', '--program', program, '--time-limit', '0'],
             'matrix: --time-limit: "0" is not a number of seconds; give a whole number, 1 or more'),
            (['./run', '--matrix', '--program', program, '--time-limit', '1.5', '--', '-x'],
             'matrix: --time-limit: "1.5" is not a number of seconds; give a whole number, 1 or more'),
            (['./run', '--matrix', '--time-limit', '5'],
             'matrix: --time-limit belongs to --program: --program EXE --time-limit SECONDS'),
            (['./run', '--matrix', '--', 'a'],
             'matrix: arguments after -- belong to --program: --program EXE [--time-limit SECONDS] -- ARGS...'),
            (['./run', '--matrix', '--against', missing], f'matrix: --against {missing}: no such file'),
            (['./run', '--matrix', '--against', s], f'matrix: --against {s}: a folder without a matrix.json'),
            (['./run', '--matrix', '--library', text], f'library: {text} is not a PE file (no MZ header); {dlls}'),
            (['./run', '--matrix', '--wine', missing], f'matrix: --wine {missing}: no such program'),
            (['./run', '--matrix', '--wine', script(os.path.join(wines, 'two', 'wine'), 'echo wine-9.9; echo more\n')],
             f'matrix: --wine {wines}/two/wine: `--version` printed "wine-9.9" and 1 more lines, '
             'not one like wine-8.0: not a Wine'),
            (['./run', '--matrix', '--wine', script(os.path.join(wines, 'silent', 'wine'), '')],
             f'matrix: --wine {wines}/silent/wine: `--version` printed nothing: not a Wine'),
            (['./run', '--matrix', '--wine', script(os.path.join(wines, 'other', 'wine'), 'echo frob 1.0\n')],
             f'matrix: --wine {wines}/other/wine: `--version` printed "frob 1.0", not a Wine\'s version like wine-8.0'),
            (['./run', '--matrix', '--wine', fake_wine(os.path.join(wines, 'alone'))[:-len('wine')] + 'wineserver'],
             f'matrix: --wine {wines}/alone/wineserver: `--version` printed "Wine 9.9", not a Wine\'s version like wine-8.0'),
            (['./run', '--matrix', '--wine', fake_wine(os.path.join(wines, 'serverless'), server='Wine 8.0')],
             f'matrix: --wine {wines}/serverless/wine: no wineserver of its own, of version 9.9 (looked in '
             f'{wines}/serverless, its server/, ../server/, ../lib/wine/ and ../lib64/wine/)'),
            (['bench/run', '--rounds', 'x'], 'bench: --rounds: "x" is not a whole number'),
            (['bench/run', '--quick', '--test-runs', '0'], 'bench: --test-runs: "0" is no run at all; give 1 or more'),
            (['bench/run', '--seed'], 'bench: --seed needs a value: a whole number'),
            (['bench/run', '--fast'],
             'bench: "--fast" is not an option of bench/run; it takes --quick, --rounds N, --seed S and --test-runs K'),
            (['bench/soak'], 'soak: no number of runs; give the number of warm ./test runs, 1 or more: bench/soak N'),
            (['bench/soak', '0'], 'soak: "0" is not a number of runs; give the number of warm ./test runs, 1 or more: '
                                  'bench/soak N'),
            # An option given twice, a word no command takes, an extra argument.
            (['./run', '--depth', '8', '--depth', '16'], 'run: --depth is given twice; give it once'),
            (['./run', '--trace', '--trace'], 'run: --trace is given twice; give it once'),
            (['./run', '--matrix', '--out', 'a', '--out', 'b'], 'matrix: --out is given twice; give it once'),
            (['./run', '--matrix', '--docs', '--docs'], 'matrix: --docs is given twice; give it once'),
            (['./test', '--quick', 'extra'], 'test: "extra" is not an option of ./test; it takes --quick, or --help'),
            (['./test', '--quick', '--quick'], 'test: --quick is given twice; give it once'),
            (['./run', '--clean', '--all', '--all'], 'clean: --all is given twice; give it once'),
            (['./test', 'quick'], 'test: "quick" is not an option of ./test; it takes --quick, or --help'),
            (['bench/run', '--quick', '--quick'], 'bench: --quick is given twice; give it once'),
            (['bench/run', '--seed', '1', '--seed', '2'], 'bench: --seed is given twice; give it once'),
            (['bench/soak', '3', '4'], 'soak: one argument only, not 2; give the number of warm ./test runs, 1 or more: '
                                       'bench/soak N'),
            (['scripts/release', 'now'], 'release: "now" is not an option of scripts/release; it takes none'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                done = subprocess.run(args, cwd=self.copy, capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, '', line + '\n'))
                self.assertEqual(sorted(os.listdir(self.copy)), ['bench', 'report', 'run', 'scripts', 'test'])

    def test_help_on_every_command_says_what_it_takes_and_runs_nothing(self):
        """--help and -h anywhere among the options: the command's own header, how it is called
        first among it, exit status 0, and nothing set up, built or run."""
        # (the command, an option of its own it may come after, how its usage starts)
        cases = [(['./run'], ['--trace'], './run ['), (['./run', '--matrix'], ['--no-debian-roots'], 'scripts/matrix ['),
                 (['./run', '--clean'], ['--all'], 'scripts/clean ['),
                 (['./test'], ['--quick'], './test ['), (['bench/run'], ['--quick'], 'bench/run ['),
                 (['bench/soak'], [], 'bench/soak N'), (['scripts/release'], [], 'scripts/release')]
        for command, option, usage in cases:
            for flag in ('--help', '-h'):
                for args in {tuple(command + [flag]), tuple(command + option + [flag])}:
                    with self.subTest(args=args):
                        done = subprocess.run(args, cwd=self.copy, capture_output=True, text=True,
                                              stdin=subprocess.DEVNULL)
                        self.assertEqual((done.returncode, done.stderr), (0, ''))
                        self.assertIn(usage, done.stdout)
                        self.assertNotIn('#', done.stdout.split('\n')[0])
                        self.assertEqual(sorted(os.listdir(self.copy)), ['bench', 'report', 'run', 'scripts', 'test'])


class Owners(unittest.TestCase):
    """Root in a checkout of another user's is refused, naming the owner; a user whose build/
    holds root's files is told what to run, and one who cannot write in the checkout what to do:
    nothing is set up or made in any case."""
    def test_root_in_another_users_checkout_and_root_in_a_users_build(self):
        if os.geteuid() != 0 or not shutil.which('setpriv'):
            self.skipTest('takes root, to be another user')
        user = pwd.getpwnam('nobody')
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        copy = os.path.join(scratch.name, 'checkout')
        os.chmod(scratch.name, 0o755)
        os.makedirs(copy)
        for part in ('run', 'test', 'scripts', 'bench', 'report'):
            source = os.path.join(ROOT, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, os.path.join(copy, part))
        subprocess.run(['chown', '-R', f'{user.pw_uid}:{user.pw_gid}', copy], check=True)
        as_user = ['setpriv', f'--reuid={user.pw_uid}', f'--regid={user.pw_gid}', '--clear-groups']
        # The user's own temporary folder: root's TMPDIR may be one the user cannot write in.
        users_tmp = os.path.join(scratch.name, 'tmp')
        os.makedirs(users_tmp)
        os.chown(users_tmp, user.pw_uid, user.pw_gid)
        build = os.path.join(copy, 'build')
        cases = [
            # (who runs it, the commands, what is said)
            ([], [['./run'], ['./test'], ['./run', '--matrix'], ['bench/run']],
             "this checkout is nobody's; run it as nobody, not as root (sudo)"),
            (as_user, [['./run', '--depth', '8'], ['./test', '--quick']],
             f"build/ holds files of root's (build/made-by-root, made by sudo?); run `sudo chown -R nobody {build}` first"),
            # A checkout the user cannot write in: root's, its build/ not made yet.
            (as_user, [['./run'], ['./run', '--trace'], ['./test', '--quick'], ['./run', '--matrix']],
             f"this checkout cannot be written by nobody ({copy} is root's): clone it where you can write "
             f"(git clone {copy} DIR), or have build/ be a link to a folder you can write in"),
        ]
        for who, commands, said in cases:
            if 'written' in said:
                shutil.rmtree(build)
                subprocess.run(['chown', '-R', '0:0', copy], check=True)
            elif who:
                os.makedirs(build, exist_ok=True)
                os.chown(build, user.pw_uid, user.pw_gid)
                open(os.path.join(build, 'made-by-root'), 'w').close()
            for command in commands:
                with self.subTest(command=command, user=bool(who)):
                    before = sorted(os.listdir(copy)) + sorted(os.listdir(build) if os.path.isdir(build) else [])
                    env = dict(os.environ, TMPDIR=users_tmp) if who else None
                    done = subprocess.run(who + command, cwd=copy, capture_output=True, text=True,
                                          stdin=subprocess.DEVNULL, timeout=30, env=env)
                    self.assertEqual((done.returncode, done.stdout), (1, ''), done.stderr)
                    self.assertEqual(done.stderr.count('\n'), 1, done.stderr)
                    self.assertIn(said, done.stderr)
                    after = sorted(os.listdir(copy)) + sorted(os.listdir(build) if os.path.isdir(build) else [])
                    self.assertEqual(after, before)


class UsersWine(unittest.TestCase):
    """scripts/user-wine finds a Wine's server and 64-bit loader where that Wine keeps them."""
    def test_halves_are_found_only_where_that_wine_keeps_them(self):
        with tempfile.TemporaryDirectory() as s:
            real = subprocess.run(['/usr/bin/wine', '--version'], capture_output=True, text=True).stdout.strip()
            # Neighbours that belong to another Wine: links to this machine's.
            links = os.path.join(s, 'links')
            link(os.path.join(links, 'wine64'), '/usr/lib/wine/wine64')
            link(os.path.join(links, 'wineserver'), '/usr/lib/wine/wineserver')
            elsewhere = fake_wine(os.path.join(s, 'opt', 'bin'))
            installed = fake_wine(os.path.join(s, 'prefix', 'bin'))
            os.remove(os.path.join(s, 'prefix', 'bin', 'wineserver'))
            fake_wine(os.path.join(s, 'prefix', 'lib', 'wine'))
            os.rename(os.path.join(s, 'prefix', 'lib', 'wine', 'wine'), os.path.join(s, 'prefix', 'lib', 'wine', 'wine64'))
            beside_another = fake_wine(os.path.join(s, 'beside'))
            link(os.path.join(s, 'beside', 'wine64'), '/usr/lib/wine/wine64')
            # A Wine of 32 bits only: this machine's launcher and server through scripts of their own.
            only32 = script(os.path.join(s, 'only32', 'wine'), 'exec /usr/lib/wine/wine "$@"\n')
            script(os.path.join(s, 'only32', 'wineserver'), 'exec /usr/lib/wine/wineserver "$@"\n')
            no_loader = 'no 64-bit loader of its own (looked for wine64 in {0}, its loader/, ../loader/, ' \
                        '../lib/wine/ and ../lib64/wine/)'
            cases = [
                # (the path given, the version, server, 64-bit loader, why it has none)
                (link(os.path.join(s, 'real-by-link', 'wine'), '/usr/bin/wine'),
                 real, '/usr/lib/wine/wineserver', '/usr/lib/wine/wine64', ''),
                (link(os.path.join(links, 'wine'), elsewhere),
                 'wine-9.9 (fake)', f'{s}/opt/bin/wineserver', '', no_loader.format(f'{s}/opt/bin')),
                (installed, 'wine-9.9 (fake)', f'{s}/prefix/lib/wine/wineserver', f'{s}/prefix/lib/wine/wine64', ''),
                (beside_another, 'wine-9.9 (fake)', f'{s}/beside/wineserver', '',
                 f'its 64-bit loader {s}/beside/wine64 is another Wine\'s ({real})'),
                (only32, real, f'{s}/only32/wineserver', '', no_loader.format(f'{s}/only32')),
            ]
            for given, version, server, loader64, why in cases:
                with self.subTest(wine=os.path.relpath(given, s)):
                    done = subprocess.run(['scripts/user-wine', given], cwd=ROOT, capture_output=True, text=True)
                    self.assertEqual((done.returncode, done.stderr), (0, ''))
                    self.assertEqual(done.stdout.split('\n'), [version, server, loader64, why, ''])


if __name__ == '__main__':
    unittest.main()
