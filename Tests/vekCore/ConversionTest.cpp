#include <gtest/gtest.h>

#include <vekCore/StringConversion.h>

namespace
{
TEST(StringConversion, RoundTripsValidText)
{
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::wstring wide = ConvertString_UTF8_to_WSTRING(utf8);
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
    EXPECT_THROW(ConvertString_UTF8_to_WSTRING("\xED\xA0\x80"), exInvalidCodePoint) << "encoded surrogate";
    EXPECT_THROW(ConvertString_UTF8_to_WSTRING("\xF4\x90\x80\x80"), exInvalidCodePoint) << "above U+10FFFF";

    EXPECT_THROW(ConvertString_WSTRING_to_UTF8(std::wstring(1, static_cast<wchar_t>(0xD800))), exInvalidCodePoint);
    EXPECT_THROW(ConvertString_WSTRING_to_UTF8(std::wstring(1, static_cast<wchar_t>(0x110000))), exInvalidCodePoint);

    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string(1, u'\xD800')), exInvalidUtf16) << "lone high";
    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string(1, u'\xDC00')), exInvalidUtf16) << "lone low";
    EXPECT_THROW(ConvertString_UTF16_to_UTF8(std::u16string{u'\xD800', u'A'}), exInvalidUtf16) << "high then letter";
}
} // namespace
