"""trace/interface.txt as the tracer's vocabulary: what each parameter is (a file, a stream read or
written, pixels, locked bits, a GDI bitmap, a DC, a window, a callback, a handle of which kind) comes
from its marks and its type's, read by trace/interface.py for generate.py and report/calls.py both;
generate.py refuses a mark that does not fit; and the report names arguments by what the declaration
says they are."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from helpers import ROOT
from report import calls, trace_file

sys.path.insert(0, os.path.join(ROOT, 'trace'))
import interface  # noqa: E402

INTERFACE = os.path.join(ROOT, 'trace', 'interface.txt')
HEADERS = [h for h in os.environ.get('GDIPLUS_HEADERS', '').split(',') if h]


class Declaration(unittest.TestCase):
    def setUp(self):
        self.functions = interface.declaration(INTERFACE).functions

    def parameter(self, function, name):
        found = [p for p in self.functions[function].parameters if p.name == name]
        self.assertEqual(len(found), 1, (function, name))
        return found[0]

    def test_each_parameter_is_what_its_mark_or_its_type_says(self):
        cases = [
            # function, parameter, (kind, how, uses), what a report calls it
            ('GdipCreateBitmapFromFile', 'filename', ('file', 'read', ()), None),
            ('GdipSaveImageToFile', 'filename', ('file', 'written', ()), None),
            ('GdipRecordMetafileFileName', 'fileName', ('file', 'written', ()), None),
            ('GdipLoadImageFromStream', 'stream', ('stream', 'read', ()), 'stream'),
            ('GdipSaveImageToStream', 'stream', ('stream', 'written', ()), 'stream'),
            ('GdipCreateBitmapFromScan0', 'scan0', ('pixels', None, ('width', 'height', 'stride', 'format')), None),
            ('GdipBitmapLockBits', 'lockedBitmapData', ('lock', None, ('bitmap', 'flags')), None),
            ('GdipBitmapUnlockBits', 'lockedBitmapData', ('unlock', None, ('bitmap',)), None),
            ('GdipCreateBitmapFromHBITMAP', 'hbm', ('gdi bitmap', None, ()), 'hbitmap'),
            ('GdipCreateHBITMAPFromBitmap', 'hbmReturn', ('gdi bitmap', None, ()), 'hbitmap'),
            ('GdipCreateFromHDC', 'hdc', ('dc', None, ()), 'hdc'),
            ('GdipCreateFromHWND', 'hwnd', ('window', None, ()), 'hwnd'),
            ('GdipDrawImageRectRect', 'callback', ('callback', None, ()), 'callback'),
            ('GdipGetImageThumbnail', 'callback', ('callback', None, ()), 'callback'),
            ('GdipFillRectangle', 'brush', ('handle', 'brush', ()), 'brush'),
            ('GdipCreateSolidFill', 'brush', ('handle', 'brush', ()), 'brush'),
            ('GdipCreateFontFamilyFromName', 'FontFamily', ('handle', 'font family', ()), 'fontfamily'),
            ('GdipDrawImageRectRect', 'imageAttributes', ('handle', 'image attributes', ()), 'imageattributes'),
            ('GdipCreatePathIter', 'iterator', ('handle', 'path iterator', ()), 'pathiterator'),
            ('GdipCreateCachedBitmap', 'cachedBitmap', ('handle', 'cached bitmap', ()), 'cachedbitmap'),
            ('GdipSetPenCustomStartCap', 'customCap', ('handle', 'custom line cap', ()), 'customlinecap'),
            ('GdipFillRectangle', 'x', (None, None, ()), None),
        ]
        for function, name, (kind, how, uses), thing in cases:
            with self.subTest(function=function, parameter=name):
                p = self.parameter(function, name)
                self.assertEqual((p.kind, p.how, p.uses, p.thing()), (kind, how, uses, thing))
        self.assertEqual(self.parameter('GdipCreateHBITMAPFromBitmap', 'background').writer, 'colour')
        self.assertEqual(self.parameter('GdipAddPathPath', 'connect').writer, 'bool')

    def test_every_stream_and_file_a_call_takes_says_whether_it_reads_or_writes_it(self):
        unsaid = []
        for function in self.functions.values():
            for p in function.parameters:
                stream = p.type == 'IStream*' and p.role == 'in'
                path = p.type == 'const WCHAR*' and 'file' in p.name.lower()
                if (stream or path) and (p.kind not in ('stream', 'file') or p.how not in ('read', 'written')):
                    unsaid.append(f'{function.name}: {p.name}')
        self.assertEqual(unsaid, [])

    def test_a_mark_it_does_not_explain_is_refused_naming_the_line(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, 'interface.txt')
        for what, line in [('a mark of no kind', 'GdipF(IStream* stream: stream eaten)'),
                           ('a type of no kind', 'type GpPen: handle'),
                           ('pixels of no parameter', 'GdipF(INT width, BYTE* scan0: pixels(width, height, stride, f))')]:
            with self.subTest(what):
                with open(path, 'w') as f:
                    f.write(line + '\n')
                with self.assertRaisesRegex(interface.Malformed, r'interface.txt:1: '):
                    interface.declaration(path)


@unittest.skipUnless(HEADERS, 'no GDIPLUS_HEADERS')
class Generated(unittest.TestCase):
    """generate.py on a copy of the declaration with one fault put in: one line naming it."""

    def generate(self, function=None, old=None, new=None):
        """generate.py's run on the declaration with OLD in FUNCTION's line made NEW; the generated
        source in the run's .generated."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(INTERFACE) as f:
            lines = f.read().split('\n')
        if function:
            found = [n for n, line in enumerate(lines) if line.startswith(function + '(')]
            self.assertEqual(len(found), 1, function)
            self.assertIn(old, lines[found[0]])
            lines[found[0]] = lines[found[0]].replace(old, new)
        path = os.path.join(folder, 'interface.txt')
        with open(path, 'w') as f:
            f.write('\n'.join(lines))
        trace = os.path.join(ROOT, 'trace')
        done = subprocess.run([sys.executable, os.path.join(trace, 'generate.py'), os.path.join(trace, 'exports.txt'), path,
                               os.path.join(trace, 'gdiplus.cpp'), os.path.join(folder, 'calls.cpp'),
                               os.path.join(folder, 'gdiplus.def'), *HEADERS], capture_output=True, text=True)
        if done.returncode == 0:
            with open(os.path.join(folder, 'calls.cpp')) as f:
                done.generated = f.read()
        return done

    def test_a_mark_on_a_parameter_it_does_not_fit_stops_the_build_naming_it(self):
        cases = [
            ('GdipCreatePath2', 'INT count', 'INT count: stream read', 'count: a stream, but INT is no IStream'),
            ('GdipCreateBitmapFromFile', 'const WCHAR* filename: file read', 'const WCHAR* filename: dc',
             'filename: a dc, but const WCHAR* is no HDC'),
            ('GdipCreateBitmapFromScan0', 'pixels(width, height, stride, format)', 'pixels(width, height, stride)',
             'scan0: pixels takes 4 parameters, not 3'),
            ('GdipPrivateAddMemoryFont', 'memory[length]: bytes', 'memory: bytes', 'memory: bytes, but no count of them'),
        ]
        for function, old, new, said in cases:
            with self.subTest(said):
                done = self.generate(function, old, new)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, rf'^generate.py: [^\n]*interface.txt:\d+: {function}: {re.escape(said)}\n$')

    def test_the_generated_entry_points_keep_what_the_marks_say(self):
        done = self.generate()
        self.assertEqual((done.returncode, done.stderr), (0, ''))
        generated = done.generated
        for expected in ['.Add(KeepScan("scan0", a4, a0, a1, a2, a3, call.Number()))',
                         '.Add(KeepStreamRead("stream", a0, call.Number()))',
                         'StreamWritten a1Written(a1);', 'call.Add(a1Written.Kept("stream", call.Number()));',
                         '.Add(KeepUnlocked("lockedBitmapData", a0, a1, call.Number()))',
                         'if (result == Ok) NoteLock(a0, a2);',
                         '.Add(DescribeDc("hdc", a0, call.Number()))',
                         '.Add(DescribeCallback("callback", reinterpret_cast<const void*>(a4)))']:
            self.assertIn(expected, generated)


class Report(unittest.TestCase):
    """report/calls.py names each argument by what the declaration says it is."""

    def test_arguments_are_named_by_their_declared_kind_and_kept_bytes_by_their_content(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name, data in [('001-hdc.bin', b'a DC'), ('003-scan0.bin', b'pixels')]:
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)
        lines = ['001 GdipCreateFromHDC hdc=0x00000100 hdc.kind=memory hdc.size=4 hdc.kept="001-hdc.bin" '
                 'graphics=0x00000200 -> Ok(0) *graphics=0x00000300',
                 '002 GdipCreateSolidFill color=0xff2060a0 brush=0x00000400 -> Ok(0) *brush=0x00000500',
                 '003 GdipCreateBitmapFromScan0 width=2 height=1 stride=8 format=PixelFormat32bppARGB(0x26200a) '
                 'scan0=0x00000600 scan0.size=6 scan0.kept="003-scan0.bin" bitmap=0x00000700 -> Ok(0) '
                 '*bitmap=0x00000800',
                 '004 GdipFillRectangleI graphics=0x00000300 brush=0x00000500 x=0 y=0 width=1 height=1 -> Ok(0)',
                 '005 GdipDrawImageRectRect graphics=0x00000300 image=0x00000800 dstx=0 dsty=0 dstwidth=1 dstheight=1 '
                 'srcx=0 srcy=0 srcwidth=1 srcheight=1 srcUnit=UnitPixel(2) imageAttributes=NULL callback=0x00000900 '
                 'callback.kind=callback callbackData=NULL -> Ok(0)']
        run = trace_file.Run(True, [], [trace_file.parse_call(line) for line in lines])
        digest = {name: calls.content(folder, name) for name in ('001-hdc.bin', '003-scan0.bin')}
        self.assertEqual(calls.normalise(run, folder), [
            f'GdipCreateFromHDC hdc=hdc#1 hdc.kind=memory hdc.size=4 hdc.kept={digest["001-hdc.bin"]} '
            'graphics=pointer -> Ok(0) *graphics=graphics#1',
            'GdipCreateSolidFill color=0xff2060a0 brush=pointer -> Ok(0) *brush=brush#1',
            'GdipCreateBitmapFromScan0 width=2 height=1 stride=8 format=PixelFormat32bppARGB(0x26200a) '
            f'scan0=pointer scan0.size=6 scan0.kept={digest["003-scan0.bin"]} bitmap=pointer -> Ok(0) *bitmap=bitmap#1',
            'GdipFillRectangleI graphics=graphics#1 brush=brush#1 x=0 y=0 width=1 height=1 -> Ok(0)',
            'GdipDrawImageRectRect graphics=graphics#1 image=bitmap#1 dstx=0 dsty=0 dstwidth=1 dstheight=1 '
            'srcx=0 srcy=0 srcwidth=1 srcheight=1 srcUnit=UnitPixel(2) imageAttributes=NULL callback=callback#1 '
            'callback.kind=callback callbackData=NULL -> Ok(0)'])


if __name__ == '__main__':
    unittest.main()
