// Every array of the flat interface, through the tracer: each function that
// takes or gives one is called (tests/array_calls.h), with the tracer
// loaded into this program and forwarding to a stand-in
// (tests/stand_in_arrays.cpp) that fills what the library fills. Its line of
// calls.txt must write each array with as many elements as GDI+'s reference
// documentation says it has, each as the caller or the library set it.
//
// The counts are the table's own, not the annotation's (trace/interface.txt):
// a count the annotation takes from the wrong argument, or an array it gives
// no count, is a line that differs. Each array ends where a page the tracer
// cannot read begins, so that an element read past its end shows as "?".
#define UNICODE
#include <windows.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "calls_file.h"
#include "child_process.h"
#include "stand_in_arrays.h"

namespace {

// The header's declarations, for their signatures.
namespace DllExports = Gdiplus::DllExports;
using Gdiplus::GpStatus;
using Gdiplus::Ok;

// What an array holds.
// Kept: bytes the tracer keeps beside the trace, written by their size.
enum class E { PointF, Point, RectF, Rect, Real, Argb, Byte, Glyph, Uint, Guid, Range, Object, Text, Kept };

enum class Kind { Object, Value, Integer, In, Out, InOut, Found, Given, Dib };

struct Param {
    Kind kind;
    const char* name = "";
    E element = E::Byte;
    const char* count = "";
    double value = 0;    // a value, an integer; what Found gives back, what Given gives
    long long back = 0;  // what Given gives back
};

const Param O{ Kind::Object };

Param V(double value)
{
    return { Kind::Value, "", E::Byte, "", value };
}

Param I(const char* name, int value)
{
    return { Kind::Integer, name, E::Byte, "", static_cast<double>(value) };
}

Param In(const char* name, E element, const char* count)
{
    return { Kind::In, name, element, count };
}

Param Out(const char* name, E element, const char* count)
{
    return { Kind::Out, name, element, count };
}

Param InOut(const char* name, E element, const char* count)
{
    return { Kind::InOut, name, element, count };
}

Param Found(const char* name, int value)
{
    return { Kind::Found, name, E::Byte, "", static_cast<double>(value) };
}

Param Given(const char* name, int given, int back)
{
    return { Kind::Given, name, E::Byte, "", static_cast<double>(given), back };
}

// A BITMAPINFO of a 24-bit DIB, WIDTH by HEIGHT: its bits are the count DIB.
Param Dib(const char* name, int width, int height)
{
    return { Kind::Dib, name, E::Byte, "", static_cast<double>(width), height };
}

// An argument as the caller passes it: a number, or an address.
struct Argument {
    double number = 0;
    void* pointer = nullptr;
};

template <typename T>
T As(const Argument& argument)
{
    if constexpr (std::is_reference<T>::value) {
        alignas(16) static char record[64] = {};  // a record passed by reference must be there to be read
        return *reinterpret_cast<std::remove_reference_t<T>*>(record);
    } else if constexpr (std::is_pointer<T>::value) {
        return reinterpret_cast<T>(argument.pointer);
    } else if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(argument.number);
    } else {
        return static_cast<T>(static_cast<long long>(argument.number));
    }
}

// A function of the header: how many parameters, which of them integers, and
// a call of its entry point with the arguments, each made its parameter's type.
template <typename F>
struct Signature;

template <typename R, typename... A>
struct Signature<R(WINAPI*)(A...)> {
    static std::vector<bool> Integers() { return { (std::is_integral<A>::value || std::is_enum<A>::value)... }; }

    static GpStatus Call(FARPROC entry, const std::vector<Argument>& arguments)
    {
        return Apply(entry, arguments, std::index_sequence_for<A...>());
    }

    template <size_t... N>
    static GpStatus Apply(FARPROC entry, const std::vector<Argument>& arguments, std::index_sequence<N...>)
    {
        auto function = reinterpret_cast<R(WINAPI*)(A...)>(reinterpret_cast<void*>(entry));
        return function(As<A>(arguments[N])...);
    }
};

struct Row {
    const char* name;
    const char* label;  // "" for a function's first call
    std::vector<bool> (*integers)();
    GpStatus (*call)(FARPROC, const std::vector<Argument>&);
    std::vector<Param> params;
};

const std::vector<Row>& Rows()
{
#define CALL(name, ...)                                                                                      \
    Row{ #name, "", Signature<decltype(&DllExports::name)>::Integers, Signature<decltype(&DllExports::name)>::Call, \
         { __VA_ARGS__ } },
#define CALL_AGAIN(name, label, ...)                                                        \
    Row{ #name, #label, Signature<decltype(&DllExports::name)>::Integers,                  \
         Signature<decltype(&DllExports::name)>::Call, { __VA_ARGS__ } },
    static const std::vector<Row> rows = {
#include "array_calls.h"
    };
#undef CALL
#undef CALL_AGAIN
    return rows;
}

// The trace's forms, written here after docs/tracing.md.

std::string Real(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string Hex(unsigned long long v, int digits)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*llx", digits, v);
    return text;
}

std::string Address(const void* p)
{
    return Hex(reinterpret_cast<ULONG_PTR>(p), 2 * sizeof(void*));
}

size_t SizeOf(E e)
{
    switch (e) {
    case E::PointF: return sizeof(Gdiplus::PointF);
    case E::Point: return sizeof(Gdiplus::Point);
    case E::RectF: return sizeof(Gdiplus::RectF);
    case E::Rect: return sizeof(Gdiplus::Rect);
    case E::Real: return sizeof(Gdiplus::REAL);
    case E::Argb: return sizeof(Gdiplus::ARGB);
    case E::Byte: return sizeof(BYTE);
    case E::Glyph: return sizeof(UINT16);
    case E::Uint: return sizeof(UINT);
    case E::Guid: return sizeof(GUID);
    case E::Range: return sizeof(Gdiplus::CharacterRange);
    case E::Object: return sizeof(void*);
    case E::Text: return sizeof(WCHAR);
    case E::Kept: return sizeof(BYTE);
    }
    return 0;
}

template <typename T>
void Put(void* at, const T& value)
{
    memcpy(at, &value, sizeof value);
}

// Element k of a pattern: put at AT, and given as the trace writes it.
std::string Element(E e, int k, void* at)
{
    switch (e) {
    case E::PointF:
        Put(at, Gdiplus::PointF(k + 0.5f, -k));
        return "{" + Real(k + 0.5) + "," + Real(-k) + "}";
    case E::Point:
        Put(at, Gdiplus::Point(k, -k));
        return "{" + std::to_string(k) + "," + std::to_string(-k) + "}";
    case E::RectF:
        Put(at, Gdiplus::RectF(k + 0.5f, -k, 2 * k, k + 0.25f));
        return "{" + Real(k + 0.5) + "," + Real(-k) + "," + Real(2 * k) + "," + Real(k + 0.25) + "}";
    case E::Rect:
        Put(at, Gdiplus::Rect(k, -k, 2 * k, k + 1));
        return "{" + std::to_string(k) + "," + std::to_string(-k) + "," + std::to_string(2 * k) + "," +
               std::to_string(k + 1) + "}";
    case E::Real:
        Put(at, static_cast<Gdiplus::REAL>(k + 0.25));
        return Real(k + 0.25);
    case E::Argb:
        Put(at, static_cast<Gdiplus::ARGB>(0xff000000u | (k * 0x010203u)));
        return Hex(0xff000000u | (k * 0x010203u), 8);
    case E::Byte:
        Put(at, static_cast<BYTE>(k));
        return std::to_string(k);
    case E::Glyph:
        Put(at, static_cast<UINT16>(40 + k));
        return std::to_string(40 + k);
    case E::Uint:
        Put(at, static_cast<UINT>(1000 + k));
        return std::to_string(1000 + k);
    case E::Guid: {
        GUID g = { 0x1000u + k, 0x2000, 0x3000, { 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, static_cast<BYTE>(k) } };
        Put(at, g);
        char text[40];
        snprintf(text, sizeof text, "{%08lX-2000-3000-4041-4243444546%02X}", static_cast<unsigned long>(g.Data1), k);
        return text;
    }
    case E::Range:
        Put(at, Gdiplus::CharacterRange(k, k + 1));
        return "{" + std::to_string(k) + "," + std::to_string(k + 1) + "}";
    case E::Object: {
        auto p = reinterpret_cast<const void*>(static_cast<ULONG_PTR>(0x10000 + 0x100 * k));
        Put(at, p);
        return Address(p);
    }
    case E::Text:
        Put(at, static_cast<WCHAR>(L'a' + k % 26));
        return std::string(1, static_cast<char>('a' + k % 26));
    }
    return "";
}

// COUNT elements of a pattern from SEED on, put at AT; the array as the trace
// writes it. Text is a string. An ENDED array's last element is a 0, which
// ends it: the trace writes it up to there.
std::string Elements(E e, int count, int seed, void* at, bool ended = false)
{
    char* bytes = static_cast<char*>(at);
    int shown = ended ? count - 1 : count;
    std::string text;
    for (int i = 0; i < shown; ++i)
        text += (i && e != E::Text ? "," : "") + Element(e, seed + i, bytes + i * SizeOf(e));
    if (ended)
        memset(bytes + shown * SizeOf(e), 0, SizeOf(e));
    return e == E::Text ? "\"" + text + "\"" : "[" + text + "]";
}

// Blocks whose end is the start of a page that cannot be read.
class Pages {
public:
    Pages()
    {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        size = si.dwPageSize;
    }
    ~Pages()
    {
        for (void* block : blocks)
            VirtualFree(block, 0, MEM_RELEASE);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    void* Ending(size_t bytes, BYTE fill)
    {
        auto* base = static_cast<BYTE*>(VirtualAlloc(NULL, 2 * size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base + size, size, PAGE_NOACCESS, &old);
        blocks.push_back(base);
        memset(base, fill, size);
        return base + size - bytes;
    }

private:
    DWORD size;
    std::vector<void*> blocks;
};

// The tracer loaded into this program for each call, forwarding to the
// stand-in, which this program also holds, to tell it what to answer.
class Arrays : public ::testing::Test {
protected:
    void SetUp() override
    {
        standInPath = ThisProgramDir() + L"\\stand_in_arrays.dll";
        standIn = LoadLibraryW(standInPath.c_str());
        ASSERT_TRUE(standIn) << "error " << GetLastError();
        answer = reinterpret_cast<StandInAnswerFunction>(reinterpret_cast<void*>(GetProcAddress(standIn, "StandInAnswer")));
        called = reinterpret_cast<StandInCalledFunction>(reinterpret_cast<void*>(GetProcAddress(standIn, "StandInCalled")));
        ASSERT_TRUE(answer && called);
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_TARGET", standInPath.c_str());
    }

    void TearDown() override
    {
        Unload();
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_TARGET", NULL);
        SetEnvironmentVariableW(L"GDIPLUS_TRACE_DIR", NULL);
        if (standIn)
            FreeLibrary(standIn);
    }

    void Unload()
    {
        if (tracer)
            FreeLibrary(tracer);
        tracer = NULL;
    }

    // Makes the row's call through a tracer of its own, in a trace folder of
    // its own, and checks its line.
    void Check(const Row& row, const std::wstring& traceDir);

    ScratchDir dir;
    std::wstring standInPath;
    HMODULE standIn = NULL;
    HMODULE tracer = NULL;
    StandInAnswerFunction answer = nullptr;
    StandInCalledFunction called = nullptr;
};

// What a field of the call's line must be.
struct Expected {
    bool out;  // after the arrow
    std::string name;
    std::string value;
};

void Arrays::Check(const Row& row, const std::wstring& traceDir)
{
    const std::vector<bool> integers = row.integers();
    ASSERT_EQ(row.params.size(), integers.size()) << "a parameter for each the header declares";

    // The integers that counts name: before the call, and after it.
    std::map<std::string, long long> before, after;
    for (const Param& p : row.params) {
        if (p.kind == Kind::Integer || p.kind == Kind::Found || p.kind == Kind::Given)
            before[p.name] = after[p.name] = static_cast<long long>(p.value);
        if (p.kind == Kind::Given)
            after[p.name] = p.back;
    }
    auto countOf = [&](const Param& p) -> int {
        std::string count = p.count;
        const std::map<std::string, long long>& values = p.kind == Kind::Out ? after : before;
        if (count == "LF_FACESIZE")
            return LF_FACESIZE;
        if (count == "NUL")
            return 6;  // five and their end
        if (count == "DIB") {
            // BITMAPINFOHEADER: each row DWORD-aligned, as many rows as the height.
            for (const Param& q : row.params)
                if (q.kind == Kind::Dib)
                    return (static_cast<int>(q.value) * 24 + 31) / 32 * 4 * static_cast<int>(q.back);
            ADD_FAILURE() << p.name << ": a DIB's bits with no BITMAPINFO";
            return 0;
        }
        if (count.find_first_not_of("0123456789") == std::string::npos)
            return std::stoi(count);
        if (count[0] == '*')
            count.erase(0, 1);
        auto found = values.find(count);
        EXPECT_TRUE(found != values.end()) << p.name << ": its count names no integer of the call: " << p.count;
        return found == values.end() ? 0 : static_cast<int>(found->second);
    };

    Pages pages;
    std::vector<Argument> arguments(row.params.size());
    std::vector<std::string> bytes;  // what the stand-in writes, by argument
    std::vector<std::pair<int, size_t>> writes;
    std::vector<Expected> expected;
    // Every integer the call carries or gets back, by the parameter it belongs to.
    std::vector<std::pair<std::string, long long>> numbers;
    for (size_t i = 0; i < row.params.size(); ++i) {
        const Param& p = row.params[i];
        Argument& a = arguments[i];
        int seed = 10 * static_cast<int>(i + 1);  // the caller's; the library's are 100 more
        auto give = [&](const std::string& data) {
            bytes.push_back(data);
            writes.push_back({ static_cast<int>(i), bytes.size() - 1 });
        };
        switch (p.kind) {
        case Kind::Object:
            // Addresses in the first 64 KB, which Windows keeps unmapped: where
            // the tracer would read one, it finds it unreadable and writes the address.
            a.pointer = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0x5000 + 0x100 * i));
            break;
        case Kind::Value:
        case Kind::Integer:
            a.number = p.value;
            a.pointer = reinterpret_cast<void*>(static_cast<ULONG_PTR>(static_cast<long long>(p.value)));
            if (integers[i])
                numbers.push_back({ p.name, static_cast<long long>(p.value) });
            else
                ASSERT_EQ(p.kind, Kind::Value) << "parameter " << i << " is no integer for a count";
            break;
        case Kind::Found:
        case Kind::Given: {
            a.pointer = pages.Ending(sizeof(INT), 0);
            Put(a.pointer, static_cast<INT>(p.value));
            INT back = p.kind == Kind::Given ? static_cast<INT>(p.back) : static_cast<INT>(p.value);
            give(std::string(reinterpret_cast<const char*>(&back), sizeof back));
            numbers.push_back({ p.name, back });
            if (p.kind == Kind::Given) {
                numbers.push_back({ p.name, static_cast<long long>(p.value) });
                expected.push_back({ false, p.name, std::to_string(static_cast<long long>(p.value)) });
            } else {
                expected.push_back({ false, p.name, Address(a.pointer) });
            }
            expected.push_back({ true, std::string("*") + p.name, std::to_string(back) });
            break;
        }
        case Kind::Dib: {
            BITMAPINFOHEADER header = {};
            header.biSize = sizeof header;
            header.biWidth = static_cast<LONG>(p.value);
            header.biHeight = static_cast<LONG>(p.back);
            header.biPlanes = 1;
            header.biBitCount = 24;
            header.biCompression = BI_RGB;
            a.pointer = pages.Ending(sizeof(BITMAPINFO), 0);
            Put(a.pointer, header);
            break;
        }
        case Kind::In:
            if (p.element == E::Kept) {
                int count = countOf(p);
                a.pointer = pages.Ending(count, 0x5a);
                expected.push_back({ false, std::string(p.name) + ".size", std::to_string(count) });
                break;
            }
            [[fallthrough]];
        case Kind::Out:
        case Kind::InOut: {
            int count = countOf(p);
            ASSERT_TRUE(count > 0 && (count <= 16 || p.element == E::Text))
                << p.name << ": the trace writes the first 16 elements and no more";
            size_t size = count * SizeOf(p.element);
            a.pointer = pages.Ending(size, 0xcd);
            if (p.kind != Kind::Out)
                expected.push_back({ false, p.name, Elements(p.element, count, seed, a.pointer, !strcmp(p.count, "NUL")) });
            else
                expected.push_back({ false, p.name, Address(a.pointer) });
            if (p.kind != Kind::In) {
                std::string data(size, '\0');
                expected.push_back({ true, std::string("*") + p.name,
                                     Elements(p.element, count, 100 + seed, &data[0], p.element == E::Text) });
                give(data);
            }
            break;
        }
        }
    }
    // A count taken from another integer of the call would give another number of elements.
    bool apart = true;
    for (const Param& p : row.params) {
        if (p.kind != Kind::In && p.kind != Kind::Out && p.kind != Kind::InOut)
            continue;
        if (!strcmp(p.count, "NUL"))
            continue;
        std::string named = p.count[0] == '*' ? p.count + 1 : p.count;
        for (const auto& number : numbers)
            if (number.first != named && number.second == countOf(p)) {
                ADD_FAILURE() << p.name << "[" << p.count << "]: the call's " << number.first << " is its count too";
                apart = false;
            }
    }
    if (!apart)
        return;

    std::vector<StandInWrite> told;
    for (const auto& w : writes)
        told.push_back({ w.first, bytes[w.second].data(), bytes[w.second].size() });
    SetEnvironmentVariableW(L"GDIPLUS_TRACE_DIR", traceDir.c_str());
    tracer = LoadLibraryW(TracerDll().c_str());
    ASSERT_TRUE(tracer) << "error " << GetLastError();
    answer(told.data(), static_cast<int>(told.size()));
    FARPROC entry = GetProcAddress(tracer, row.name);
    ASSERT_TRUE(entry) << "the tracer exports " << row.name;
    EXPECT_EQ(row.call(entry, arguments), Ok);
    EXPECT_STREQ(called(), row.name) << "the call reached the library's own entry point";
    Unload();

    std::vector<Line> calls;
    for (const std::string& text : TextLines(ReadFileBytes(traceDir + L"\\calls.txt")))
        if (text.compare(0, 2, "# ") != 0)
            calls.push_back(Parse(text, true));
    ASSERT_EQ(calls.size(), 1u);
    const Line& line = calls[0];
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.name, row.name);
    EXPECT_EQ(line.result, "Ok(0)");
    for (const Expected& e : expected)
        EXPECT_EQ(e.out ? line.Out(e.name) : line.Arg(e.name), e.value) << (e.out ? "" : "before the call: ") << e.name;
}

TEST_F(Arrays, EachIsWrittenWithAsManyElementsAsTheReferenceSays)
{
    for (size_t i = 0; i < Rows().size(); ++i) {
        const Row& row = Rows()[i];
        SCOPED_TRACE(std::string(row.name) + (*row.label ? " " : "") + row.label);
        Check(row, dir / (L"trace-" + std::to_wstring(i)));
    }
}

// The functions interface.txt gives an array, from the file in the checkout:
// the table must have each, and no other.
std::set<std::string> AnnotatedWithArrays()
{
    std::string path = "Z:" + std::string(ARRAYS_INTERFACE_TXT);  // Wine's drive of the whole file system
    std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, NULL, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.pop_back();
    std::set<std::string> names;
    std::string function, text = ReadFileBytes(wide);
    std::istringstream in(text);
    auto finish = [&] {
        size_t open = function.find('(');
        if (open != std::string::npos && function.find('[', open) != std::string::npos)
            names.insert(function.substr(0, open));
        function.clear();
    };
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        if (line[0] != ' ' && line[0] != '\t')  // a declaration goes on over the lines that start with spaces
            finish();
        function += line;
    }
    finish();
    return names;
}

TEST(ArrayTable, HasEveryFunctionTheAnnotationGivesAnArrayAndNoOther)
{
    std::set<std::string> annotated = AnnotatedWithArrays();
    ASSERT_FALSE(annotated.empty()) << "read " << ARRAYS_INTERFACE_TXT;
    std::set<std::string> table;
    for (const Row& row : Rows())
        table.insert(row.name);
    for (const std::string& name : annotated)
        EXPECT_TRUE(table.count(name)) << name << ": an array the table does not call";
    for (const std::string& name : table)
        EXPECT_TRUE(annotated.count(name)) << name << ": the table's arrays, which interface.txt does not give";
}

}  // namespace
