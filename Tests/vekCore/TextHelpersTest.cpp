/*
 * Pins the results of the text helpers at their edges: empty input, malformed separators,
 * characters outside ASCII and buffers that are too small. The calls are independent and share no
 * state. Where a fixed buffer is involved, both the return value and the stored text are checked.
 */
#include <gtest/gtest.h>

#include <vekCore/Printf.h>
#include <vekCore/TextHelpers.h>

namespace
{
TEST(Format, GrowsPastTheFirstBufferAndHandlesTheEmptyFormat)
{
    const std::string hundred(100, 'x');
    EXPECT_EQ(Format("%s", hundred.c_str()), hundred);
    EXPECT_EQ(Format("%d-%s", 42, "y"), "42-y");
    EXPECT_EQ(Format("%s", ""), "");
    // An empty format string is what the test is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    EXPECT_EQ(Format(""), "");
#pragma GCC diagnostic pop
    const std::string large(100000, 'z');
    EXPECT_EQ(Format("<%s>", large.c_str()), "<" + large + ">");
}

TEST(SplitString, SplitsAtEverySeparatorButTheLast)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A separator closes the piece before it, so a trailing one opens no further piece: "a&" gives
    // one piece, while "&a" gives an empty piece and then "a".
    const Case cases[] = {
        {"", {}},
        {"a&b", {"a", "b"}},
        {"a&&b", {"a", "", "b"}},
        {"&a", {"", "a"}},
        {"a&", {"a"}},
        {"&", {""}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitString(c.text.data(), c.text.size(), '&'), c.pieces) << "text: '" << c.text << "'";
    const std::string equals = "=";
    EXPECT_EQ(SplitString(equals.data(), equals.size(), '='), std::vector<std::string>{""});
}

TEST(TextHelpers, TokenizeAndTrim)
{
    EXPECT_EQ(Tokenize("  a, b,,c ", " ,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(Tokenize(" ,, ", " ,").empty());
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
}

TEST(ToUtf8, ConvertsEachWideCharacterOnItsOwn)
{
    EXPECT_EQ(ToUtf8(L"A\u00E9\u20AC"), "A\xC3\xA9\xE2\x82\xAC");
    // Holds the whole code point in one element, which relies on the 32-bit wchar_t of Linux.
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0x1F600))), "\xF0\x9F\x98\x80");
    // A surrogate pair stored as two wide characters becomes two three-byte sequences.
    const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(ToUtf8(pair), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_THROW(ToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);
}

TEST(BoundedPrintf, TruncatesAndAlwaysTerminates)
{
    char buffer[3];
    EXPECT_EQ(sprintf_s(buffer, sizeof buffer, "%.2X", 0xAB), 2);
    EXPECT_STREQ(buffer, "AB");
    // The result counts the characters stored, here 2, and not the 4 that snprintf would report as
    // needed.
    EXPECT_EQ(sprintf_s(buffer, sizeof buffer, "%s", "long"), 2);
    EXPECT_STREQ(buffer, "lo");

    wchar_t wide[25];
    // 17 significant digits after "0." make 19 characters.
    EXPECT_EQ(swprintf_s(wide, 25, L"%.*g", 17, 0.1), 19);
    EXPECT_STREQ(wide, L"0.10000000000000001");
    wchar_t tiny[2];
    // Unlike the narrow version, the wide one gives -1 and an empty string when the text does not
    // fit.
    EXPECT_EQ(swprintf_s(tiny, 2, L"%s", "long"), -1);
    EXPECT_STREQ(tiny, L"");
}
} // namespace
