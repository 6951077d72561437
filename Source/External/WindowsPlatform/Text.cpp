#include "detail/Text.h"

#include <cctype>

namespace WindowsPlatformDetail
{
void AppendWide(std::wstring& wide, std::string_view utf8)
{
    size_t at = 0;
    while (at < utf8.size())
    {
        const unsigned char lead = static_cast<unsigned char>(utf8[at]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        bool valid = length != 0 && at + length <= utf8.size();
        for (size_t i = 1; valid && i < length; ++i)
        {
            const unsigned char next = static_cast<unsigned char>(utf8[at + i]);
            if ((next >> 6) != 0x2)
                valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid && (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (!valid)
        {
            wide.push_back(static_cast<wchar_t>(lead));
            ++at;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(code));
        at += length;
    }
}

std::wstring Widen(const std::string& utf8)
{
    std::wstring wide;
    wide.reserve(utf8.size());
    AppendWide(wide, utf8);
    return wide;
}

std::string Narrow(const std::wstring& wide)
{
    std::string utf8;
    utf8.reserve(wide.size());
    for (wchar_t character : wide)
    {
        char32_t code = static_cast<char32_t>(character);
        // Values with no UTF-8 form become U+FFFD, written as EF BF BD.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        if (code < 0x80)
            utf8.push_back(static_cast<char>(code));
        else if (code < 0x800)
        {
            utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else if (code < 0x10000)
        {
            // For 0x20AC the three bytes are E2 82 AC.
            utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        else
        {
            utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return utf8;
}

std::string Lower(std::string text)
{
    // Goes through unsigned char because tolower is undefined for negative values other than EOF;
    // multi-byte characters are handled as separate bytes.
    for (char& character : text)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return text;
}

bool EqualNoCase(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(left[i])) != std::tolower(static_cast<unsigned char>(right[i])))
            return false;
    return true;
}
}  // namespace WindowsPlatformDetail
