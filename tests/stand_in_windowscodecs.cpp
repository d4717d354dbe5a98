// A stand-in for windowscodecs.dll, for tests only and never shipped: the
// library developer's own build that `--library` brings beside a program. It
// exports the two entry points Wine's gdiplus.dll takes from windowscodecs.dll,
// forwards each call to Wine's own windowscodecs.dll, and writes a line to
// standard error for each, so that a test sees the program met it.
//
// Built with STAND_IN_DOES_NOT_LOAD it refuses to load, as a DLL of another
// Wine release does.
#include <windows.h>

namespace {

HMODULE real;

void Say(const char* line)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, lstrlenA(line), &written, NULL);
}

// Wine's own: where STAND_IN_WINDOWSCODECS_REAL says (a copy that loads as
// any DLL, for a run that loads windowscodecs.dll from beside the program
// only), or else the system folder's.
FARPROC Real(const char* name)
{
    if (!real) {
        WCHAR path[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"STAND_IN_WINDOWSCODECS_REAL", path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            n = GetSystemDirectoryW(path, MAX_PATH);
            if (n == 0 || n + 20 > MAX_PATH)
                return NULL;
            lstrcatW(path, L"\\windowscodecs.dll");
        }
        real = LoadLibraryW(path);
    }
    return real ? GetProcAddress(real, name) : NULL;
}

}  // namespace

extern "C" HRESULT WINAPI WICCreateImagingFactory_Proxy(UINT version, void** factory)
{
    Say("stand-in windowscodecs.dll: WICCreateImagingFactory_Proxy\n");
    typedef HRESULT(WINAPI * Create)(UINT, void**);
    Create create = reinterpret_cast<Create>(Real("WICCreateImagingFactory_Proxy"));
    return create ? create(version, factory) : E_FAIL;
}

extern "C" HRESULT WINAPI WICConvertBitmapSource(REFGUID format, void* source, void** converted)
{
    Say("stand-in windowscodecs.dll: WICConvertBitmapSource\n");
    typedef HRESULT(WINAPI * Convert)(REFGUID, void*, void**);
    Convert convert = reinterpret_cast<Convert>(Real("WICConvertBitmapSource"));
    return convert ? convert(format, source, converted) : E_FAIL;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
#ifdef STAND_IN_DOES_NOT_LOAD
    if (reason == DLL_PROCESS_ATTACH)
        return FALSE;
#endif
    if (reason == DLL_PROCESS_DETACH && real)
        FreeLibrary(real);
    return TRUE;
}
