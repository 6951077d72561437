#pragma once

// Shared declarations of the JSON library: the export macro, the type and number-kind
// enumerations, the single-owner pointer and the UTF-8 / wide text converter.

#include <codecvt>
#include <cstdint>
#include <locale>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <vekCore/TextHelpers.h>
#include <vekCore/UniquePtr.h>

#if defined(_WIN32)
#  if defined(VEKJSON_BUILDING)
#    define VEKJSON_API __declspec(dllexport)
#  else
#    define VEKJSON_API __declspec(dllimport)
#  endif
#else
#  define VEKJSON_API __attribute__((visibility("default")))
#endif

// Members of an exported class that only the library itself calls.
#if defined(_WIN32)
#  define VEKJSON_LOCAL
#else
#  define VEKJSON_LOCAL __attribute__((visibility("hidden")))
#endif

// The number that JsonValue::Type answers.
enum class eJsonType : int
{
    Number = 0,
    Bool = 1,
    String = 2,
    Object = 3,
    Array = 4,
    Null = 5,
};

// How the 64 bits of a JsonNumber are read.
enum class eJsonNumberKind : int32_t
{
    Signed = 0,   // always negative
    Unsigned = 1, // zero and above
    Double = 2,
};

class JsonValue;
class JsonArray;
class JsonObject;
class JsonNumber;

namespace _Private
{
class JsonValueTypeImpl;
}

template <class T>
UniquePtr<T> WrapUnique(T* pointer)
{
    return UniquePtr<T>(pointer);
}

namespace _Private
{
// Wide text to UTF-8. A surrogate pair held as two wide characters (the wide tokenizer
// keeps escape pairs that way) is joined into its code point, so the UTF-8 is the
// character's own; a lone surrogate is encoded as the standard facet encodes it.
inline std::string WideToUtf8(const std::wstring& text)
{
    std::wstring joined;
    joined.reserve(text.size());
    const size_t length = text.size();
    for (size_t position = 0; position < length; ++position)
    {
        const uint32_t unit = static_cast<uint32_t>(text[position]);
        const uint32_t next = position + 1 < length ? static_cast<uint32_t>(text[position + 1]) : 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
        {
            joined += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++position;
        }
        else
            joined += text[position];
    }
    try
    {
        return ToUtf8(joined);
    }
    catch (const std::range_error&)
    {
        throw std::range_error("wstring_convert::to_bytes");
    }
}
} // namespace _Private

// Converts between UTF-8 and wide text; narrow to narrow is a copy. Refused text raises
// std::range_error ("wstring_convert::to_bytes" / "wstring_convert::from_bytes").
template <class Target, class Source>
Target ConvertTo(Source text)
{
    if constexpr (std::is_same_v<Target, Source>)
        return text;
    else if constexpr (std::is_same_v<Target, std::string>)
        return _Private::WideToUtf8(text);
    else
    {
        std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
        return converter.from_bytes(text);
    }
}
