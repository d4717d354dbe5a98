// How the generated entry points write their arguments: by type. Numbers
// (integers, reals, enumerations) as numbers, strings quoted, GUIDs braced,
// points, sizes and rectangles by value ("{x,y}", "{x,y,width,height}"),
// arrays by their elements, objects and handles as addresses. Colours share
// their type with other numbers, so generate.py picks Colour for them by the
// name the declaration gives their type.
#pragma once

#include <windows.h>
#include <gdiplus.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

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

inline std::string Value(const PointF& p) { return "{" + Number(p.X) + "," + Number(p.Y) + "}"; }
inline std::string Value(const Point& p) { return "{" + Number(p.X) + "," + Number(p.Y) + "}"; }
inline std::string Value(const SizeF& s) { return "{" + Number(s.Width) + "," + Number(s.Height) + "}"; }
inline std::string Value(const Size& s) { return "{" + Number(s.Width) + "," + Number(s.Height) + "}"; }
inline std::string Value(const RectF& r)
{
    return "{" + Number(r.X) + "," + Number(r.Y) + "," + Number(r.Width) + "," + Number(r.Height) + "}";
}
inline std::string Value(const Rect& r)
{
    return "{" + Number(r.X) + "," + Number(r.Y) + "," + Number(r.Width) + "," + Number(r.Height) + "}";
}
inline std::string Value(const RECT& r)
{
    return "{" + Number(r.left) + "," + Number(r.top) + "," + Number(r.right) + "," + Number(r.bottom) + "}";
}
inline std::string Value(const CharacterRange& r) { return "{" + Number(r.First) + "," + Number(r.Length) + "}"; }
inline std::string Value(const GUID& g) { return Guid(g); }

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
constexpr bool kReadable = !std::is_function<U>::value && !std::is_void<U>::value && IsComplete<U>::value &&
                           kByValue<std::remove_cv_t<U>>;

template <typename U>
std::string PointerOf(U* p)
{
    return Pointer(reinterpret_cast<const void*>(p));
}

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

// COUNT elements, the first 16 of them written, each by WRITE.
template <typename U, typename Write>
std::string Elements(U* p, INT count, Write write)
{
    if (!p)
        return "NULL";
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

template <typename U>
std::string Describe(U* p, INT count)
{
    return std::is_const<U>::value ? Elements(p, count) : PointerOf(p);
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

template <typename U>
std::string DescribeOut(U* p, INT count)
{
    return kReadable<U> && p ? Elements(p, count) : "";
}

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
