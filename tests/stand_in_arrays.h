// The stand-in gdiplus.dll of the array tests (tests/stand_in_arrays.cpp):
// what the test tells it to answer the next call with, and what it says it
// was called by. The test loads it, the tracer forwards to it, in one process.
#pragma once

#include <windows.h>

// Bytes the library writes through one of the call's pointer arguments
// (counted from 0) before it answers Ok.
struct StandInWrite {
    int argument;
    const void* bytes;
    size_t size;
};

// StandInAnswer(writes, count): the next call writes these, and only that call.
using StandInAnswerFunction = void(WINAPI*)(const StandInWrite* writes, int count);
// StandInCalled(): the entry point the last call came to, "" before any.
using StandInCalledFunction = const char*(WINAPI*)();
