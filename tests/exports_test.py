"""The tracer exports what Wine's gdiplus.dll exports, name for name, on the target under test
(TRACER_DLL, ROUND_TRIP_TARGET): a program that imports any of Wine's names loads with the tracer
beside it, and the tracer offers nothing that Wine's lacks. And the annotation of the interface
(trace/interface.txt) is checked against the toolchain's header before anything is generated from it."""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from helpers import ROOT, TARGET

TRACER = os.environ.get('TRACER_DLL', '')
WINE_FOLDERS = {'i686': 'i386-windows', 'x86_64': 'x86_64-windows'}


def export_names(path):
    """The names in a PE file's export table."""
    with open(path, 'rb') as f:
        data = f.read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        raise ValueError(f'{path} is not a PE file')
    sections, optional_size = struct.unpack_from('<H12xH', data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from('<H', data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva = struct.unpack_from('<I', data, directories)[0]
    table = []
    for i in range(sections):
        entry = optional + optional_size + 40 * i
        size, rva, _, raw = struct.unpack_from('<IIII', data, entry + 8)
        table.append((rva, size, raw))

    def offset(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return rva - start + raw
        raise ValueError(f'{path}: address {rva:#x} is in no section')

    if not export_rva:
        return set()
    count, names_rva = struct.unpack_from('<I4xI', data, offset(export_rva) + 24)
    names = set()
    for i in range(count):
        name_at = offset(struct.unpack_from('<I', data, offset(names_rva) + 4 * i)[0])
        names.add(data[name_at:data.index(b'\0', name_at)].decode('ascii'))
    return names


class Exports(unittest.TestCase):
    def test_the_tracer_exports_every_name_wines_library_does_and_no_other(self):
        found = glob.glob(f'/usr/lib/*/wine/{WINE_FOLDERS[TARGET]}/gdiplus.dll')
        self.assertEqual(len(found), 1, f"this machine's Wine's {TARGET} gdiplus.dll: {found}")
        wine, tracer = export_names(found[0]), export_names(TRACER)
        self.assertGreater(len(wine), 600, 'Wine\'s table as read here')
        self.assertEqual(sorted(wine - tracer), [], f'in {found[0]}, not in the tracer')
        self.assertEqual(sorted(tracer - wine), [], f'in the tracer, not in {found[0]}')


HEADERS = os.environ.get('GDIPLUS_HEADERS', '').split(',')


class Annotation(unittest.TestCase):
    """generate.py on a copy of the annotation with one fault put in: the build fails, with one line
    that names the function and the parameter."""

    def generate(self, change):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(ROOT, 'trace', 'interface.txt')) as f:
            lines = f.read().split('\n')
        path = os.path.join(folder, 'interface.txt')
        with open(path, 'w') as f:
            f.write('\n'.join(change(lines)))
        trace = os.path.join(ROOT, 'trace')
        return subprocess.run([sys.executable, os.path.join(trace, 'generate.py'), os.path.join(trace, 'exports.txt'), path,
                               os.path.join(trace, 'gdiplus.cpp'), os.path.join(folder, 'calls.cpp'),
                               os.path.join(folder, 'gdiplus.def'), *HEADERS], capture_output=True, text=True)

    def test_the_annotation_as_it_is_generates(self):
        self.assertTrue(all(os.path.isfile(h) for h in HEADERS), HEADERS)
        done = self.generate(lambda lines: lines)
        self.assertEqual((done.returncode, done.stderr), (0, ''))

    def test_a_function_left_out_or_a_parameter_that_disagrees_with_the_header_fails_naming_it(self):
        def replacing(function, old, new):
            def change(lines):
                found = [n for n, line in enumerate(lines) if line.startswith(function + '(')]
                self.assertEqual(len(found), 1, function)
                self.assertIn(old, lines[found[0]])
                return lines[:found[0]] + [lines[found[0]].replace(old, new)] + lines[found[0] + 1:]
            return change

        cases = [
            ('a function left out', lambda lines: [line for line in lines if not line.startswith('GdipFillEllipse(')],
             'GdipFillEllipse: declared and exported, not annotated'),
            ('a type', replacing('GdipFillEllipse', 'REAL width', 'INT width'),
             'GdipFillEllipse: width: type INT, the header says REAL'),
            ('a parameter too few', replacing('GdipFillEllipse', ', REAL height)', ')'),
             'GdipFillEllipse: parameter 6 (REAL) is not annotated'),
            ('a count on a number', replacing('GdipCreatePath2', 'INT count, GpFillMode fillMode',
                                              'INT count[fillMode], GpFillMode fillMode'),
             'GdipCreatePath2: count: an array, but INT is no pointer'),
            ('a count that is no integer', replacing('GdipSetLinePresetBlend', 'positions[count]', 'positions[brush]'),
             'GdipSetLinePresetBlend: positions: its count brush is GpLineGradient*, not an integer'),
            ('a count that names nothing', replacing('GdipSetStringFormatMeasurableCharacterRanges',
                                                     'ranges[rangeCount]', 'ranges[count]'),
             'GdipSetStringFormatMeasurableCharacterRanges: ranges: its count names no parameter: count'),
            ('a count not given through a pointer', replacing('GdipGetRegionScans', 'rects[*count]', 'rects[*matrix]'),
             'GdipGetRegionScans: rects: its count *matrix is GpMatrix*, not a pointer to an integer'),
            ('a value written', replacing('GdipSetPenWidth', 'REAL width', 'out REAL width'),
             'GdipSetPenWidth: width: out, but REAL is no pointer the call writes through'),
            ('another enumeration', replacing('GdipCreatePath2', 'GpFillMode fillMode', 'GpFillMode fillMode: enum WrapMode'),
             'GdipCreatePath2: fillMode: named by WrapMode, but its type is FillMode'),
        ]
        for what, change, said in cases:
            with self.subTest(what):
                done = self.generate(change)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, rf'^generate.py: [^\n]*interface.txt(:\d+)?: {re.escape(said)}\n$')


if __name__ == '__main__':
    unittest.main()
