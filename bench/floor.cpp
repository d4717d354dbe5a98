// floor: the least a GDI+ program does - load gdiplus.dll, start GDI+, shut
// it down and exit. bench/run times round_trip.exe against it, so the ratio
// shows what the round trip itself costs beyond process and library start-up.
//
// Built with DISPLAY_FLOOR, it also takes the screen's device context and
// makes one compatible bitmap: the display and user32 start-up that every
// program with a GDI bitmap pays under Wine, and that the plain floor skips.

#include <windows.h>

#include "gdiplus_flat.h"

typedef decltype(&GdiplusStartup) StartupFn;
typedef decltype(&GdiplusShutdown) ShutdownFn;

// A distinct status for each step, so that a floor that did not really start
// GDI+ cannot pass for a fast one.
int main()
{
    HMODULE gdiplus = LoadLibraryA("gdiplus.dll");
    if (!gdiplus)
        return 1;
    StartupFn startup = reinterpret_cast<StartupFn>(GetProcAddress(gdiplus, "GdiplusStartup"));
    ShutdownFn shutdown = reinterpret_cast<ShutdownFn>(GetProcAddress(gdiplus, "GdiplusShutdown"));
    if (!startup || !shutdown)
        return 2;

    ULONG_PTR token = 0;
    GdiplusStartupInput input = { 1, NULL, FALSE, FALSE };
    if (startup(&token, &input, NULL) != Ok)
        return 4;  // not 3, which is what abort() and a failed assertion give

#ifdef DISPLAY_FLOOR
    HDC screen = GetDC(NULL);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 48, 48);
    if (!screen || !bitmap)
        return 5;
    DeleteObject(bitmap);
    ReleaseDC(NULL, screen);
#endif

    shutdown(token);
    FreeLibrary(gdiplus);
    return 0;
}
