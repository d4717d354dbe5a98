// A stand-in gdiplus.dll for the array tests (tests/arrays_test.cpp), never
// shipped: each function of their table, and the nine the tracer binds at
// its start, with the header's own signature. It reads nothing the caller
// gave it; it writes what the test told it to through the pointers the call
// carries, and answers Ok.
#include <windows.h>
#include <gdiplus.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "stand_in_arrays.h"

using namespace Gdiplus;

namespace {

struct Write {
    int argument;
    std::string bytes;
};

std::vector<Write> answer;
const char* called = "";

template <typename T>
void* Address(T& argument)
{
    if constexpr (std::is_pointer<T>::value)
        return const_cast<void*>(reinterpret_cast<const void*>(argument));
    else
        return nullptr;
}

// One entry point, for a signature of the header; Name is its export's.
template <const char* Name, typename F>
struct Entry;

template <const char* Name, typename R, typename... A>
struct Entry<Name, R(WINAPI*)(A...)> {
    static R WINAPI Call(A... arguments)
    {
        called = Name;
        void* pointers[] = { Address(arguments)..., nullptr };
        for (const Write& w : answer)
            if (w.argument < static_cast<int>(sizeof...(A)) && pointers[w.argument])
                memcpy(pointers[w.argument], w.bytes.data(), w.bytes.size());
        answer.clear();
        if constexpr (!std::is_void<R>::value)
            return R();  // Ok, for a status
    }
};

}  // namespace

// Each export jumps to its entry, leaving the caller's arguments where they
// are: the entry has the declaration's own signature and calling convention.
#if defined(__x86_64__)
#define JUMP(name) ".globl " #name "\n" #name ": jmp *" #name "_entry(%rip)\n"
#else
#define JUMP(name) ".globl _" #name "\n_" #name ": jmp *_" #name "_entry\n"
#endif
#define STAND_IN_AS(name, declared)                                                                     \
    namespace {                                                                                         \
    constexpr char name##_name[] = #name;                                                               \
    }                                                                                                   \
    extern "C" void* const name##_entry =                                                               \
        reinterpret_cast<void*>(&Entry<name##_name, decltype(&declared)>::Call);                        \
    asm(".text\n" JUMP(name) ".section .drectve\n.ascii \" -export:" #name "\"\n.text\n");
#define STAND_IN(name) STAND_IN_AS(name, DllExports::name)

// What the tracer binds before any call.
STAND_IN_AS(GdiplusStartup, GdiplusStartup)
STAND_IN_AS(GdiplusShutdown, GdiplusShutdown)
STAND_IN(GdipCreateBitmapFromFile)
STAND_IN(GdipSaveImageToFile)
STAND_IN(GdipCreateHBITMAPFromBitmap)
STAND_IN(GdipDisposeImage)
STAND_IN(GdipCreateBitmapFromHBITMAP)
STAND_IN(GdipGetImageEncodersSize)
STAND_IN(GdipGetImageEncoders)

// Every function of the test's table, once.
#define CALL(name, ...) STAND_IN(name)
#define CALL_AGAIN(name, label, ...)
#include "array_calls.h"

extern "C" __declspec(dllexport) void WINAPI StandInAnswer(const StandInWrite* writes, int count)
{
    answer.clear();
    for (int i = 0; i < count; ++i)
        answer.push_back({ writes[i].argument,
                           std::string(static_cast<const char*>(writes[i].bytes), writes[i].size) });
}

extern "C" __declspec(dllexport) const char* WINAPI StandInCalled()
{
    return called;
}
