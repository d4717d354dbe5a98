// Runs round_trip.exe as a child process, the way a user would, and keeps
// what it printed. Each run gets a fresh directory of its own, with the
// child's temporary directory inside it.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// A directory that is created empty and removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

struct ChildRun {
    DWORD exitCode = 0;
    std::vector<std::string> out;  // standard output, a line each, without CR LF
    std::string err;               // standard error as it came
};

using Environment = std::vector<std::pair<std::wstring, std::wstring>>;

// Starts exe with the arguments and the environment changes given, its
// standard output and error going to files in dir, and waits for its end.
ChildRun RunChild(const std::wstring& exe, const std::wstring& args, const Environment& env,
                  const std::wstring& dir);

// The directory the running test program lives in, without a trailing backslash.
std::wstring ThisProgramDir();

// The program under test, built one directory above the test programs.
std::wstring RoundTripExe();

// Bitmap resource 1 of the running test program (linked with res/round_trip.rc):
// the test bitmap's bytes as the program carries them.
std::string TestBitmapResource();

// The tracing gdiplus.dll, built in trace/ beside the test programs' directory.
std::wstring TracerDll();

// Names of the entries of a directory, sorted, without "." and "..".
std::vector<std::wstring> ListDir(const std::wstring& dir);

std::string ReadFileBytes(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);

std::string Narrow(const std::wstring& s);
