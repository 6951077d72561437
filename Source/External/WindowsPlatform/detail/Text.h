#pragma once

// Text conversions and comparisons the layer shares.

#include <string>
#include <string_view>

namespace WindowsPlatformDetail
{
// UTF-8 to wide text, one wide character per code point; a byte that is not part of a valid
// sequence becomes the character of the same value.
std::wstring Widen(const std::string& utf8);
// The same, appended to wide (the caller reserves its room).
void AppendWide(std::wstring& wide, std::string_view utf8);
// Wide text to UTF-8; values that are not code points become U+FFFD.
std::string Narrow(const std::wstring& wide);
std::string Lower(std::string text);
bool EqualNoCase(const std::string& left, const std::string& right);
}  // namespace WindowsPlatformDetail
