// What the tracer's entry points share: those written by hand (gdiplus.cpp)
// and those generated from the library's declarations (generate.py). No
// GDI+ types here: the two sides declare them each their own way.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

namespace trace {

std::string Decimal(unsigned long long n);
std::string Hex(ULONG_PTR value, int digits);
std::string Pointer(const void* p);
std::string Quoted(const std::wstring& s);
std::string Guid(const GUID& g);
// "Ok(0)": a status by its name and number.
std::string StatusText(int status);

// Memory the caller or the library hands over is only read where it can be:
// the tracer must not crash where the library would not.
size_t ReadableBytes(const void* p, size_t most);

template <typename T>
bool Peek(const T* p, T& value)
{
    if (!p || ReadableBytes(p, sizeof value) < sizeof value)
        return false;
    memcpy(static_cast<void*>(&value), p, sizeof value);  // records the library hands over are plain bytes
    return true;
}

// A string up to its end, where it has one in readable memory.
bool ReadString(const WCHAR* s, std::wstring& text);
// A string in quotes; NULL, or the pointer, where it cannot be read.
std::string Text(const WCHAR* s);
// "file=<size> copy="<name>"" for a file that is there, "file=none" for one
// that is not. The copy sits in the trace folder, named by the call.
std::string FileAndCopy(const WCHAR* filename, const std::string& number, const WCHAR* how);
void WriteLine(const std::string& line);

// The library's entry point by its name; NULL where it has none.
FARPROC RealEntry(const char* name);
// For an entry point no header declares: writes its line (its arguments and
// result are not known) and gives the library's; ends the program, saying
// why, where the library has none.
FARPROC Undeclared(const char* name);

// One line of calls.txt: built while its call is forwarded, written whole
// when the call is back, so that the trace is complete up to a failed
// assertion that ends the program.
class Call {
public:
    explicit Call(const char* entryPoint);

    // The line grows in place: a call of the tour's kind costs no more than
    // its values.
    Call& Add(const std::string& text)
    {
        if (!text.empty())
            line.append(1, ' ').append(text);
        return *this;
    }

    Call& Arg(const char* name, const std::string& value)
    {
        line.append(1, ' ').append(name).append(1, '=').append(value);
        return *this;
    }

    // Right after the real call: the library's last error is kept for the
    // caller, whatever the recording does to it.
    Call& Result(int status)
    {
        lastError = GetLastError();
        line.append(" -> ").append(StatusText(status));
        return *this;
    }

    // A result that is not a status.
    Call& Returned(const std::string& value)
    {
        lastError = GetLastError();
        line.append(" -> ").append(value);
        return *this;
    }

    Call& NoResult() { return Returned("void"); }

    // The library has no such entry point: the call never reached it.
    Call& Absent() { return Returned("absent"); }

    // What came back through an out-pointer, where it could be read.
    Call& Given(const char* name, const std::string& value)
    {
        if (!value.empty())
            line.append(" *").append(name).append(1, '=').append(value);
        return *this;
    }

    // What came back through an out-pointer, written by FORMAT.
    template <typename T, typename Format>
    Call& Out(const char* name, const T* p, Format format)
    {
        T value;
        return Peek(p, value) ? Given(name, format(value)) : *this;
    }

    std::string Copy(const WCHAR* filename, const WCHAR* how) const { return FileAndCopy(filename, number, how); }

    // "012": what the call's kept files are named by.
    const std::string& Number() const { return number; }

    void Write() const
    {
        WriteLine(line);
        SetLastError(lastError);
    }

private:
    std::string number;
    std::string line;
    DWORD lastError = 0;
};

}  // namespace trace
