// The bytes a call reads or writes that are no named file, kept once each
// beside calls.txt (keep.h).
#define UNICODE
#include "keep.h"

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "trace.h"

namespace trace {

namespace {

struct Kept {
    size_t size;
    std::string file;
};

// The files kept so far by the FNV-1a digest of their bytes; a match is only
// the same bytes when the file says so too.
std::multimap<unsigned long long, Kept> keptFiles;
SRWLOCK keptLock = SRWLOCK_INIT;

unsigned long long Digest(const void* p, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    unsigned long long hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

bool SameBytes(const std::string& file, const void* p, size_t size)
{
    HANDLE f = CreateFileW(TracePath(std::wstring(file.begin(), file.end())).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    std::vector<char> buffer(1 << 16);
    const char* at = static_cast<const char*>(p);
    size_t compared = 0;
    bool same = true;
    while (same) {
        DWORD got = 0;
        if (!ReadFile(f, buffer.data(), static_cast<DWORD>(buffer.size()), &got, NULL) || got == 0)
            break;
        same = compared + got <= size && memcmp(buffer.data(), at + compared, got) == 0;
        compared += got;
    }
    CloseHandle(f);
    return same && compared == size;
}

bool WriteWhole(const std::string& file, const void* p, size_t size)
{
    std::wstring path = TracePath(std::wstring(file.begin(), file.end()));
    if (path.empty())
        return false;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    const char* at = static_cast<const char*>(p);
    size_t written = 0;
    while (written < size) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - written, 1 << 24));
        if (!WriteFile(f, at + written, chunk, &n, NULL) || n == 0)
            break;
        written += n;
    }
    CloseHandle(f);
    if (written != size)
        DeleteFileW(path.c_str());
    return written == size;
}

// The file that holds these bytes: one kept before, or a new one named by the call.
std::string FileFor(const std::string& name, const void* p, size_t size, const std::string& number)
{
    unsigned long long digest = Digest(p, size);
    AcquireSRWLockExclusive(&keptLock);
    std::string file;
    auto range = keptFiles.equal_range(digest);
    for (auto it = range.first; it != range.second && file.empty(); ++it)
        if (it->second.size == size && SameBytes(it->second.file, p, size))
            file = it->second.file;
    if (file.empty()) {
        std::string fresh = number + "-" + name + ".bin";
        if (WriteWhole(fresh, p, size)) {
            keptFiles.emplace(digest, Kept{size, fresh});
            file = fresh;
        }
    }
    ReleaseSRWLockExclusive(&keptLock);
    return file;
}

// "A B": the attributes of one argument, one space between each.
std::string Join(const std::string& a, const std::string& b)
{
    return a.empty() ? b : b.empty() ? a : a + " " + b;
}

std::string Attributes(const std::string& name, const void* p, size_t size, const std::string& number)
{
    std::string file = FileFor(name, p, size, number);
    return name + ".size=" + Decimal(size) + " " + name + ".kept=" +
           (file.empty() ? std::string("none") : "\"" + file + "\"");
}

// An interface pointer whose object and table of functions can be read: the
// tracer calls no function through memory the library could not call through.
bool Callable(IStream* stream)
{
    const size_t kMethods = 14;  // IUnknown's 3, ISequentialStream's 2, IStream's 9
    void* table = NULL;
    return stream && Peek(reinterpret_cast<void* const*>(stream), table) && table &&
           ReadableBytes(table, kMethods * sizeof(void*)) == kMethods * sizeof(void*);
}

bool Position(IStream* stream, ULARGE_INTEGER& at)
{
    LARGE_INTEGER zero = {};
    return SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &at));
}

void SetPosition(IStream* stream, ULARGE_INTEGER at)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    stream->Seek(to, STREAM_SEEK_SET, NULL);
}

// What can be read from AT to the stream's end; its position is then AT again.
bool ReadFrom(IStream* stream, ULARGE_INTEGER at, std::string& bytes)
{
    const size_t kMost = size_t(1) << 30;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at.QuadPart);
    if (FAILED(stream->Seek(to, STREAM_SEEK_SET, NULL)))
        return false;
    std::vector<char> buffer(1 << 16);
    bool whole = true;
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
        if (FAILED(hr)) {
            // A stream that cannot be read (one opened for writing only) keeps nothing.
            whole = false;
            break;
        }
        bytes.append(buffer.data(), std::min<size_t>(got, buffer.size()));
        if (got < buffer.size())
            break;
        if (bytes.size() >= kMost) {
            whole = false;
            break;
        }
    }
    SetPosition(stream, at);
    return whole;
}

SRWLOCK locksLock = SRWLOCK_INIT;
std::map<const void*, UINT> locks;

}  // namespace

std::string KeepBytes(const std::string& name, const void* p, size_t size, const std::string& number)
{
    if (!p)
        return "";
    if (ReadableBytes(p, size) < size)
        return name + ".size=" + Decimal(size) + " " + name + ".kept=none";
    return Attributes(name, p, size, number);
}

std::string KeepRows(const std::string& name, const void* scan0, long long row, long long height, long long stride,
                     const std::string& number)
{
    if (!scan0 || row <= 0 || height <= 0)
        return "";
    long long step = stride < 0 ? -stride : stride;
    long long size = step * (height - 1) + row;
    if (size <= 0 || static_cast<unsigned long long>(size) > SIZE_MAX / 2)
        return "";
    const char* lowest = static_cast<const char*>(scan0) + (stride < 0 ? stride * (height - 1) : 0);
    return KeepBytes(name, lowest, static_cast<size_t>(size), number);
}

std::string KeepStreamRead(const std::string& name, IStream* stream, const std::string& number)
{
    ULARGE_INTEGER at;
    if (!Callable(stream) || !Position(stream, at))
        return "";
    std::string bytes;
    bool whole = false;
    try {
        whole = ReadFrom(stream, at, bytes);
    } catch (const std::bad_alloc&) {
        // More than this process can hold: the call goes on, without the bytes.
        SetPosition(stream, at);
    }
    if (!whole)
        return name + ".size=" + Decimal(bytes.size()) + " " + name + ".kept=none";
    return Attributes(name, bytes.data(), bytes.size(), number);
}

StreamWritten::StreamWritten(IStream* s) : stream(s)
{
    known = Callable(stream) && Position(stream, start);
}

std::string StreamWritten::Kept(const std::string& name, const std::string& number) const
{
    ULARGE_INTEGER now;
    if (!known || !Position(stream, now))
        return "";
    std::string bytes;
    bool whole = false;
    try {
        whole = ReadFrom(stream, start, bytes);
    } catch (const std::bad_alloc&) {
    }
    SetPosition(stream, now);
    if (!whole)
        return name + ".size=" + Decimal(bytes.size()) + " " + name + ".kept=none";
    return Attributes(name, bytes.data(), bytes.size(), number);
}

std::string GdiBitmapText(HBITMAP hbm)
{
    BITMAP bm;
    std::string text = Pointer(hbm);
    if (hbm && GetObjectType(hbm) == OBJ_BITMAP && GetObjectW(hbm, sizeof bm, &bm) == sizeof bm)
        text += " width=" + std::to_string(bm.bmWidth) + " height=" + std::to_string(bm.bmHeight) +
                " bpp=" + std::to_string(bm.bmBitsPixel);
    return text;
}

std::string GdiBitmapOut(const HBITMAP* hbm)
{
    HBITMAP value;
    return Peek(hbm, value) ? GdiBitmapText(value) : "";
}

std::string KeepGdiBitmap(const std::string& name, HBITMAP hbm, const std::string& number)
{
    DIBSECTION dib;
    if (!hbm || GetObjectType(hbm) != OBJ_BITMAP)
        return "";
    int got = GetObjectW(hbm, sizeof dib, &dib);
    if (got != sizeof dib && got != sizeof(BITMAP))
        return "";
    bool isDib = got == sizeof dib;
    const BITMAP& bm = dib.dsBm;
    std::string text = name + ".dib=" + (isDib ? "TRUE" : "FALSE");
    if (bm.bmWidth <= 0 || bm.bmHeight <= 0)
        return text;
    WORD bpp = static_cast<WORD>(bm.bmBitsPixel * bm.bmPlanes);
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info = {};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = bm.bmWidth;
    info.header.biHeight = -bm.bmHeight;  // top-down
    info.header.biPlanes = 1;
    info.header.biBitCount = bpp;
    info.header.biCompression = BI_RGB;
    size_t stride = ((static_cast<size_t>(bm.bmWidth) * bpp + 31) / 32) * 4;
    const size_t kMost = size_t(1) << 29;
    if (stride > kMost / bm.bmHeight)
        return Join(text, name + ".size=" + Decimal(stride * bm.bmHeight) + " " + name + ".kept=none");
    std::vector<char> bits(stride * bm.bmHeight);
    HDC dc = CreateCompatibleDC(NULL);
    int rows = dc ? GetDIBits(dc, hbm, 0, bm.bmHeight, bits.data(), reinterpret_cast<BITMAPINFO*>(&info),
                              DIB_RGB_COLORS)
                  : 0;
    if (dc)
        DeleteDC(dc);
    if (rows != bm.bmHeight)
        return Join(text, name + ".size=" + Decimal(bits.size()) + " " + name + ".kept=none");
    text = Join(text, Attributes(name, bits.data(), bits.size(), number));
    if (bpp <= 8) {
        // A DIB section's own colours, as many as it has (GetDIBits gives all its depth allows);
        // where it is selected into a DC of the program's, all of them.
        size_t colours = size_t(1) << bpp;
        HDC own = isDib ? CreateCompatibleDC(NULL) : NULL;
        HGDIOBJ old = own ? SelectObject(own, hbm) : NULL;
        if (old) {
            RGBQUAD table[256];
            UINT n = GetDIBColorTable(own, 0, 256, table);
            if (n > 0 && n <= colours)
                colours = n;
            SelectObject(own, old);
        }
        if (own)
            DeleteDC(own);
        text = Join(text, Attributes(name + ".palette", info.colours, std::min<size_t>(colours, 256) * sizeof(RGBQUAD), number));
    }
    return text;
}

std::string DescribeDc(const std::string& name, HDC hdc, const std::string& number)
{
    DWORD type = hdc ? GetObjectType(hdc) : 0;
    if (type != OBJ_DC && type != OBJ_MEMDC && type != OBJ_ENHMETADC && type != OBJ_METADC)
        return "";
    std::string kind, text;
    int width = 0, height = 0, bpp = GetDeviceCaps(hdc, BITSPIXEL) * GetDeviceCaps(hdc, PLANES);
    // The screen's DC is the desktop window's.
    HWND window = type == OBJ_DC ? WindowFromDC(hdc) : NULL;
    if (window == GetDesktopWindow())
        window = NULL;
    if (type == OBJ_MEMDC) {
        kind = "memory";
        HBITMAP selected = static_cast<HBITMAP>(GetCurrentObject(hdc, OBJ_BITMAP));
        BITMAP bm;
        if (selected && GetObjectW(selected, sizeof bm, &bm) == sizeof bm) {
            width = bm.bmWidth;
            height = bm.bmHeight;
            bpp = bm.bmBitsPixel * bm.bmPlanes;
            // Its bitmap cannot be read while selected: a copy of its bits through another DC.
            HDC copyDc = CreateCompatibleDC(hdc);
            HBITMAP copy = CreateCompatibleBitmap(hdc, width, height);
            if (copyDc && copy) {
                HGDIOBJ old = SelectObject(copyDc, copy);
                BitBlt(copyDc, 0, 0, width, height, hdc, 0, 0, SRCCOPY);
                SelectObject(copyDc, old);
                std::string kept = KeepGdiBitmap(name, copy, number);
                size_t dib = kept.find(".dib=");
                size_t rest = dib == std::string::npos ? std::string::npos : kept.find(' ', dib);
                text = rest == std::string::npos ? "" : kept.substr(rest + 1);
            }
            if (copy)
                DeleteObject(copy);
            if (copyDc)
                DeleteDC(copyDc);
        }
    } else if (window) {
        kind = "window";
        RECT client;
        if (GetClientRect(window, &client)) {
            width = client.right - client.left;
            height = client.bottom - client.top;
        }
    } else {
        kind = type == OBJ_DC && GetDeviceCaps(hdc, TECHNOLOGY) == DT_RASDISPLAY ? "screen"
               : type == OBJ_DC                                                  ? "printer"
                                                                                 : "metafile";
        width = GetDeviceCaps(hdc, HORZRES);
        height = GetDeviceCaps(hdc, VERTRES);
    }
    return Join(name + ".kind=" + kind + " " + name + ".width=" + std::to_string(width) + " " + name + ".height=" +
                    std::to_string(height) + " " + name + ".bpp=" + std::to_string(bpp),
                text);
}

std::string DescribeWindow(const std::string& name, HWND hwnd)
{
    RECT client;
    if (!hwnd || !IsWindow(hwnd) || !GetClientRect(hwnd, &client))
        return "";
    return name + ".kind=window " + name + ".width=" + std::to_string(client.right - client.left) + " " + name +
           ".height=" + std::to_string(client.bottom - client.top);
}

std::string DescribeCallback(const std::string& name, const void* callback)
{
    return callback ? name + ".kind=callback" : "";
}

void NoteLock(const void* bitmap, UINT flags)
{
    AcquireSRWLockExclusive(&locksLock);
    locks[bitmap] = flags;
    ReleaseSRWLockExclusive(&locksLock);
}

bool TakeLock(const void* bitmap, UINT& flags)
{
    AcquireSRWLockExclusive(&locksLock);
    auto found = locks.find(bitmap);
    bool known = found != locks.end();
    if (known) {
        flags = found->second;
        locks.erase(found);
    }
    ReleaseSRWLockExclusive(&locksLock);
    return known;
}

}  // namespace trace
