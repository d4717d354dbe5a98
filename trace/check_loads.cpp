// Loads each DLL named on its command line, by its path, as a program that
// finds it beside itself would, and says which file Wine loaded: a DLL that
// a user brought must be the one a program meets, never Wine's own in its
// place. One line a DLL on standard output:
//
//   loaded PATH
//   not loaded PATH: MESSAGE (error N)
//   replaced PATH: Wine loaded OTHER PATH instead
//
// Exit status 0 when every one loaded from its own path, 1 otherwise.
#include <windows.h>

#include <stdio.h>

static void PrintMessage(DWORD error)
{
    WCHAR* text = NULL;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   error, 0, reinterpret_cast<WCHAR*>(&text), 0, NULL);
    if (text) {
        // One line: the message without its line break.
        for (WCHAR* p = text; *p; p++)
            if (*p == L'\r' || *p == L'\n')
                *p = L' ';
        int end = lstrlenW(text);
        while (end > 0 && text[end - 1] == L' ')
            text[--end] = 0;
        printf("%ls", text);
        LocalFree(text);
    } else {
        printf("no message");
    }
}

int wmain(int argc, WCHAR** argv)
{
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        // Its own DllMain may write; this line comes after.
        HMODULE module = LoadLibraryW(argv[i]);
        DWORD error = GetLastError();
        if (!module) {
            printf("not loaded %ls: ", argv[i]);
            PrintMessage(error);
            printf(" (error %lu)\n", error);
            failed = 1;
            continue;
        }
        WCHAR path[MAX_PATH];
        DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH || lstrcmpiW(path, argv[i]) != 0) {
            printf("replaced %ls: Wine loaded %ls instead\n", argv[i], n ? path : L"a module of no name");
            failed = 1;
        } else {
            printf("loaded %ls\n", argv[i]);
        }
        fflush(stdout);
        FreeLibrary(module);
    }
    return failed;
}
