#pragma once

// The tokenizer and recursive-descent parser behind JsonValue::Parse. JsonParser<C> reads
// narrow (UTF-8) or wide JSON text through a character source: JsonStringParser<C> reads a
// string in place, JsonStreamParser<C> reads an input stream's buffer.

#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <system_error>
#include <type_traits>

#include "JSONErrorCat.h"
#include "JSONValue.h"

template <class C>
class VEKJSON_API JsonParser
{
public:
    // Character values: narrow bytes come as 0..255, so no byte can pass for the end.
    using CharValue = std::conditional_t<sizeof(C) == 1, int, unsigned int>;
    using String = std::basic_string<C>;

    static constexpr int64_t kMaxNestingDepth = 128;

    struct Location
    {
        uint64_t m_line;
        uint64_t m_column;
    };

    struct Token
    {
        enum class Kind : int
        {
            End = 0,
            BeginObject = 1,
            EndObject = 2,
            BeginArray = 3,
            EndArray = 4,
            Comma = 5,
            Colon = 6,
            String = 7,
            Double = 8,
            Integer = 9,
            Bool = 10,
            Null = 11,
            Comment = 12,
        };

        Token() : m_kind(Kind::End), m_location{0, 0}, m_value(0), m_isSigned(false) {}

        bool BoolValue() const { return m_value != 0; }
        int64_t SignedValue() const { return static_cast<int64_t>(m_value); }
        uint64_t UnsignedValue() const { return m_value; }
        double DoubleValue() const
        {
            double value;
            std::memcpy(&value, &m_value, sizeof(value));
            return value;
        }
        void SetBool(bool value) { m_value = value ? 1 : 0; }
        void SetDouble(double value) { std::memcpy(&m_value, &value, sizeof(value)); }

        Kind m_kind;
        String m_text;
        Location m_location;
        uint64_t m_value; // bool, escape flag, integer bits or double bits, by kind
        bool m_isSigned;
        std::error_code m_error;
    };

    // Reads the next token; after a failure m_error is set and the kind is End.
    void GetNextToken(Token& token);
    JsonValue ParseValue(Token& token);
    UniquePtr<_Private::JsonValueTypeImpl> _ParseValue(Token& token);
    UniquePtr<_Private::JsonValueTypeImpl> _ParseArray(Token& token);
    UniquePtr<_Private::JsonValueTypeImpl> _ParseObject(Token& token);

    virtual CharValue NextCharacter() = 0;
    virtual CharValue PeekCharacter() = 0;
    // The slash, or the opening quotation mark, has been consumed.
    virtual bool CompleteComment(Token& token);
    virtual bool CompleteStringLiteral(Token& token);

protected:
    JsonParser() : m_line(1), m_endOfInput(static_cast<CharValue>(-1)), m_column(1), m_depth(0) {}
    // Parsers live on the stack of the call that makes them and are never deleted
    // through the base.
    ~JsonParser() = default;
    JsonParser(const JsonParser&) = default;

    CharValue EatWhitespace();
    void CreateToken(Token& token, typename Token::Kind kind);
    void CreateToken(Token& token, typename Token::Kind kind, const Location& location);
    bool CompleteKeywordTrue(Token& token);
    bool CompleteKeywordFalse(Token& token);
    bool CompleteKeywordNull(Token& token);
    bool CompleteNumberLiteral(CharValue c, Token& token);
    bool ParseInt64(CharValue c, unsigned long& value);
    bool HasUnescapedChars(Token& token);

    // The tokenizer and the parser, written once over the concrete source: with a final
    // source class the character calls bind statically, with JsonParser<C> itself they stay
    // virtual. The members above and the entry points all run these.
    using ImplPtr = UniquePtr<_Private::JsonValueTypeImpl>;
    struct Scratch;

    VEKJSON_LOCAL static void Fail(Token& token, eJsonError code);
    // True for what ends a run of plain string content: the closing quotation mark, the
    // backslash of an escape, a raw control character or the end of input (a wide
    // character of the end-of-input value too, as every source reads it).
    VEKJSON_LOCAL static constexpr bool EndsPlainRun(CharValue c, CharValue endOfInput)
    {
        return c == '"' || c == '\\' || c < 0x20 || c == endOfInput;
    }
    template <class Source>
    VEKJSON_LOCAL static CharValue SkipWhitespace(Source& source);
    template <class Source>
    VEKJSON_LOCAL static void ReadToken(Source& source, Token& token);
    template <class Source>
    VEKJSON_LOCAL static bool ReadKeyword(Source& source, const char* rest, Token& token, typename Token::Kind kind, bool value);
    template <class Source>
    VEKJSON_LOCAL static bool ReadComment(Source& source, Token& token);
    template <class Source>
    VEKJSON_LOCAL static bool ReadStringLiteral(Source& source, Token& token);
    template <class Source>
    VEKJSON_LOCAL static bool ReadEscape(Source& source, Token& token);
    template <class Source>
    VEKJSON_LOCAL static bool ReadHexUnit(Source& source, char16_t& unit);
    template <class Source>
    VEKJSON_LOCAL static bool ReadDigits(Source& source, CharValue c, unsigned long& value);
    template <class Source>
    VEKJSON_LOCAL static bool ReadNumber(Source& source, CharValue c, Token& token);

    template <class Source>
    VEKJSON_LOCAL static ImplPtr ReadValue(Source& source, Token& token, Scratch& scratch);
    template <class Source>
    VEKJSON_LOCAL static bool ReadPast(Source& source, Token& token, typename Token::Kind kind, eJsonError malformed);
    template <class Source>
    VEKJSON_LOCAL static bool ReadPastComma(Source& source, Token& token, typename Token::Kind end, eJsonError malformed);
    template <class Source>
    VEKJSON_LOCAL static bool ReadPastEnd(Source& source, Token& token);
    template <class Source>
    VEKJSON_LOCAL static ImplPtr ReadArray(Source& source, Token& token, Scratch& scratch);
    template <class Source>
    VEKJSON_LOCAL static ImplPtr ReadObject(Source& source, Token& token, Scratch& scratch);
    template <class Source>
    VEKJSON_LOCAL static JsonValue ReadDocument(Source& source, std::error_code* error);

    uint64_t m_line;
    CharValue m_endOfInput;
    uint64_t m_column;
    int64_t m_depth;
};

// Reads a caller's string in place; the string must outlive the parser.
template <class C>
class VEKJSON_API JsonStringParser final : public JsonParser<C>
{
public:
    using typename JsonParser<C>::CharValue;
    using typename JsonParser<C>::Token;

    explicit JsonStringParser(const std::basic_string<C>& text)
        : m_cursor(text.data()), m_begin(text.data()), m_end(text.data() + text.size())
    {
    }

    CharValue NextCharacter() override
    {
        if (m_cursor == m_end)
            return this->m_endOfInput;
        const CharValue c = ToValue(*m_cursor++);
        if (c == '\n')
        {
            ++this->m_line;
            this->m_column = 0;
        }
        else
            ++this->m_column;
        return c;
    }
    CharValue PeekCharacter() override { return m_cursor == m_end ? this->m_endOfInput : ToValue(*m_cursor); }
    bool CompleteComment(Token& token) override;
    bool CompleteStringLiteral(Token& token) override;
    bool FinishParseOfStrWithUnescapedChars(Token& token);

    // A whole document from the caller's string; the entry points call this.
    VEKJSON_LOCAL JsonValue ParseDocument(std::error_code* error);
    // EatWhitespace on the characters directly.
    VEKJSON_LOCAL CharValue SkipWhitespaceRun();
    // CompleteNumberLiteral on the characters directly, its text read in place.
    VEKJSON_LOCAL bool ReadNumberInPlace(CharValue c, Token& token);

private:
    static CharValue ToValue(C c) { return static_cast<CharValue>(static_cast<std::make_unsigned_t<C>>(c)); }
    // Appends the plain characters from the cursor on, in one piece.
    VEKJSON_LOCAL void AppendPlainRun(Token& token);
    // At the end of a plain run that is no escape: the closing quotation mark completes the
    // literal, anything else fails it.
    VEKJSON_LOCAL bool CloseLiteral(Token& token, bool escaped);

    const C* m_cursor;
    const C* m_begin;
    const C* m_end;
};

// Reads the stream's buffer only: the stream's state bits, flags and exception mask are
// neither used nor changed. What has been consumed stays consumed.
template <class C>
class VEKJSON_API JsonStreamParser final : public JsonParser<C>
{
public:
    using typename JsonParser<C>::CharValue;
    using Traits = std::char_traits<C>;

    explicit JsonStreamParser(std::basic_istream<C>& stream) : m_streamBuffer(stream.rdbuf()) {}

    CharValue NextCharacter() override
    {
        // A stream without a buffer reads as empty input.
        if (!m_streamBuffer)
            return this->m_endOfInput;
        const auto c = m_streamBuffer->sbumpc();
        if (Traits::eq_int_type(c, Traits::eof()))
            return this->m_endOfInput;
        const CharValue value = ToValue(Traits::to_char_type(c));
        if (value == '\n')
        {
            ++this->m_line;
            this->m_column = 0;
        }
        else
            ++this->m_column;
        return value;
    }
    CharValue PeekCharacter() override
    {
        if (!m_streamBuffer)
            return this->m_endOfInput;
        const auto c = m_streamBuffer->sgetc();
        if (Traits::eq_int_type(c, Traits::eof()))
            return this->m_endOfInput;
        return ToValue(Traits::to_char_type(c));
    }

    // A whole document from the stream's buffer; the entry points call this.
    VEKJSON_LOCAL JsonValue ParseDocument(std::error_code* error);

private:
    static CharValue ToValue(C c) { return static_cast<CharValue>(static_cast<std::make_unsigned_t<C>>(c)); }

    std::basic_streambuf<C>* m_streamBuffer;
};

extern template class JsonParser<char>;
extern template class JsonParser<wchar_t>;
extern template class JsonStringParser<char>;
extern template class JsonStringParser<wchar_t>;
extern template class JsonStreamParser<char>;
extern template class JsonStreamParser<wchar_t>;

// Hexadecimal digit values for characters up to 0x7F; 0xFF for the rest.
VEKJSON_API extern const uint8_t s_hexValEscapeLUT[128];
