#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utf8Encoder.h"

// printf-style formatting into a std::string. The first buffer holds twice the format's
// length; a buffer that is too small is replaced by one of exactly the needed size.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...)
{
    // An encoding error doubles the buffer; this many doublings give up with an empty text.
    constexpr int c_maxEncodingRetries = 16;
    size_t size = 2 * std::strlen(format);
    int encodingRetries = 0;
    for (;;)
    {
        std::vector<char> buffer(size);
        va_list arguments;
        va_start(arguments, format);
        const int needed = std::vsnprintf(buffer.data(), size, format, arguments);
        va_end(arguments);
        if (needed >= 0 && static_cast<size_t>(needed) < size)
            return std::string(buffer.data());
        if (needed >= 0)
            size = static_cast<size_t>(needed) + 1;
        else if (++encodingRetries > c_maxEncodingRetries)
            return std::string();
        else
            size = size ? size * 2 : 1;
    }
}

// Each wide character is one code point; a UTF-16 surrogate value becomes a three-byte
// sequence of its own. Values above U+10FFFF raise std::range_error.
inline std::string ToUtf8(const std::wstring& text)
{
    std::string result;
    result.reserve(text.size());
    for (wchar_t character : text)
    {
        const auto codePoint = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(character));
        if (codePoint > 0x10FFFF)
            throw std::range_error("ToUtf8: code point above U+10FFFF");
        AppendUtf8Bytes(result, static_cast<uint32_t>(codePoint));
    }
    return result;
}

// Pieces between separators; empty pieces stay, but a separator at the very end adds none.
inline std::vector<std::string> SplitString(const char* text, size_t length, char separator)
{
    std::vector<std::string> pieces;
    size_t position = 0;
    while (position < length)
    {
        const void* found = std::memchr(text + position, separator, length - position);
        if (!found)
        {
            pieces.emplace_back(text + position, length - position);
            break;
        }
        const size_t end = static_cast<const char*>(found) - text;
        pieces.emplace_back(text + position, end - position);
        position = end + 1;
    }
    return pieces;
}

inline std::vector<std::string> Split(const std::string& text, char separator)
{
    return SplitString(text.data(), text.size(), separator);
}

// The non-empty runs of text between any of the delimiters.
inline std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        const size_t end = text.find_first_of(delimiters, start);
        tokens.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return tokens;
}

// The text without leading and trailing blanks, tabs, carriage returns and line feeds.
inline std::string Trim(const std::string& text)
{
    static const char* const c_blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(c_blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(c_blanks);
    return text.substr(first, last - first + 1);
}

// The value of one hexadecimal digit of either case; -1 for any other character.
inline int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}
