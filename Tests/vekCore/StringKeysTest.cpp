/*
 * Fixes the behaviour of the string hashes, the matching comparisons and the header map built for
 * names that ignore case. Hash and equality have to fold letters alike, or equal names would be
 * missed in a lookup. The hash tests use exact values, so any change to the algorithm shows.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <vekCore/HeaderMap.h>
#include <vekCore/StringKeys.h>

namespace
{
struct HashCase
{
    const char* name;
    std::string text;
    // 0 means that the case-sensitive hash is not checked for this row.
    uint64_t sensitive;
    uint64_t insensitive;
};

TEST(StringKeys, HashesMatchTheirReferenceValues)
{
    // For one letter the hash differs just where the letter does: 'a' (0x61) and 'A' (0x41) give
    // endings 7E and 5E. At eleven letters only every second one counts, so "abcdefghijk" and
    // "aXcXeXgXiXk" collide and equality has to tell them apart.
    const HashCase cases[] = {
        {"empty", "", 0x811C9DC5, 0x811C9DC5},
        {"lower a", "a", 0x00811D69050C5D7E, 0x00811D69050C5D7E},
        {"upper A", "A", 0x00811D69050C5D5E, 0x00811D69050C5D7E},
        {"Content-Type", "Content-Type", 0, 0x7B156D6E35BFB921},
        {"content-type", "content-type", 0, 0x7B156D6E35BFB921},
        {"eleven letters, step 2", "abcdefghijk", 0x1EF2750E537B5021, 0x1EF2750E537B5021},
        {"unsampled letters differ", "aXcXeXgXiXk", 0x1EF2750E537B5021, 0x1EF2750E537B5021},
        {"byte 0xC3 sign-extended", "\xC3", 0xFF7EE296FAF3A2DC, 0xFF7EE296FAF3A2DC},
    };
    for (const auto& c : cases)
    {
        if (c.sensitive)
        {
            EXPECT_EQ(StringAHash()(c.text), c.sensitive) << c.name;
        }
        EXPECT_EQ(StringAHashI()(c.text), c.insensitive) << c.name;
    }
    // A wide 0xE9 enters as 0x00E9, while a narrow byte from 0x80 up is sign-extended, so the two
    // forms hash alike only for ASCII.
    EXPECT_EQ(StringAHashI()(std::wstring(L"\u00E9")), 0x00811D69050C5DF6u) << "wide e-acute zero-extended";
    EXPECT_EQ(StringAHashI()(std::wstring(L"Content-Type")), 0x7B156D6E35BFB921u) << "wide text hashes like narrow";
}

TEST(StringKeys, CaseFoldingIsAsciiOnlyWhateverTheLocale)
{
    // A Latin-1 locale would fold 0xC9 to 0xE9 in tolower; hash and equality must not.
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_FALSE(StringACompareI()(std::string("\xC9"), std::string("\xE9")));
    EXPECT_NE(StringAHashI()(std::string("\xC9")), StringAHashI()(std::string("\xE9")));
    EXPECT_TRUE(StringACompareI()(std::string("QXCRT"), std::string("qxcrt")));
    EXPECT_TRUE(StringACompareI()(std::wstring(L"ApI"), std::wstring(L"aPi")));
    EXPECT_FALSE(StringACompareI()(std::string("api"), std::string("apix")));
    EXPECT_TRUE(StringACompare()(std::string("a"), std::string("a")));
    EXPECT_FALSE(StringACompare()(std::string("a"), std::string("A")));
    // The locale is process-wide, so it is set back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(StandardHeaderMap, KeepsPairsOfOneNameTogetherInInsertionOrder)
{
    StandardHeaderMap headers;
    headers.Add("X-A", "1");
    headers.Add("Other", "o");
    headers.Add("x-a", "2");
    headers.Add("X-a", "3");
    std::vector<std::string> values;
    // Any spelling of the name finds the whole group, and the values come in the order they were
    // added.
    auto [first, last] = headers.equal_range("X-A");
    for (auto it = first; it != last; ++it)
        values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));

    // Iterating the whole map meets the three as one run.
    std::string sequence;
    for (const auto& pair : headers)
        sequence += pair.second;
    // The value "o" may come before or after the run, as in "o123" or "123o", but not inside it.
    EXPECT_NE(sequence.find("123"), std::string::npos) << sequence;
}

TEST(GetSingleHeaderValue, GivesEmptyOneOrRefusesSeveral)
{
    StandardHeaderMap headers;
    // Starts non-empty to show that a missing header counts as success and clears the output.
    std::string value = "stale";
    EXPECT_TRUE(GetSingleHeaderValue(headers, "QXCRT", value));
    EXPECT_EQ(value, "");

    headers.Add("QXCRT", "aes256");
    EXPECT_TRUE(GetSingleHeaderValue(headers, "qxcrt", value));
    EXPECT_EQ(value, "aes256");

    headers.Add("X-A", "1");
    headers.Add("x-a", "2");
    // With several values the answer is false and the output carries an error text, naming the
    // header as the caller spelled it, so the result must be checked before value is used.
    EXPECT_FALSE(GetSingleHeaderValue(headers, "X-A", value));
    EXPECT_EQ(value, "The HTTP Header: 'X-A' has multiple values - incorrect access used.");
}
} // namespace
