"""The tracer exports what Wine's gdiplus.dll exports, name for name, on the target under test
(TRACER_DLL, ROUND_TRIP_TARGET): a program that imports any of Wine's names loads with the tracer
beside it, and the tracer offers nothing that Wine's lacks."""
import glob
import os
import struct
import unittest

from helpers import TARGET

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


if __name__ == '__main__':
    unittest.main()
