#pragma once

#include <stdexcept>
#include <string>

#include "vekCoreExport.h"

// Raised by the conversions below for text they refuse; all are standard exceptions.
class VEKCORE_API exInvalidUtf8 : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
class VEKCORE_API exInvalidUtf16 : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
class VEKCORE_API exInvalidCodePoint : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Wide text holds one code point per wchar_t on Linux. Surrogate code points and values
// above U+10FFFF raise exInvalidCodePoint.
VEKCORE_API std::string ConvertString_WSTRING_to_UTF8(const std::wstring& text);
// Malformed, overlong or truncated sequences raise exInvalidUtf8; encoded surrogates
// raise exInvalidCodePoint.
VEKCORE_API std::wstring ConvertString_UTF8_to_WSTRING(const std::string& text);
// A lone or reversed surrogate raises exInvalidUtf16.
VEKCORE_API std::string ConvertString_UTF16_to_UTF8(const std::u16string& text);
