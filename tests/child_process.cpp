/*
 * Test helpers for running a child program and handling the files it leaves: scratch directories
 * under the temp path, child runs with redirected output and a changed environment, and whole-file
 * reads and writes. RunChild creates stdout.txt and stderr.txt in the given directory as
 * inheritable handles, starts the child with them as its standard output and error, waits, then
 * reads both files back and deletes them. ScratchDir and RemoveTree rely on ListDir, and failures
 * that stop a test throw std::runtime_error naming the path through Narrow.
 */
#include "child_process.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace {

// Depth first: each entry goes before RemoveDirectoryW, which removes only an empty directory;
// failures are ignored, and a missing directory lists no entries.
void RemoveTree(const std::wstring& dir)
{
    for (const std::wstring& name : ListDir(dir)) {
        std::wstring path = dir + L"\\" + name;
        if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
            RemoveTree(path);
        else
            DeleteFileW(path.c_str());
    }
    RemoveDirectoryW(dir.c_str());
}

// Environment variable names compare without regard to case on Windows.
struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        return lstrcmpiW(a.c_str(), b.c_str()) < 0;
    }
};

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: each "name=value" ends in a NUL,
// the whole in one more. A change overrides the existing variable whatever the case of its name
// (TMP replaces Tmp), and the map gives the block its sorted order.
std::wstring EnvironmentBlock(const Environment& changes)
{
    std::map<std::wstring, std::wstring, NoCase> vars;
    WCHAR* strings = GetEnvironmentStringsW();
    for (const WCHAR* p = strings; *p; p += lstrlenW(p) + 1) {
        std::wstring entry = p;
        // Searching from index 1 splits "=C:=C:\dir" into name "=C:" and value "C:\dir".
        size_t eq = entry.find(L'=', 1);  // names like "=C:" start with '='
        if (eq != std::wstring::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(strings);
    for (const auto& change : changes)
        vars[change.first] = change.second;

    std::wstring block;
    for (const auto& var : vars)
        block += var.first + L"=" + var.second + L'\0';
    return block + L'\0';
}

HANDLE InheritableFile(const std::wstring& path)
{
    // bInheritHandle TRUE lets the child get the handle through STARTF_USESTDHANDLES;
    // CREATE_ALWAYS empties output left by an earlier run.
    SECURITY_ATTRIBUTES sa = { sizeof sa, NULL, TRUE };
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + Narrow(path));
    return h;
}

// A last piece without a newline still counts as a line; "a\r\nb" gives "a" and "b", a trailing
// newline adds no empty line, and empty text gives none.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

ScratchDir::ScratchDir()
{
    WCHAR temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Shared by every ScratchDir of this process; InterlockedIncrement gives each one its own
    // suffix.
    static LONG counter;
    // Process IDs come back, and a directory an earlier test could not remove
    // (a file some process still holds) takes its name: try the next one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = std::wstring(temp) + L"round_trip_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                std::to_wstring(InterlockedIncrement(&counter));
        // Clears what an earlier process with the same ID left; where that fails, CreateDirectoryW
        // fails too and the next number is tried.
        RemoveTree(path_);
        if (CreateDirectoryW(path_.c_str(), NULL))
            return;
    }
    throw std::runtime_error("cannot create " + Narrow(path_));
}

ScratchDir::~ScratchDir()
{
    RemoveTree(path_);
}

ChildRun RunChild(const std::wstring& exe, const std::wstring& args, const Environment& env,
                  const std::wstring& dir)
{
    std::wstring outPath = dir + L"\\stdout.txt";
    std::wstring errPath = dir + L"\\stderr.txt";
    HANDLE out = InheritableFile(outPath);
    HANDLE err = InheritableFile(errPath);

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    // The quotes keep a path with spaces as one argument; args are appended as given.
    std::wstring commandLine = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    std::wstring block = EnvironmentBlock(env);
    // The command line goes as a writable buffer, since CreateProcessW may change it; handle
    // inheritance must be TRUE for the redirected handles to reach the child.
    BOOL started = CreateProcessW(exe.c_str(), &commandLine[0], NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                  &block[0], dir.c_str(), &si, &pi);
    // Once started, only the child holds the files open, so they are complete when it exits.
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + Narrow(exe));

    // Many times a child's run where 32-bit programs go through qemu-user on
    // a loaded machine, and well within CTest's limit for a test, so that a
    // hung child shows as the test's own failure.
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
        // A killed child reports 255; the second wait makes sure it has ended before its files are
        // read.
        TerminateProcess(pi.hProcess, 255);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    ChildRun run;
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    run.out = Lines(ReadFileBytes(outPath));
    run.err = ReadFileBytes(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return run;
}

std::wstring ThisProgramDir()
{
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring dir(path, n);
    // Everything before the last backslash of the module path.
    return dir.substr(0, dir.find_last_of(L'\\'));
}

std::wstring RoundTripExe()
{
    return ThisProgramDir() + L"\\..\\round_trip.exe";
}

std::string TestBitmapResource()
{
    HRSRC hrsrc = FindResourceW(NULL, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(2));  // RT_BITMAP, wide
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(NULL, hrsrc)));
    return std::string(bytes, SizeofResource(NULL, hrsrc));
}

std::wstring TracerDll()
{
    return ThisProgramDir() + L"\\..\\trace\\gdiplus.dll";
}

std::vector<std::wstring> ListDir(const std::wstring& dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFileBytes(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    // A missing file gives an empty string; the buffer is cut to what ReadFile reported, so a
    // short read shrinks it.
    std::string bytes(GetFileSize(h, NULL), '\0');
    DWORD read = 0;
    if (!bytes.empty())
        ReadFile(h, &bytes[0], static_cast<DWORD>(bytes.size()), &read, NULL);
    CloseHandle(h);
    bytes.resize(read);
    return bytes;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    // Share mode 0 and CREATE_ALWAYS: the file is replaced and held exclusively while written.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + Narrow(path));
    DWORD written;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    CloseHandle(h);
}

std::string Narrow(const std::wstring& s)
{
    // The first call only measures the UTF-8 length, the second converts; empty input gives 0 and
    // an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n, NULL, NULL);
    return out;
}
