"""What the tests of ./run and of real matrix runs share: the stand-in
gdiplus.dll of the target under test (STAND_IN_GDIPLUS_DLL) as the user's
own library, with a scenario that sets its answers, and a way to run the
project's commands. CTest gives the target (ROUND_TRIP_TARGET).
"""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = os.environ.get('ROUND_TRIP_TARGET', 'i686')
STAND_IN = os.environ.get('STAND_IN_GDIPLUS_DLL', '')

# Every encoder, a read-back depth of its own for each bitmap read back, and
# a third save (pass #2) that fails.
ENCODERS = {'image/bmp': '{557CF400-1A04-11D3-9A73-0000F81EF32E}',
            'image/jpeg': '{557CF401-1A04-11D3-9A73-0000F81EF32E}',
            'image/gif': '{557CF402-1A04-11D3-9A73-0000F81EF32E}',
            'image/tiff': '{557CF405-1A04-11D3-9A73-0000F81EF32E}',
            'image/png': '{557CF406-1A04-11D3-9A73-0000F81EF32E}'}
DEPTHS = [1, 4, 8, 16, 24]  # the exported file's read-back, then passes #0, #1, #3, #4
SCENARIO = (''.join(f'encoder {mime} {clsid}\n' for mime, clsid in ENCODERS.items())
            + ''.join(f'read {i} bpp {bpp}\n' for i, bpp in enumerate(DEPTHS, 1))
            + 'save 3 fails\n')
# What the program prints over it after its first two lines (the test bitmap's
# own depth, which the screen decides).
ANSWERS = ['image2 bpp: 1', '#0', 'image2 bpp: 4', '#1', 'image2 bpp: 8', '#2', 'failed at #2',
           '#3', 'image2 bpp: 16', '#4', 'image2 bpp: 24']


def run(*args, env=None):
    """(exit status, stdout lines without CRs, stderr) of a command in the checkout."""
    done = subprocess.run(args, cwd=ROOT, env=env, capture_output=True, text=True, errors='replace', timeout=55)
    return done.returncode, done.stdout.replace('\r', '').splitlines(), done.stderr


def program_lines(lines):
    """What the program printed in ./run's output, from its first line to its exit status."""
    first = next(i for i, line in enumerate(lines) if line.startswith('image1 bpp: '))
    last = next(i for i, line in enumerate(lines) if line.startswith('exit status: '))
    return lines[first:last + 1]


def text(path):
    with open(path, errors='replace') as f:
        return f.read()


class StandInScenario(unittest.TestCase):
    """The scenario above, in a scratch folder; self.env hands it to the stand-in."""
    def setUp(self):
        self.assertTrue(os.path.isfile(STAND_IN), f'no stand-in library at {STAND_IN!r}')
        self.scratch = tempfile.TemporaryDirectory()
        scenario = os.path.join(self.scratch.name, 'scenario.txt')
        with open(scenario, 'w') as f:
            f.write(SCENARIO)
        self.env = dict(os.environ, STAND_IN_GDIPLUS_SCENARIO=scenario)

    def tearDown(self):
        self.scratch.cleanup()
