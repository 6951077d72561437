#pragma once

// Shared declarations of the JSON library: the export macro, the type and number-kind
// enumerations, the single-owner pointer and the UTF-8 / wide text converter.

#include <codecvt>
#include <cstdint>
#include <locale>
#include <stdexcept>
#include <string>
#include <type_traits>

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
    std::string result;
    result.reserve(text.size());
    const size_t length = text.size();
    for (size_t position = 0; position < length; ++position)
    {
        uint32_t codePoint = static_cast<uint32_t>(text[position]);
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && position + 1 < length)
        {
            const uint32_t low = static_cast<uint32_t>(text[position + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                ++position;
            }
        }
        if (codePoint < 0x80)
            result += static_cast<char>(codePoint);
        else if (codePoint < 0x800)
        {
            result += static_cast<char>(0xC0 | (codePoint >> 6));
            result += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
        else if (codePoint < 0x10000)
        {
            result += static_cast<char>(0xE0 | (codePoint >> 12));
            result += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
        else if (codePoint <= 0x10FFFF)
        {
            result += static_cast<char>(0xF0 | (codePoint >> 18));
            result += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
        else
            throw std::range_error("wstring_convert::to_bytes");
    }
    return result;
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
