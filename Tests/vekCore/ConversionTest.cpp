/*
 * Pins down how text is converted between UTF-8, UTF-16 and wide strings, and which exception each
 * kind of bad input raises. Broken byte sequences, impossible code points and unpaired surrogates
 * are kept apart by type. The last test runs two wide-to-UTF-8 functions over the same values to
 * show where they agree and where they differ.
 */
#include <gtest/gtest.h>

#include <optional>

#include <vekCore/StringConversion.h>
#include <vekCore/TextHelpers.h>

namespace
{
TEST(StringConversion, RoundTripsValidText)
{
    // One character of each encoded length, from one to four bytes: U+0041, U+00E9, U+20AC and
    // U+1F600.
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::wstring wide = ConvertString_UTF8_to_WSTRING(utf8);
    // Expects the last character in a single element, which needs a wchar_t of 32 bits.
    EXPECT_EQ(wide, (std::wstring{L'A', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_EQ(ConvertString_WSTRING_to_UTF8(wide), utf8);
    EXPECT_EQ(ConvertString_UTF16_to_UTF8(u"A\u00E9\u20AC\U0001F600"), utf8);
    EXPECT_EQ(ConvertString_UTF8_to_WSTRING(""), L"");
}

TEST(StringConversion, RefusesMalformedText)
{
    struct Utf8Case
    {
        const char* name;
        std::string text;
    };
    // These fail as byte sequences. "\xC0\xAF" belongs here although its bits would give 0x2F,
    // because a slash must be encoded in one byte.
    const Utf8Case badUtf8[] = {
        {"lone continuation", "\x80"},
        {"truncated two-byte", "\xC3"},
        {"truncated four-byte", "\xF0\x9F\x98"},
        {"overlong slash", "\xC0\xAF"},
        {"bad continuation", "\xC3\x28"},
        {"invalid lead", "\xFF"},
    };
    for (const auto& c : badUtf8)
        EXPECT_THROW(ConvertString_UTF8_to_WSTRING(c.text), exInvalidUtf8) << c.name;
    // Well-formed in shape, but the decoded value is refused, hence the other exception: ED A0 80
    // gives 0xD800, and F4 90 80 80 gives 0x110000.
    EXPECT_THROW(ConvertString_UTF8_to_WSTRING("\xED\xA0\x80"), exInvalidCodePoint) << "encoded surrogate";
    EXPECT_THROW(ConvertString_UTF8_to_WSTRING("\xF4\x90\x80\x80"), exInvalidCodePoint) << "above U+10FFFF";

    EXPECT_THROW(ConvertString_WSTRING_to_UTF8(std::wstring(1, static_cast<wchar_t>(0xD800))), exInvalidCodePoint);
    EXPECT_THROW(ConvertString_WSTRING_to_UTF8(std::wstring(1, static_cast<wchar_t>(0x110000))), exInvalidCodePoint);

    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string(1, u'\xD800')), exInvalidUtf16) << "lone high";
    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string(1, u'\xDC00')), exInvalidUtf16) << "lone low";
    // A high surrogate needs a low one right after it, and 'A' is not one.
    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string{u'\xD800', u'A'}), exInvalidUtf16) << "high then letter";
}
// Both wide-to-UTF-8 conversions share one byte encoder; each keeps its own rule on which
// values it takes. A missing text is a refusal: exInvalidCodePoint for the core conversion,
// std::range_error for ToUtf8.
TEST(Utf8Encoding, BothWideConversionsEncodeAlikeAndRefuseByTheirOwnRules)
{
    struct Case
    {
        uint32_t value;
        std::optional<std::string> core;
        std::optional<std::string> toUtf8;
    };
    // The values sit on both sides of each change in encoded length (0x7F/0x80, 0x7FF/0x800,
    // 0xFFFF/0x10000), at the edges of the surrogate range and at the upper limit. Only the
    // surrogates separate the two functions.
    const Case cases[] = {
        {0x0000, std::string(1, '\0'), std::string(1, '\0')},
        {0x007F, "\x7F", "\x7F"},
        {0x0080, "\xC2\x80", "\xC2\x80"},
        {0x07FF, "\xDF\xBF", "\xDF\xBF"},
        {0x0800, "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {0xD800, std::nullopt, "\xED\xA0\x80"},
        {0xDFFF, std::nullopt, "\xED\xBF\xBF"},
        {0xE000, "\xEE\x80\x80", "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {0x110000, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
    {
        // Built with an explicit length, so that value 0 is a real character and not an empty
        // string.
        const std::wstring text(1, static_cast<wchar_t>(c.value));
        if (c.core)
            EXPECT_EQ(ConvertString_WSTRING_to_UTF8(text), *c.core) << std::hex << c.value;
        else
            EXPECT_THROW(ConvertString_WSTRING_to_UTF8(text), exInvalidCodePoint) << std::hex << c.value;
        if (c.toUtf8)
            EXPECT_EQ(ToUtf8(text), *c.toUtf8) << std::hex << c.value;
        else
            EXPECT_THROW(ToUtf8(text), std::range_error) << std::hex << c.value;
    }
}
} // namespace
