// A tour of GDI+'s flat interface: brushes, pens, shapes, a path and a
// region, transforms, clipping, text, image attributes, what a program hands
// over (pixels, locked bits, DCs, GDI bitmaps, callbacks), encoders, streams
// and files. It gives the tracer a program of its own to trace and to time:
//
//   gdiplus_tour.exe        the tour: a line of checksum or size a stage
//   gdiplus_tour.exe N      the tour, then N fills of a small rectangle
//
// It links gdiplus.dll at load time, as most programs do, and calls each
// function by its flat name, so that each call in the source is one call in a
// trace. A call that fails gets a line naming it and its status, and the tour
// goes on (one it expects to fail, a line "refused: ..." when it does); the exit status is 0 when every call was Ok (a generic font
// family that the machine lacks aside: see Text), 1 otherwise. The
// output is the same from run to run: checksums, sizes and counts only. What
// it hands the library that is no file it also writes to passed-*.bin.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

const int Side = 64;
bool allOk = true;

// OK(GdipSomething(...)): the call, and a line naming it where it failed.
void Check(const char* call, Status status)
{
    if (status == Ok)
        return;
    allOk = false;
    printf("failed: %.*s status %d\n", static_cast<int>(strcspn(call, "(")), call, static_cast<int>(status));
}
#define OK(call) Check(#call, call)

// FNV-1a over the bitmap's pixels as 32-bit ARGB, row by row.
unsigned Checksum(GpBitmap* bitmap)
{
    UINT width = 0, height = 0;
    OK(GdipGetImageWidth(bitmap, &width));
    OK(GdipGetImageHeight(bitmap, &height));
    Rect all(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    BitmapData data = {};
    unsigned hash = 2166136261u;
    OK(GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &data));
    if (data.Scan0 == NULL)
        return 0;
    for (UINT y = 0; y < data.Height; ++y) {
        const BYTE* row = static_cast<const BYTE*>(data.Scan0) + static_cast<INT_PTR>(y) * data.Stride;
        for (UINT i = 0; i < data.Width * 4; ++i)
            hash = (hash ^ row[i]) * 16777619u;
    }
    OK(GdipBitmapUnlockBits(bitmap, &data));
    return hash;
}

// The canvas's checksum once what was drawn on it is there.
void Stage(const char* name, GpGraphics* graphics, GpBitmap* canvas)
{
    OK(GdipFlush(graphics, FlushIntentionSync));
    printf("%s: %08x\n", name, Checksum(canvas));
}

// The PNG and BMP encoders, from one look at the library's table.
bool FindEncoders(CLSID* png, CLSID* bmp)
{
    UINT count = 0, size = 0;
    OK(GdipGetImageEncodersSize(&count, &size));
    if (size == 0)
        return false;
    ImageCodecInfo* codecs = static_cast<ImageCodecInfo*>(malloc(size));
    OK(GdipGetImageEncoders(count, size, codecs));
    const wchar_t* mimes[] = {L"image/png", L"image/bmp"};
    CLSID* clsids[] = {png, bmp};
    bool foundBoth = true;
    for (int m = 0; m < 2; ++m) {
        bool found = false;
        for (UINT i = 0; i < count && !found; ++i) {
            if (codecs[i].MimeType && wcscmp(codecs[i].MimeType, mimes[m]) == 0) {
                *clsids[m] = codecs[i].Clsid;
                found = true;
            }
        }
        if (!found)
            printf("no encoder for %ls\n", mimes[m]);
        foundBoth = foundBoth && found;
    }
    free(codecs);
    return foundBoth;
}

long long FileSize(const wchar_t* name)
{
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(name, GetFileExInfoStandard, &attributes))
        return -1;
    return (static_cast<long long>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
}

void Shapes(GpGraphics* g, GpBitmap* canvas, GpBrush* solid, GpBrush* hatch, GpBrush* gradient, GpBrush* texture,
            GpPen* pen, GpPen* gradientPen)
{
    OK(GdipGraphicsClear(g, 0xffffffff));
    OK(GdipFillRectangleI(g, solid, 2, 2, 20, 12));
    OK(GdipFillEllipse(g, hatch, 24.5f, 2.0f, 18.0f, 12.0f));
    OK(GdipFillRectangle(g, gradient, 44.0f, 2.0f, 18.0f, 12.0f));
    Point quad[] = {Point(2, 40), Point(20, 34), Point(30, 60), Point(6, 62)};
    OK(GdipFillPolygonI(g, texture, quad, 4, FillModeAlternate));
    OK(GdipDrawLineI(g, pen, 2, 18, 60, 22));
    OK(GdipDrawRectangle(g, gradientPen, 34.5f, 26.5f, 24.0f, 10.0f));
    OK(GdipDrawEllipseI(g, pen, 36, 40, 22, 20));
    PointF triangle[] = {PointF(4.5f, 26.0f), PointF(30.0f, 24.5f), PointF(16.0f, 33.25f)};
    OK(GdipDrawPolygon(g, gradientPen, triangle, 3));
    PointF wave[] = {PointF(2.0f, 50.0f), PointF(16.5f, 44.0f), PointF(32.0f, 56.0f), PointF(62.0f, 46.0f)};
    OK(GdipDrawCurve(g, pen, wave, 4));
    OK(GdipDrawBezier(g, gradientPen, 2.0f, 62.0f, 20.0f, 40.0f, 44.0f, 64.0f, 62.0f, 42.0f));
    Stage("shapes", g, canvas);
}

// A path of lines, an arc and a bezier, closed, and a rectangle; a region of
// a rectangle and that path.
void PathAndRegion(GpGraphics* g, GpBitmap* canvas, GpBrush* solid, GpBrush* hatch, GpPen* pen, GpRegion** region)
{
    OK(GdipGraphicsClear(g, 0xffffffff));
    GpPath* path = NULL;
    OK(GdipCreatePath(FillModeAlternate, &path));
    OK(GdipAddPathLine(path, 4.0f, 4.0f, 40.0f, 6.5f));
    OK(GdipAddPathArc(path, 30.0f, 4.0f, 28.0f, 28.0f, -90.0f, 180.0f));
    OK(GdipAddPathBezier(path, 44.0f, 32.0f, 30.0f, 50.0f, 16.0f, 20.0f, 4.0f, 30.0f));
    OK(GdipClosePathFigure(path));
    OK(GdipAddPathRectangle(path, 10.0f, 38.0f, 44.0f, 20.0f));
    INT points = 0;
    OK(GdipGetPointCount(path, &points));
    OK(GdipFillPath(g, hatch, path));
    OK(GdipDrawPath(g, pen, path));
    Stage("path", g, canvas);
    printf("path points: %d\n", points);

    OK(GdipGraphicsClear(g, 0xffffffff));
    RectF square(8.0f, 8.0f, 40.0f, 40.0f);
    OK(GdipCreateRegionRect(&square, region));
    GpRegion* fromPath = NULL;
    OK(GdipCreateRegionPath(path, &fromPath));
    OK(GdipCombineRegionRegion(*region, fromPath, CombineModeXor));
    Rect corner(40, 40, 20, 20);
    OK(GdipCombineRegionRectI(*region, &corner, CombineModeUnion));
    OK(GdipFillRegion(g, solid, *region));
    Stage("region", g, canvas);
    OK(GdipDeleteRegion(fromPath));
    OK(GdipDeletePath(path));
}

void Transform(GpGraphics* g, GpBitmap* canvas, GpBrush* gradient, GpPen* pen)
{
    OK(GdipGraphicsClear(g, 0xffffffff));
    GpMatrix* matrix = NULL;
    OK(GdipCreateMatrix(&matrix));
    OK(GdipTranslateMatrix(matrix, 32.0f, 32.0f, MatrixOrderPrepend));
    OK(GdipRotateMatrix(matrix, 30.0f, MatrixOrderPrepend));
    OK(GdipScaleMatrix(matrix, 1.5f, 0.75f, MatrixOrderPrepend));
    OK(GdipSetWorldTransform(g, matrix));
    OK(GdipFillRectangle(g, gradient, -12.0f, -12.0f, 24.0f, 24.0f));
    OK(GdipDrawEllipse(g, pen, -16.0f, -16.0f, 32.0f, 32.0f));
    OK(GdipResetWorldTransform(g));
    OK(GdipDrawLineI(g, pen, 0, 63, 63, 0));
    Stage("transform", g, canvas);
    OK(GdipDeleteMatrix(matrix));
}

void Clip(GpGraphics* g, GpBitmap* canvas, GpBrush* hatch, GpRegion* region)
{
    OK(GdipGraphicsClear(g, 0xffffffff));
    OK(GdipSetClipRectI(g, 4, 4, 56, 40, CombineModeReplace));
    OK(GdipSetClipRegion(g, region, CombineModeIntersect));
    OK(GdipFillRectangleI(g, hatch, 0, 0, Side, Side));
    OK(GdipResetClip(g));
    Stage("clip", g, canvas);
}

// The installed family whose name comes first in the alphabet, whatever
// order the library lists them in; NULL where there is none.
GpFontFamily* FirstInstalledFamily()
{
    GpFontCollection* installed = NULL;
    OK(GdipNewInstalledFontCollection(&installed));
    INT count = 0, found = 0;
    OK(GdipGetFontCollectionFamilyCount(installed, &count));
    if (count <= 0)
        return NULL;
    GpFontFamily** families = new GpFontFamily*[count]();
    OK(GdipGetFontCollectionFamilyList(installed, count, families, &found));
    GpFontFamily* first = NULL;
    WCHAR firstName[LF_FACESIZE] = L"";
    for (INT i = 0; i < found; ++i) {
        WCHAR name[LF_FACESIZE] = L"";
        OK(GdipGetFamilyName(families[i], name, LANG_NEUTRAL));
        if (first == NULL || wcscmp(name, firstName) < 0) {
            first = families[i];
            wcscpy(firstName, name);
        }
    }
    GpFontFamily* chosen = NULL;
    if (first != NULL)
        OK(GdipCloneFontFamily(first, &chosen));
    delete[] families;
    return chosen;
}

// Arrays with their counts in each place the flat interface puts them (after
// them, before them, one count for two arrays, a count the flags decide),
// arrays and values given back, an enumeration and a negative number: the
// calls whose arguments a tracer most easily gets wrong. It draws a line of
// glyphs twice, and prints what came back.
void Arrays(GpGraphics* g, GpFont* font, GpBrush* solid)
{
    PointF corners[] = {PointF(1.0f, 1.0f), PointF(9.0f, 1.0f), PointF(9.0f, 9.0f)};
    BYTE types[] = {PathPointTypeStart, PathPointTypeLine, PathPointTypeLine | PathPointTypeCloseSubpath};
    GpPath* path = NULL;
    OK(GdipCreatePath2(corners, types, 3, FillModeWinding, &path));
    OK(GdipDeletePath(path));

    Point from(0, 0), to(8, 0);
    GpLineGradient* blend = NULL;
    OK(GdipCreateLineBrushI(&from, &to, 0xff000000, 0xffffffff, WrapModeTile, &blend));
    ARGB ends[2] = {};
    OK(GdipGetLineColors(blend, ends));
    ARGB colours[] = {0xff0000ff, 0xff00ff00, 0xffff0000, 0xff00ffff, 0xffffff00};
    REAL positions[] = {0.0f, 0.2f, 0.5f, 0.8f, 1.0f};
    OK(GdipSetLinePresetBlend(blend, colours, positions, 5));
    OK(GdipDeleteBrush(blend));

    CharacterRange ranges[] = {CharacterRange(0, 1), CharacterRange(2, 3), CharacterRange(5, 1)};
    GpStringFormat* format = NULL;
    OK(GdipCreateStringFormat(0, LANG_NEUTRAL, &format));
    OK(GdipSetStringFormatMeasurableCharacterRanges(format, 3, ranges));
    OK(GdipDeleteStringFormat(format));

    GpMatrix* matrix = NULL;
    OK(GdipCreateMatrix2(1.5f, 0.0f, 0.0f, 2.0f, 4.0f, -3.0f, &matrix));
    REAL elements[6] = {};
    OK(GdipGetMatrixElements(matrix, elements));
    OK(GdipDeleteMatrix(matrix));

    GpRegion* region = NULL;
    OK(GdipCreateRegion(&region));
    OK(GdipTranslateRegionI(region, -7, 3));
    OK(GdipDeleteRegion(region));

    // Characters, not glyph indices: the font maps them. With realized
    // advance one position starts the line; without, each glyph has its own.
    const UINT16 glyphs[] = {L'T', L'o', L'u', L'r'};
    PointF start[] = {PointF(2.0f, 60.0f)};
    OK(GdipDrawDriverString(g, glyphs, 4, font, solid, start,
                            DriverStringOptionsCmapLookup | DriverStringOptionsRealizedAdvance, NULL));
    PointF each[] = {PointF(40.0f, 60.0f), PointF(46.0f, 60.0f), PointF(52.0f, 60.0f), PointF(58.0f, 60.0f)};
    OK(GdipDrawDriverString(g, glyphs, 4, font, solid, each, DriverStringOptionsCmapLookup, NULL));
    printf("line colours: %08x %08x\n", static_cast<unsigned>(ends[0]), static_cast<unsigned>(ends[1]));
    printf("matrix: %g %g %g %g %g %g\n", elements[0], elements[1], elements[2], elements[3], elements[4], elements[5]);
}

void Text(GpGraphics* g, GpBitmap* canvas, GpBrush* solid)
{
    OK(GdipGraphicsClear(g, 0xffffffff));
    GpFontFamily* family = NULL;
    WCHAR name[LF_FACESIZE] = L"";
    Status generic = GdipGetGenericFontFamilySansSerif(&family);
    if (generic == FontFamilyNotFound) {
        // None of the fonts that stand for it is installed, as in a Wine
        // without its own fonts: the machine's, not the library's, fault.
        printf("no generic sans serif family: status %d\n", static_cast<int>(generic));
        family = FirstInstalledFamily();
    } else {
        Check("GdipGetGenericFontFamilySansSerif", generic);
    }
    OK(GdipGetFamilyName(family, name, LANG_NEUTRAL));
    GpFont* font = NULL;
    OK(GdipCreateFont(family, 12.5f, FontStyleBold, UnitPixel, &font));
    GpStringFormat* format = NULL;
    OK(GdipCreateStringFormat(0, LANG_NEUTRAL, &format));
    OK(GdipSetStringFormatAlign(format, StringAlignmentCenter));
    OK(GdipSetTextRenderingHint(g, TextRenderingHintSingleBitPerPixelGridFit));
    RectF layout(0.0f, 4.0f, 64.0f, 56.0f);
    OK(GdipDrawString(g, L"Tour 1", -1, font, &layout, format, solid));
    RectF bounds;
    INT fitted = 0, lines = 0;
    OK(GdipMeasureString(g, L"Tour 1", -1, font, &layout, format, &bounds, &fitted, &lines));
    Arrays(g, font, solid);
    Stage("text", g, canvas);
    printf("font: %ls\n", name);
    printf("measured: %d characters, %d lines, %.2f x %.2f\n", fitted, lines, bounds.Width, bounds.Height);
    OK(GdipDeleteStringFormat(format));
    OK(GdipDeleteFont(font));
    OK(GdipDeleteFontFamily(family));
}

// A 16 × 16 picture drawn onto the canvas, enlarged, through a colour matrix
// that swaps red and blue and a gamma.
void Picture(GpGraphics* g, GpBitmap* canvas, GpBrush* gradient, GpBrush* hatch)
{
    GpBitmap* picture = NULL;
    OK(GdipCreateBitmapFromScan0(16, 16, 0, PixelFormat32bppARGB, NULL, &picture));
    GpGraphics* pictureGraphics = NULL;
    OK(GdipGetImageGraphicsContext(picture, &pictureGraphics));
    OK(GdipFillRectangleI(pictureGraphics, gradient, 0, 0, 16, 16));
    OK(GdipFillEllipseI(pictureGraphics, hatch, 3, 3, 10, 10));
    OK(GdipDeleteGraphics(pictureGraphics));

    OK(GdipGraphicsClear(g, 0xffffffff));
    GpImageAttributes* attributes = NULL;
    OK(GdipCreateImageAttributes(&attributes));
    ColorMatrix swap = {{{0, 0, 1, 0, 0}, {0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}};
    OK(GdipSetImageAttributesColorMatrix(attributes, ColorAdjustTypeDefault, TRUE, &swap, NULL,
                                         ColorMatrixFlagsDefault));
    OK(GdipSetImageAttributesGamma(attributes, ColorAdjustTypeDefault, TRUE, 1.75f));
    OK(GdipSetInterpolationMode(g, InterpolationModeNearestNeighbor));
    OK(GdipDrawImageRectRect(g, picture, 0.0f, 0.0f, 32.0f, 64.0f, 0.0f, 0.0f, 16.0f, 16.0f, UnitPixel,
                             attributes, NULL, NULL));
    OK(GdipDrawImageRectRectI(g, picture, 32, 0, 32, 64, 0, 0, 16, 16, UnitPixel, NULL, NULL, NULL));
    Stage("image", g, canvas);
    OK(GdipDisposeImageAttributes(attributes));
    OK(GdipDisposeImage(picture));
}

// A file of what the tour handed the library, for its test to compare the
// trace's kept bytes with.
void WritePassed(const char* name, const void* bytes, size_t size)
{
    FILE* f = fopen(name, "wb");
    if (f) {
        fwrite(bytes, 1, size, f);
        fclose(f);
    }
}

// A call expected to fail with STATUS: a line saying it did, or that it did not.
void Refused(const char* call, Status status, Status expected)
{
    if (status == expected) {
        printf("refused: %.*s status %d\n", static_cast<int>(strcspn(call, "(")), call, static_cast<int>(status));
        return;
    }
    allOk = false;
    printf("not refused: %.*s status %d\n", static_cast<int>(strcspn(call, "(")), call, static_cast<int>(status));
}
#define REFUSED(call, expected) Refused(#call, call, expected)

// The thumbnail's abort callback: never asks to stop.
BOOL CALLBACK KeepGoing(void*)
{
    return FALSE;
}

// What a call reads that is no file: pixels of the program's memory passed
// twice (their last row ends where readable memory does), bits written
// through a lock, a callback, a graphics on a memory DC, GDI bitmaps of 32 and
// 8 bits, a graphics on the screen (a window needs a display, which Wine
// without X lacks); and a pointer into memory that cannot be read, where the
// library refuses the call.
void HandedOver(GpGraphics* g, GpBitmap* canvas)
{
    OK(GdipGraphicsClear(g, 0xffffffff));

    // 20 x 12 pixels of 24 bits, rows 64 bytes apart: 764 bytes, the last at
    // the end of a page that no readable page follows.
    const INT width = 20, height = 12, stride = 64, row = width * 3, size = stride * (height - 1) + row;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    BYTE* pages = static_cast<BYTE*>(VirtualAlloc(NULL, 2 * system.dwPageSize, MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old);
    BYTE* scan0 = pages + system.dwPageSize - size;
    for (INT i = 0; i < size; ++i)
        scan0[i] = static_cast<BYTE>(i * 7 + i / stride);
    WritePassed("passed-scan0.bin", scan0, size);
    GpBitmap* fromPixels[2] = {};
    for (GpBitmap*& bitmap : fromPixels)
        OK(GdipCreateBitmapFromScan0(width, height, stride, PixelFormat24bppRGB, scan0, &bitmap));
    OK(GdipDrawImageRectRectI(g, fromPixels[0], 0, 0, 40, 24, 0, 0, width, height, UnitPixel, NULL, NULL, NULL));
    OK(GdipDrawImageRectRectI(g, fromPixels[1], 40, 0, 20, 12, 0, 0, width, height, UnitPixel, NULL, NULL, NULL));
    // The same memory as rows upside down: the first row the highest, the stride negative.
    GpBitmap* upsideDown = NULL;
    OK(GdipCreateBitmapFromScan0(width, height, -stride, PixelFormat24bppRGB, scan0 + size - row, &upsideDown));
    OK(GdipDrawImageRectRectI(g, upsideDown, 40, 12, 20, 12, 0, 0, width, height, UnitPixel, NULL, NULL, NULL));
    OK(GdipDisposeImage(upsideDown));
    for (GpBitmap* bitmap : fromPixels)
        OK(GdipDisposeImage(bitmap));

    // Where the library refuses the call (a stride of no whole number of
    // words), a buffer that cannot be read at all.
    GpBitmap* refused = NULL;
    REFUSED(GdipCreateBitmapFromScan0(16, 16, 62, PixelFormat32bppARGB, pages + system.dwPageSize, &refused),
            InvalidParameter);
    REFUSED(GdipCreateBitmapFromStream(NULL, &refused), InvalidParameter);

    // Bits written through a lock of a part of a bitmap.
    GpBitmap* locked = NULL;
    OK(GdipCreateBitmapFromScan0(16, 16, 0, PixelFormat32bppARGB, NULL, &locked));
    Rect part(2, 3, 8, 5);
    BitmapData data = {};
    OK(GdipBitmapLockBits(locked, &part, ImageLockModeWrite, PixelFormat32bppARGB, &data));
    if (data.Scan0) {
        FILE* passed = fopen("passed-locked.bin", "wb");
        for (UINT y = 0; y < data.Height; ++y) {
            UINT* line = reinterpret_cast<UINT*>(static_cast<BYTE*>(data.Scan0) + static_cast<INT_PTR>(y) * data.Stride);
            for (UINT x = 0; x < data.Width; ++x)
                line[x] = 0xff000000u | (x * 30) << 16 | (y * 50) << 8 | 0x40;
            if (passed)
                fwrite(line, 4, data.Width, passed);
        }
        if (passed)
            fclose(passed);
    }
    OK(GdipBitmapUnlockBits(locked, &data));
    OK(GdipDrawImageRectRectI(g, locked, 0, 24, 32, 32, 0, 0, 16, 16, UnitPixel, NULL, NULL, NULL));

    // A thumbnail, with an abort callback of the program's.
    GpImage* thumbnail = NULL;
    OK(GdipGetImageThumbnail(locked, 8, 8, &thumbnail, reinterpret_cast<GetThumbnailImageAbort>(KeepGoing), NULL));
    UINT thumbWidth = 0;
    OK(GdipGetImageWidth(thumbnail, &thumbWidth));
    printf("thumbnail: %u\n", thumbWidth);
    OK(GdipDisposeImage(thumbnail));
    OK(GdipDisposeImage(locked));

    // A graphics on a memory DC with a 32-bit DIB section, then the DIB
    // section, and an 8-bit one of four colours, made bitmaps of the library's.
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = 24;
    info.bmiHeader.biHeight = -16;  // top-down: its bits are as GetDIBits gives them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = NULL;
    HBITMAP dib = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    HDC dc = CreateCompatibleDC(NULL);
    HGDIOBJ before = SelectObject(dc, dib);
    for (int i = 0; i < 24 * 16; ++i)
        static_cast<UINT*>(bits)[i] = 0x00102030u * (i % 5) + (i & 0xff);
    GpGraphics* onDc = NULL;
    OK(GdipCreateFromHDC(dc, &onDc));
    GpSolidFill* brush = NULL;
    OK(GdipCreateSolidFill(0xff3070b0, &brush));
    OK(GdipFillRectangleI(onDc, brush, 4, 4, 10, 6));
    OK(GdipDeleteBrush(brush));
    OK(GdipDeleteGraphics(onDc));
    SelectObject(dc, before);
    GdiFlush();
    WritePassed("passed-hbm32.bin", bits, 24 * 16 * 4);
    GpBitmap* fromDib = NULL;
    OK(GdipCreateBitmapFromHBITMAP(dib, NULL, &fromDib));
    OK(GdipDrawImageRectRectI(g, fromDib, 32, 24, 24, 16, 0, 0, 24, 16, UnitPixel, NULL, NULL, NULL));
    OK(GdipDisposeImage(fromDib));
    // Its bits again, handed over as memory with their header.
    GpBitmap* fromBits = NULL;
    OK(GdipCreateBitmapFromGdiDib(&info, bits, &fromBits));
    OK(GdipDisposeImage(fromBits));

    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[4];
    } info8 = {};
    info8.header = info.bmiHeader;
    info8.header.biWidth = 8;
    info8.header.biHeight = -4;
    info8.header.biBitCount = 8;
    info8.header.biClrUsed = 4;
    const RGBQUAD colours[4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}};
    memcpy(info8.colours, colours, sizeof colours);
    void* bits8 = NULL;
    HBITMAP dib8 = CreateDIBSection(NULL, reinterpret_cast<BITMAPINFO*>(&info8), DIB_RGB_COLORS, &bits8, NULL, 0);
    for (int i = 0; i < 8 * 4; ++i)
        static_cast<BYTE*>(bits8)[i] = static_cast<BYTE>(i % 4);
    WritePassed("passed-hbm8.bin", bits8, 8 * 4);
    WritePassed("passed-palette8.bin", colours, sizeof colours);
    GpBitmap* fromDib8 = NULL;
    OK(GdipCreateBitmapFromHBITMAP(dib8, NULL, &fromDib8));
    OK(GdipDrawImageRectRectI(g, fromDib8, 56, 24, 8, 4, 0, 0, 8, 4, UnitPixel, NULL, NULL, NULL));
    OK(GdipDisposeImage(fromDib8));
    DeleteDC(dc);
    DeleteObject(dib);
    DeleteObject(dib8);

    // A graphics on the screen's DC, whatever size the screen has.
    HDC screen = GetDC(NULL);
    GpGraphics* onScreen = NULL;
    OK(GdipCreateFromHDC(screen, &onScreen));
    OK(GdipDeleteGraphics(onScreen));
    ReleaseDC(NULL, screen);

    VirtualFree(pages, 0, MEM_RELEASE);
    Stage("handed over", g, canvas);
}

// The PNG a stream holds read back by the library from a second stream of
// its own: as a bitmap, then as an image.
void ReadBack(IStream* png, ULONG size)
{
    BYTE* bytes = static_cast<BYTE*>(malloc(size));
    LARGE_INTEGER start = {};
    ULONG got = 0;
    png->Seek(start, STREAM_SEEK_SET, NULL);
    png->Read(bytes, size, &got);
    IStream* stream = NULL;
    if (got != size || CreateStreamOnHGlobal(NULL, TRUE, &stream) != S_OK) {
        printf("failed: a second stream\n");
        allOk = false;
        free(bytes);
        return;
    }
    stream->Write(bytes, size, NULL);
    WritePassed("passed-stream.bin", bytes, size);
    stream->Seek(start, STREAM_SEEK_SET, NULL);
    GpBitmap* bitmap = NULL;
    OK(GdipCreateBitmapFromStream(stream, &bitmap));
    printf("from a stream: %08x\n", Checksum(bitmap));
    OK(GdipDisposeImage(bitmap));
    stream->Seek(start, STREAM_SEEK_SET, NULL);
    GpImage* image = NULL;
    OK(GdipLoadImageFromStream(stream, &image));
    UINT width = 0;
    OK(GdipGetImageWidth(image, &width));
    printf("image from a stream: %u\n", width);
    OK(GdipDisposeImage(image));
    stream->Release();
    free(bytes);
}

// The canvas through the PNG encoder into a stream, and into files by name,
// which come back through the decoders.
void SaveAndLoad(GpBitmap* canvas)
{
    CLSID png, bmp;
    if (!FindEncoders(&png, &bmp)) {
        allOk = false;
        return;
    }

    IStream* stream = NULL;
    if (CreateStreamOnHGlobal(NULL, TRUE, &stream) != S_OK) {
        printf("failed: CreateStreamOnHGlobal\n");
        allOk = false;
    } else {
        OK(GdipSaveImageToStream(canvas, stream, &png, NULL));
        STATSTG stat = {};
        stream->Stat(&stat, STATFLAG_NONAME);
        printf("stream: png %llu bytes\n", static_cast<unsigned long long>(stat.cbSize.QuadPart));
        ReadBack(stream, static_cast<ULONG>(stat.cbSize.QuadPart));
        stream->Release();
    }

    const wchar_t* names[] = {L"tour.png", L"tour.bmp"};
    const CLSID* encoders[] = {&png, &bmp};
    for (int i = 0; i < 2; ++i) {
        OK(GdipSaveImageToFile(canvas, names[i], encoders[i], NULL));
        printf("saved: %ls %lld bytes\n", names[i], FileSize(names[i]));
    }

    GpImage* image = NULL;
    OK(GdipLoadImageFromFile(L"tour.png", &image));
    UINT width = 0, height = 0;
    PixelFormat format = 0;
    OK(GdipGetImageWidth(image, &width));
    OK(GdipGetImageHeight(image, &height));
    OK(GdipGetImagePixelFormat(image, &format));
    printf("loaded: tour.png %ux%u format %#x %08x\n", width, height, static_cast<unsigned>(format),
           Checksum(reinterpret_cast<GpBitmap*>(image)));
    OK(GdipDisposeImage(image));

    GpBitmap* bitmap = NULL;
    OK(GdipCreateBitmapFromFile(L"tour.bmp", &bitmap));
    printf("loaded: tour.bmp %08x\n", Checksum(bitmap));
    OK(GdipDisposeImage(bitmap));
}

// COUNT fills of a 2 × 2 rectangle, in three colours at places spread over
// the canvas: a figure of calls for the tracer's cost per call. Without
// smoothing, each fill sets whole pixels, and a test can draw the same.
void Fills(GpGraphics* g, GpBitmap* canvas, unsigned long count)
{
    OK(GdipSetSmoothingMode(g, SmoothingModeNone));
    OK(GdipGraphicsClear(g, 0xff000000));
    GpSolidFill* brushes[3] = {};
    const ARGB colours[3] = {0xffff4000, 0xff00c040, 0xff4060ff};
    for (int i = 0; i < 3; ++i)
        OK(GdipCreateSolidFill(colours[i], &brushes[i]));
    for (unsigned long i = 0; i < count; ++i)
        OK(GdipFillRectangleI(g, brushes[i % 3], static_cast<INT>(i * 7 % 62), static_cast<INT>(i * 13 % 61), 2, 2));
    char name[32];
    snprintf(name, sizeof name, "fills %lu", count);
    Stage(name, g, canvas);
    for (GpSolidFill* brush : brushes)
        OK(GdipDeleteBrush(brush));
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long fills = 0;
    if (argc > 2 || (argc == 2 && (argv[1][0] < '0' || argv[1][0] > '9'))) {
        fprintf(stderr, "usage: gdiplus_tour [NUMBER_OF_FILLS]\n");
        return 2;
    }
    if (argc == 2)
        fills = strtoul(argv[1], NULL, 10);

    GdiplusStartupInput input;
    ULONG_PTR token = 0;
    OK(GdiplusStartup(&token, &input, NULL));

    GpBitmap* canvas = NULL;
    OK(GdipCreateBitmapFromScan0(Side, Side, 0, PixelFormat32bppARGB, NULL, &canvas));
    GpGraphics* g = NULL;
    OK(GdipGetImageGraphicsContext(canvas, &g));
    OK(GdipSetSmoothingMode(g, SmoothingModeAntiAlias));

    // Four kinds of brush: solid, hatch, linear gradient, and a texture of a
    // 4 × 4 tile with two pixels set.
    GpSolidFill* solid = NULL;
    OK(GdipCreateSolidFill(0xff2060a0, &solid));
    GpHatch* hatch = NULL;
    OK(GdipCreateHatchBrush(HatchStyleDiagonalCross, 0xff000000, 0xffffd000, &hatch));
    GpLineGradient* gradient = NULL;
    Point from(0, 0), to(64, 32);
    OK(GdipCreateLineBrushI(&from, &to, 0xffff0000, 0xff0000ff, WrapModeTile, &gradient));
    GpBitmap* tile = NULL;
    OK(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, NULL, &tile));
    OK(GdipBitmapSetPixel(tile, 0, 0, 0xff00a000));
    OK(GdipBitmapSetPixel(tile, 2, 3, 0xff800080));
    GpTexture* texture = NULL;
    OK(GdipCreateTexture(tile, WrapModeTile, &texture));

    // A dashed pen with round and arrow caps and bevelled joins, and a pen of the gradient.
    GpPen* pen = NULL;
    OK(GdipCreatePen1(0xff102030, 2.5f, UnitPixel, &pen));
    OK(GdipSetPenDashStyle(pen, DashStyleDash));
    OK(GdipSetPenStartCap(pen, LineCapRound));
    OK(GdipSetPenEndCap(pen, LineCapArrowAnchor));
    OK(GdipSetPenLineJoin(pen, LineJoinBevel));
    GpPen* gradientPen = NULL;
    OK(GdipCreatePen2(gradient, 1.5f, UnitPixel, &gradientPen));

    Shapes(g, canvas, solid, hatch, gradient, texture, pen, gradientPen);
    GpRegion* region = NULL;
    PathAndRegion(g, canvas, solid, hatch, pen, &region);
    Transform(g, canvas, gradient, pen);
    Clip(g, canvas, hatch, region);
    Text(g, canvas, solid);
    Picture(g, canvas, gradient, hatch);
    HandedOver(g, canvas);
    SaveAndLoad(canvas);
    if (fills > 0)
        Fills(g, canvas, fills);

    OK(GdipDeleteRegion(region));
    OK(GdipDeletePen(gradientPen));
    OK(GdipDeletePen(pen));
    OK(GdipDeleteBrush(texture));
    OK(GdipDisposeImage(tile));
    OK(GdipDeleteBrush(gradient));
    OK(GdipDeleteBrush(hatch));
    OK(GdipDeleteBrush(solid));
    OK(GdipDeleteGraphics(g));
    OK(GdipDisposeImage(canvas));
    GdiplusShutdown(token);
    return allOk ? 0 : 1;
}
