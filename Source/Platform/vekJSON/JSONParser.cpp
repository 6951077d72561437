#include "JSONParser.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cwctype>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <vekCore/StringConversion.h>

#include "JSONPrivateImpl.h"

const uint8_t s_hexValEscapeLUT[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 10, 11, 12, 13, 14, 15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 10, 11, 12, 13, 14, 15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

namespace
{
// Every locale agrees on these; only the rest asks the locale.
inline bool IsWhitespaceInline(int c)
{
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        return true;
    if (c > ' ' && c < 0x7F)
        return false;
    return std::isspace(c) != 0;
}

inline bool IsWhitespaceInline(unsigned int c)
{
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        return true;
    if (c > ' ' && c < 0x7F)
        return false;
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}
} // namespace

bool IsWhitespace(int c)
{
    return IsWhitespaceInline(c);
}

bool IsWhitespace(unsigned int c)
{
    return IsWhitespaceInline(c);
}

void ConvertAppendUnicodeUnit(JsonParser<char>::Token& token, char16_t unit)
{
    token.m_text += ConvertString_UTF16_to_UTF8(std::u16string(1, unit));
}

void ConvertAppendUnicodeUnit(JsonParser<wchar_t>::Token& token, char16_t unit)
{
    token.m_text += static_cast<wchar_t>(unit);
}

void ConvertAppendUnicodePair(JsonParser<char>::Token& token, char16_t high, char16_t low)
{
    const char16_t units[2] = {high, low};
    token.m_text += ConvertString_UTF16_to_UTF8(std::u16string(units, 2));
}

void ConvertAppendUnicodePair(JsonParser<wchar_t>::Token& token, char16_t high, char16_t low)
{
    token.m_text += static_cast<wchar_t>(high);
    token.m_text += static_cast<wchar_t>(low);
}

namespace _Private
{
namespace
{
// The text of a number that needs the decimal conversion: short numbers stay on the stack.
class NumberText
{
public:
    void Append(char c)
    {
        if (m_length < sizeof(m_local) - 1)
            m_local[m_length++] = c;
        else
        {
            if (m_overflow.empty())
                m_overflow.assign(m_local, m_length);
            m_overflow += c;
        }
    }
    void Append(const char* text, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
            Append(text[i]);
    }
    // The decimal conversion of strtod, in the C locale: a host's locale with a decimal
    // comma must not change what "1.5" means. from_chars rounds the same way and is
    // locale-free; out of range it leaves the value alone, so strtod_l then gives
    // strtod's own results for overflow and underflow.
    double Convert()
    {
        const char* text = m_local;
        size_t length = m_length;
        if (!m_overflow.empty())
        {
            text = m_overflow.c_str();
            length = m_overflow.size();
        }
        else
            m_local[m_length] = '\0';
        double value;
        const auto result = std::from_chars(text, text + length, value);
        if (result.ec == std::errc() && result.ptr == text + length)
            return value;
        return strtod_l(text, nullptr, CLocale());
    }

private:
    char m_local[64];
    size_t m_length = 0;
    std::string m_overflow;
};

template <class CharValue>
bool IsDigit(CharValue c)
{
    return c >= '0' && c <= '9';
}
} // namespace

// The tokenizer and parser, written once over the character source. With a final source
// class the character calls bind statically; with the base they stay virtual.
template <class C, class Source>
struct JsonTokenReader
{
    using Parser = JsonParser<C>;
    using Token = typename Parser::Token;
    using Kind = typename Token::Kind;
    using Location = typename Parser::Location;
    using CharValue = typename Parser::CharValue;
    using ImplPtr = UniquePtr<JsonValueTypeImpl>;

    static constexpr bool c_isStringSource = std::is_same_v<Source, JsonStringParser<C>>;

    static void Fail(Token& token, eJsonError code)
    {
        token.m_kind = Kind::End;
        token.m_error = MakeJsonErrorCode(code);
    }

    static CharValue EatWhitespace(Source& source)
    {
        CharValue c = source.NextCharacter();
        while (c != source.m_endOfInput && IsWhitespaceInline(c))
            c = source.NextCharacter();
        return c;
    }

    static bool Keyword(Source& source, const char* rest)
    {
        for (; *rest; ++rest)
            if (source.NextCharacter() != static_cast<CharValue>(*rest))
                return false;
        return true;
    }

    static bool Comment(Source& source, Token& token)
    {
        if constexpr (c_isStringSource)
            return source.CompleteComment(token);
        else
            return GenericComment(source, token);
    }

    static bool StringLiteral(Source& source, Token& token)
    {
        if constexpr (c_isStringSource)
            return source.CompleteStringLiteral(token);
        else
            return GenericStringLiteral(source, token);
    }

    static void GetNextToken(Source& source, Token& token)
    {
        for (;;)
        {
            const CharValue c = EatWhitespace(source);
            source.CreateToken(token, Kind::End, Location{source.m_line, source.m_column});
            if (c == source.m_endOfInput)
                return;
            switch (c)
            {
            case '{':
            case '[':
                if (++source.m_depth > Parser::kMaxNestingDepth)
                    return Fail(token, eJsonError::NestingTooDeep);
                token.m_kind = c == '{' ? Kind::BeginObject : Kind::BeginArray;
                return;
            case '}':
            case ']':
                if (--source.m_depth < 0)
                    return Fail(token, eJsonError::MismatchedBraces);
                token.m_kind = c == '}' ? Kind::EndObject : Kind::EndArray;
                return;
            case ',':
                token.m_kind = Kind::Comma;
                return;
            case ':':
                token.m_kind = Kind::Colon;
                return;
            case '"':
                if (!StringLiteral(source, token))
                    return Fail(token, eJsonError::MalformedString);
                return;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (!CompleteNumberLiteral(source, c, token))
                    return Fail(token, eJsonError::MalformedNumber);
                return;
            case '/':
                if (!Comment(source, token))
                    return Fail(token, eJsonError::MalformedComment);
                continue; // a comment counts as white space
            case 't':
                if (!CompleteKeywordTrue(source, token))
                    return Fail(token, eJsonError::MalformedLiteral);
                return;
            case 'f':
                if (!CompleteKeywordFalse(source, token))
                    return Fail(token, eJsonError::MalformedLiteral);
                return;
            case 'n':
                if (!CompleteKeywordNull(source, token))
                    return Fail(token, eJsonError::MalformedLiteral);
                return;
            default:
                return Fail(token, eJsonError::MalformedToken);
            }
        }
    }

    static bool CompleteKeywordTrue(Source& source, Token& token)
    {
        if (!Keyword(source, "rue"))
            return false;
        token.m_kind = Kind::Bool;
        token.SetBool(true);
        return true;
    }
    static bool CompleteKeywordFalse(Source& source, Token& token)
    {
        if (!Keyword(source, "alse"))
            return false;
        token.m_kind = Kind::Bool;
        token.SetBool(false);
        return true;
    }
    static bool CompleteKeywordNull(Source& source, Token& token)
    {
        if (!Keyword(source, "ull"))
            return false;
        token.m_kind = Kind::Null;
        return true;
    }

    static bool GenericComment(Source& source, Token& token)
    {
        CharValue c = source.NextCharacter();
        if (c == '/')
        {
            do
                c = source.NextCharacter();
            while (c != '\n' && c != source.m_endOfInput);
            token.m_kind = Kind::Comment;
            return true;
        }
        if (c != '*')
            return false;
        c = source.NextCharacter();
        for (;;)
        {
            if (c == source.m_endOfInput)
                return false;
            if (c == '*')
            {
                const CharValue next = source.PeekCharacter();
                if (next == source.m_endOfInput)
                    return false;
                if (next == '/')
                {
                    source.NextCharacter();
                    token.m_kind = Kind::Comment;
                    return true;
                }
            }
            c = source.NextCharacter();
        }
    }

    // Reads four hexadecimal digits into unit.
    static bool ReadHexUnit(Source& source, char16_t& unit)
    {
        unsigned int value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const CharValue c = source.NextCharacter();
            if (static_cast<unsigned int>(c) > 0x7F || s_hexValEscapeLUT[c] == 0xFF)
                return false;
            value = (value << 4) | s_hexValEscapeLUT[c];
        }
        unit = static_cast<char16_t>(value);
        return true;
    }

    // The backslash has been consumed.
    static bool HasUnescapedChars(Source& source, Token& token)
    {
        const CharValue c = source.NextCharacter();
        switch (c)
        {
        case '"': token.m_text += static_cast<C>('"'); return true;
        case '\\': token.m_text += static_cast<C>('\\'); return true;
        case '/': token.m_text += static_cast<C>('/'); return true;
        case 'b': token.m_text += static_cast<C>('\b'); return true;
        case 'f': token.m_text += static_cast<C>('\f'); return true;
        case 'n': token.m_text += static_cast<C>('\n'); return true;
        case 'r': token.m_text += static_cast<C>('\r'); return true;
        case 't': token.m_text += static_cast<C>('\t'); return true;
        case 'u':
        {
            char16_t high;
            if (!ReadHexUnit(source, high))
                return false;
            if (high < 0xD800 || high > 0xDBFF)
            {
                ConvertAppendUnicodeUnit(token, high);
                return true;
            }
            char16_t low;
            if (source.NextCharacter() != '\\' || source.NextCharacter() != 'u' || !ReadHexUnit(source, low))
                return false;
            ConvertAppendUnicodePair(token, high, low);
            return true;
        }
        default:
            return false;
        }
    }

    static bool GenericStringLiteral(Source& source, Token& token)
    {
        bool escaped = false;
        for (CharValue c = source.NextCharacter(); c != '"'; c = source.NextCharacter())
        {
            if (c == '\\')
            {
                escaped = true;
                if (!HasUnescapedChars(source, token))
                    return false;
            }
            else if (c == source.m_endOfInput || c < 0x20)
                return false;
            else
                token.m_text += static_cast<C>(c);
        }
        token.m_kind = Kind::String;
        token.SetBool(escaped);
        return true;
    }

    static bool ParseInt64(Source& source, CharValue c, unsigned long& value)
    {
        constexpr unsigned long c_limit = 0x1999999999999999UL; // (2^64 - 1) / 10
        value = static_cast<unsigned long>(c - '0');
        for (;;)
        {
            const CharValue next = source.PeekCharacter();
            if (!IsDigit(next))
                return true;
            const unsigned long digit = static_cast<unsigned long>(next - '0');
            if (value > c_limit || (value == c_limit && digit > 5))
                return false;
            source.NextCharacter();
            value = value * 10 + digit;
        }
    }

    static bool CompleteNumberLiteral(Source& source, CharValue c, Token& token)
    {
        const bool negative = c == '-';
        if (negative)
            c = source.NextCharacter();
        if (!IsDigit(c))
            return false;
        if (c == '0' && source.PeekCharacter() == '0')
            return false;
        unsigned long value;
        const bool inRange = ParseInt64(source, c, value);
        CharValue next = source.PeekCharacter();
        if (inRange && next != '.' && next != 'e' && next != 'E')
        {
            if (!negative)
            {
                token.m_kind = Kind::Integer;
                token.m_value = value;
                token.m_isSigned = false;
            }
            else if (value <= (1UL << 63))
            {
                token.m_kind = Kind::Integer;
                token.m_value = 0 - value; // two's complement; 2^63 gives the most negative
                token.m_isSigned = true;
            }
            else
            {
                token.m_kind = Kind::Double;
                token.SetDouble(-static_cast<double>(value));
            }
            return true;
        }

        // Overflow, a fraction or an exponent: rebuild the digits as text for strtod.
        NumberText text;
        char digits[24];
        const auto printed = std::to_chars(digits, digits + sizeof(digits), value);
        text.Append(digits, static_cast<size_t>(printed.ptr - digits));
        bool seenPoint = false;
        while ((next = source.PeekCharacter()) != source.m_endOfInput)
        {
            if (IsDigit(next))
            {
                text.Append(static_cast<char>(next));
                source.NextCharacter();
            }
            else if (next == '.')
            {
                if (seenPoint)
                    return false;
                seenPoint = true;
                text.Append('.');
                source.NextCharacter();
                const CharValue digit = source.NextCharacter();
                if (!IsDigit(digit))
                    return false;
                text.Append(static_cast<char>(digit));
            }
            else if (next == 'e' || next == 'E')
            {
                text.Append(static_cast<char>(next));
                source.NextCharacter();
                CharValue exponent = source.NextCharacter();
                if (exponent == '+' || exponent == '-')
                {
                    text.Append(static_cast<char>(exponent));
                    exponent = source.NextCharacter();
                }
                if (!IsDigit(exponent))
                    return false;
                text.Append(static_cast<char>(exponent));
                while (IsDigit(next = source.PeekCharacter()))
                {
                    text.Append(static_cast<char>(next));
                    source.NextCharacter();
                }
                break;
            }
            else
                break;
        }
        const double result = text.Convert();
        token.m_kind = Kind::Double;
        token.SetDouble(negative ? -result : result);
        return true;
    }

    // Parsing.

    static ImplPtr Null()
    {
        return JsonMakeUnique<JsonNullTypeImpl>();
    }

    // The next token; false when it failed.
    static bool Advance(Source& source, Token& token)
    {
        GetNextToken(source, token);
        return !token.m_error;
    }

    static ImplPtr Refuse(Token& token, eJsonError code)
    {
        Fail(token, code);
        return Null();
    }

    static std::string KeyText(std::basic_string<C>&& key)
    {
        if constexpr (sizeof(C) == 1)
            return std::move(key);
        else
            return ConvertTo<std::string>(key);
    }

    static ImplPtr StringValue(Token& token)
    {
        if constexpr (sizeof(C) == 1)
            return JsonMakeUnique<JsonStringTypeImpl>(std::move(token.m_text), token.BoolValue());
        else
            return JsonMakeUnique<JsonStringTypeImpl>(token.m_text, token.BoolValue());
    }

    // A scalar is kept only when the token after it reads well.
    static ImplPtr Scalar(Source& source, Token& token, ImplPtr value)
    {
        if (!Advance(source, token))
            return Null();
        return value;
    }

    struct Scratch;

    static ImplPtr ParseValue(Source& source, Token& token, Scratch& scratch)
    {
        switch (token.m_kind)
        {
        case Kind::BeginObject:
            return ParseObject(source, token, scratch);
        case Kind::BeginArray:
            return ParseArray(source, token, scratch);
        case Kind::String:
            return Scalar(source, token, StringValue(token));
        case Kind::Double:
            return Scalar(source, token, JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(token.DoubleValue())));
        case Kind::Integer:
            if (token.m_isSigned)
                return Scalar(source, token, JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(static_cast<long>(token.SignedValue()))));
            return Scalar(source, token, JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(static_cast<unsigned long>(token.UnsignedValue()))));
        case Kind::Bool:
            return Scalar(source, token, JsonMakeUnique<JsonBoolTypeImpl>(token.BoolValue()));
        case Kind::Null:
            GetNextToken(source, token);
            return Null();
        default:
            return Refuse(token, eJsonError::MalformedToken);
        }
    }

    // Elements and members of the containers still open, so each container gets one
    // allocation of its exact size when it closes.
    struct Scratch
    {
        std::vector<JsonValue> elements;
        std::vector<JsonObject::Member> members;
    };

    // Drops what a container left in the scratch, on success and on failure alike.
    template <class Vector>
    class ScratchMark
    {
    public:
        explicit ScratchMark(Vector& scratch) : m_scratch(scratch), m_start(scratch.size()) {}
        ~ScratchMark() { m_scratch.erase(m_scratch.begin() + static_cast<std::ptrdiff_t>(m_start), m_scratch.end()); }
        ScratchMark(const ScratchMark&) = delete;
        ScratchMark& operator=(const ScratchMark&) = delete;

        void MoveInto(Vector& target)
        {
            target.assign(std::make_move_iterator(m_scratch.begin() + static_cast<std::ptrdiff_t>(m_start)),
                          std::make_move_iterator(m_scratch.end()));
        }

    private:
        Vector& m_scratch;
        size_t m_start;
    };

    static ImplPtr ParseArray(Source& source, Token& token, Scratch& scratch)
    {
        if (!Advance(source, token))
            return Null();
        ImplPtr array = JsonMakeUnique<JsonArrayTypeImpl>();
        ScratchMark<std::vector<JsonValue>> mark(scratch.elements);
        if (token.m_kind != Kind::EndArray)
        {
            for (;;)
            {
                scratch.elements.emplace_back(ParseValue(source, token, scratch));
                if (token.m_error)
                    return Null();
                if (token.m_kind == Kind::EndArray)
                    break;
                if (token.m_kind != Kind::Comma)
                    return Refuse(token, eJsonError::MalformedArray);
                if (!Advance(source, token))
                    return Null();
            }
        }
        if (!Advance(source, token))
            return Null();
        mark.MoveInto(static_cast<JsonArrayTypeImpl*>(array.Get())->AsArray().Storage());
        return array;
    }

    static ImplPtr ParseObject(Source& source, Token& token, Scratch& scratch)
    {
        ImplPtr object = JsonMakeUnique<JsonObjectTypeImpl>();
        ScratchMark<std::vector<JsonObject::Member>> mark(scratch.members);
        if (!Advance(source, token))
            return Null();
        if (token.m_kind != Kind::EndObject)
        {
            for (;;)
            {
                if (token.m_kind != Kind::String)
                    return Refuse(token, eJsonError::MalformedObject);
                std::basic_string<C> key = std::move(token.m_text);
                if (!Advance(source, token))
                    return Null();
                if (token.m_kind != Kind::Colon)
                    return Refuse(token, eJsonError::MalformedObject);
                if (!Advance(source, token))
                    return Null();
                ImplPtr value = ParseValue(source, token, scratch);
                scratch.members.emplace_back(KeyText(std::move(key)), JsonValue(std::move(value)));
                if (token.m_error)
                    return Null();
                if (token.m_kind == Kind::EndObject)
                    break;
                if (token.m_kind != Kind::Comma)
                    return Refuse(token, eJsonError::MalformedObject);
                if (!Advance(source, token))
                    return Null();
            }
        }
        if (!Advance(source, token))
            return Null();
        mark.MoveInto(static_cast<JsonObjectTypeImpl*>(object.Get())->AsObject().Storage());
        return object;
    }

    // A whole document: the root value and nothing but white space and comments after it.
    static JsonValue ParseDocument(Source& source, std::error_code* error)
    {
        Token token;
        Scratch scratch;
        GetNextToken(source, token);
        JsonValue root;
        if (!token.m_error)
            root = JsonValue(ParseValue(source, token, scratch));
        if (!token.m_error && token.m_kind != Kind::End)
            Fail(token, eJsonError::LeftOverCharacters);
        if (token.m_error)
        {
            if (!error)
                throw std::invalid_argument(token.m_error.message());
            *error = token.m_error;
            return JsonValue();
        }
        if (error)
            error->clear();
        return root;
    }
};
} // namespace _Private

// The base's members run the same code with virtual character calls.

template <class C>
void JsonParser<C>::GetNextToken(Token& token)
{
    _Private::JsonTokenReader<C, JsonParser<C>>::GetNextToken(*this, token);
}

template <class C>
JsonValue JsonParser<C>::ParseValue(Token& token)
{
    return JsonValue(_ParseValue(token));
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseValue(Token& token)
{
    typename _Private::JsonTokenReader<C, JsonParser<C>>::Scratch scratch;
    return _Private::JsonTokenReader<C, JsonParser<C>>::ParseValue(*this, token, scratch);
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseArray(Token& token)
{
    typename _Private::JsonTokenReader<C, JsonParser<C>>::Scratch scratch;
    return _Private::JsonTokenReader<C, JsonParser<C>>::ParseArray(*this, token, scratch);
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseObject(Token& token)
{
    typename _Private::JsonTokenReader<C, JsonParser<C>>::Scratch scratch;
    return _Private::JsonTokenReader<C, JsonParser<C>>::ParseObject(*this, token, scratch);
}

template <class C>
bool JsonParser<C>::CompleteComment(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::GenericComment(*this, token);
}

template <class C>
bool JsonParser<C>::CompleteStringLiteral(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::GenericStringLiteral(*this, token);
}

template <class C>
typename JsonParser<C>::CharValue JsonParser<C>::EatWhitespace()
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::EatWhitespace(*this);
}

template <class C>
void JsonParser<C>::CreateToken(Token& token, typename Token::Kind kind)
{
    token.m_kind = kind;
    token.m_text.clear();
}

template <class C>
void JsonParser<C>::CreateToken(Token& token, typename Token::Kind kind, const Location& location)
{
    token.m_kind = kind;
    token.m_text.clear();
    token.m_location = location;
}

template <class C>
bool JsonParser<C>::CompleteKeywordTrue(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::CompleteKeywordTrue(*this, token);
}

template <class C>
bool JsonParser<C>::CompleteKeywordFalse(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::CompleteKeywordFalse(*this, token);
}

template <class C>
bool JsonParser<C>::CompleteKeywordNull(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::CompleteKeywordNull(*this, token);
}

template <class C>
bool JsonParser<C>::CompleteNumberLiteral(CharValue c, Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::CompleteNumberLiteral(*this, c, token);
}

template <class C>
bool JsonParser<C>::ParseInt64(CharValue c, unsigned long& value)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::ParseInt64(*this, c, value);
}

template <class C>
bool JsonParser<C>::HasUnescapedChars(Token& token)
{
    return _Private::JsonTokenReader<C, JsonParser<C>>::HasUnescapedChars(*this, token);
}

// The string source reads its characters directly.

template <class C>
bool JsonStringParser<C>::CompleteComment(Token& token)
{
    return _Private::JsonTokenReader<C, JsonStringParser<C>>::GenericComment(*this, token);
}

template <class C>
bool JsonStringParser<C>::CompleteStringLiteral(Token& token)
{
    const C* scan = m_cursor;
    for (; scan != m_end; ++scan)
    {
        const auto c = ToValue(*scan);
        if (c == '"')
        {
            // No escape: the literal goes into the token in one piece.
            token.m_text.assign(m_cursor, scan);
            this->m_column += static_cast<uint64_t>(scan - m_cursor) + 1;
            m_cursor = scan + 1;
            token.m_kind = Token::Kind::String;
            token.SetBool(false);
            return true;
        }
        if (c == '\\')
        {
            token.m_text.assign(m_cursor, scan);
            this->m_column += static_cast<uint64_t>(scan - m_cursor);
            m_cursor = scan;
            return FinishParseOfStrWithUnescapedChars(token);
        }
        // A wide character of the end-of-input value ends the text, as the other sources read it.
        if (c < 0x20 || c == this->m_endOfInput)
            break;
    }
    this->m_column += static_cast<uint64_t>(scan - m_cursor);
    m_cursor = scan;
    return false;
}

template <class C>
bool JsonStringParser<C>::FinishParseOfStrWithUnescapedChars(Token& token)
{
    using Reader = _Private::JsonTokenReader<C, JsonStringParser<C>>;
    // m_cursor stands on the first backslash.
    for (;;)
    {
        if (m_cursor == m_end)
            return false;
        const auto c = ToValue(*m_cursor);
        if (c == '"')
        {
            ++m_cursor;
            ++this->m_column;
            break;
        }
        if (c == '\\')
        {
            NextCharacter();
            if (!Reader::HasUnescapedChars(*this, token))
                return false;
            continue;
        }
        if (c < 0x20 || c == this->m_endOfInput)
            return false;
        // A run of plain characters up to the next quotation mark, backslash or control.
        const C* run = m_cursor;
        while (m_cursor != m_end)
        {
            const auto next = ToValue(*m_cursor);
            if (next == '"' || next == '\\' || next < 0x20 || next == this->m_endOfInput)
                break;
            ++m_cursor;
        }
        token.m_text.append(run, m_cursor);
        this->m_column += static_cast<uint64_t>(m_cursor - run);
    }
    token.m_kind = Token::Kind::String;
    token.SetBool(true);
    return true;
}

template class JsonParser<char>;
template class JsonParser<wchar_t>;
template class JsonStringParser<char>;
template class JsonStringParser<wchar_t>;
template class JsonStreamParser<char>;
template class JsonStreamParser<wchar_t>;

// Entry points.

JsonValue JsonValue::Parse(const std::string& text)
{
    JsonStringParser<char> source(text);
    return _Private::JsonTokenReader<char, JsonStringParser<char>>::ParseDocument(source, nullptr);
}

JsonValue JsonValue::Parse(const std::string& text, std::error_code& error)
{
    JsonStringParser<char> source(text);
    return _Private::JsonTokenReader<char, JsonStringParser<char>>::ParseDocument(source, &error);
}

JsonValue JsonValue::Parse(const std::wstring& text)
{
    JsonStringParser<wchar_t> source(text);
    return _Private::JsonTokenReader<wchar_t, JsonStringParser<wchar_t>>::ParseDocument(source, nullptr);
}

JsonValue JsonValue::Parse(const std::wstring& text, std::error_code& error)
{
    JsonStringParser<wchar_t> source(text);
    return _Private::JsonTokenReader<wchar_t, JsonStringParser<wchar_t>>::ParseDocument(source, &error);
}

JsonValue JsonValue::Parse(std::istream& stream)
{
    return _PerformNarrowStreamParsing(stream);
}

JsonValue JsonValue::Parse(std::istream& stream, std::error_code& error)
{
    return _PerformNarrowStreamParsing(stream, error);
}

JsonValue JsonValue::Parse(std::wistream& stream)
{
    return _PerformStreamParsing(stream);
}

JsonValue JsonValue::Parse(std::wistream& stream, std::error_code& error)
{
    return _PerformStreamParsing(stream, error);
}

JsonValue _PerformNarrowStreamParsing(std::istream& stream)
{
    JsonStreamParser<char> source(stream);
    return _Private::JsonTokenReader<char, JsonStreamParser<char>>::ParseDocument(source, nullptr);
}

JsonValue _PerformNarrowStreamParsing(std::istream& stream, std::error_code& error)
{
    JsonStreamParser<char> source(stream);
    return _Private::JsonTokenReader<char, JsonStreamParser<char>>::ParseDocument(source, &error);
}

JsonValue _PerformStreamParsing(std::wistream& stream)
{
    JsonStreamParser<wchar_t> source(stream);
    return _Private::JsonTokenReader<wchar_t, JsonStreamParser<wchar_t>>::ParseDocument(source, nullptr);
}

JsonValue _PerformStreamParsing(std::wistream& stream, std::error_code& error)
{
    JsonStreamParser<wchar_t> source(stream);
    return _Private::JsonTokenReader<wchar_t, JsonStreamParser<wchar_t>>::ParseDocument(source, &error);
}
