/*
 * Feeds short JSON texts to the string and stream tokenizers, narrow and wide, and checks the
 * kind, error code, value bits, decoded text and location of the tokens. The number, keyword,
 * comment and nesting tests go through Tokenize, which reads one text from four sources, expects
 * them to agree and returns the narrow string's tokens for closer checks. The string literal tests
 * drive the parsers directly, because narrow and wide text decode escapes into different units.
 * Reading stops after the first error or the end token, so the last token shows how a text
 * finished, provided the limit was high enough.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include <vekCore/StringConversion.h>
#include <vekJSON/JSONParser.h>

#include "JSONTestHelpers.h"

namespace
{
using jsontest::Widen;
using Kind = JsonParser<char>::Token::Kind;

// One token as seen by a test, whatever the character type.
struct Seen
{
    Kind kind;
    int code;
    // An integer's two's complement bits, a double's bit pattern, or 1 and 0 for true and false.
    uint64_t value;
    bool isSigned;
    std::wstring text; // widened for comparison
};

// Copies unit by unit without decoding, so a character of several UTF-8 bytes stays several wide
// characters.
template <class C>
std::wstring ToWide(const std::basic_string<C>& text)
{
    return std::wstring(text.begin(), text.end());
}

// The stopping token is stored before the check, so an error or End is part of the result. The
// limit bounds the loop should a parser never reach either; a caller expecting many tokens must
// raise it.
template <class Parser, class Token>
std::vector<Seen> ReadTokens(Parser& parser, size_t limit)
{
    std::vector<Seen> tokens;
    for (size_t i = 0; i < limit; ++i)
    {
        Token token;
        parser.GetNextToken(token);
        // The enum is nested in the parser template, so the char and wchar_t kinds are distinct
        // types; going through int maps one to the other by number.
        const Kind kind = static_cast<Kind>(static_cast<int>(token.m_kind));
        tokens.push_back({kind, token.m_error.value(), token.m_value, token.m_isSigned, ToWide(token.m_text)});
        if (token.m_error || kind == Kind::End)
            break;
    }
    return tokens;
}

// Tokens of the text from each of the four sources; all four must agree.
std::vector<Seen> Tokenize(const std::string& text, size_t limit = 8)
{
    std::vector<Seen> narrowString, narrowStream, wideString, wideStream;
    {
        JsonStringParser<char> parser(text);
        narrowString = ReadTokens<JsonParser<char>, JsonParser<char>::Token>(parser, limit);
    }
    {
        std::istringstream stream(text);
        JsonStreamParser<char> parser(stream);
        narrowStream = ReadTokens<JsonParser<char>, JsonParser<char>::Token>(parser, limit);
    }
    // Widening byte by byte keeps the texts comparable: the byte 0xFF becomes the character 0xFF,
    // which must draw the same error 8 from the wide parsers.
    const std::wstring wide = Widen(text);
    {
        JsonStringParser<wchar_t> parser(wide);
        wideString = ReadTokens<JsonParser<wchar_t>, JsonParser<wchar_t>::Token>(parser, limit);
    }
    {
        std::wistringstream stream(wide);
        JsonStreamParser<wchar_t> parser(stream);
        wideStream = ReadTokens<JsonParser<wchar_t>, JsonParser<wchar_t>::Token>(parser, limit);
    }
    for (const auto* other : {&narrowStream, &wideString, &wideStream})
    {
        EXPECT_EQ(other->size(), narrowString.size()) << text;
        // A size mismatch above does not stop the test, so the loop is bounded by the shorter
        // list.
        for (size_t i = 0; i < std::min(other->size(), narrowString.size()); ++i)
        {
            EXPECT_EQ((*other)[i].kind, narrowString[i].kind) << text << " token " << i;
            EXPECT_EQ((*other)[i].code, narrowString[i].code) << text << " token " << i;
            // Values are compared across sources only for numbers; the sign flag and the text are
            // not compared here at all.
            if (narrowString[i].kind == Kind::Integer || narrowString[i].kind == Kind::Double)
            {
                EXPECT_EQ((*other)[i].value, narrowString[i].value) << text << " token " << i;
            }
        }
    }
    return narrowString;
}

double AsDouble(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Comparing bits rather than doubles tells -0.0 from 0.0, which == treats as equal.
uint64_t Bits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST(JsonTokenizer, Numbers)
{
    struct Case
    {
        const char* text;
        int code;        // of the first token
        Kind kind;
        bool isSigned;
        uint64_t value;  // integer bits, or the double's bits
        int nextCode;    // of the token after the number (0 when it reads well or is the end)
    };
    // One leading zero is accepted, so 01 reads as 1, but 00 and 001 fail with code 6. Integers
    // hold up to 18446744073709551615 without a sign and down to -9223372036854775808 with one; a
    // step beyond either turns the token into a double. Overflow gives infinity and underflow
    // zero, without an error. A number ends at the first character that cannot continue it: 12true
    // is 12 and then a good keyword, 12abc is 12 and then code 8. A second dot in the fraction is
    // code 6, while one after an exponent belongs to the next token.
    const Case cases[] = {
        {"0", 0, Kind::Integer, false, 0, 0},
        {"-0", 0, Kind::Integer, true, 0, 0},
        {"-0.0", 0, Kind::Double, false, Bits(-0.0), 0},
        {"01", 0, Kind::Integer, false, 1, 0},
        {"-01", 0, Kind::Integer, true, static_cast<uint64_t>(-1), 0},
        {"42", 0, Kind::Integer, false, 42, 0},
        {"-42", 0, Kind::Integer, true, static_cast<uint64_t>(-42), 0},
        {"00", 6, Kind::End, false, 0, 0},
        {"001", 6, Kind::End, false, 0, 0},
        {"-00", 6, Kind::End, false, 0, 0},
        {"-", 6, Kind::End, false, 0, 0},
        {"-a", 6, Kind::End, false, 0, 0},
        {".5", 8, Kind::End, false, 0, 0},
        {"+1", 8, Kind::End, false, 0, 0},
        {"1.", 6, Kind::End, false, 0, 0},
        {"1.e5", 6, Kind::End, false, 0, 0},
        {"1e", 6, Kind::End, false, 0, 0},
        {"1e+", 6, Kind::End, false, 0, 0},
        {"1E-x", 6, Kind::End, false, 0, 0},
        {"1.2.3", 6, Kind::End, false, 0, 0},
        {"1e5.5", 0, Kind::Double, false, Bits(100000.0), 8},
        {"12abc", 0, Kind::Integer, false, 12, 8},
        {"12true", 0, Kind::Integer, false, 12, 0},
        {"12x", 0, Kind::Integer, false, 12, 8},
        {"1.5", 0, Kind::Double, false, Bits(1.5), 0},
        {"-2.5e-3", 0, Kind::Double, false, Bits(-2.5e-3), 0},
        {"1E2", 0, Kind::Double, false, Bits(100.0), 0},
        {"1e+2", 0, Kind::Double, false, Bits(100.0), 0},
        {"0.1", 0, Kind::Double, false, Bits(0.1), 0},
        {"18446744073709551615", 0, Kind::Integer, false, 18446744073709551615ULL, 0},
        {"18446744073709551616", 0, Kind::Double, false, Bits(18446744073709551616.0), 0},
        {"-9223372036854775808", 0, Kind::Integer, true, 0x8000000000000000ULL, 0},
        {"-9223372036854775809", 0, Kind::Double, false, Bits(-9223372036854775809.0), 0},
        {"-18446744073709551615", 0, Kind::Double, false, Bits(-18446744073709551615.0), 0},
        {"123456789012345678901.5", 0, Kind::Double, false, Bits(123456789012345678901.5), 0},
        {"1844674407370955161.5", 0, Kind::Double, false, Bits(1844674407370955161.5), 0},
        {"1e400", 0, Kind::Double, false, Bits(HUGE_VAL), 0},
        {"-1e400", 0, Kind::Double, false, Bits(-HUGE_VAL), 0},
        {"1e-400", 0, Kind::Double, false, Bits(0.0), 0},
        {"4.9e-324", 0, Kind::Double, false, Bits(4.9e-324), 0},
        {"2.2250738585072011e-308", 0, Kind::Double, false, Bits(2.2250738585072011e-308), 0},
        {"1,", 0, Kind::Integer, false, 1, 0},
    };
    for (const auto& c : cases)
    {
        const auto tokens = Tokenize(c.text);
        ASSERT_FALSE(tokens.empty()) << c.text;
        EXPECT_EQ(tokens[0].code, c.code) << c.text;
        EXPECT_EQ(tokens[0].kind, c.kind) << c.text;
        // Reading stopped at the error, so there is no next token, and the remaining columns of
        // such a row are filler.
        if (c.code != 0)
            continue;
        if (c.kind == Kind::Integer)
        {
            EXPECT_EQ(tokens[0].isSigned, c.isSigned) << c.text;
            EXPECT_EQ(tokens[0].value, c.value) << c.text;
        }
        else
            EXPECT_EQ(tokens[0].value, c.value) << c.text << " gave " << AsDouble(tokens[0].value);
        // A good number never ends the reading, so at least an End or an error must follow; the
        // check also guards the access to tokens[1].
        ASSERT_GE(tokens.size(), 2u) << c.text;
        EXPECT_EQ(tokens[1].code, c.nextCode) << c.text;
    }
}

TEST(JsonTokenizer, KeywordsAndPunctuation)
{
    struct Case
    {
        const char* text;
        std::vector<Kind> kinds; // of the good tokens
        int finalCode;           // of the token after them (0: the end)
    };
    // Code 4 means a word that starts like a keyword but breaks off or differs, code 8 a character
    // that starts no token, hence tru against True. The tokenizer counts open brackets without
    // matching their kinds: [} passes, while a closing bracket with nothing open is code 9.
    const Case cases[] = {
        {"true", {Kind::Bool}, 0},
        {"false", {Kind::Bool}, 0},
        {"null", {Kind::Null}, 0},
        {"tru", {}, 4},
        {"trux", {}, 4},
        {"nul", {}, 4},
        {"fals", {}, 4},
        {"nULL", {}, 4},
        {"True", {}, 8},
        {"truex", {Kind::Bool}, 8},
        {"{}[],:", {Kind::BeginObject, Kind::EndObject, Kind::BeginArray, Kind::EndArray, Kind::Comma, Kind::Colon}, 0},
        {"[}", {Kind::BeginArray, Kind::EndObject}, 0},
        {"]", {}, 9},
        {"[]]", {Kind::BeginArray, Kind::EndArray}, 9},
        {"\xFF", {}, 8},
        {"'a'", {}, 8},
        {" \t\r\n\v\f 1", {Kind::Integer}, 0},
    };
    for (const auto& c : cases)
    {
        const auto tokens = Tokenize(c.text);
        // One more than the good tokens, for the End or error that finishes the text. The longest
        // row gives seven tokens, within Tokenize's default limit of eight.
        ASSERT_EQ(tokens.size(), c.kinds.size() + 1) << c.text;
        for (size_t i = 0; i < c.kinds.size(); ++i)
        {
            EXPECT_EQ(tokens[i].kind, c.kinds[i]) << c.text << " token " << i;
            EXPECT_EQ(tokens[i].code, 0) << c.text << " token " << i;
        }
        EXPECT_EQ(tokens.back().code, c.finalCode) << c.text;
        EXPECT_EQ(tokens.back().kind, Kind::End) << c.text;
    }
    EXPECT_EQ(Tokenize("true")[0].value, 1u);
    EXPECT_EQ(Tokenize("false")[0].value, 0u);
}

TEST(JsonTokenizer, CommentsCountAsWhiteSpace)
{
    struct Case
    {
        const char* text;
        Kind first;
        int code;
    };
    const Case cases[] = {
        {"", Kind::End, 0},
        {"  \n\t ", Kind::End, 0},
        {"// comment", Kind::End, 0},
        {"//", Kind::End, 0},
        {"/* a */", Kind::End, 0},
        {"/**/", Kind::End, 0},
        {"/***/ 1", Kind::Integer, 0},
        {"/* * / */1", Kind::Integer, 0},
        {"// line\n1", Kind::Integer, 0},
        {"/* a */ /* b */ // c\n null", Kind::Null, 0},
        {"/* a /* b */ c */", Kind::End, 8},
        {"/*/", Kind::End, 3},
        {"/* never closed", Kind::End, 3},
        {"/* ends on star *", Kind::End, 3},
        {"/x", Kind::End, 3},
        {"/", Kind::End, 3},
    };
    for (const auto& c : cases)
    {
        const auto tokens = Tokenize(c.text);
        ASSERT_FALSE(tokens.empty()) << c.text;
        EXPECT_EQ(tokens[0].kind, c.first) << c.text;
        EXPECT_EQ(tokens[0].code, c.code) << c.text;
    }
}

TEST(JsonTokenizer, NestingLimitIs128)
{
    // The limit is raised to 200 because the default of 8 would stop long before the nesting
    // limit. Brackets still open at the end of the text are no error to the tokenizer.
    const auto accepted = Tokenize(std::string(128, '['), 200);
    ASSERT_EQ(accepted.size(), 129u);
    EXPECT_EQ(accepted.back().kind, Kind::End);
    EXPECT_EQ(accepted.back().code, 0);

    const auto refused = Tokenize(std::string(129, '{'), 200);
    // The size is again 129, here 128 good braces and the refused one, so only the code tells the
    // two results apart.
    ASSERT_EQ(refused.size(), 129u);
    EXPECT_EQ(refused.back().code, 10);
    EXPECT_EQ(refused[127].kind, Kind::BeginObject);

    // Closing brings the count down again.
    const auto reopened = Tokenize(std::string(128, '[') + "]" + "[", 300);
    // The text opens 129 brackets but holds at most 128 open at once; if closing did not lower the
    // count, the last one would give code 10.
    EXPECT_EQ(reopened.back().code, 0);
}

// String literals, narrow: decoded bytes and escape flag.
TEST(JsonTokenizer, StringLiteralsNarrow)
{
    struct Case
    {
        const char* name;
        std::string text;
        int code;
        std::string decoded;
        // Expected from BoolValue, which for a string token tells whether the literal contained an
        // escape.
        bool escaped;
    };
    const Case cases[] = {
        {"plain", "\"abc\"", 0, "abc", false},
        {"empty", "\"\"", 0, "", false},
        {"escaped slash", "\"\\/\"", 0, "/", true},
        {"short escapes", "\"\\\"\\\\\\b\\f\\n\\r\\t\"", 0, "\"\\\b\f\n\r\t", true},
        {"text around escape", "\"ab\\ncd\"", 0, "ab\ncd", true},
        {"u00e9", "\"\\u00e9\"", 0, "\xC3\xA9", true},
        {"u00E9 upper", "\"\\u00E9x\"", 0, "\xC3\xA9x", true},
        {"u0000", "\"\\u0000\"", 0, std::string(1, '\0'), true},
        {"pair U+1F600", "\"\\ud83d\\ude00\"", 0, "\xF0\x9F\x98\x80", true},
        {"raw UTF-8 kept", "\"caf\xC3\xA9\"", 0, "caf\xC3\xA9", false},
        {"byte 0xFF kept", "\"\xFF\"", 0, "\xFF", false},
        {"DEL kept", "\"\x7F\"", 0, "\x7F", false},
        {"raw line feed", "\"a\nb\"", 7, "", false},
        {"raw line feed after escape", "\"\\t a\nb\"", 7, "", false},
        {"raw tab", "\"a\tb\"", 7, "", false},
        {"unknown escape", "\"\\x\"", 7, "", false},
        {"escaped quote at end", "\"abc\\\"", 7, "", false},
        {"not closed", "\"abc", 7, "", false},
        {"backslash at end", "\"abc\\", 7, "", false},
        {"two hex digits", "\"\\u12\"", 7, "", false},
        {"non-hex digit", "\"\\u12g4\"", 7, "", false},
        {"lone high surrogate", "\"\\uD83D\"", 7, "", false},
        {"high surrogate then text", "\"\\uD83Dx\"", 7, "", false},
        {"high surrogate then other escape", "\"\\uD83D\\n\"", 7, "", false},
    };
    for (const auto& c : cases)
    {
        for (bool stream : {false, true})
        {
            JsonParser<char>::Token token;
            std::istringstream input(c.text);
            JsonStringParser<char> stringParser(c.text);
            JsonStreamParser<char> streamParser(input);
            // Both parsers are built but only the chosen one is read. Casting one arm to the base
            // class gives the conditional a common type, so both sources run the same checks.
            JsonParser<char>& parser = stream ? static_cast<JsonParser<char>&>(streamParser) : stringParser;
            parser.GetNextToken(token);
            const char* source = stream ? "stream" : "string";
            EXPECT_EQ(token.m_error.value(), c.code) << c.name << " " << source;
            if (c.code != 0)
            {
                EXPECT_EQ(token.m_kind, JsonParser<char>::Token::Kind::End) << c.name;
                continue;
            }
            EXPECT_EQ(token.m_kind, JsonParser<char>::Token::Kind::String) << c.name;
            EXPECT_EQ(token.m_text, c.decoded) << c.name << " " << source;
            EXPECT_EQ(token.BoolValue(), c.escaped) << c.name << " " << source;
        }
    }
}

TEST(JsonTokenizer, StringLiteralsWideKeepEscapeUnits)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::wstring decoded;
    };
    const Case cases[] = {
        {"u00e9", "\"\\u00e9\"", std::wstring(1, 0xE9)},
        {"pair", "\"\\ud83d\\ude00\"", std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
        {"lone low", "\"\\udc00\"", std::wstring(1, static_cast<wchar_t>(0xDC00))},
        {"short escapes", "\"\\t\\/\"", L"\t/"},
    };
    for (const auto& c : cases)
    {
        const std::wstring wide = Widen(c.text);
        JsonStringParser<wchar_t> parser(wide);
        JsonParser<wchar_t>::Token token;
        parser.GetNextToken(token);
        EXPECT_FALSE(token.m_error) << c.name;
        EXPECT_EQ(token.m_text, c.decoded) << c.name;
        EXPECT_TRUE(token.BoolValue()) << c.name;
    }
    // Characters beyond ASCII pass through unchanged.
    const std::wstring raw{L'"', 0xE9, 0x1F600, L'"'};
    JsonStringParser<wchar_t> parser(raw);
    JsonParser<wchar_t>::Token token;
    parser.GetNextToken(token);
    // The flag below is false because the text has no escape, although its characters lie beyond
    // ASCII.
    EXPECT_EQ(token.m_text, (std::wstring{0xE9, 0x1F600}));
    EXPECT_FALSE(token.BoolValue());
}

// A lone high surrogate is reported as code 7 in the token, but a lone low one leaves GetNextToken
// as an exception, so whoever calls the narrow tokenizer has to expect both.
TEST(JsonTokenizer, NarrowLoneLowSurrogateGoesToTheConversion)
{
    const std::string text = "\"\\udc00\"";
    JsonStringParser<char> parser(text);
    JsonParser<char>::Token token;
    EXPECT_THROW(parser.GetNextToken(token), exInvalidUtf16);
}

// The all-ones character has the value WEOF takes as a wchar_t on Linux, so the text ends there
// without an error and the x behind it is not reached; had it been read, it would have given code
// 8.
TEST(JsonTokenizer, WideCharacterAllOnesReadsAsEnd)
{
    const std::wstring text{L'1', static_cast<wchar_t>(0xFFFFFFFF), L'x'};
    JsonStringParser<wchar_t> parser(text);
    JsonParser<wchar_t>::Token token;
    parser.GetNextToken(token);
    EXPECT_EQ(token.m_kind, JsonParser<wchar_t>::Token::Kind::Integer);
    parser.GetNextToken(token);
    EXPECT_EQ(token.m_kind, JsonParser<wchar_t>::Token::Kind::End);
    EXPECT_FALSE(token.m_error);
}

TEST(JsonTokenizer, TokenLocationIsLineAndColumnAfterItsFirstCharacter)
{
    const std::string text = "[\n  1]";
    JsonStringParser<char> parser(text);
    JsonParser<char>::Token token;
    parser.GetNextToken(token);
    EXPECT_EQ(token.m_location.m_line, 1u);
    EXPECT_EQ(token.m_location.m_column, 2u);
    parser.GetNextToken(token);
    EXPECT_EQ(token.m_location.m_line, 2u);
    EXPECT_EQ(token.m_location.m_column, 3u);
}

// The expected value is worked out from the character ranges, so the table is not checked against
// a copy of itself: E gives 69 - 65 + 10 = 14, the same as e.
TEST(JsonTokenizer, HexTableHoldsDigitValues)
{
    for (int c = 0; c < 128; ++c)
    {
        // Marks a character that is no hex digit; it cannot be mistaken for a digit, whose value
        // is at most 15.
        int expected = 0xFF;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(s_hexValEscapeLUT[c], expected) << c;
    }
}
} // namespace
