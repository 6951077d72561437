/*
 * Checks the text written for JSON values, as narrow UTF-8 and as wide text, through Serialize,
 * Format and streams. Covered are member order, string escaping, the digits of numbers, the size
 * estimate made before writing, and what remains after a failed conversion. Doubles are compared
 * both by reading them back and against printf, over chosen values and many bit patterns. The last
 * part switches the process to a locale with a decimal comma, which must change neither reading
 * nor writing.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <TestSupport.h>
#include <vekJSON/JSONArray.h>
#include <vekJSON/JSONObject.h>
#include <vekJSON/JSONPrivateImpl.h>
#include <vekJSON/JSONValue.h>

#include "JSONTestHelpers.h"

namespace
{
using jsontest::Widen;

TEST(JsonWriter, ObjectIsCompactInStoredOrderWithDuplicates)
{
    // The second "b" must be written as well: the writer follows the stored members and neither
    // sorts nor merges them.
    const JsonValue object = JsonValue::ObjectType({{"b", JsonValue(1)}, {"a", JsonValue(true)}, {"b", JsonValue()}});
    EXPECT_EQ(object.Serialize(), "{\"b\":1,\"a\":true,\"b\":null}");
    EXPECT_EQ(JsonValue::ArrayType().Serialize(), "[]");
    EXPECT_EQ(JsonValue::ObjectType().Serialize(), "{}");
    EXPECT_EQ(JsonValue::ArrayType({JsonValue(false), JsonValue::ArrayType(1), JsonValue::ObjectType()}).Serialize(),
              "[false,[null],{}]");
}

TEST(JsonWriter, EscapesFlaggedStrings)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"backspace", "\b", "\\b"},
        {"tab", "\t", "\\t"},
        {"line feed", "\n", "\\n"},
        {"form feed", "\f", "\\f"},
        {"carriage return", "\r", "\\r"},
        {"quotation mark", "\"", "\\\""},
        {"backslash", "\\", "\\\\"},
        {"NUL", std::string(1, '\0'), "\\u0000"},
        {"0x01", "\x01", "\\u0001"},
        {"vertical tab", "\x0B", "\\u000b"},
        {"0x1F", "\x1F", "\\u001f"},
        {"slash", "/", "/"},
        {"DEL", "\x7F", "\x7F"},
        {"UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
        {"mixed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
    };
    for (const auto& c : cases)
    {
        // The flag is forced on, so that even text such as "/" goes through the escaping path and
        // shows that it is left alone there.
        const JsonValue value = JsonValue::StringType(c.text, true);
        EXPECT_EQ(value.Serialize(), "\"" + c.written + "\"") << c.name;
        // Looks at the first byte only, which is enough to skip the UTF-8 case; a new case with
        // non-ASCII text further in would need a better test. The cast matters where char is
        // signed, since 0xC3 would be negative and pass as ASCII.
        if (static_cast<unsigned char>(c.text[0]) < 0x80)
        {
            std::wstring wide;
            value.Format(wide);
            EXPECT_EQ(wide, L"\"" + Widen(c.written) + L"\"") << c.name;
        }
        const JsonValue key = JsonValue::ObjectType({{c.text, JsonValue(1)}});
        EXPECT_EQ(key.Serialize(), "{\"" + c.written + "\":1}") << c.name << " as key";
    }
}

TEST(JsonWriter, UnflaggedStringIsCopiedUnchanged)
{
    EXPECT_EQ(JsonValue::StringType(std::string("a\"b")).Serialize(), "\"a\\\"b\"");
    // With the flag cleared by the caller the inner quotation mark is written bare and the result
    // is no valid JSON. Whoever passes false must know that the text needs no escaping.
    EXPECT_EQ(JsonValue::StringType(std::string("a\"b"), false).Serialize(), "\"a\"b\"");
    // Keys carry no flag: always escaped.
    EXPECT_EQ(JsonValue::ObjectType({{"a\tb", JsonValue(1)}}).Serialize(), "{\"a\\tb\":1}");
}

TEST(JsonWriter, NumberFormats)
{
    struct Case
    {
        const char* name;
        JsonValue value;
        const char* written;
    };
    // Doubles get up to 17 significant digits without trailing zeros, so 0.1 shows its rounding
    // and 100.0 is written as 100, with nothing left to mark it as a double. From 1e17 on the
    // exponent form is used. NaN and the infinities become null, as JSON has no text for them.
    const Case cases[] = {
        {"zero", JsonValue(0), "0"},
        {"negative int", JsonValue(-42), "-42"},
        {"smallest long", JsonValue(std::numeric_limits<long>::min()), "-9223372036854775808"},
        {"largest unsigned long", JsonValue(std::numeric_limits<unsigned long>::max()), "18446744073709551615"},
        {"0.1", JsonValue(0.1), "0.10000000000000001"},
        {"100.0", JsonValue(100.0), "100"},
        {"1.0", JsonValue(1.0), "1"},
        {"1e21", JsonValue(1e21), "1e+21"},
        {"1e17", JsonValue(1e17), "1e+17"},
        {"-0.0", JsonValue(-0.0), "-0"},
        {"2.5", JsonValue(2.5), "2.5"},
        {"most negative finite", JsonValue(-DBL_MAX), "-1.7976931348623157e+308"},
        {"smallest subnormal", JsonValue(-4.9406564584124654e-324), "-4.9406564584124654e-324"},
        {"NaN", JsonValue(std::nan("")), "null"},
        {"infinity", JsonValue(std::numeric_limits<double>::infinity()), "null"},
        {"negative infinity", JsonValue(-std::numeric_limits<double>::infinity()), "null"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value.Serialize(), c.written) << c.name;
        std::wstring wide;
        c.value.Format(wide);
        EXPECT_EQ(wide, Widen(c.written)) << c.name;
    }
}

TEST(JsonWriter, DoublesReadBackToTheSameValue)
{
    // Seventeen significant digits identify every finite double, so the value read back must be
    // equal and not just close. The list includes the smallest subnormal, the smallest normal and
    // the largest double.
    for (double value : {0.1, 1.0 / 3, 123456.789, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.2345})
    {
        const JsonValue parsed = JsonValue::Parse(JsonValue(value).Serialize());
        EXPECT_EQ(parsed.AsDouble(), value) << value;
    }
}

TEST(JsonWriter, DoublesAreWrittenAsPrintfWritesThemWithSeventeenDigits)
{
    const struct
    {
        const char* name;
        double value;
    } c_cases[] = {
        {"zero", 0.0},
        {"negative zero", -0.0},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
        {"largest subnormal", 2.2250738585072009e-308},
        {"smallest normal", DBL_MIN},
        {"largest double", DBL_MAX},
        {"most negative double", -DBL_MAX},
        {"one tenth", 0.1},
        {"one third", 1.0 / 3},
        {"one", 1.0},
        {"hundred", 100.0},
        {"2^53", 9007199254740992.0},
        {"integral below 10^17", 12345678901234568.0},
        {"largest double below 10^17", 99999999999999984.0},
        {"10^17", 1e17},
        {"integral above 10^17", 123456789012345680.0},
        {"10^21", 1e21},
        {"10^23", 1e23},
        {"fixed down to 10^-4", 0.0001},
        {"exponent below 10^-4", 0.00001234},
        {"negative fraction", -1.2345},
        {"exact tie at the eighteenth digit", 12056327.0517578125},
        {"rounds up into the next power of ten", 9.9999999999999999e22},
        {"10^-5", 1e-5},
        {"2^-25, a tie far below one", 2.98023223876953125e-08},
    };
    // An empty string means that the texts agree; otherwise it describes the difference and is
    // printed.
    for (const auto& c : c_cases)
        EXPECT_EQ(jsontest::DoubleWritingMismatch(c.value), "") << c.name;

    // Random bit patterns cover every exponent and digit string, half of them with the
    // magnitudes of everyday numbers (2^-30 to 2^80); NaN and the infinities have no JSON
    // text and are written as null instead.
    std::mt19937_64 bits(20261226);
    size_t mismatches = 0;
    // Runs 2^18 patterns but stops after ten mismatches, so that a broken writer does not flood
    // the output. The fixed seed gives the same patterns on each run.
    for (int i = 0; i < (1 << 18) && mismatches < 10; ++i)
    {
        uint64_t pattern = bits();
        // Odd rounds keep the sign and the 52 fraction bits and replace the exponent field. The
        // remainder lies between 0 and 110, so the field runs from 993 to 1103, which is 2^-30 to
        // 2^80 after taking off the bias of 1023.
        if (i % 2)
            pattern = (pattern & 0x800FFFFFFFFFFFFFULL) | (static_cast<uint64_t>(1023 - 30 + (pattern >> 52) % 111) << 52);
        double value;
        // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
        std::memcpy(&value, &pattern, sizeof(value));
        if (!std::isfinite(value))
            continue;
        const std::string mismatch = jsontest::DoubleWritingMismatch(value);
        if (!mismatch.empty())
        {
            ++mismatches;
            // The pattern in hex is enough to rebuild the exact double that failed.
            ADD_FAILURE() << "bits " << std::hex << pattern << ": " << mismatch;
        }
    }
}

TEST(JsonWriter, FormatAppendsToExistingText)
{
    std::string narrow = "prefix:";
    // Format adds to the string it is given, where Serialize returns a new one.
    JsonValue::ArrayType({JsonValue(1)}).Format(narrow);
    EXPECT_EQ(narrow, "prefix:[1]");
    std::wstring wide = L"prefix:";
    JsonValue(true).Format(wide);
    EXPECT_EQ(wide, L"prefix:true");
}

TEST(JsonWriter, WideWriterConvertsUtf8)
{
    const JsonValue value = JsonValue::ObjectType(
        {{"caf\xC3\xA9", JsonValue::StringType(std::string("\xF0\x9F\x98\x80\n"))}, {"n", JsonValue(-1.5)}});
    std::wstring wide;
    value.Format(wide);
    // The four UTF-8 bytes of 0x1F600 become one wide character, while the line feed is still
    // escaped into a backslash and an n.
    EXPECT_EQ(wide, (std::wstring{L'{', L'"', L'c', L'a', L'f', 0xE9, L'"', L':', L'"', 0x1F600, L'\\', L'n', L'"'} + L",\"n\":-1.5}"));
}

TEST(JsonWriter, WideWriterRefusesInvalidUtf8Key)
{
    const JsonValue value = JsonValue::ObjectType({{"\xFF", JsonValue(1)}});
    std::wstring wide = L"x";
    try
    {
        value.Format(wide);
        FAIL() << "no exception";
    }
    catch (const std::range_error& error)
    {
        EXPECT_STREQ(error.what(), "wstring_convert::from_bytes");
    }
    // The brace was appended before the key failed to convert, and nothing is rolled back. After
    // an exception the caller has to discard the partial text.
    EXPECT_EQ(wide, L"x{") << "what was written stays";
}

TEST(JsonWriter, SerializesToStreams)
{
    const JsonValue value = JsonValue::ArrayType({JsonValue(1), JsonValue::StringType(std::string("x"))});
    std::ostringstream narrow;
    narrow << "a";
    value.Serialize(narrow);
    EXPECT_EQ(narrow.str(), "a[1,\"x\"]");
    std::wostringstream wide;
    value.Serialize(wide);
    EXPECT_EQ(wide.str(), L"[1,\"x\"]");
}

TEST(JsonWriter, ReserveEstimates)
{
    const JsonValue text = JsonValue::StringType(std::string("abc"));
    // Three characters and two quotation marks.
    EXPECT_EQ(static_cast<const _Private::JsonStringTypeImpl*>(text.Impl())->GetReservedSize(), 5u);
    // 2 + number 5 + string 5 + 20 x 2 for the nested array.
    const JsonValue array = JsonValue::ArrayType({JsonValue(1), JsonValue::StringType(std::string("long text")), JsonValue::ArrayType(2)});
    // Inside an array a string counts a flat 5, although "long text" takes 11 characters with its
    // quotes. The number is an estimate for reserving memory and not a limit on what is written.
    EXPECT_EQ(static_cast<const _Private::JsonArrayTypeImpl*>(array.Impl())->GetReservedSize(), 52u);
    // 2 + (2 + 2 + 5) + (1 + 2 + 4 + 2) + (1 + 2 + 20 x 1).
    const JsonValue object = JsonValue::ObjectType(
        {{"ab", JsonValue(1)}, {"s", JsonValue::StringType(std::string("four"))}, {"o", JsonValue::ObjectType({{"x", JsonValue()}})}});
    // In an object a string member counts its own length plus 2, unlike in an array. The text
    // written below has 34 characters, within the 43 estimated.
    EXPECT_EQ(static_cast<const _Private::JsonObjectTypeImpl*>(object.Impl())->GetReservedSize(), 43u);
    const std::string written = object.Serialize();
    EXPECT_EQ(written, "{\"ab\":1,\"s\":\"four\",\"o\":{\"x\":null}}");
}

TEST(JsonWriter, AsciiTextIsTheSameNarrowAndWide)
{
    const JsonValue value = JsonValue::Parse("{\"a\":[1,-2,3.25,true,null,\"x\\ty\"],\"b\":{}}");
    std::wstring wide;
    value.Format(wide);
    EXPECT_EQ(wide, Widen(value.Serialize()));
}

// A locale whose decimal point is a comma, built into a temporary folder.
class CommaLocale
{
public:
    // LOCPATH makes setlocale search the temporary folder, so the locale need not be installed on
    // the system.
    CommaLocale() : m_path("LOCPATH", m_folder.Path().string())
    {
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (m_folder / "de_DE.UTF-8") + "' >/dev/null 2>&1";
        // localedef can report failure for mere warnings and still write the locale, so a non-zero
        // result only counts when the output is absent as well.
        if (std::system(command.c_str()) != 0 && !std::filesystem::exists(m_folder / "de_DE.UTF-8"))
            return;
        m_active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale()
    {
        // The locale belongs to the whole process; without going back to "C" later tests would run
        // with a decimal comma. This runs before the members, and with them the folder, are
        // destroyed.
        std::setlocale(LC_ALL, "C");
    }
    bool Active() const { return m_active; }

private:
    // Must be declared before m_path, which is initialised from its path.
    vektest::TempFolder m_folder;
    vektest::ScopedEnv m_path;
    bool m_active = false;
};

TEST(JsonLocale, CommaDecimalPointChangesNeitherReadingNorWriting)
{
    CommaLocale locale;
    // Without the locale the checks below would pass and prove nothing, so the test is skipped
    // instead.
    if (!locale.Active())
        GTEST_SKIP() << "localedef could not build a de_DE locale here";
    char check[16];
    // Confirms that the C library really formats with a comma now.
    std::snprintf(check, sizeof(check), "%.1f", 1.5);
    ASSERT_STREQ(check, "1,5") << "the locale should use a decimal comma";

    // Narrow text, wide text and a stream are each read once under the comma locale.
    EXPECT_EQ(JsonValue::Parse("1.5").AsDouble(), 1.5);
    EXPECT_EQ(JsonValue::Parse(L"-2.25e1").AsDouble(), -22.5);
    std::istringstream stream("[0.5]");
    EXPECT_EQ(JsonValue::Parse(stream).At(0).AsDouble(), 0.5);
    EXPECT_EQ(JsonValue(1.5).Serialize(), "1.5");
    std::wstring wide;
    JsonValue(0.25).Format(wide);
    EXPECT_EQ(wide, L"0.25");
}
} // namespace
