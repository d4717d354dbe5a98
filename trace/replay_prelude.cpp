// What every replay starts with: trace/replay.py puts it at the head of the
// program it writes from a trace. The program loads gdiplus.dll by name and
// reaches each entry point through GetProcAddress, as the program it replays
// may have; the data the trace kept lie beside the exe.
#undef NDEBUG  // a replay that cannot read what the trace kept says so and stops
#define UNICODE
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

using namespace Gdiplus;

static HMODULE library;
static std::wstring here;  // the exe's folder, with its backslash
static std::wstring temp;  // the temporary folder, as GetTempPathW gives it

template <typename T>
static T Entry(const char* name)
{
    return reinterpret_cast<T>(GetProcAddress(library, name));
}

// The bytes of a file the trace kept, beside the exe.
static std::vector<BYTE> Kept(const wchar_t* name)
{
    std::wstring path = here + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"replay: the kept file %ls is missing\n", name);
        ExitProcess(2);
    }
    std::vector<BYTE> bytes(GetFileSize(file, NULL));
    DWORD read = 0;
    BOOL done = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, NULL);
    CloseHandle(file);
    assert(done && read == bytes.size());
    return bytes;
}

// A copy the trace kept of a file the program read, put where the replay reads it.
static void Place(const wchar_t* copy, const std::wstring& path)
{
    std::wstring from = here + copy;
    if (!CopyFileW(from.c_str(), path.c_str(), FALSE)) {
        fwprintf(stderr, L"replay: cannot put the copy %ls at %ls (error %lu)\n", copy, path.c_str(), GetLastError());
        ExitProcess(2);
    }
}

// A memory stream holding the kept bytes, at its start; an empty one for none.
static IStream* Stream(const wchar_t* kept)
{
    IStream* stream = NULL;
    HRESULT made = CreateStreamOnHGlobal(NULL, TRUE, &stream);
    assert(made == S_OK);
    if (kept) {
        std::vector<BYTE> bytes = Kept(kept);
        ULONG written = 0;
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        LARGE_INTEGER start = {};
        stream->Seek(start, STREAM_SEEK_SET, NULL);
    }
    return stream;
}

// The same stream of the replay's holding, from its start, what the trace kept
// of the program's at a later call: as much as the call can read.
static void Refill(IStream* stream, const wchar_t* kept)
{
    std::vector<BYTE> bytes = Kept(kept);
    ULARGE_INTEGER size = {};
    stream->SetSize(size);
    LARGE_INTEGER start = {};
    stream->Seek(start, STREAM_SEEK_SET, NULL);
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    assert(written == bytes.size());
    stream->Seek(start, STREAM_SEEK_SET, NULL);
}

// Memory of that size that cannot be read, as the program's was.
static void* Unreadable(size_t size)
{
    void* memory = VirtualAlloc(NULL, size ? size : 1, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    assert(memory);
    return memory;
}

// The replay's own callbacks: an abort callback asked whether to stop.
static BOOL CALLBACK NeverAbort(void*) { return FALSE; }
static BOOL CALLBACK AbortAtOnce(void*) { return TRUE; }

// A record some of whose fields the trace writes, the rest zero: one that says
// its own size says it.
template <typename T>
static void Sized(T&) {}
static void Sized(BITMAPINFO& info) { info.bmiHeader.biSize = sizeof info.bmiHeader; }

// A number of the trace as the parameter's type takes it: a pointer or handle
// by its address.
template <typename T, typename N>
static T Value(N n)
{
    if constexpr (std::is_pointer<T>::value)
        return reinterpret_cast<T>(static_cast<ULONG_PTR>(n));
    else
        return static_cast<T>(n);
}

// A top-down DIB's header of the size and depth the trace describes, with the
// kept colour table where it has one.
struct DibInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colours[256];
};

static DibInfo Described(int width, int height, int bpp, const wchar_t* palette)
{
    DibInfo info = {};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = width;
    info.header.biHeight = -height;
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(bpp);
    info.header.biCompression = BI_RGB;
    if (palette) {
        std::vector<BYTE> colours = Kept(palette);
        memcpy(info.colours, colours.data(), colours.size() < sizeof info.colours ? colours.size() : sizeof info.colours);
        info.header.biClrUsed = static_cast<DWORD>(colours.size() / sizeof(RGBQUAD));
    }
    return info;
}

// A DIB section of the size and depth the trace describes, with the kept bits
// (top-down, as GetDIBits gives them) and colour table where it has them.
static HBITMAP Dib(int width, int height, int bpp, const wchar_t* kept, const wchar_t* palette)
{
    DibInfo info = Described(width, height, bpp, palette);
    void* bits = NULL;
    HBITMAP bitmap = CreateDIBSection(NULL, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS, &bits, NULL, 0);
    assert(bitmap && bits);
    if (kept) {
        std::vector<BYTE> bytes = Kept(kept);
        size_t size = static_cast<size_t>((width * bpp + 31) / 32 * 4) * height;
        memcpy(bits, bytes.data(), bytes.size() < size ? bytes.size() : size);
    }
    return bitmap;
}

// A device-dependent bitmap of the screen's, as LoadBitmap and CreateCompatibleBitmap make
// them, of the size the trace describes, with the kept bits (of that depth and colour table).
static HBITMAP Ddb(int width, int height, int bpp, const wchar_t* kept, const wchar_t* palette)
{
    HDC screen = GetDC(NULL);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    assert(bitmap);
    if (kept) {
        DibInfo info = Described(width, height, bpp, palette);
        std::vector<BYTE> bytes = Kept(kept);
        bytes.resize(static_cast<size_t>((width * bpp + 31) / 32 * 4) * height);
        int rows = SetDIBits(screen, bitmap, 0, height, bytes.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
        assert(rows == height);
    }
    ReleaseDC(NULL, screen);
    return bitmap;
}

// The pixels the program wrote into bits it had locked, as the trace kept them
// at the unlock, row by row into the bits the replay locked.
static void Unlocking(BitmapData* data, const wchar_t* kept)
{
    std::vector<BYTE> bytes = Kept(kept);
    size_t row = static_cast<size_t>(data->Stride < 0 ? -data->Stride : data->Stride);
    // The file begins at the lowest row, and its last row ends with the pixels.
    for (UINT y = 0; y < data->Height; ++y) {
        size_t at = (data->Stride < 0 ? data->Height - 1 - y : y) * row;
        if (at >= bytes.size())
            continue;
        size_t n = bytes.size() - at < row ? bytes.size() - at : row;
        memcpy(static_cast<BYTE*>(data->Scan0) + static_cast<INT_PTR>(y) * data->Stride, bytes.data() + at, n);
    }
}

// A memory device context with a DIB section of that size selected into it,
// holding the kept bits of the program's.
static HDC MemoryDc(int width, int height, int bpp, const wchar_t* kept, const wchar_t* palette)
{
    HDC dc = CreateCompatibleDC(NULL);
    assert(dc);
    SelectObject(dc, Dib(width, height, bpp, kept, palette));
    return dc;
}

static HWND Window(int width, int height)
{
    HWND window = CreateWindowExW(0, L"STATIC", L"replay", WS_POPUP, 0, 0, width, height, NULL, NULL, NULL, NULL);
    assert(window);
    return window;
}

// What a call gave back, written as calls.txt writes it.
static const char* const kStatus[] = {
    "Ok", "GenericError", "InvalidParameter", "OutOfMemory", "ObjectBusy", "InsufficientBuffer",
    "NotImplemented", "Win32Error", "WrongState", "Aborted", "FileNotFound", "ValueOverflow", "AccessDenied",
    "UnknownImageFormat", "FontFamilyNotFound", "FontStyleNotFound", "NotTrueTypeFont",
    "UnsupportedGdiplusVersion", "GdiplusNotInitialized", "PropertyNotFound", "PropertyNotSupported",
    "ProfileNotFound",
};

static void Said(const char* number, const char* name, GpStatus status)
{
    unsigned n = static_cast<unsigned>(status);
    printf("%s %s -> %s(%d)", number, name, n < sizeof kStatus / sizeof *kStatus ? kStatus[n] : "Status", n);
}

// " *name=" before a value given back through a pointer; nothing before a result.
static void Named(const char* name)
{
    if (*name)
        printf(" *%s=", name);
}

static void Show(const char* name, double value) { Named(name); printf("%g", value); }
static void Show(const char* name, long long value) { Named(name); printf("%lld", value); }
static void Show(const char* name, unsigned long long value) { Named(name); printf("%llu", value); }
static void Show(const char* name, const void* value)
{
    Named(name);
    printf("0x%0*llx", static_cast<int>(2 * sizeof value),
           static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(value)));
}
static void Show(const char* name, const wchar_t* value)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, NULL, 0, NULL, NULL);
    std::string text(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, value, -1, &text[0], n, NULL, NULL);
    Named(name);
    printf("\"%s\"", text.c_str());
}

template <typename T>
static void Out(const char* name, const T& value)
{
    if constexpr (std::is_enum<T>::value)
        Show(name, static_cast<long long>(value));
    else if constexpr (std::is_floating_point<T>::value)
        Show(name, static_cast<double>(value));
    else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value)
        Show(name, static_cast<long long>(value));
    else if constexpr (std::is_integral<T>::value)
        Show(name, static_cast<unsigned long long>(value));
    else if constexpr (std::is_pointer<T>::value)
        Show(name, reinterpret_cast<const void*>(value));
}

static void Start()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    assert(n > 0 && n < MAX_PATH);
    here = path;
    here.erase(here.find_last_of(L'\\') + 1);
    n = GetTempPathW(MAX_PATH, path);
    assert(n > 0 && n < MAX_PATH);
    temp = path;
    library = LoadLibraryW(L"gdiplus.dll");
    if (!library) {
        printf("Cannot load gdiplus.dll\n");
        ExitProcess(1);
    }
}
