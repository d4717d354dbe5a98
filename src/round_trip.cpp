// round_trip: saves a resource bitmap through the GDI+ encoders, reads every
// file back and reports the bit depth of each bitmap it obtains.
//
// GDI+ is loaded by name at run time and reached only through its flat
// interface, so the program runs against whatever gdiplus.dll the system (or
// the directory of the exe) provides, and says so plainly when there is none.

#undef NDEBUG  // the assertions are how this program stops on a failed step
#define UNICODE
#include <windows.h>
#include <cassert>
#include <cstdio>

// The part of the GDI+ flat interface that this program uses.

enum GpStatus : int { Ok = 0 };

struct GpImage {};
struct GpBitmap : GpImage {};

struct GdiplusStartupInput {
    UINT32 GdiplusVersion;
    void* DebugEventCallback;
    BOOL SuppressBackgroundThread;
    BOOL SuppressExternalCodecs;
};

struct GdiplusStartupOutput;  // only ever passed as a null pointer
struct EncoderParameters;     // likewise

struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};

typedef DWORD ARGB;

struct Color {
    ARGB Argb;

    Color(BYTE r, BYTE g, BYTE b) : Argb(MakeARGB(255, r, g, b)) {}
    ARGB GetValue() const { return Argb; }

    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b)
    {
        return (ARGB(a) << 24) | (ARGB(r) << 16) | (ARGB(g) << 8) | ARGB(b);
    }
};

// The records the library and the program exchange must match its 32-bit layout.
static_assert(sizeof(void*) != 4 || sizeof(ImageCodecInfo) == 76, "ImageCodecInfo layout");
static_assert(sizeof(void*) != 4 || sizeof(BITMAP) == 24, "BITMAP layout");
static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER layout");

// The library and its entry points, bound by main.

HINSTANCE hinstGdiPlus;
ULONG_PTR gdiplusToken;

GpStatus (WINAPI* Startup)(ULONG_PTR*, const GdiplusStartupInput*, GdiplusStartupOutput*);
void (WINAPI* Shutdown)(ULONG_PTR);
GpStatus (WINAPI* CreateBitmapFromFile)(const WCHAR*, GpBitmap**);
GpStatus (WINAPI* SaveImageToFile)(GpImage*, const WCHAR*, const CLSID*, const EncoderParameters*);
GpStatus (WINAPI* CreateHBITMAPFromBitmap)(GpBitmap*, HBITMAP*, ARGB);
GpStatus (WINAPI* DisposeImage)(GpImage*);
GpStatus (WINAPI* CreateBitmapFromHBITMAP)(HBITMAP, HPALETTE, GpBitmap**);
GpStatus (WINAPI* GetImageEncodersSize)(UINT*, UINT*);
GpStatus (WINAPI* GetImageEncoders)(UINT, UINT, ImageCodecInfo*);

template <typename T>
T AddrOf(const char* name)
{
    return reinterpret_cast<T>(GetProcAddress(hinstGdiPlus, name));
}

// Paths in the temporary directory, and the test bitmap.

static WCHAR szTempPath[MAX_PATH];

// The temporary path already ends in a backslash; Windows reads the doubled
// one as a single separator, so the result still names a file in that directory.
WCHAR* file_name(const WCHAR* name)
{
    static WCHAR buffer[MAX_PATH];

    // A path that does not fit is refused whole: cut short, it could name another file.
    if (lstrlenW(szTempPath) + 1 + lstrlenW(name) >= MAX_PATH) {
        buffer[0] = 0;
        return buffer;
    }
    lstrcpyW(buffer, szTempPath);
    lstrcatW(buffer, L"\\");
    lstrcatW(buffer, name);
    return buffer;
}

// Writes a bitmap resource as a BMP file: the resource is a packed DIB, so
// only the 14-byte file header has to be put in front of it.
static void write_bitmap(HINSTANCE hinst, int id, WCHAR* path)
{
    HRSRC hrsrc = FindResourceW(hinst, MAKEINTRESOURCEW(id), RT_BITMAP);
    if (!hrsrc)
        return;
    HGLOBAL hglobal = LoadResource(hinst, hrsrc);
    DWORD size = SizeofResource(hinst, hrsrc);
    const BITMAPINFOHEADER* pbih = static_cast<const BITMAPINFOHEADER*>(LockResource(hglobal));

    HANDLE hfile = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hfile == INVALID_HANDLE_VALUE)
        return;

    DWORD colors = pbih->biClrUsed;
    if (colors == 0 && pbih->biBitCount <= 8)
        colors = 1 << pbih->biBitCount;

    BITMAPFILEHEADER bfh;
    bfh.bfType = 0x4D42;  // "BM"
    bfh.bfSize = sizeof bfh + size;
    bfh.bfReserved1 = 0;
    bfh.bfReserved2 = 0;
    bfh.bfOffBits = sizeof bfh + pbih->biSize + colors * sizeof(RGBQUAD);

    DWORD written;
    WriteFile(hfile, &bfh, sizeof bfh, &written, NULL);
    WriteFile(hfile, pbih, size, &written, NULL);
    CloseHandle(hfile);
}

HBITMAP LoadFromResource(int id)
{
    return LoadBitmapW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(id));
}

int GetBPP(HBITMAP hbm)
{
    BITMAP bm;
    if (GetObjectW(hbm, sizeof bm, &bm) != sizeof bm)
        return 0;
    return bm.bmBitsPixel;
}

// Conversion between GDI bitmaps and image files, and the encoder lookup.

HBITMAP Load(const WCHAR* path)
{
    GpBitmap* pBitmap = NULL;
    CreateBitmapFromFile(path, &pBitmap);
    assert(pBitmap);

    HBITMAP hbm = NULL;
    Color background(255, 255, 255);
    GpStatus status = CreateHBITMAPFromBitmap(pBitmap, &hbm, background.GetValue());
    assert(status == Ok);
    DisposeImage(pBitmap);
    if (status != Ok) {
        DeleteObject(hbm);
        hbm = NULL;
    }
    return hbm;
}

int Save(const WCHAR* path, HBITMAP hbm, const CLSID* pClsid)
{
    GpBitmap* pBitmap = NULL;
    CreateBitmapFromHBITMAP(hbm, NULL, &pBitmap);
    assert(pBitmap);

    GpStatus status = SaveImageToFile(pBitmap, path, pClsid, NULL);
    DisposeImage(pBitmap);
    return status == Ok ? 1 : 0;
}

int GetEncoderClsid(const WCHAR* mimeType, CLSID* pClsid)
{
    UINT num = 0;
    UINT size = 0;
    GetImageEncodersSize(&num, &size);
    if (size == 0)
        return -1;

    BYTE* pb = new BYTE[size];
    assert(pb);
    if (!pb)
        return -1;

    // A failed fill leaves the block undefined, and no count may lead the
    // search past the records that the block can hold.
    int index = -1;
    if (GetImageEncoders(num, size, reinterpret_cast<ImageCodecInfo*>(pb)) == Ok) {
        const ImageCodecInfo* pici = reinterpret_cast<const ImageCodecInfo*>(pb);
        UINT held = size / sizeof(ImageCodecInfo);
        for (UINT j = 0; j < num && j < held; ++j) {
            if (lstrcmpiW(pici[j].MimeType, mimeType) == 0) {
                *pClsid = pici[j].Clsid;
                index = j;
                break;
            }
        }
    }
    delete[] pb;
    return index;
}

// The round trip.

const WCHAR* szFiles[] = { L"ant.png", L"ant.tif", L"ant.gif", L"ant.jpg", L"ant.bmp" };

int JustTestIt()
{
    HBITMAP image1 = LoadFromResource(1);
    HBITMAP image2 = LoadFromResource(1);
    assert(image1);
    assert(image2);
    printf("image1 bpp: %d\n", GetBPP(image1));
    printf("image2 bpp: %d\n", GetBPP(image2));

    WCHAR* path = file_name(L"ant.bmp");
    write_bitmap(GetModuleHandleW(NULL), 1, path);
    DeleteObject(image2);
    image2 = Load(path);
    printf("image2 bpp: %d\n", GetBPP(image2));
    DeleteFileW(path);

    // Kept across passes: a pass whose lookup finds nothing saves with the
    // encoder of the last lookup that found one.
    CLSID clsid = {};
    for (UINT i = 0; i < 5; ++i) {
        printf("#%d\n", i);
        path = file_name(szFiles[i]);
        if (image2) {
            DeleteObject(image2);
            image2 = NULL;
        }
        switch (i) {
        case 0: GetEncoderClsid(L"image/png", &clsid); break;
        case 1: GetEncoderClsid(L"image/tiff", &clsid); break;
        case 2: GetEncoderClsid(L"image/gif", &clsid); break;
        case 3: GetEncoderClsid(L"image/jpeg", &clsid); break;
        case 4: GetEncoderClsid(L"image/bmp", &clsid); break;
        }
        if (Save(path, image1, &clsid)) {
            image2 = Load(path);
            DeleteFileW(path);
            printf("image2 bpp: %d\n", GetBPP(image2));
        } else {
            printf("failed at #%d\n", i);
        }
    }

    DeleteObject(image1);
    if (image2)
        DeleteObject(image2);
    return 0;
}

int main()
{
    // Unbuffered: a failed assertion ends the process without flushing, and
    // the lines before it are the report of how far the run got.
    setvbuf(stdout, NULL, _IONBF, 0);

    GetTempPathW(MAX_PATH, szTempPath);
    hinstGdiPlus = LoadLibraryA("gdiplus.dll");
    if (!hinstGdiPlus) {
        printf("Cannot load gdiplus.dll\n");
        return 1;
    }

    Startup = AddrOf<decltype(Startup)>("GdiplusStartup");
    Shutdown = AddrOf<decltype(Shutdown)>("GdiplusShutdown");
    CreateBitmapFromFile = AddrOf<decltype(CreateBitmapFromFile)>("GdipCreateBitmapFromFile");
    SaveImageToFile = AddrOf<decltype(SaveImageToFile)>("GdipSaveImageToFile");
    CreateHBITMAPFromBitmap = AddrOf<decltype(CreateHBITMAPFromBitmap)>("GdipCreateHBITMAPFromBitmap");
    DisposeImage = AddrOf<decltype(DisposeImage)>("GdipDisposeImage");
    CreateBitmapFromHBITMAP = AddrOf<decltype(CreateBitmapFromHBITMAP)>("GdipCreateBitmapFromHBITMAP");
    GetImageEncodersSize = AddrOf<decltype(GetImageEncodersSize)>("GdipGetImageEncodersSize");
    GetImageEncoders = AddrOf<decltype(GetImageEncoders)>("GdipGetImageEncoders");

    assert(Startup);
    assert(Shutdown);
    assert(CreateBitmapFromFile);
    assert(SaveImageToFile);
    assert(CreateHBITMAPFromBitmap);
    assert(DisposeImage);
    assert(CreateBitmapFromHBITMAP);
    assert(GetImageEncodersSize);
    assert(GetImageEncoders);

    GdiplusStartupInput gdiplusStartupInput = { 1, NULL, FALSE, FALSE };
    Startup(&gdiplusToken, &gdiplusStartupInput, NULL);

    int result = JustTestIt();

    Shutdown(gdiplusToken);
    FreeLibrary(hinstGdiPlus);
    return result;
}
