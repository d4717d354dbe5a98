// A user's program as ./run --program meets them: it starts GDI+, then does
// what its arguments say, one step after another, and shuts GDI+ down if it
// gets to its end.
//
//   misbehaves.exe STEP...
//
//   print TEXT   prints TEXT on a line of its own
//   where        prints the full path of its own file (GetModuleFileName)
//   beside NAME  prints the file NAME from its own folder
//   load NAME    reads the picture NAME (from the current folder) through GDI+
//   calls N      makes N small GDI+ calls, one after another
//   threads N    makes N of them in each of two threads, both at once
//   exit N       ends at once with status N
//   crash        writes through a null pointer
//   hang         never ends
//   spawn        starts itself, detached, to hang, and never ends either
#include <windows.h>

#include <gdiplus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Gdiplus;

namespace {

std::string ownPath()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
}

void hang()
{
    std::printf("hanging\n");
    std::fflush(stdout);
    Sleep(INFINITE);
}

int printBeside(const char* name)
{
    std::string path = ownPath();
    path = path.substr(0, path.find_last_of('\\') + 1) + name;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        std::fwrite(buffer, 1, n, stdout);
    std::fclose(file);
    return 0;
}

void load(const char* name)
{
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, name, -1, wide, MAX_PATH);
    GpBitmap* bitmap = nullptr;
    GpStatus status = DllExports::GdipCreateBitmapFromFile(wide, &bitmap);
    std::printf("load %s: %d\n", name, static_cast<int>(status));
    if (bitmap)
        DllExports::GdipDisposeImage(bitmap);
}

void calls(unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) {
        UINT number = 0, size = 0;
        DllExports::GdipGetImageEncodersSize(&number, &size);
    }
}

// Both threads wait for one signal, so that their calls overlap.
HANDLE start;
unsigned long perThread;

DWORD WINAPI callsOnStart(void*)
{
    WaitForSingleObject(start, INFINITE);
    calls(perThread);
    return 0;
}

void threads(unsigned long count)
{
    start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    perThread = count;
    HANDLE both[2];
    for (HANDLE& thread : both)
        thread = CreateThread(nullptr, 0, callsOnStart, nullptr, 0, nullptr);
    SetEvent(start);
    WaitForMultipleObjects(2, both, TRUE, INFINITE);
    for (HANDLE thread : both)
        CloseHandle(thread);
    CloseHandle(start);
}

void spawn()
{
    std::string command = "\"" + ownPath() + "\" hang";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Detached: under Wine it leaves the program's process group.
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "cannot start %s\n", command.c_str());
        std::exit(1);
    }
    std::printf("started %lu\n", static_cast<unsigned long>(process.dwProcessId));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

int main(int argc, char** argv)
{
    ULONG_PTR token = 0;
    GdiplusStartupInput input;
    if (GdiplusStartup(&token, &input, nullptr) != Ok) {
        std::fprintf(stderr, "GdiplusStartup failed\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        const char* operand = i + 1 < argc ? argv[i + 1] : nullptr;
        if (step == "print" && operand) {
            std::printf("%s\n", operand);
            ++i;
        } else if (step == "where") {
            std::printf("%s\n", ownPath().c_str());
        } else if (step == "beside" && operand) {
            status |= printBeside(operand);
            ++i;
        } else if (step == "load" && operand) {
            load(operand);
            ++i;
        } else if (step == "calls" && operand) {
            calls(std::strtoul(operand, nullptr, 10));
            ++i;
        } else if (step == "threads" && operand) {
            threads(std::strtoul(operand, nullptr, 10));
            ++i;
        } else if (step == "exit" && operand) {
            std::fflush(stdout);
            ExitProcess(static_cast<UINT>(std::atoi(operand)));
        } else if (step == "crash") {
            std::fflush(stdout);
            *static_cast<volatile int*>(nullptr) = 1;
        } else if (step == "hang") {
            hang();
        } else if (step == "spawn") {
            spawn();
            hang();
        } else {
            std::fprintf(stderr, "misbehaves: no step \"%s\"\n", argv[i]);
            return 2;
        }
    }
    GdiplusShutdown(token);
    return status;
}
