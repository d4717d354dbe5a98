// How the generated entry points write their arguments, each as interface.txt
// says it is: numbers as their declared type gives them, enumerations and
// flags by name and number, strings quoted, GUIDs braced, points, sizes and
// rectangles by value ("{x,y}", "{x,y,width,height}", as interface.txt's
// records say: records.h), arrays by their elements up to their count,
// objects and handles as addresses, and what a call reads that is kept beside
// calls.txt by its size and file (keep.h). Colours share their type with
// other numbers, so generate.py picks Colour for them by what the
// declaration's type lines say of their type.
#pragma once

#include <windows.h>
#include <gdiplus.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "keep.h"
#include "trace.h"

namespace trace {

using namespace Gdiplus;

inline std::string Number(float v)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

inline std::string Number(double v)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

template <typename T>
std::enable_if_t<std::is_integral<T>::value, std::string> Number(T v)
{
    return std::to_string(v);
}

// A field of a record: a number, or an address.
template <typename T>
std::string Field(T v)
{
    if constexpr (std::is_pointer<T>::value)
        return Pointer(reinterpret_cast<const void*>(v));
    else if constexpr (std::is_enum<T>::value)
        return Number(static_cast<std::underlying_type_t<T>>(v));
    else
        return Number(v);
}

inline std::string Value(const GUID& g) { return Guid(g); }

// Writers a record's fields may name; defined below.
inline std::string Bool(BOOL b);
inline std::string Colour(ARGB argb);
inline std::string HexOf(ULONG_PTR v);

#include "records.h"

template <typename T, typename = void>
struct HasValue : std::false_type {};
template <typename T>
struct HasValue<T, decltype(void(Value(std::declval<const T&>())))> : std::true_type {};

template <typename T, typename = void>
struct IsComplete : std::false_type {};
template <typename T>
struct IsComplete<T, decltype(void(sizeof(T)))> : std::true_type {};

// Whether a T can be written by its value: the library's opaque objects
// (empty classes here), interfaces and other records are written by address.
template <typename T>
constexpr bool kByValue = std::is_arithmetic<T>::value || std::is_enum<T>::value || std::is_pointer<T>::value ||
                          HasValue<T>::value;

template <typename T>
std::string Element(const T& v)
{
    if constexpr (std::is_enum<T>::value)
        return Number(static_cast<std::underlying_type_t<T>>(v));
    else if constexpr (std::is_arithmetic<T>::value)
        return Number(v);
    else if constexpr (std::is_pointer<T>::value)
        return Pointer(reinterpret_cast<const void*>(v));
    else
        return Value(v);
}

template <typename U>
std::string PointerOf(U* p)
{
    return Pointer(reinterpret_cast<const void*>(p));
}

template <typename U>
constexpr bool kReadable = !std::is_function<U>::value && !std::is_void<U>::value && IsComplete<U>::value &&
                           kByValue<std::remove_cv_t<U>>;

// An argument before the call: a pointer to a constant is written by what it
// points to, one to what the library may write by its address.
template <typename T>
std::string Describe(T v)
{
    if constexpr (!std::is_pointer<T>::value) {
        return Element(v);
    } else {
        using U = std::remove_pointer_t<T>;
        if constexpr (std::is_same<std::remove_cv_t<U>, wchar_t>::value) {
            return std::is_const<U>::value ? Text(v) : PointerOf(v);
        } else if constexpr (std::is_const<U>::value && kReadable<U>) {
            std::remove_cv_t<U> value;
            return Peek(v, value) ? Element(value) : PointerOf(v);
        } else {
            return PointerOf(v);
        }
    }
}

// COUNT elements, the first 16 of them written, each by WRITE; never one past
// COUNT, and only the address where the count is not known (negative).
template <typename U, typename Write>
std::string Elements(U* p, INT count, Write write)
{
    if (!p)
        return "NULL";
    if (count < 0)
        return PointerOf(p);
    const INT kShown = 16;
    std::string text = "[";
    for (INT i = 0; i < std::min(count, kShown); ++i) {
        std::remove_cv_t<U> value;
        if (!Peek(p + i, value))
            return text + (i ? ",?]" : "?]");
        text += (i ? "," : "") + write(value);
    }
    return text + (count > kShown ? ",...]" : "]");
}

template <typename U>
std::string Elements(U* p, INT count)
{
    if constexpr (!kReadable<U>)
        return PointerOf(p);
    else
        return Elements(p, count, [](const std::remove_cv_t<U>& value) { return Element(value); });
}


// What the library wrote through a pointer, after the call; nothing where
// it is not a value.
template <typename U>
std::string DescribeOut(U* p)
{
    if constexpr (std::is_same<U, wchar_t>::value) {
        return p ? Text(p) : "";
    } else if constexpr (kReadable<U>) {
        U value;
        return Peek(p, value) ? Element(value) : "";
    } else {
        return "";
    }
}

// The same, written by WRITE (an enumeration's names, a colour).
template <typename U, typename Write>
std::string DescribeOut(U* p, Write write)
{
    std::remove_cv_t<U> value;
    return Peek(p, value) ? write(value) : "";
}

// An array the library wrote, up to COUNT taken after the call.
template <typename U, typename... Write>
std::string OutElements(U* p, INT count, Write... write)
{
    return p ? Elements(p, count, write...) : "";
}

// What an in-and-out pointer points to before the call; its address where it
// cannot be read.
template <typename U>
std::string Pointee(U* p)
{
    if constexpr (kReadable<std::remove_cv_t<U>>) {
        std::remove_cv_t<U> value;
        return Peek(p, value) ? Element(value) : PointerOf(p);
    } else {
        return PointerOf(p);
    }
}

template <typename U, typename Write>
std::string Pointee(U* p, Write write)
{
    std::remove_cv_t<U> value;
    return Peek(p, value) ? write(value) : PointerOf(p);
}

// A count given through a pointer; -1, not known, where it cannot be read.
template <typename T>
INT Deref(const T* p)
{
    T value;
    return Peek(p, value) ? static_cast<INT>(value) : -1;
}

// The lesser of two counts; not known where either is not.
inline INT Least(INT a, INT b)
{
    return a < 0 || b < 0 ? -1 : std::min(a, b);
}

// GdipDrawDriverString's positions: one, the first glyph's, where each glyph
// advances by itself; otherwise one a glyph, LENGTH of them or up to the
// text's end where LENGTH is -1.
inline INT DriverStringPositions(const UINT16* text, INT length, INT flags)
{
    if (flags & DriverStringOptionsRealizedAdvance)
        return 1;
    if (length >= 0)
        return length;
    std::wstring string;
    return ReadString(reinterpret_cast<const WCHAR*>(text), string) ? static_cast<INT>(string.size()) : -1;
}

// A string the library wrote into COUNT characters: up to its end.
inline std::string TextOut(const WCHAR* s, INT count)
{
    size_t readable = s && count > 0 ? ReadableBytes(s, count * sizeof *s) / sizeof *s : 0;
    size_t n = 0;
    while (n < readable && s[n])
        ++n;
    return n < readable ? Quoted(std::wstring(s, n)) : "";
}

inline std::string Bool(BOOL b)
{
    return b == FALSE ? "FALSE" : b == TRUE ? "TRUE" : Number(b);
}

// An enumeration's names, as generate.py finds them in the headers: a table
// ending in a null name.
struct EnumName {
    long long value;
    const char* name;
};

inline std::string NumberIn(long long value, bool hex)
{
    if (!hex || value < 0)
        return std::to_string(value);
    char text[24];
    return "0x" + std::string(text, std::to_chars(text, text + sizeof text, value, 16).ptr);
}

// A value by its name and number, "FillModeWinding(1)"; flags by the names
// of those set, "FontStyleBold|FontStyleUnderline(0x5)", with the bits no
// name covers as a number of their own; the number alone where no name fits.
struct Named {
    const EnumName* names;
    bool flags;
    bool hex;

    template <typename T>
    std::string operator()(T v) const
    {
        long long value;
        if constexpr (std::is_enum<T>::value)
            value = static_cast<std::underlying_type_t<T>>(v);
        else
            value = v;
        std::string number = "(" + NumberIn(value, hex) + ")";
        for (const EnumName* n = names; n->name; ++n)
            if (n->value == value)
                return n->name + number;
        if (!flags || value <= 0)
            return NumberIn(value, hex);
        std::string text;
        long long rest = value;
        for (const EnumName* n = names; n->name && rest; ++n)
            if (n->value > 0 && (rest & n->value) == n->value) {
                text += (text.empty() ? "" : "|") + std::string(n->name);
                rest &= ~n->value;
            }
        if (rest)
            text += (text.empty() ? "" : "|") + NumberIn(rest, true);
        return text + number;
    }
};

// A string of LENGTH characters, or up to its end where LENGTH is -1.
inline std::string TextOf(const WCHAR* s, INT length)
{
    if (length < 0)
        return Text(s);
    size_t readable = s ? ReadableBytes(s, length * sizeof *s) / sizeof *s : 0;
    if (readable < static_cast<size_t>(length))
        return PointerOf(s);
    return Quoted(std::wstring(s, length));
}

inline std::string Colour(ARGB argb)
{
    return Hex(argb, 8);
}

inline std::string HexOf(ULONG_PTR v)
{
    return Hex(v, 2 * sizeof v);
}

// A count of bytes to keep: none where it is not known.
inline size_t Bytes(INT count)
{
    return count > 0 ? static_cast<size_t>(count) : 0;
}

// The pixels of WIDTH x HEIGHT in FORMAT, rows STRIDE bytes apart.
inline std::string KeepScan(const char* name, const void* scan0, INT width, INT height, INT stride, PixelFormat format,
                            const std::string& number)
{
    long long row = (static_cast<long long>(width) * GetPixelFormatSize(format) + 7) / 8;
    return KeepRows(name, scan0, row, height, stride, number);
}

// The bits handed back to unlock a bitmap, where it was locked for writing.
inline std::string KeepUnlocked(const char* name, const void* bitmap, const BitmapData* data, const std::string& number)
{
    UINT flags = 0;
    BitmapData d;
    if (!TakeLock(bitmap, flags) || !(flags & ImageLockModeWrite) || !Peek(data, d))
        return "";
    long long row = (static_cast<long long>(d.Width) * GetPixelFormatSize(d.PixelFormat) + 7) / 8;
    return KeepRows(name, d.Scan0, row, d.Height, d.Stride, number);
}

// The bytes of a GDI DIB's bits that its header describes; not known (-1) for
// a header that cannot be read or a compressed one.
inline INT DibBytes(const BITMAPINFO* info)
{
    BITMAPINFOHEADER h;
    if (!Peek(reinterpret_cast<const BITMAPINFOHEADER*>(info), h) || h.biWidth <= 0 || h.biHeight == 0)
        return -1;
    if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS)
        return h.biSizeImage ? static_cast<INT>(h.biSizeImage) : -1;
    long long stride = (static_cast<long long>(h.biWidth) * h.biBitCount + 31) / 32 * 4;
    long long rows = h.biHeight < 0 ? -static_cast<long long>(h.biHeight) : h.biHeight;
    long long n = stride * rows;
    return n > 0x7fffffff ? -1 : static_cast<INT>(n);
}

// A colour the library wrote; nothing where it cannot be read.
inline std::string ColourOut(const ARGB* p)
{
    ARGB value;
    return Peek(p, value) ? Colour(value) : "";
}

inline std::string Colours(const ARGB* p, INT count)
{
    return Elements(p, count, Colour);
}

}  // namespace trace
