"""How the tracer writes calls.txt, under this machine's Wine, with misbehaves.exe (tests/misbehaves.cpp)
beside it in a scratch folder: a run killed outright (SIGKILL of the Wine process) keeps every line it
finished, past more than one window of the file, and the report reads them and nothing of the NUL bytes
after them; two threads calling at once give whole lines, and an orderly end leaves the file ending at
its last line."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from helpers import LIMIT, text
from report import trace_file

PROGRAM = os.environ.get('MISBEHAVES_EXE', '')
TRACER = os.environ.get('GDIPLUS_TRACE_DLL', '')
WINE = shlex.split(os.environ.get('TRACER_WINE', ''))
# Lines of some 110 bytes: more than one of the tracer's windows (256 KiB) of calls.txt.
CALLS = 3000
SIZE_LINE = re.compile(r'(\d{3,}) GdipGetImageEncodersSize numEncoders=0x[0-9a-f]+ size=0x[0-9a-f]+ -> Ok\(0\) '
                       r'\*numEncoders=\d+ \*size=\d+\n')


class TracerWrites(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(PROGRAM) and os.path.isfile(TRACER) and WINE, 'no program, tracer or Wine')
        self.folder = tempfile.mkdtemp(prefix='tracer-writes-')
        self.addCleanup(shutil.rmtree, self.folder, True)
        shutil.copy(PROGRAM, os.path.join(self.folder, 'misbehaves.exe'))
        shutil.copy(TRACER, os.path.join(self.folder, 'gdiplus.dll'))
        self.trace = os.path.join(self.folder, 'trace')
        self.env = dict(os.environ, WINEDLLOVERRIDES='gdiplus=n,b', GDIPLUS_TRACE_DIR='Z:' + self.trace.replace('/', '\\'))
        # Into a file, not a pipe: a process Wine starts beside the program may hold a pipe open
        # (docs/wine-pitfalls.md).
        self.output = os.path.join(self.folder, 'output.txt')

    def start(self, *steps):
        with open(self.output, 'wb') as out:
            return subprocess.Popen([*WINE, 'misbehaves.exe', *steps], cwd=self.folder, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def calls_txt(self):
        with open(os.path.join(self.trace, 'calls.txt'), 'rb') as f:
            return f.read()

    def test_a_run_killed_outright_keeps_every_line_it_finished(self):
        program = self.start('calls', str(CALLS), 'hang')
        self.addCleanup(program.wait)
        self.addCleanup(program.kill)
        deadline = time.monotonic() + LIMIT
        while 'hanging' not in text(self.output):
            self.assertIsNone(program.poll(), 'the program ended before it hung: ' + text(self.output))
            self.assertLess(time.monotonic(), deadline, 'the program never said it hung')
            time.sleep(0.1)
        # The Wine process itself, at once: nothing of it runs after this, no DLL is told.
        os.kill(program.pid, signal.SIGKILL)
        self.assertEqual(program.wait(timeout=LIMIT), -signal.SIGKILL)

        data = self.calls_txt()
        end = data.rfind(b'\n') + 1
        self.assertGreater(end, 256 * 1024, 'the lines fill more than one window')
        self.assertTrue(data[end:] and not data[end:].strip(b'\0'),
                        'no one cut the file at its last line: NUL bytes follow it')
        lines = data[:end].decode().splitlines(keepends=True)
        self.assertEqual(lines[0][:9], '# target=')
        self.assertRegex(lines[1], r'^001 GdiplusStartup ')
        self.assertEqual([line for line in lines[2:] if not SIZE_LINE.fullmatch(line)], [], 'lines not whole')
        numbers = [int(SIZE_LINE.fullmatch(line)[1]) for line in lines[2:]]
        self.assertEqual(numbers, list(range(2, CALLS + 2)), 'every call made before the kill, in order')
        # The report's reader takes the lines and nothing after them.
        run = trace_file.read_calls(self.trace)
        self.assertEqual((run.not_understood, len(run.calls)), (0, CALLS + 1))
        self.assertEqual(run.calls[-1].number, f'{CALLS + 1:03}')
        self.assertEqual(run.calls[-1].result, 'Ok(0)')

    def test_two_threads_calling_at_once_give_whole_lines(self):
        program = self.start('threads', str(CALLS))
        self.assertEqual(program.wait(timeout=LIMIT), 0, text(self.output))
        data = self.calls_txt()
        self.assertTrue(data.endswith(b' -> void\n'), 'an orderly end leaves the file ending at its last line')
        lines = data.decode().splitlines(keepends=True)
        self.assertRegex(lines[1], r'^001 GdiplusStartup ')
        self.assertRegex(lines[-1], rf'^{2 * CALLS + 2} GdiplusShutdown ')
        self.assertEqual([line for line in lines[2:-1] if not SIZE_LINE.fullmatch(line)], [], 'lines not whole')
        numbers = sorted(int(SIZE_LINE.fullmatch(line)[1]) for line in lines[2:-1])
        self.assertEqual(numbers, list(range(2, 2 * CALLS + 2)), 'each call on a line of its own')


if __name__ == '__main__':
    unittest.main()
