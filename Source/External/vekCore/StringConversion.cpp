/*
 * Converts text between UTF-8, UTF-16 and wide strings one code point at a time, with no state
 * kept between calls. Decoding assembles and checks each code point before storing it. Both
 * encoding directions pass theirs to AppendUtf8Bytes, which does not reject surrogates, so bad
 * values are refused here first. Input that fails a check ends the call with an exception, never a
 * partial result.
 */
#include "StringConversion.h"

#include "Utf8Encoder.h"

namespace
{
bool IsSurrogate(unsigned long codePoint)
{
    return codePoint >= 0xD800 && codePoint <= 0xDFFF;
}
} // namespace

std::string ConvertString_WSTRING_to_UTF8(const std::wstring& text)
{
    std::string result;
    result.reserve(text.size());
    for (wchar_t character : text)
    {
        // A negative wchar_t becomes a large unsigned value here, so the range test below refuses
        // it.
        const unsigned long codePoint = static_cast<std::make_unsigned_t<wchar_t>>(character);
        if (IsSurrogate(codePoint) || codePoint > 0x10FFFF)
            throw exInvalidCodePoint("wide text holds a character that is not a Unicode scalar value");
        AppendUtf8Bytes(result, static_cast<uint32_t>(codePoint));
    }
    return result;
}

std::wstring ConvertString_UTF8_to_WSTRING(const std::string& text)
{
    std::wstring result;
    result.reserve(text.size());
    const size_t length = text.size();
    size_t position = 0;
    while (position < length)
    {
        const unsigned char lead = static_cast<unsigned char>(text[position]);
        if (lead < 0x80)
        {
            result += static_cast<wchar_t>(lead);
            ++position;
            continue;
        }
        // The lead byte fixes how many bytes follow, its own payload bits and the smallest value
        // that needs this length. Stray continuation bytes (0x80 to 0xBF) and leads from 0xF8 up
        // match no branch and are refused.
        size_t extra;
        unsigned long codePoint;
        unsigned long minimum;
        if ((lead & 0xE0) == 0xC0)
        {
            extra = 1;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            extra = 2;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            extra = 3;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }
        else
            throw exInvalidUtf8("invalid UTF-8 lead byte");
        // Checked before the loop reads ahead: E2 with one byte after it gives 2 <= 2 and throws.
        if (length - position <= extra)
            throw exInvalidUtf8("truncated UTF-8 sequence");
        for (size_t i = 1; i <= extra; ++i)
        {
            const unsigned char next = static_cast<unsigned char>(text[position + i]);
            if ((next & 0xC0) != 0x80)
                throw exInvalidUtf8("invalid UTF-8 continuation byte");
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80.
        if (codePoint < minimum)
            throw exInvalidUtf8("overlong UTF-8 sequence");
        if (IsSurrogate(codePoint) || codePoint > 0x10FFFF)
            throw exInvalidCodePoint("UTF-8 text encodes a character that is not a Unicode scalar value");
        result += static_cast<wchar_t>(codePoint);
        position += extra + 1;
    }
    return result;
}

std::string ConvertString_UTF16_to_UTF8(const std::u16string& text)
{
    std::string result;
    result.reserve(text.size());
    for (size_t position = 0; position < text.size(); ++position)
    {
        const unsigned long unit = text[position];
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            if (position + 1 >= text.size())
                throw exInvalidUtf16("high surrogate at the end of UTF-16 text");
            const unsigned long low = text[position + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                throw exInvalidUtf16("high surrogate not followed by a low surrogate");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            AppendUtf8Bytes(result, static_cast<uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            // Steps over the low half, which the loop would otherwise meet as a lone surrogate.
            ++position;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            throw exInvalidUtf16("low surrogate without a high surrogate");
        else
            AppendUtf8Bytes(result, static_cast<uint32_t>(unit));
    }
    return result;
}
