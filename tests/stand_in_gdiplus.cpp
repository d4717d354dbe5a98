// A stand-in for gdiplus.dll, for tests only and never shipped. It exports the
// nine entry points that round_trip binds, misbehaves exactly where a scenario
// file tells it to, and logs every call with the arguments it was given.
//
// STAND_IN_GDIPLUS_SCENARIO names the scenario file, STAND_IN_GDIPLUS_LOG the
// log, which gets one line a call: the entry point, then key=value pairs
// (key="value" for paths).
//
// Scenario lines ('#' starts a comment):
//   encoder MIME {CLSID}     a record of the encoder table, in table order
//   encoders-count N         report N encoders, whatever the table holds
//   encoders-size N          report a table of N bytes, whatever it holds
//   encoders-fill fails      fill the block as usual, but report failure
//   save N fails             the Nth save reports failure and writes nothing
//   save N no-file           the Nth save reports success and writes nothing
//   read N no-bitmap         the Nth read-back gives no bitmap
//   read N convert-fails     the Nth read-back's conversion to a GDI bitmap fails
//   read N bpp B             the Nth read-back gives a GDI bitmap of B bits per pixel (24 by default)
//
// Otherwise it is a small honest library: a save with an encoder of the table
// writes a file of its own format, a read-back opens the file and reads the
// size of the picture from it (this format or BMP), and the GDI bitmaps it
// gives back are real ones.
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gdiplus_flat.h"

namespace {

struct Bitmap : GpBitmap {
    int id;
    LONG width;
    LONG height;
    int read;  // the read-back it came from; 0 when made from a GDI bitmap
};

struct Encoder {
    std::wstring mime;
    CLSID clsid;
};

struct Scenario {
    std::vector<Encoder> encoders;
    long long count = -1;  // reported instead of the table's own, when not -1
    long long size = -1;
    bool fillFails = false;
    std::map<int, std::string> saves;
    std::map<int, std::string> reads;
    std::map<int, int> bpp;
};

const ULONG_PTR kToken = 0x5EED;

// The program only hands back what this library gave it.
Bitmap* Of(GpImage* image)
{
    return static_cast<Bitmap*>(static_cast<GpBitmap*>(image));
}

std::wstring Env(const WCHAR* name)
{
    WCHAR value[MAX_PATH * 2] = L"";
    GetEnvironmentVariableW(name, value, MAX_PATH * 2);
    return value;
}

std::string Narrow(const std::wstring& s)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n, NULL, NULL);
    return out;
}

std::wstring Widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), NULL, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::string ReadAll(const std::wstring& path, DWORD most)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes(most, '\0');
    DWORD read = 0;
    ReadFile(h, &bytes[0], most, &read, NULL);
    CloseHandle(h);
    bytes.resize(read);
    return bytes;
}

std::string ClsidText(const CLSID& clsid)
{
    WCHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return Narrow(text);
}

Scenario LoadScenario()
{
    Scenario s;
    std::string text = ReadAll(Env(L"STAND_IN_GDIPLUS_SCENARIO"), 1 << 16);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        char word[64] = "", arg1[128] = "", arg2[128] = "";
        if (sscanf(line.c_str(), "%63s %127s %127s", word, arg1, arg2) < 2 || word[0] == '#')
            continue;
        std::string key = word;
        if (key == "encoder") {
            Encoder e = { Widen(arg1), {} };
            CLSIDFromString(Widen(arg2).c_str(), &e.clsid);
            s.encoders.push_back(e);
        } else if (key == "encoders-count") {
            s.count = strtoll(arg1, NULL, 0);
        } else if (key == "encoders-size") {
            s.size = strtoll(arg1, NULL, 0);
        } else if (key == "encoders-fill") {
            s.fillFails = std::string(arg1) == "fails";
        } else if (key == "save") {
            s.saves[atoi(arg1)] = arg2;
        } else if (key == "read" && std::string(arg2) == "bpp") {
            char bpp[16] = "";
            sscanf(line.c_str(), "%*s %*s %*s %15s", bpp);
            s.bpp[atoi(arg1)] = atoi(bpp);
        } else if (key == "read") {
            s.reads[atoi(arg1)] = arg2;
        }
    }
    return s;
}

Scenario& TheScenario()
{
    static Scenario scenario = LoadScenario();
    return scenario;
}

// Appends a line at once, so that the log is complete up to the moment a
// failed assertion ends the program.
void Log(const std::string& line)
{
    HANDLE h = CreateFileW(Env(L"STAND_IN_GDIPLUS_LOG").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    std::string text = line + "\n";
    DWORD written;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
    CloseHandle(h);
}

std::string Num(unsigned long long n)
{
    return std::to_string(n);
}

std::string Ptr(const void* p)
{
    return p ? "set" : "0";
}

// The GDI bitmaps given out, to tell how many the program still holds.
std::vector<HBITMAP> given;

int LiveBitmaps()
{
    int live = 0;
    for (HBITMAP h : given)
        live += GetObjectType(h) == OBJ_BITMAP;
    return live;
}

int bitmaps, saves, reads;

}  // namespace

extern "C" {

GpStatus WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    *token = kToken;
    Log("GdiplusStartup version=" + Num(input->GdiplusVersion) + " callback=" + Ptr(input->DebugEventCallback) +
        " suppress-background=" + Num(input->SuppressBackgroundThread) +
        " suppress-external=" + Num(input->SuppressExternalCodecs) + " output=" + Ptr(output) +
        " token=" + Num(kToken));
    return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token)
{
    Log("GdiplusShutdown token=" + Num(token) + " live-bitmaps=" + Num(LiveBitmaps()));
}

GpStatus WINAPI GdipCreateBitmapFromFile(const WCHAR* path, GpBitmap** out)
{
    int read = ++reads;
    std::string line = "GdipCreateBitmapFromFile read=" + Num(read) + " path=\"" + Narrow(path) + "\"" +
                       " out-preset=" + Ptr(*out);
    std::string header = ReadAll(path, 64);
    LONG width = 0, height = 0;
    std::string format = "none";
    if (header.compare(0, 2, "BM") == 0 && header.size() >= 26) {
        memcpy(&width, &header[18], 4);
        memcpy(&height, &header[22], 4);
        format = "bmp";
    } else if (sscanf(header.c_str(), "STAND-IN %ld %ld", &width, &height) == 2) {
        format = "stand-in";
    }
    line += " format=" + format;
    if (format == "none" || TheScenario().reads[read] == "no-bitmap") {
        Log(line + " bitmap=none");
        return format == "none" ? Win32Error : UnknownImageFormat;
    }
    Bitmap* bitmap = new Bitmap{ {}, ++bitmaps, width, height, read };
    *out = bitmap;
    Log(line + " bitmap=" + Num(bitmap->id));
    return Ok;
}

GpStatus WINAPI GdipCreateHBITMAPFromBitmap(GpBitmap* image, HBITMAP* out, ARGB background)
{
    Bitmap* bitmap = Of(image);
    char argb[16];
    snprintf(argb, sizeof argb, "%08lx", static_cast<unsigned long>(background));
    std::string line = "GdipCreateHBITMAPFromBitmap bitmap=" + Num(bitmap->id) + " background=" + argb +
                       " out-preset=" + Ptr(*out) + " live-bitmaps=" + Num(LiveBitmaps());
    if (TheScenario().reads[bitmap->read] == "convert-fails") {
        Log(line + " result=fails");
        return GenericError;
    }
    auto bpp = TheScenario().bpp.find(bitmap->read);
    HBITMAP hbm = CreateBitmap(bitmap->width, bitmap->height, 1, bpp == TheScenario().bpp.end() ? 24 : bpp->second,
                               NULL);
    for (HBITMAP& h : given)  // a handle value the program released may come back
        if (h == hbm)
            h = NULL;
    given.push_back(hbm);
    *out = hbm;
    Log(line + " result=ok");
    return Ok;
}

GpStatus WINAPI GdipDisposeImage(GpImage* image)
{
    Bitmap* bitmap = Of(image);
    Log("GdipDisposeImage bitmap=" + Num(bitmap->id));
    delete bitmap;
    return Ok;
}

GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE palette, GpBitmap** out)
{
    BITMAP bm;
    std::string line = "GdipCreateBitmapFromHBITMAP palette=" + Ptr(palette) + " out-preset=" + Ptr(*out);
    if (GetObjectW(hbm, sizeof bm, &bm) != sizeof bm) {
        Log(line + " source=invalid bitmap=none");
        return InvalidParameter;
    }
    Bitmap* bitmap = new Bitmap{ {}, ++bitmaps, bm.bmWidth, bm.bmHeight, 0 };
    *out = bitmap;
    Log(line + " source=" + Num(bm.bmWidth) + "x" + Num(bm.bmHeight) + "x" + Num(bm.bmBitsPixel) +
        " bitmap=" + Num(bitmap->id));
    return Ok;
}

GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* path, const CLSID* clsid,
                                    const EncoderParameters* params)
{
    int save = ++saves;
    Bitmap* bitmap = Of(image);
    std::string line = "GdipSaveImageToFile save=" + Num(save) + " bitmap=" + Num(bitmap->id) +
                       " path=\"" + Narrow(path) + "\"" + " clsid=" + ClsidText(*clsid) + " params=" + Ptr(params);
    bool known = false;
    for (const Encoder& e : TheScenario().encoders)
        known = known || IsEqualCLSID(e.clsid, *clsid);
    const std::string& setting = TheScenario().saves[save];
    if (!known || setting == "fails") {
        Log(line + " result=fails");
        return known ? GenericError : InvalidParameter;
    }
    if (setting != "no-file") {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            Log(line + " result=cannot-create");
            return Win32Error;
        }
        std::string content = "STAND-IN " + Num(bitmap->width) + " " + Num(bitmap->height) + "\n";
        DWORD written;
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, NULL);
        CloseHandle(h);
    }
    Log(line + " result=ok");
    return Ok;
}

GpStatus WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size)
{
    const Scenario& s = TheScenario();
    std::string line = "GdipGetImageEncodersSize count-preset=" + Num(*count) + " size-preset=" + Num(*size);
    *count = static_cast<UINT>(s.count >= 0 ? s.count : s.encoders.size());
    *size = static_cast<UINT>(s.size >= 0 ? s.size : s.encoders.size() * sizeof(ImageCodecInfo));
    Log(line + " count=" + Num(*count) + " size=" + Num(*size));
    return Ok;
}

// Fills no more records than the block holds, whatever the count says.
GpStatus WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders)
{
    const Scenario& s = TheScenario();
    Log("GdipGetImageEncoders count=" + Num(count) + " size=" + Num(size));
    size_t fill = std::min<size_t>(s.encoders.size(), size / sizeof(ImageCodecInfo));
    for (size_t i = 0; i < fill; ++i) {
        encoders[i] = ImageCodecInfo();
        encoders[i].Clsid = s.encoders[i].clsid;
        encoders[i].MimeType = s.encoders[i].mime.c_str();
    }
    return s.fillFails ? GenericError : Ok;
}

}  // extern "C"
