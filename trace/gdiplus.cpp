// A gdiplus.dll that traces: put beside a program in place of GDI+, it
// forwards every call to the real library unchanged and writes a line a call
// to calls.txt in its trace folder, with copies of the files read and written.
// The entry points round_trip uses are written here by hand, bound when the
// library is loaded so that a program sees no library where one of them is
// missing; what they write, generate.py writes from the declaration
// (TraceBefore_NAME, TraceAfter_NAME), as it writes the rest of the
// library's entry points.
//
// GDIPLUS_TRACE_TARGET names the real library (by default gdiplus.dll in the
// system directory), GDIPLUS_TRACE_DIR the trace folder (by default
// gdiplus-trace in the temporary directory). The form of calls.txt is fixed:
// a script reads it.
#define UNICODE
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "gdiplus_flat.h"
#include "keep.h"
#include "trace.h"

#include "hand_written.h"

using namespace trace;

namespace trace {

// Text

std::string Utf8(const std::wstring& s)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, NULL, NULL);
    return out;
}

std::string Decimal(unsigned long long n)
{
    return std::to_string(n);
}

// Into a buffer first: every argument of most calls is one, and the string is made once.
std::string Hex(ULONG_PTR value, int digits)
{
    char text[2 + 2 * sizeof value] = { '0', 'x' };
    int n = std::min<int>(digits, 2 * sizeof value);
    for (int i = 0; i < n; ++i)
        text[2 + i] = "0123456789abcdef"[(value >> (4 * (n - 1 - i))) & 0xf];
    return std::string(text, 2 + n);
}

std::string Pointer(const void* p)
{
    return p ? Hex(reinterpret_cast<ULONG_PTR>(p), 2 * sizeof p) : "NULL";
}

std::string Quoted(const std::wstring& s)
{
    return "\"" + Utf8(s) + "\"";
}

std::string Guid(const GUID& g)
{
    char text[40];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
             g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string StatusText(int status)
{
    return std::string(GpStatusName(static_cast<GpStatus>(status))) + "(" + Decimal(static_cast<UINT>(status)) + ")";
}

// Memory the caller or the library hands over is only read where it can be:
// the tracer must not crash where the library would not.

size_t ReadableBytes(const void* p, size_t most)
{
    const DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const char* start = static_cast<const char*>(p);
    size_t readable = 0;
    while (readable < most) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(start + readable, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
            !(mbi.Protect & kReadable) || (mbi.Protect & PAGE_GUARD))
            break;
        readable = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize - start;
    }
    return std::min(readable, most);
}

// A string up to its end, where it has one in readable memory.
bool ReadString(const WCHAR* s, std::wstring& text)
{
    const size_t kLongest = 32768;  // the longest path Windows takes
    size_t readable = s ? ReadableBytes(s, kLongest * sizeof *s) / sizeof *s : 0;
    size_t n = 0;
    while (n < readable && s[n])
        ++n;
    if (n == readable)
        return false;
    text.assign(s, n);
    return true;
}

// A string in quotes; NULL, or the pointer, where it cannot be read.
std::string Text(const WCHAR* s)
{
    std::wstring text;
    return ReadString(s, text) ? Quoted(text) : Pointer(s);
}

}  // namespace trace

namespace {

// The real library, and its entry points, looked up once.
struct {
    HMODULE module;
    decltype(&GdiplusStartup) Startup;
    decltype(&GdiplusShutdown) Shutdown;
    decltype(&GdipCreateBitmapFromFile) CreateBitmapFromFile;
    decltype(&GdipSaveImageToFile) SaveImageToFile;
    decltype(&GdipCreateHBITMAPFromBitmap) CreateHBITMAPFromBitmap;
    decltype(&GdipDisposeImage) DisposeImage;
    decltype(&GdipCreateBitmapFromHBITMAP) CreateBitmapFromHBITMAP;
    decltype(&GdipGetImageEncodersSize) GetImageEncodersSize;
    decltype(&GdipGetImageEncoders) GetImageEncoders;
} real;

HANDLE calls = INVALID_HANDLE_VALUE;  // calls.txt
std::wstring traceDir;                // empty when there is no trace folder
LONG lastCall;

// calls.txt is written through a window of it mapped into memory: a line
// costs a copy, and its bytes are the kernel's the moment they are copied, so
// a crash or a kill of the process keeps every line finished before it. The
// window is grown into the file ahead of the lines, so that a killed run's
// calls.txt may end in NUL bytes after its last line; an orderly end cuts
// them off. Where no window can be mapped, each line is written to the file.
const DWORD kWindow = 256 * 1024;  // a multiple of the allocation granularity
SRWLOCK writing = SRWLOCK_INIT;    // one line at a time, whatever the thread
HANDLE mapping = NULL;
char* window = NULL;               // the window, kWindow bytes of the file from windowStart
ULONGLONG windowStart;
ULONGLONG written;                 // the bytes of whole lines

// The MIME types of the encoders that the library's tables listed, by class identifier.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof a) < 0; }
};
std::map<GUID, std::string, GuidLess> mimeTypes;
SRWLOCK mimeTypesLock = SRWLOCK_INIT;

std::string Token(ULONG_PTR token)
{
    return Hex(token, 2 * sizeof token);
}

std::string Bool(BOOL b)
{
    return b == FALSE ? "FALSE" : b == TRUE ? "TRUE" : Decimal(static_cast<UINT>(b));
}

std::string StartupInput(const GdiplusStartupInput* input)
{
    GdiplusStartupInput in;
    if (!Peek(input, in))
        return Pointer(input);
    return "{GdiplusVersion=" + Decimal(in.GdiplusVersion) + " DebugEventCallback=" +
           Pointer(in.DebugEventCallback) + " SuppressBackgroundThread=" + Bool(in.SuppressBackgroundThread) +
           " SuppressExternalCodecs=" + Bool(in.SuppressExternalCodecs) + "}";
}

// Paths: no fixed-size buffers, and the \\?\ form where the plain one is too
// long for the file functions.

std::wstring FullPath(const std::wstring& path)
{
    DWORD n = GetFullPathNameW(path.c_str(), 0, NULL, NULL);
    if (!n)
        return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, &full[0], NULL);
    full.resize(n);
    return full;
}

// The plain form where it fits (a folder must leave 12 characters of
// MAX_PATH for the names in it), the \\?\ form of the full path otherwise.
std::wstring LongForm(const std::wstring& path)
{
    std::wstring full = FullPath(path);
    if (full.size() < MAX_PATH - 12)
        return path;
    if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring Environment(const WCHAR* name)
{
    DWORD n = GetEnvironmentVariableW(name, NULL, 0);
    std::wstring value(n, L'\0');
    n = n ? GetEnvironmentVariableW(name, &value[0], n) : 0;
    value.resize(n);
    return value;
}

std::wstring TempPath()
{
    DWORD n = GetTempPathW(0, NULL);
    std::wstring path(n, L'\0');
    n = n ? GetTempPathW(n, &path[0]) : 0;
    path.resize(n);
    return path;
}

std::wstring SystemDirectory()
{
    UINT n = GetSystemDirectoryW(NULL, 0);
    std::wstring path(n, L'\0');
    n = n ? GetSystemDirectoryW(&path[0], n) : 0;
    path.resize(n);
    return path;
}

std::string SystemMessage(DWORD error)
{
    WCHAR* text = NULL;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   error, 0, reinterpret_cast<WCHAR*>(&text), 0, NULL);
    std::wstring message = text ? text : L"no message";
    LocalFree(text);
    // One line: the message may end in, or hold, line breaks.
    std::replace(message.begin(), message.end(), L'\r', L' ');
    std::replace(message.begin(), message.end(), L'\n', L' ');
    message.erase(message.find_last_not_of(L' ') + 1);
    return Utf8(message);
}

// The trace folder

// What an earlier run left: calls.txt, the copies ("012-read-ant.bmp") and
// the bytes kept ("014-stream.bin").
bool LeftByATrace(const std::wstring& name)
{
    if (lstrcmpiW(name.c_str(), L"calls.txt") == 0)
        return true;
    size_t digits = name.find_first_not_of(L"0123456789");
    if (digits == 0 || digits == std::wstring::npos)
        return false;
    bool kept = name[digits] == L'-' && name.size() > digits + 5 && name.compare(name.size() - 4, 4, L".bin") == 0;
    return name.compare(digits, 6, L"-read-") == 0 || name.compare(digits, 7, L"-wrote-") == 0 || kept;
}

// The folder, and any folder above it that is missing.
void CreateFolders(const std::wstring& dir)
{
    std::wstring full = FullPath(dir);
    for (size_t end = full.find(L'\\', 1); end != std::wstring::npos; end = full.find(L'\\', end + 1))
        CreateDirectoryW(LongForm(full.substr(0, end)).c_str(), NULL);
    CreateDirectoryW(LongForm(full).c_str(), NULL);
}

void RemoveEarlierTrace(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(LongForm(dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && LeftByATrace(found.cFileName)) {
            std::wstring path = LongForm(dir + L"\\" + found.cFileName);
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // a copy keeps its file's read-only mark
            DeleteFileW(path.c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void WriteStandardError(const std::string& text)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

void Unmap()
{
    if (window)
        UnmapViewOfFile(window);
    if (mapping)
        CloseHandle(mapping);
    window = NULL;
    mapping = NULL;
}

// Writes at a place of the file, whatever its file pointer.
bool WriteAt(ULONGLONG at, const char* data, DWORD size)
{
    OVERLAPPED place = {};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done;
    return WriteFile(calls, data, size, &done, &place) && done == size;
}

// Maps the window of calls.txt that starts at START. Its bytes are written
// first, as zeros, so that the file system holds room for them: a page of a
// mapping that finds none would end the program. Without a window, lines are
// written to the file (WriteAt).
void MapWindow(ULONGLONG start)
{
    static char zeros[64 * 1024];
    Unmap();
    for (DWORD done = 0; done < kWindow; done += sizeof zeros)
        if (!WriteAt(start + done, zeros, sizeof zeros))
            return;
    ULONGLONG end = start + kWindow;
    mapping = CreateFileMappingW(calls, NULL, PAGE_READWRITE, static_cast<DWORD>(end >> 32),
                                 static_cast<DWORD>(end), NULL);
    if (mapping)
        window = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                                                  static_cast<DWORD>(start), kWindow));
    if (!window)
        Unmap();
    windowStart = start;
}

// Copies DATA to the file at AT, through the window while there is one.
void Put(ULONGLONG& at, const char* data, size_t size)
{
    while (size && window) {
        if (at == windowStart + kWindow)
            MapWindow(at);
        if (!window)
            break;
        size_t room = static_cast<size_t>(windowStart + kWindow - at);
        size_t n = std::min(size, room);
        memcpy(window + (at - windowStart), data, n);
        at += n;
        data += n;
        size -= n;
    }
    if (size && WriteAt(at, data, static_cast<DWORD>(size)))
        at += size;
}

void OpenTrace()
{
    std::wstring dir = Environment(L"GDIPLUS_TRACE_DIR");
    if (dir.empty())
        dir = TempPath() + L"gdiplus-trace";
    CreateFolders(dir);
    RemoveEarlierTrace(dir);
    // Read and write, as a mapping of it needs; shared for reading only, so a
    // second tracer cannot write into this run's trace.
    calls = CreateFileW(LongForm(dir + L"\\calls.txt").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                        NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (calls == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        WriteStandardError("gdiplus.dll (tracing): no trace: cannot write calls.txt in " + Quoted(dir) + ": " +
                           SystemMessage(error) + " (error " + Decimal(error) + ")\r\n");
        return;
    }
    traceDir = dir;
    MapWindow(0);
}

// Why the real library cannot be used: in the trace and on standard error.
void CannotUse(const std::string& reason)
{
    WriteLine("# " + reason);
    WriteStandardError("gdiplus.dll (tracing): " + reason + "\r\n");
}

// Remembers the MIME type of each encoder of a table the library handed out,
// and lists the records, as many as both the count and the size allow.
std::string EncoderRecords(UINT numEncoders, UINT size, const ImageCodecInfo* encoders)
{
    std::string text;
    std::map<GUID, std::string, GuidLess> table;
    UINT records = std::min<UINT>(numEncoders, size / sizeof(ImageCodecInfo));
    for (UINT i = 0; i < records; ++i) {
        ImageCodecInfo record;
        if (!Peek(encoders + i, record))
            break;
        std::wstring mime;
        bool readable = ReadString(record.MimeType, mime);
        if (readable)
            table.emplace(record.Clsid, Quoted(mime));  // the first record for an encoder counts
        text += (text.empty() ? "encoders[" : " encoders[") + Decimal(i) + "]={mime=" +
                (readable ? Quoted(mime) : Pointer(record.MimeType)) + " clsid=" + Guid(record.Clsid) + "}";
    }
    AcquireSRWLockExclusive(&mimeTypesLock);
    for (const auto& entry : table)
        mimeTypes[entry.first] = entry.second;
    ReleaseSRWLockExclusive(&mimeTypesLock);
    return text;
}

// "mime="image/png"" for an encoder that a table listed, nothing otherwise.
std::string MimeType(const CLSID* clsid)
{
    CLSID value;
    std::string text;
    AcquireSRWLockShared(&mimeTypesLock);
    auto found = Peek(clsid, value) ? mimeTypes.find(value) : mimeTypes.end();
    if (found != mimeTypes.end())
        text = "mime=" + found->second;
    ReleaseSRWLockShared(&mimeTypesLock);
    return text;
}

template <typename F>
void Bind(F& entryPoint, const char* name, std::string& missing)
{
    entryPoint = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(real.module, name)));
    if (!entryPoint)
        missing += std::string(" ") + name;
}

// Loads the real library; the program must see no library at all where it
// cannot be loaded or lacks an entry point.
bool Attach(HMODULE self)
{
    OpenTrace();
    std::wstring target = Environment(L"GDIPLUS_TRACE_TARGET");
    if (target.empty())
        target = SystemDirectory() + L"\\gdiplus.dll";
    WriteLine("# target=" + Quoted(target));

    real.module = LoadLibraryW(target.c_str());
    DWORD error = GetLastError();
    if (real.module == self) {
        // Forwarding to itself would never reach a library.
        FreeLibrary(real.module);
        real.module = NULL;
        error = ERROR_CIRCULAR_DEPENDENCY;
    }
    if (!real.module) {
        CannotUse("cannot load " + Quoted(target) + ": " + SystemMessage(error) + " (error " + Decimal(error) + ")");
        return false;
    }

    std::string missing;
    Bind(real.Startup, "GdiplusStartup", missing);
    Bind(real.Shutdown, "GdiplusShutdown", missing);
    Bind(real.CreateBitmapFromFile, "GdipCreateBitmapFromFile", missing);
    Bind(real.SaveImageToFile, "GdipSaveImageToFile", missing);
    Bind(real.CreateHBITMAPFromBitmap, "GdipCreateHBITMAPFromBitmap", missing);
    Bind(real.DisposeImage, "GdipDisposeImage", missing);
    Bind(real.CreateBitmapFromHBITMAP, "GdipCreateBitmapFromHBITMAP", missing);
    Bind(real.GetImageEncodersSize, "GdipGetImageEncodersSize", missing);
    Bind(real.GetImageEncoders, "GdipGetImageEncoders", missing);
    if (!missing.empty()) {
        CannotUse(Quoted(target) + " lacks" + missing);
        FreeLibrary(real.module);
        real.module = NULL;
        return false;
    }
    return true;
}

// May come more than once: after a failed attach, the runtime and the loader both detach.
void Detach(bool unloading)
{
    // At process exit the real library may be gone already; only an unload releases it.
    if (unloading && real.module)
        FreeLibrary(real.module);
    real.module = NULL;
    // The file ends at its last line. At process exit the lock is not taken:
    // the other threads are gone, maybe one inside a line.
    if (unloading)
        AcquireSRWLockExclusive(&writing);
    Unmap();
    if (calls != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(written);
        SetFilePointerEx(calls, end, NULL, FILE_BEGIN);
        SetEndOfFile(calls);
        CloseHandle(calls);
    }
    calls = INVALID_HANDLE_VALUE;
    written = 0;
    if (unloading)
        ReleaseSRWLockExclusive(&writing);
}

}  // namespace

// What the generated entry points and the hand-written ones share (trace.h, keep.h).

std::string trace::EncoderMime(const CLSID* clsid)
{
    return MimeType(clsid);
}

std::string trace::EncoderTable(UINT number, UINT size, const void* encoders)
{
    return EncoderRecords(number, size, static_cast<const ImageCodecInfo*>(encoders));
}

void trace::WriteLine(const std::string& line)
{
    if (calls == INVALID_HANDLE_VALUE)
        return;
    AcquireSRWLockExclusive(&writing);
    ULONGLONG at = written;
    Put(at, line.data(), line.size());
    Put(at, "\n", 1);
    // Counted once whole: what an orderly end keeps.
    if (at == written + line.size() + 1)
        written = at;
    ReleaseSRWLockExclusive(&writing);
}

std::wstring trace::TracePath(const std::wstring& name)
{
    return traceDir.empty() ? std::wstring() : LongForm(traceDir + L"\\" + name);
}

std::string trace::FileAndCopy(const WCHAR* filename, const std::string& number, const WCHAR* how)
{
    std::wstring path;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!ReadString(filename, path) || !GetFileAttributesExW(LongForm(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return "file=none";
    ULONGLONG size = (ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    std::wstring name = path.substr(path.find_last_of(L"\\/:") + 1);
    std::wstring copy = std::wstring(number.begin(), number.end()) + L"-" + how + L"-" + name;
    bool copied = !traceDir.empty() &&
                  CopyFileW(LongForm(path).c_str(), LongForm(traceDir + L"\\" + copy).c_str(), FALSE);
    return "file=" + Decimal(size) + " copy=" + (copied ? Quoted(copy) : "none");
}

trace::Call::Call(const char* entryPoint)
{
    std::string n = Decimal(InterlockedIncrement(&lastCall));
    number = std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n;
    line.reserve(256);  // most lines: one allocation
    line.append(number).append(1, ' ').append(entryPoint);
}

FARPROC trace::RealEntry(const char* name)
{
    return real.module ? GetProcAddress(real.module, name) : NULL;
}

FARPROC trace::Undeclared(const char* name)
{
    Call call(name);
    FARPROC entry = RealEntry(name);
    call.Returned(entry ? "forwarded" : "absent").Write();
    if (!entry) {
        // Without its declaration the call cannot be answered in its stead.
        CannotUse("the library has no " + std::string(name) + ", which the program called");
        ExitProcess(1);
    }
    return entry;
}

// The real library is loaded here and not at the first call, so that a
// program that cannot have it sees no library at all: its LoadLibrary fails.
extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH && !Attach(self)) {
        Detach(true);
        return FALSE;
    }
    if (reason == DLL_PROCESS_DETACH)
        Detach(reserved == NULL);
    return TRUE;
}

// The entry points: each forwards its arguments untouched, records the call,
// and returns the library's result untouched.

GpStatus WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    Call call("GdiplusStartup");
    call.Arg("token", Pointer(token)).Arg("input", StartupInput(input)).Arg("output", Pointer(output));
    GpStatus status = real.Startup(token, input, output);
    call.Result(status).Out("token", token, Token).Write();
    return status;
}

void WINAPI GdiplusShutdown(ULONG_PTR token)
{
    Call call("GdiplusShutdown");
    call.Arg("token", Token(token));
    real.Shutdown(token);
    call.NoResult().Write();
}

GpStatus WINAPI GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap)
{
    Call call("GdipCreateBitmapFromFile");
    TraceBefore_GdipCreateBitmapFromFile(call, filename, bitmap);
    GpStatus status = real.CreateBitmapFromFile(filename, bitmap);
    TraceAfter_GdipCreateBitmapFromFile(call.Result(status), status, filename, bitmap);
    call.Write();
    return status;
}

GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                    const EncoderParameters* encoderParams)
{
    Call call("GdipSaveImageToFile");
    TraceBefore_GdipSaveImageToFile(call, image, filename, clsidEncoder, encoderParams);
    GpStatus status = real.SaveImageToFile(image, filename, clsidEncoder, encoderParams);
    TraceAfter_GdipSaveImageToFile(call.Result(status), status, image, filename, clsidEncoder, encoderParams);
    call.Write();
    return status;
}

GpStatus WINAPI GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbmReturn, ARGB background)
{
    Call call("GdipCreateHBITMAPFromBitmap");
    TraceBefore_GdipCreateHBITMAPFromBitmap(call, bitmap, hbmReturn, background);
    GpStatus status = real.CreateHBITMAPFromBitmap(bitmap, hbmReturn, background);
    TraceAfter_GdipCreateHBITMAPFromBitmap(call.Result(status), status, bitmap, hbmReturn, background);
    call.Write();
    return status;
}

GpStatus WINAPI GdipDisposeImage(GpImage* image)
{
    Call call("GdipDisposeImage");
    TraceBefore_GdipDisposeImage(call, image);
    GpStatus status = real.DisposeImage(image);
    TraceAfter_GdipDisposeImage(call.Result(status), status, image);
    call.Write();
    return status;
}

GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE hpal, GpBitmap** bitmap)
{
    Call call("GdipCreateBitmapFromHBITMAP");
    TraceBefore_GdipCreateBitmapFromHBITMAP(call, hbm, hpal, bitmap);
    GpStatus status = real.CreateBitmapFromHBITMAP(hbm, hpal, bitmap);
    TraceAfter_GdipCreateBitmapFromHBITMAP(call.Result(status), status, hbm, hpal, bitmap);
    call.Write();
    return status;
}

GpStatus WINAPI GdipGetImageEncodersSize(UINT* numEncoders, UINT* size)
{
    Call call("GdipGetImageEncodersSize");
    TraceBefore_GdipGetImageEncodersSize(call, numEncoders, size);
    GpStatus status = real.GetImageEncodersSize(numEncoders, size);
    TraceAfter_GdipGetImageEncodersSize(call.Result(status), status, numEncoders, size);
    call.Write();
    return status;
}

GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders)
{
    Call call("GdipGetImageEncoders");
    TraceBefore_GdipGetImageEncoders(call, numEncoders, size, encoders);
    GpStatus status = real.GetImageEncoders(numEncoders, size, encoders);
    TraceAfter_GdipGetImageEncoders(call.Result(status), status, numEncoders, size, encoders);
    call.Write();
    return status;
}
