// What a call reads or writes that is no named file, kept beside calls.txt:
// the bytes of streams, pixel buffers, locked bits and GDI bitmaps, each in a
// file named by the call that first passed it ("012-scan0.bin"), the same
// bytes once however many calls pass them. On the line each is its
// argument's attributes, "scan0.size=9216 scan0.kept="012-scan0.bin"". Also
// the descriptions of DCs, windows and callbacks. Windows types only: the
// hand-written and the generated entry points both use it.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <string>

namespace trace {

// The trace folder's path for a file in it, in the form the file functions
// take; empty where there is no trace folder (gdiplus.cpp).
std::wstring TracePath(const std::wstring& name);

// "NAME.size=N NAME.kept="NNN-NAME.bin"" for SIZE bytes at P, or
// kept=none where they cannot all be read or written; NUMBER is the call's.
std::string KeepBytes(const std::string& name, const void* p, size_t size, const std::string& number);

// A pixel buffer of HEIGHT rows STRIDE apart, each of ROW bytes: the memory
// from its lowest row to the end of its highest, no further. A NULL buffer
// is no data.
std::string KeepRows(const std::string& name, const void* scan0, long long row, long long height, long long stride,
                     const std::string& number);

// A stream the call reads: what can be read from its position, the
// position put back as it was.
std::string KeepStreamRead(const std::string& name, IStream* stream, const std::string& number);

// A stream the call writes: its position taken before the call, and after
// it what lies from there to the stream's end, the call's position put back.
class StreamWritten {
public:
    explicit StreamWritten(IStream* stream);
    std::string Kept(const std::string& name, const std::string& number) const;

private:
    IStream* stream;
    bool known = false;
    ULARGE_INTEGER start = {};
};

// A GDI bitmap handed over: "NAME.dib=TRUE NAME.size=N NAME.kept=..." with
// its bits top-down as GetDIBits gives them at its depth, and
// NAME.palette.kept where it has a palette. Nothing where it is no bitmap.
std::string KeepGdiBitmap(const std::string& name, HBITMAP hbm, const std::string& number);
// "0x... width=W height=H bpp=B": a GDI bitmap's handle and size.
std::string GdiBitmapText(HBITMAP hbm);
// The same of one the library gave back; nothing where it cannot be read.
std::string GdiBitmapOut(const HBITMAP* hbm);

// "mime="image/png"" for an encoder that a table the library gave listed;
// nothing otherwise (gdiplus.cpp).
std::string EncoderMime(const CLSID* clsid);
// "encoders[0]={mime=... clsid=...} ...": a table of NUMBER encoders in SIZE
// bytes the library handed out, their MIME types remembered (gdiplus.cpp).
std::string EncoderTable(UINT number, UINT size, const void* encoders);

// "NAME.kind=memory|window|screen|printer NAME.width=.. NAME.height=.. NAME.bpp=..",
// with a memory DC's bitmap kept.
std::string DescribeDc(const std::string& name, HDC hdc, const std::string& number);
// "NAME.kind=window NAME.width=.. NAME.height=..": the client area.
std::string DescribeWindow(const std::string& name, HWND hwnd);
// "NAME.kind=callback" for a function of the program's own.
std::string DescribeCallback(const std::string& name, const void* callback);

// A lock of a bitmap, remembered until it is unlocked: only bits locked for
// writing go back into the bitmap, and are kept then.
void NoteLock(const void* bitmap, UINT flags);
bool TakeLock(const void* bitmap, UINT& flags);

}  // namespace trace
