"""./run --reduce: the slice of a trace that one call depends on (report/reduce.py) over small traces
made by hand, and the reduced program of round_trip's GIF save, built and run under Wine 5.0 and
8.0 (scripts/reduce)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from helpers import LIMIT, ROOT
from report import reduce, trace_file

START = ('001 GdiplusStartup token=0x0040a000 input={GdiplusVersion=1 DebugEventCallback=NULL '
         'SuppressBackgroundThread=FALSE SuppressExternalCodecs=FALSE} output=NULL -> Ok(0) *token=0xdeadbeef')
END = 'GdiplusShutdown token=0xdeadbeef -> void'
GIF = '{557CF402-1A04-11D3-9A73-0000F81EF32E}'
PNG = '{557CF406-1A04-11D3-9A73-0000F81EF32E}'
ENCODERS = (f'numEncoders=2 size=152 encoders=0x00c7a8c0 -> Ok(0) encoders[0]={{mime="image/gif" clsid={GIF}}} '
            f'encoders[1]={{mime="image/png" clsid={PNG}}}')
SCAN0 = 'width=4 height=4 stride=16 format=PixelFormat32bppARGB(0x26200a) scan0=NULL'


def numbered(lines):
    """A Run of the lines, numbered from 002 after the start-up, with the shut-down last."""
    text = [START] + [f'{n:03} {line}' for n, line in enumerate(lines + [END], 2)]
    run = trace_file.Run(found=True, notes=[], calls=[trace_file.parse_call(line) for line in text])
    assert None not in run.calls, text
    return run


# A GDI bitmap taken twice, and a device context drawn on, then taken again.
OWN_HANDLES = [
    'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hbm.dib=TRUE hbm.size=9216 '
    'hbm.kept="002-hbm.bin" hpal=NULL bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
    'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hbm.dib=TRUE hbm.size=9216 '
    'hbm.kept="002-hbm.bin" hpal=NULL bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
    'GdipCreateFromHDC hdc=0x01010050 hdc.kind=memory hdc.width=48 hdc.height=48 hdc.bpp=32 '
    'graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
    'GdipCreatePen1 color=0xff000000 width=1 unit=UnitPixel(2) pen=0x0062fd20 -> Ok(0) *pen=0x00a60000',
    'GdipDrawLineI graphics=0x00a50000 pen=0x00a60000 x1=0 y1=0 x2=9 y2=9 -> Ok(0)',
    'GdipCreateFromHDC hdc=0x01010050 hdc.kind=memory hdc.width=48 hdc.height=48 hdc.bpp=32 '
    'graphics=0x0062fd30 -> Ok(0) *graphics=0x00a70000',
    'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=48']

# (what, the calls after the start-up, the call reduced, the calls kept besides start-up and shut-down)
CASES = [
    ('a call on an object changed by an earlier call keeps that call; an unrelated object\'s calls go',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a20000',
      'GdipBitmapSetPixel bitmap=0x00a10000 x=1 y=1 color=0xff0000ff -> Ok(0)',
      'GdipBitmapSetPixel bitmap=0x00a20000 x=2 y=2 color=0xff00ff00 -> Ok(0)',
      # A number given back is not where every equal number came from.
      'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=1',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0xff0000ff'],
     '007', {'002', '004'}),
    ('a call whose input came from another\'s output keeps it: a count by its name, a GUID from a list',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipGetImageEncodersSize numEncoders=0x0062fd68 size=0x0062fd6c -> Ok(0) *numEncoders=2 *size=152',
      f'GdipGetImageEncoders {ENCODERS}',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\a.gif" clsidEncoder={GIF} mime="image/gif" '
      'encoderParams=NULL -> Ok(0) file=24 copy="005-wrote-a.gif"'],
     '005', {'002', '003', '004'}),
    ('an object given back at an address freed before is another object: the first one\'s calls go',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipBitmapSetPixel bitmap=0x00a10000 x=1 y=1 color=0xff0000ff -> Ok(0)',
      'GdipDisposeImage image=0x00a10000 -> Ok(0)',
      f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0'],
     '006', {'005'}),
    ('what was drawn on a graphics of the image, with the brush and what made it, changed the image',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      'GdipCreateSolidFill color=0xff0000ff brush=0x0062fd20 -> Ok(0) *brush=0x00a30000',
      'GdipCreateSolidFill color=0xff00ff00 brush=0x0062fd20 -> Ok(0) *brush=0x00a40000',
      'GdipGetImageGraphicsContext image=0x00a10000 graphics=0x0062fd30 -> Ok(0) *graphics=0x00a50000',
      'GdipFillRectangleI graphics=0x00a50000 brush=0x00a30000 x=0 y=0 width=2 height=2 -> Ok(0)',
      'GdipDeleteGraphics graphics=0x00a50000 -> Ok(0)',
      'GdipBitmapGetPixel bitmap=0x00a10000 x=1 y=1 color=0x0062fd10 -> Ok(0) *color=0xff0000ff'],
     '008', {'002', '003', '005', '006', '007'}),
    ('a file or a stream read back keeps the call that wrote it, not the one before it',
     [f'GdipCreateBitmapFromScan0 {SCAN0} bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a10000',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\a.png" clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) file=90 copy="003-wrote-a.png"',
      f'GdipSaveImageToFile image=0x00a10000 filename="C:\\t\\b.png" clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) file=90 copy="004-wrote-b.png"',
      f'GdipSaveImageToStream image=0x00a10000 stream=0x01590000 clsidEncoder={PNG} encoderParams=NULL '
      '-> Ok(0) stream.size=90 stream.kept="005-stream.bin"',
      'GdipCreateBitmapFromFile filename="C:\\t\\a.png" file=90 copy="006-read-a.png" bitmap=0x0062fd00 '
      '-> Ok(0) *bitmap=0x00a20000',
      'GdipCreateBitmapFromStream stream=0x01590000 stream.size=90 stream.kept="005-stream.bin" '
      'bitmap=0x0062fd00 -> Ok(0) *bitmap=0x00a30000',
      'GdipGetImageWidth image=0x00a20000 width=0x0062fd40 -> Ok(0) *width=4',
      'GdipGetImageWidth image=0x00a30000 width=0x0062fd40 -> Ok(0) *width=4'],
     '008', {'002', '003', '006'}),
    ('a GDI bitmap of the program\'s own is taken as its record says, not as other calls took it',
     OWN_HANDLES, '008', {'003'}),
    ('a device context of the program\'s own keeps what drew on it before: a graphics of it and its pen',
     OWN_HANDLES, '007', {'004', '005', '006'}),
]


class Slice(unittest.TestCase):
    def test_each_call_keeps_what_it_depends_on_and_nothing_else(self):
        for what, lines, target, others in CASES:
            run = numbered(lines)
            last = run.calls[-1].number
            with self.subTest(what):
                index = next(i for i, call in enumerate(run.calls) if call.number == target)
                kept = {run.calls[i].number for i in reduce.reduced(run, index)}
                self.assertEqual(kept, {'001', target, last} | others)

    def test_round_trips_gif_save_keeps_start_up_the_encoders_the_bitmap_the_save_and_shut_down(self):
        # Three passes as round_trip makes them, each with a bitmap at the same address.
        lines = []
        for n, (clsid, name) in enumerate([(PNG, 'png'), (GIF, 'gif'), (PNG, 'bmp')]):
            first = 2 + 5 * n
            lines += ['GdipGetImageEncodersSize numEncoders=0x0062fd68 size=0x0062fd6c -> Ok(0) *numEncoders=2 *size=152',
                      f'GdipGetImageEncoders {ENCODERS}',
                      'GdipCreateBitmapFromHBITMAP hbm=0x0002003f width=48 height=48 bpp=32 hpal=NULL '
                      'bitmap=0x0062fd7c -> Ok(0) *bitmap=0x002148d0',
                      f'GdipSaveImageToFile image=0x002148d0 filename="C:\\t\\ant.{name}" clsidEncoder={clsid} '
                      f'mime="image/{name}" encoderParams=NULL -> Ok(0) file=24 copy="{first + 3:03}-wrote-ant.{name}"',
                      'GdipDisposeImage image=0x002148d0 -> Ok(0)']
        run = numbered(lines)
        kept = [run.calls[i].name for i in reduce.reduced(run, 9)]
        self.assertEqual(run.calls[9].args['filename'], '"C:\\t\\ant.gif"')
        self.assertEqual(kept, ['GdiplusStartup', 'GdipGetImageEncodersSize', 'GdipGetImageEncoders',
                                'GdipCreateBitmapFromHBITMAP', 'GdipSaveImageToFile', 'GdiplusShutdown'])
        self.assertEqual(list(reduce.reduced(run, 9)), [0, 6, 7, 8, 9, 16])


if __name__ == '__main__':
    unittest.main()
