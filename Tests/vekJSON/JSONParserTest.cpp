#include <gtest/gtest.h>

#include <sstream>

#include <vekCore/StringConversion.h>
#include <vekJSON/JSONArray.h>
#include <vekJSON/JSONObject.h>
#include <vekJSON/JSONParser.h>
#include <vekJSON/JSONValue.h>

#include "JSONTestHelpers.h"

namespace
{
using namespace jsontest;

TEST(JsonParser, ValidDocumentsInEveryForm)
{
    struct Case
    {
        const char* text;
        const char* written;
    };
    // The second column is the compact written form, so white space and comments vanish. It also
    // fixes some choices of this dialect: "-0" is written as 0, and "01" is read as 1.
    const Case cases[] = {
        {"5", "5"},
        {"true", "true"},
        {"null", "null"},
        {"\"lone\"", "\"lone\""},
        {"-0", "0"},
        {"-7", "-7"},
        {"2.5", "2.5"},
        {"[]", "[]"},
        {"[ ]", "[]"},
        {"{}", "{}"},
        {"[1,2]", "[1,2]"},
        {" { \"a\" : [ true , false , null ] , \"b\" : { } } ", "{\"a\":[true,false,null],\"b\":{}}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"1 // trailing comment", "1"},
        {"/* a */ 1 /* b */", "1"},
        {"[1,/*x*/2]//y", "[1,2]"},
        {"[\"\\u0041\\n\"]", "[\"A\\n\"]"},
        {"01", "1"},
        {"[[[[]]]]", "[[[[]]]]"},
        {"[1]\n", "[1]"},
        {"\n\t 7 \r\n", "7"},
        {"{\n        \"indented\": [\n            1.25,\n            \"a long enough text\"\n        ]\n}\n",
         "{\"indented\":[1.25,\"a long enough text\"]}"},
    };
    for (const auto& c : cases)
        for (Form form : c_allForms)
        {
            // The code starts out as a failure, so the test also proves that a successful parse
            // clears it.
            std::error_code error = MakeJsonErrorCode(eJsonError::MalformedArray);
            const JsonValue value = ParseWith(form, c.text, error);
            EXPECT_FALSE(error) << c.text << " (" << FormName(form) << ")";
            // A cleared std::error_code belongs to the system category; a zero left in the JSON
            // category would fail here.
            EXPECT_EQ(&error.category(), &std::system_category()) << c.text << " (" << FormName(form) << ")";
            EXPECT_EQ(value.Serialize(), c.written) << c.text << " (" << FormName(form) << ")";
            // ThrownText gives an empty text when the throwing form does not throw.
            EXPECT_EQ(ThrownText(form, c.text), "") << c.text << " (" << FormName(form) << ")";
        }
}

TEST(JsonParser, ErrorCodesInEveryForm)
{
    struct Case
    {
        const char* text;
        eJsonError code;
    };
    // The code depends on what the parser was waiting for. In "[1,]" a value must follow the
    // comma, so the bracket is a malformed token, while in "[1 2]" the element is complete and the
    // missing comma makes the array malformed. After a complete value, "1 2" leaves a valid token
    // over, but the x in "[1]x" starts no token at all.
    const Case cases[] = {
        {"", eJsonError::MalformedToken},
        {"   ", eJsonError::MalformedToken},
        {"/* only a comment */", eJsonError::MalformedToken},
        {"1 2", eJsonError::LeftOverCharacters},
        {"{\"a\":1}{", eJsonError::LeftOverCharacters},
        {"[1]x", eJsonError::MalformedToken},
        {"[1,]", eJsonError::MalformedToken},
        {"[,1]", eJsonError::MalformedToken},
        {"[1 2]", eJsonError::MalformedArray},
        {"[1", eJsonError::MalformedArray},
        {"[1:2]", eJsonError::MalformedArray},
        {"[", eJsonError::MalformedToken},
        {"{", eJsonError::MalformedObject},
        {"{\"a\":1,}", eJsonError::MalformedObject},
        {"{1:2}", eJsonError::MalformedObject},
        {"{\"a\" 1}", eJsonError::MalformedObject},
        {"{\"a\"}", eJsonError::MalformedObject},
        {"{\"a\":1 \"b\":2}", eJsonError::MalformedObject},
        {"{\"a\":1", eJsonError::MalformedObject},
        {"{\"a\":}", eJsonError::MalformedToken},
        {"[}", eJsonError::MalformedToken},
        {"{]", eJsonError::MalformedObject},
        {"]", eJsonError::MismatchedBraces},
        {"[1]]", eJsonError::MismatchedBraces},
        {"1 /x", eJsonError::MalformedComment},
        {"[1 /* open", eJsonError::MalformedComment},
        {"tru", eJsonError::MalformedLiteral},
        {"[nul]", eJsonError::MalformedLiteral},
        {"00", eJsonError::MalformedNumber},
        {"[1.]", eJsonError::MalformedNumber},
        {"\"abc", eJsonError::MalformedString},
        {"{\"a\nb\":1}", eJsonError::MalformedString},
        {"'a'", eJsonError::MalformedToken},
        {",", eJsonError::MalformedToken},
        {":", eJsonError::MalformedToken},
    };
    for (const auto& c : cases)
        for (Form form : c_allForms)
        {
            std::error_code error;
            const JsonValue value = ParseWith(form, c.text, error);
            EXPECT_EQ(error.value(), static_cast<int>(c.code)) << c.text << " (" << FormName(form) << ")";
            // Error numbers mean something only within their category, so the category is checked
            // as well as the value.
            EXPECT_EQ(&error.category(), &JsonErrorCategory::s_item) << c.text << " (" << FormName(form) << ")";
            // A failed parse must not hand out the part read so far, as with the first element of
            // "[1 2]".
            EXPECT_TRUE(value.IsNull()) << c.text << " (" << FormName(form) << ")";
            EXPECT_EQ(ThrownText(form, c.text), JsonErrorCategory::s_item.message(static_cast<int>(c.code)))
                << c.text << " (" << FormName(form) << ")";
        }
}

TEST(JsonParser, LeftOverTextRaisesItsMessage)
{
    // The table above takes its expected message from the category itself; this literal text would
    // expose a changed wording.
    EXPECT_EQ(ThrownText(Form::NarrowString, "1 2"), "Left-over characters in stream after parsing a JSON value");
}

// Repeats the opening and closing texts the same number of times around the inner one: depth 2
// with "[", "" and "]" gives "[[]]".
std::string Nested(size_t depth, const char* open, const char* inner, const char* close)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(JsonParser, NestingOf128ParsesAnd129IsRefused)
{
    struct Case
    {
        const char* name;
        std::string text;
        int code;
    };
    // The inner text counts towards the depth: 127 object wrappers around "{}" make 128 levels,
    // and 64 pairs of array and object also make 128. Code 10 is NestingTooDeep.
    const Case cases[] = {
        {"128 arrays", Nested(128, "[", "", "]"), 0},
        {"129 arrays", Nested(129, "[", "", "]"), 10},
        {"128 objects", Nested(127, "{\"a\":", "{}", "}"), 0},
        {"129 objects", Nested(128, "{\"a\":", "{}", "}"), 10},
        {"128 mixed", Nested(64, "[{\"k\":", "1", "}]"), 0},
        {"deep unclosed input", std::string(100000, '['), 10},
    };
    for (const auto& c : cases)
        for (Form form : c_allForms)
        {
            std::error_code error;
            const JsonValue value = ParseWith(form, c.text, error);
            EXPECT_EQ(error.value(), c.code) << c.name << " (" << FormName(form) << ")";
            if (c.code == 0)
            {
                // The inputs contain no white space, so the written form has to equal them
                // exactly.
                EXPECT_EQ(value.Serialize(), c.text) << c.name;
            }
        }
}

TEST(JsonParser, ObjectKeepsDuplicatesInOrder)
{
    const JsonValue value = JsonValue::Parse("{\"a\":1,\"b\":true,\"a\":2}");
    // Looks at the storage directly, since lookup by key would show only the first "a".
    const auto& members = value.AsObject().Storage();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second.AsInteger(), 1);
    EXPECT_EQ(members[2].first, "a");
    EXPECT_EQ(members[2].second.AsInteger(), 2);
}

TEST(JsonParser, NumbersKeepTheirKinds)
{
    // These are the largest unsigned and smallest signed 64-bit values, followed by a number one
    // above the unsigned range, which has to become a double. A fraction or an exponent also makes
    // a double, even for a whole value like 1.0 or 1e2.
    const JsonValue value = JsonValue::Parse("[18446744073709551615,-9223372036854775808,-0,1.0,1e2,18446744073709551616]");
    EXPECT_EQ(value.At(0).AsNumber(), JsonNumber(18446744073709551615UL));
    EXPECT_EQ(value.At(1).AsNumber(), JsonNumber(std::numeric_limits<long>::min()));
    EXPECT_EQ(value.At(2).AsNumber().Kind(), eJsonNumberKind::Unsigned);
    EXPECT_TRUE(value.At(3).IsDouble());
    EXPECT_TRUE(value.At(4).IsDouble());
    // This is 2 to the power 64, which a double holds exactly, so an exact comparison is sound.
    EXPECT_EQ(value.At(5).AsDouble(), 18446744073709551616.0);
}

TEST(JsonParser, StringsCarryTheirEscapeFlag)
{
    EXPECT_EQ(JsonValue::Parse("\"a/b\"").Serialize(), "\"a/b\"");
    // The escaped slash is decoded on reading and is not escaped again on writing, so both
    // spellings give the same output.
    EXPECT_EQ(JsonValue::Parse("\"a\\/b\"").Serialize(), "\"a/b\"");
    // Without an escape in the literal the text is written as read.
    EXPECT_EQ(JsonValue::Parse("\"\x7F\"").Serialize(), "\"\x7F\"");
    // Here the literal did contain an escape, and the control character is written as an escape
    // again.
    EXPECT_EQ(JsonValue::Parse("\"\\u0001\"").Serialize(), "\"\\u0001\"");
}

TEST(JsonParser, StreamStateBitsAreLeftAlone)
{
    std::istringstream failing("1 2");
    std::error_code error;
    JsonValue::Parse(failing, error);
    // Code 1 is LeftOverCharacters: the array-free text "1 2" holds a second value.
    EXPECT_EQ(error.value(), 1);
    EXPECT_EQ(failing.rdstate(), std::ios::goodbit);

    std::istringstream good("[1]");
    // With this mask, setting eofbit or failbit would throw, so the parse succeeds only if it
    // reaches the end without touching the state bits.
    good.exceptions(std::ios::eofbit | std::ios::failbit);
    const JsonValue value = JsonValue::Parse(good);
    EXPECT_EQ(value.Serialize(), "[1]");
    EXPECT_EQ(good.rdstate(), std::ios::goodbit);
    // Asks the buffer directly, because reading through the stream would itself set eofbit.
    EXPECT_EQ(good.rdbuf()->sgetc(), std::char_traits<char>::eof()) << "buffer read to its end";

    std::wistringstream wide(L"[1] x");
    // The throwing form must leave the state bits alone on failure too, here with wide characters.
    EXPECT_THROW(JsonValue::Parse(wide), std::invalid_argument);
    EXPECT_EQ(wide.rdstate(), std::ios::goodbit);
}

TEST(JsonParser, StreamFailureStopsAfterTheLastCharacterConsumed)
{
    // The parser consumes the 2, finds that a comma or bracket was due, and stops. The bracket
    // after the 2 may be looked at to end the number but must stay in the stream, so the next read
    // gives "]rest".
    std::istringstream stream("[1 2]rest");
    std::error_code error;
    JsonValue::Parse(stream, error);
    EXPECT_EQ(error.value(), 2);
    std::string rest;
    std::getline(stream, rest);
    EXPECT_EQ(rest, "]rest");
}

TEST(JsonParser, StreamWithoutBufferReadsAsEmpty)
{
    // A stream built on a null buffer has nothing to read from. The parser must treat it like
    // empty text, which gives code 8, MalformedToken, and must not use the null pointer.
    std::istream stream(nullptr);
    std::error_code error;
    JsonValue::Parse(stream, error);
    EXPECT_EQ(error.value(), 8);
}

TEST(JsonParser, FreeStreamFunctionsMatchParse)
{
    std::istringstream narrow("{\"k\":[1]}");
    EXPECT_EQ(_PerformNarrowStreamParsing(narrow).Serialize(), "{\"k\":[1]}");
    std::wistringstream wide(L"[true]");
    std::error_code error;
    EXPECT_EQ(_PerformStreamParsing(wide, error).Serialize(), "[true]");
    EXPECT_FALSE(error);
}

TEST(JsonParser, WideSurrogatePairBecomesOneCharacter)
{
    // The pair D83D and DE00 combines to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in
    // UTF-8. Converting each half alone would give two invalid sequences. The pair appears as key
    // and as value, so both are covered.
    const JsonValue value = JsonValue::Parse(std::wstring(L"{\"\\ud83d\\ude00\":\"\\ud83d\\ude00\"}"));
    const auto& member = value.AsObject().Storage().at(0);
    EXPECT_EQ(member.first, "\xF0\x9F\x98\x80");
    EXPECT_EQ(member.second.AsString(), "\xF0\x9F\x98\x80");
}

TEST(JsonParser, WideTextBeyondUnicodeRaisesRangeErrorInBothForms)
{
    // Unicode ends at 0x10FFFF, so this character is the first with no UTF-8 form.
    const std::wstring text{L'[', L'"', static_cast<wchar_t>(0x110000), L'"', L']'};
    EXPECT_THROW(JsonValue::Parse(text), std::range_error);
    // Preset to code 2, so the check below can tell whether the parser touched it before the
    // exception left.
    std::error_code error = MakeJsonErrorCode(eJsonError::MalformedArray);
    EXPECT_THROW(JsonValue::Parse(text, error), std::range_error);
    EXPECT_EQ(error.value(), 2) << "the code is unchanged when an exception passes";
    std::wistringstream stream(text);
    EXPECT_THROW(JsonValue::Parse(stream, error), std::range_error);
}

TEST(JsonParser, WideEndOfInputValueInsideAStringEndsItInEveryForm)
{
    // As a wide character this has the same bits as the end-of-file value of the wide stream
    // traits, so a stream reader cannot tell the two apart. The string form has to stop there as
    // well, or the forms would disagree.
    const wchar_t endOfInput = static_cast<wchar_t>(-1);
    // The second text puts an escape before the special character, so the end is also met after an
    // escape has been decoded.
    for (const std::wstring& text : {std::wstring{L'"', L'a', endOfInput, L'"'},
                                     std::wstring{L'"', L'\\', L'n', endOfInput, L'"'}})
    {
        std::error_code fromString;
        JsonValue::Parse(text, fromString);
        std::wistringstream stream(text);
        std::error_code fromStream;
        JsonValue::Parse(stream, fromStream);
        // Code 7 is MalformedString: the closing quote after the special character is not reached.
        EXPECT_EQ(fromString.value(), 7) << text.size();
        EXPECT_EQ(fromStream.value(), fromString.value()) << text.size();
    }
}

// Valid JSON whose "\u" escapes are no Unicode text: a lone low surrogate, a high one followed
// by another character, in a value, an element and a member.
constexpr const char* c_unpairedSurrogateTexts[] = {"\"\\udc00\"", "[\"\\ud800\\u0041\"]", "{\"k\":\"\\udfff\"}",
                                                    "{\"\\udc00\":1}"};

TEST(JsonParser, UnpairedSurrogateEscapeIsAMalformedStringInTheErrorCodeForms)
{
    for (const char* text : c_unpairedSurrogateTexts)
        for (Form form : c_allForms)
        {
            std::error_code error = MakeJsonErrorCode(eJsonError::MalformedArray);
            JsonValue value = JsonValue::Parse(std::string("1"), error);
            ASSERT_NO_THROW(value = ParseWith(form, text, error)) << text << ", " << FormName(form);
            EXPECT_EQ(error, MakeJsonErrorCode(eJsonError::MalformedString)) << text << ", " << FormName(form);
            EXPECT_TRUE(value.IsNull()) << text << ", " << FormName(form);
        }
}

TEST(JsonParser, UnpairedSurrogateEscapeKeepsTheConversionErrorInTheNarrowThrowingForms)
{
    for (const char* text : c_unpairedSurrogateTexts)
    {
        EXPECT_THROW(JsonValue::Parse(std::string(text)), exInvalidUtf16) << text;
        std::istringstream stream(text);
        EXPECT_THROW(JsonValue::Parse(stream), exInvalidUtf16) << text;
    }
}

TEST(JsonParser, SurrogatePairEscapeParsesInTheErrorCodeForms)
{
    for (Form form : c_allForms)
    {
        std::error_code error;
        const JsonValue value = ParseWith(form, "{\"\\ud83d\\ude00\":[\"\\ud83d\\ude00\"]}", error);
        EXPECT_FALSE(error) << FormName(form);
        EXPECT_EQ(value.Serialize(), "{\"\xF0\x9F\x98\x80\":[\"\xF0\x9F\x98\x80\"]}") << FormName(form);
    }
}

TEST(JsonParser, BaseClassMembersParseThroughVirtualCharacters)
{
    const std::string text = "{\"a\":[1,{\"b\":null}]} ";
    JsonStringParser<char> parser(text);
    JsonParser<char>& base = parser;
    JsonParser<char>::Token token;
    // ParseValue works on a token that has already been read, so the first one must be fetched
    // before the call.
    base.GetNextToken(token);
    const JsonValue value = base.ParseValue(token);
    EXPECT_FALSE(token.m_error);
    // ParseValue leaves the token after the value in its argument. With the trailing space
    // skipped, that is the end of the input.
    EXPECT_EQ(token.m_kind, JsonParser<char>::Token::Kind::End);
    EXPECT_EQ(value.Serialize(), "{\"a\":[1,{\"b\":null}]}");
}

TEST(JsonErrorCategory, NameAndMessages)
{
    EXPECT_STREQ(JsonErrorCategory::s_item.name(), "vekJSON");
    struct Case
    {
        int code;
        const char* text;
    };
    // Codes 1 to 11 have their own message. Their neighbours 0 and 12, and a negative code, check
    // that anything outside that range gets the fallback text.
    const Case cases[] = {
        {1, "Left-over characters in stream after parsing a JSON value"},
        {2, "Malformed array literal"},
        {3, "Malformed comment"},
        {4, "Malformed literal"},
        {5, "Malformed object literal"},
        {6, "Malformed numeric literal"},
        {7, "Malformed string literal"},
        {8, "Malformed token"},
        {9, "Mismatched braces"},
        {10, "Nesting too deep"},
        {11, "Unexpected token"},
        {0, "Unknown JSON error"},
        {12, "Unknown JSON error"},
        {-1, "Unknown JSON error"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(JsonErrorCategory::s_item.message(c.code), c.text) << c.code;
        // Goes through std::error_code as well, which is how callers of the parser receive the
        // message.
        const std::error_code code(c.code, JsonErrorCategory::s_item);
        EXPECT_STREQ(code.category().name(), "vekJSON") << c.code;
        EXPECT_EQ(code.message(), c.text) << c.code;
    }
    EXPECT_EQ(MakeJsonErrorCode(eJsonError::NestingTooDeep), std::error_code(10, JsonErrorCategory::s_item));
}
} // namespace
