#include "JSONParser.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <vekCore/StringConversion.h>

#include "JSONPrivateImpl.h"

// The file reads in the order a document travels: the character sources, the tokenizer
// over them, the recursive-descent parser over the tokens, and the entry points.

bool IsWhitespace(int c);
bool IsWhitespace(unsigned int c);

// ---------------------------------------------------------------------------------------
// Character sources. NextCharacter and PeekCharacter are inline in the header; the string
// source reads white space, comments and string literals on its characters directly.

namespace
{
constexpr uint64_t c_bytesOf(unsigned char byte)
{
    return 0x0101010101010101ULL * byte;
}

// Narrow text eight bytes at a time.
uint64_t LoadWord(const char* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word scans take the first byte as the lowest");

// The high bit of a byte below n (n up to 0x80), or of a byte equal to b. Bytes above a
// flagged one may be flagged wrongly; the lowest flag is always right.
constexpr uint64_t BytesBelow(uint64_t word, unsigned char n)
{
    return (word - c_bytesOf(n)) & ~word & c_bytesOf(0x80);
}
constexpr uint64_t BytesEqual(uint64_t word, unsigned char b)
{
    return BytesBelow(word ^ c_bytesOf(b), 1);
}

// Flags the bytes of a word that end a plain run of string content.
constexpr uint64_t RunEnds(uint64_t word)
{
    return BytesEqual(word, '"') | BytesEqual(word, '\\') | BytesBelow(word, 0x20);
}

// The position of the lowest flagged byte of a non-zero mask.
size_t FirstFlagged(uint64_t mask)
{
    return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
}

template <class Rule, int... Bytes>
constexpr bool WordTestMatchesRule(Rule endsPlainRun, std::integer_sequence<int, Bytes...>)
{
    return (((RunEnds(c_bytesOf(static_cast<unsigned char>(Bytes))) != 0) == endsPlainRun(Bytes)) && ...);
}
} // namespace

namespace
{
// White space from the cursor on, with the line and column it passes; returns the first
// other character, consumed, or the end of input.
template <class C, class CharValue>
CharValue SkipWhitespaceCharacters(const C*& position, const C* end, uint64_t& lineCount, uint64_t& columnCount,
                                   CharValue endOfInput)
{
    // Kept in locals: the loop must not write through the references at every step.
    const C* cursor = position;
    uint64_t line = lineCount;
    uint64_t column = columnCount;
    CharValue c = endOfInput;
    while (cursor != end)
    {
        if constexpr (sizeof(C) == 1)
        {
            // Indentation comes in runs of spaces: up to eight at a step.
            while (end - cursor >= 8)
            {
                const uint64_t others = LoadWord(cursor) ^ c_bytesOf(' ');
                const size_t spaces = others ? FirstFlagged(others) : 8;
                cursor += spaces;
                column += spaces;
                if (spaces < 8)
                    break;
            }
            if (cursor == end)
                break;
        }
        const CharValue next = static_cast<CharValue>(static_cast<std::make_unsigned_t<C>>(*cursor++));
        if (next == '\n')
        {
            ++line;
            column = 0;
            continue;
        }
        ++column;
        if (!IsWhitespace(next))
        {
            c = next;
            break;
        }
    }
    position = cursor;
    lineCount = line;
    columnCount = column;
    return c;
}
} // namespace

template <class C>
typename JsonStringParser<C>::CharValue JsonStringParser<C>::SkipWhitespaceRun()
{
    // Compact text: the next token follows at once.
    if (m_cursor != m_end)
    {
        const CharValue first = ToValue(*m_cursor);
        if (first > ' ' && first < 0x7F)
        {
            ++m_cursor;
            ++this->m_column;
            return first;
        }
    }
    return SkipWhitespaceCharacters(m_cursor, m_end, this->m_line, this->m_column, this->m_endOfInput);
}

namespace
{
// The string source's characters as the number reader takes them: without line and column
// (a number holds no line feed), its text left in place.
template <class C, class CharValue>
struct InPlaceCharacters
{
    static CharValue ToValue(C c) { return static_cast<CharValue>(static_cast<std::make_unsigned_t<C>>(c)); }
    CharValue PeekCharacter() const { return m_cursor == m_end ? m_endOfInput : ToValue(*m_cursor); }
    CharValue NextCharacter() { return m_cursor == m_end ? m_endOfInput : ToValue(*m_cursor++); }
    const C* Position() const { return m_cursor; }

    const C* m_cursor;
    const C* m_end;
    CharValue m_endOfInput;
};
} // namespace

template <class C>
bool JsonStringParser<C>::ReadNumberInPlace(CharValue c, Token& token)
{
    InPlaceCharacters<C, CharValue> characters{m_cursor, m_end, this->m_endOfInput};
    const bool complete = JsonParser<C>::ReadNumber(characters, c, token);
    this->m_column += static_cast<uint64_t>(characters.m_cursor - m_cursor);
    m_cursor = characters.m_cursor;
    return complete;
}

template <class C>
bool JsonStringParser<C>::CompleteComment(Token& token)
{
    return JsonParser<C>::ReadComment(*this, token);
}

template <class C>
void JsonStringParser<C>::AppendPlainRun(Token& token)
{
    const C* run = m_cursor;
    if constexpr (sizeof(C) == 1)
    {
        static_assert(WordTestMatchesRule([](int byte) { return JsonParser<C>::EndsPlainRun(byte, -1); },
                                          std::make_integer_sequence<int, 256>()),
                      "the word test must agree with the rule for every byte");
        while (m_end - m_cursor >= 8)
        {
            const uint64_t ends = RunEnds(LoadWord(m_cursor));
            if (ends)
            {
                m_cursor += FirstFlagged(ends);
                break;
            }
            m_cursor += 8;
        }
    }
    while (m_cursor != m_end && !JsonParser<C>::EndsPlainRun(ToValue(*m_cursor), this->m_endOfInput))
        ++m_cursor;
    token.m_text.append(run, static_cast<size_t>(m_cursor - run));
    // A plain run holds no line feed.
    this->m_column += static_cast<uint64_t>(m_cursor - run);
}

template <class C>
bool JsonStringParser<C>::CloseLiteral(Token& token, bool escaped)
{
    if (PeekCharacter() != '"')
        return false;
    NextCharacter();
    token.m_kind = Token::Kind::String;
    token.SetBool(escaped);
    return true;
}

template <class C>
bool JsonStringParser<C>::CompleteStringLiteral(Token& token)
{
    // Without an escape the literal goes into the token in one piece.
    AppendPlainRun(token);
    if (PeekCharacter() == '\\')
        return FinishParseOfStrWithUnescapedChars(token);
    return CloseLiteral(token, false);
}

template <class C>
bool JsonStringParser<C>::FinishParseOfStrWithUnescapedChars(Token& token)
{
    // The cursor stands on the first backslash.
    while (PeekCharacter() == '\\')
    {
        NextCharacter();
        if (!JsonParser<C>::ReadEscape(*this, token))
            return false;
        AppendPlainRun(token);
    }
    return CloseLiteral(token, true);
}

// ---------------------------------------------------------------------------------------
// The tokenizer.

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

// White space as the C library classifies it in the current locale. Every locale agrees on
// the common characters; only the rest asks the locale.
bool IsWhitespace(int c)
{
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        return true;
    if (c > ' ' && c < 0x7F)
        return false;
    return std::isspace(c) != 0;
}

bool IsWhitespace(unsigned int c)
{
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        return true;
    if (c > ' ' && c < 0x7F)
        return false;
    return std::iswspace(static_cast<wint_t>(c)) != 0;
}

// A "\u" escape: narrow text gets the UTF-8 of the unit or pair; wide text keeps the units.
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

namespace
{
template <class CharValue>
bool IsDigit(CharValue c)
{
    return c >= '0' && c <= '9';
}

// The text of a number that needs the decimal conversion: short numbers stay on the stack.
// Text read in place is the source's own characters, so nothing is collected for it.
template <bool InPlace>
class NumberText
{
public:
    void Append(char c)
    {
        if constexpr (InPlace)
            return;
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
    // The same conversion on text read in place; only a text that from_chars refuses is
    // copied, for strtod_l.
    double Convert(const char* begin, const char* end)
    {
        double value;
        const auto result = std::from_chars(begin, end, value);
        if (result.ec == std::errc() && result.ptr == end)
            return value;
        NumberText<false> copy;
        copy.Append(begin, static_cast<size_t>(end - begin));
        return copy.Convert();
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
        return strtod_l(text, nullptr, _Private::CLocale());
    }

private:
    char m_local[64];
    size_t m_length = 0;
    std::string m_overflow;
};
} // namespace

template <class C>
void JsonParser<C>::Fail(Token& token, eJsonError code)
{
    token.m_kind = Token::Kind::End;
    token.m_error = MakeJsonErrorCode(code);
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
template <class Source>
typename JsonParser<C>::CharValue JsonParser<C>::SkipWhitespace(Source& source)
{
    CharValue c = source.NextCharacter();
    while (c != source.m_endOfInput && IsWhitespace(c))
        c = source.NextCharacter();
    return c;
}

template <class C>
typename JsonParser<C>::CharValue JsonParser<C>::EatWhitespace()
{
    return SkipWhitespace(*this);
}

template <class C>
template <class Source>
void JsonParser<C>::ReadToken(Source& source, Token& token)
{
    using Kind = typename Token::Kind;
    // The stream source has no readers of its own; its characters bind statically here.
    constexpr bool c_sharedReaders = std::is_same_v<Source, JsonStreamParser<C>>;
    for (;;)
    {
        CharValue c;
        if constexpr (std::is_same_v<Source, JsonStringParser<C>>)
            c = source.SkipWhitespaceRun();
        else
            c = SkipWhitespace(source);
        source.CreateToken(token, Kind::End, Location{source.m_line, source.m_column});
        if (c == source.m_endOfInput)
            return;
        bool complete = true;
        eJsonError code = eJsonError::MalformedToken;
        switch (c)
        {
        case '{':
        case '[':
            if (++source.m_depth > kMaxNestingDepth)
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
            if constexpr (c_sharedReaders)
                complete = ReadStringLiteral(source, token);
            else
                complete = source.CompleteStringLiteral(token);
            code = eJsonError::MalformedString;
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            if constexpr (std::is_same_v<Source, JsonStringParser<C>>)
                complete = source.ReadNumberInPlace(c, token);
            else
                complete = ReadNumber(source, c, token);
            code = eJsonError::MalformedNumber;
            break;
        case '/':
            if constexpr (c_sharedReaders)
                complete = ReadComment(source, token);
            else
                complete = source.CompleteComment(token);
            if (!complete)
                return Fail(token, eJsonError::MalformedComment);
            continue; // a comment counts as white space
        case 't':
            complete = ReadKeyword(source, "rue", token, Kind::Bool, true);
            code = eJsonError::MalformedLiteral;
            break;
        case 'f':
            complete = ReadKeyword(source, "alse", token, Kind::Bool, false);
            code = eJsonError::MalformedLiteral;
            break;
        case 'n':
            complete = ReadKeyword(source, "ull", token, Kind::Null, false);
            code = eJsonError::MalformedLiteral;
            break;
        default:
            complete = false;
            break;
        }
        if (!complete)
            Fail(token, code);
        return;
    }
}

template <class C>
void JsonParser<C>::GetNextToken(Token& token)
{
    ReadToken(*this, token);
}

// The letters after the first, exactly; the first that differs stays consumed.
template <class C>
template <class Source>
bool JsonParser<C>::ReadKeyword(Source& source, const char* rest, Token& token, typename Token::Kind kind, bool value)
{
    for (; *rest; ++rest)
        if (source.NextCharacter() != static_cast<CharValue>(*rest))
            return false;
    token.m_kind = kind;
    token.SetBool(value);
    return true;
}

template <class C>
bool JsonParser<C>::CompleteKeywordTrue(Token& token)
{
    return ReadKeyword(*this, "rue", token, Token::Kind::Bool, true);
}

template <class C>
bool JsonParser<C>::CompleteKeywordFalse(Token& token)
{
    return ReadKeyword(*this, "alse", token, Token::Kind::Bool, false);
}

template <class C>
bool JsonParser<C>::CompleteKeywordNull(Token& token)
{
    return ReadKeyword(*this, "ull", token, Token::Kind::Null, false);
}

// The slash has been consumed. Block comments do not nest.
template <class C>
template <class Source>
bool JsonParser<C>::ReadComment(Source& source, Token& token)
{
    CharValue c = source.NextCharacter();
    if (c == '/')
    {
        do
            c = source.NextCharacter();
        while (c != '\n' && c != source.m_endOfInput);
        token.m_kind = Token::Kind::Comment;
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
                token.m_kind = Token::Kind::Comment;
                return true;
            }
        }
        c = source.NextCharacter();
    }
}

template <class C>
bool JsonParser<C>::CompleteComment(Token& token)
{
    return ReadComment(*this, token);
}

// The opening quotation mark has been consumed; one character at a time.
template <class C>
template <class Source>
bool JsonParser<C>::ReadStringLiteral(Source& source, Token& token)
{
    bool escaped = false;
    for (CharValue c = source.NextCharacter(); c != '"'; c = source.NextCharacter())
    {
        if (!EndsPlainRun(c, source.m_endOfInput))
            token.m_text += static_cast<C>(c);
        else if (c != '\\')
            return false;
        else
        {
            escaped = true;
            if (!ReadEscape(source, token))
                return false;
        }
    }
    token.m_kind = Token::Kind::String;
    token.SetBool(escaped);
    return true;
}

template <class C>
bool JsonParser<C>::CompleteStringLiteral(Token& token)
{
    return ReadStringLiteral(*this, token);
}

// Four hexadecimal digits.
template <class C>
template <class Source>
bool JsonParser<C>::ReadHexUnit(Source& source, char16_t& unit)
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

// The backslash has been consumed. A high surrogate must be followed at once by a second
// "\u" escape, which is not checked to be a low one.
template <class C>
template <class Source>
bool JsonParser<C>::ReadEscape(Source& source, Token& token)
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

template <class C>
bool JsonParser<C>::HasUnescapedChars(Token& token)
{
    return ReadEscape(*this, token);
}

// Accumulates digits while the value stays within 64 bits; false when the next digit would
// overflow (it is then left unread).
template <class C>
template <class Source>
bool JsonParser<C>::ReadDigits(Source& source, CharValue c, unsigned long& value)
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

template <class C>
bool JsonParser<C>::ParseInt64(CharValue c, unsigned long& value)
{
    return ReadDigits(*this, c, value);
}

// The first character has been consumed. Integers in range are taken directly; overflow, a
// fraction or an exponent goes through the decimal conversion.
template <class C>
template <class Source>
bool JsonParser<C>::ReadNumber(Source& source, CharValue c, Token& token)
{
    // The narrow string source's number text is its own characters: it is read in place
    // (leading zeros do not change the value). Other sources rebuild it.
    constexpr bool c_inPlace = std::is_same_v<Source, InPlaceCharacters<C, CharValue>> && sizeof(C) == 1;
    const bool negative = c == '-';
    if (negative)
        c = source.NextCharacter();
    if (!IsDigit(c))
        return false;
    if (c == '0' && source.PeekCharacter() == '0')
        return false;
    [[maybe_unused]] const char* digitsStart = nullptr;
    if constexpr (c_inPlace)
        digitsStart = source.Position() - 1;
    unsigned long value;
    const bool inRange = ReadDigits(source, c, value);
    CharValue next = source.PeekCharacter();
    if (inRange && next != '.' && next != 'e' && next != 'E')
    {
        if (!negative)
        {
            token.m_kind = Token::Kind::Integer;
            token.m_value = value;
            token.m_isSigned = false;
        }
        else if (value <= (1UL << 63))
        {
            token.m_kind = Token::Kind::Integer;
            token.m_value = 0 - value; // two's complement; 2^63 gives the most negative
            token.m_isSigned = true;
        }
        else
        {
            token.m_kind = Token::Kind::Double;
            token.SetDouble(-static_cast<double>(value));
        }
        return true;
    }

    NumberText<c_inPlace> text;
    if constexpr (!c_inPlace)
    {
        char digits[24];
        const auto printed = std::to_chars(digits, digits + sizeof(digits), value);
        text.Append(digits, static_cast<size_t>(printed.ptr - digits));
    }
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
    double result;
    if constexpr (c_inPlace)
        result = text.Convert(digitsStart, source.Position());
    else
        result = text.Convert();
    token.m_kind = Token::Kind::Double;
    token.SetDouble(negative ? -result : result);
    return true;
}

template <class C>
bool JsonParser<C>::CompleteNumberLiteral(CharValue c, Token& token)
{
    return ReadNumber(*this, c, token);
}

// ---------------------------------------------------------------------------------------
// The parser: one token of look-ahead, no back-tracking; a failure leaves its code in the
// token and a null value.

// Elements and members of the containers still open, so that each container gets one
// allocation of its exact size when it closes.
template <class C>
struct JsonParser<C>::Scratch
{
    std::vector<JsonValue> elements;
    std::vector<JsonObject::Member> members;
    // Set for the forms with an error code: a string that is no Unicode text is then a
    // malformed string rather than left to the conversion.
    bool refuseUnpairedSurrogates = false;
};

namespace
{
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

UniquePtr<_Private::JsonValueTypeImpl> NullImpl()
{
    return _Private::JsonMakeUnique<_Private::JsonNullTypeImpl>();
}

std::string KeyText(std::string&& key)
{
    return std::move(key);
}

std::string KeyText(std::wstring&& key)
{
    return ConvertTo<std::string>(key);
}

// Narrow text is not looked at: its escapes went through the strict UTF-16 conversion, and
// its raw bytes are not checked to be UTF-8.
bool HoldsUnpairedSurrogate(const std::string&)
{
    return false;
}

// The wide tokenizer keeps escape pairs as two units; a surrogate outside such a pair has no
// UTF-8 form.
bool HoldsUnpairedSurrogate(const std::wstring& text)
{
    const size_t length = text.size();
    for (size_t position = 0; position < length; ++position)
    {
        const auto unit = static_cast<uint32_t>(text[position]);
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        const auto next = position + 1 < length ? static_cast<uint32_t>(text[position + 1]) : 0;
        if (unit > 0xDBFF || next < 0xDC00 || next > 0xDFFF)
            return true;
        ++position;
    }
    return false;
}

UniquePtr<_Private::JsonValueTypeImpl> StringImpl(std::string&& text, bool escaped)
{
    return _Private::JsonMakeUnique<_Private::JsonStringTypeImpl>(std::move(text), escaped);
}

UniquePtr<_Private::JsonValueTypeImpl> StringImpl(const std::wstring& text, bool escaped)
{
    return _Private::JsonMakeUnique<_Private::JsonStringTypeImpl>(text, escaped);
}
} // namespace

template <class C>
template <class Source>
typename JsonParser<C>::ImplPtr JsonParser<C>::ReadValue(Source& source, Token& token, Scratch& scratch)
{
    using Kind = typename Token::Kind;
    ImplPtr scalar;
    switch (token.m_kind)
    {
    case Kind::BeginObject:
        return ReadObject(source, token, scratch);
    case Kind::BeginArray:
        return ReadArray(source, token, scratch);
    case Kind::String:
        if (scratch.refuseUnpairedSurrogates && HoldsUnpairedSurrogate(token.m_text))
        {
            Fail(token, eJsonError::MalformedString);
            return NullImpl();
        }
        scalar = StringImpl(std::move(token.m_text), token.BoolValue());
        break;
    case Kind::Double:
        scalar = _Private::JsonMakeUnique<_Private::JsonNumberTypeImpl>(JsonNumber(token.DoubleValue()));
        break;
    case Kind::Integer:
        if (token.m_isSigned)
            scalar = _Private::JsonMakeUnique<_Private::JsonNumberTypeImpl>(JsonNumber(static_cast<long>(token.SignedValue())));
        else
            scalar = _Private::JsonMakeUnique<_Private::JsonNumberTypeImpl>(JsonNumber(static_cast<unsigned long>(token.UnsignedValue())));
        break;
    case Kind::Bool:
        scalar = _Private::JsonMakeUnique<_Private::JsonBoolTypeImpl>(token.BoolValue());
        break;
    case Kind::Null:
        ReadToken(source, token);
        return NullImpl();
    default:
        Fail(token, eJsonError::MalformedToken);
        return NullImpl();
    }
    // A scalar is kept only when the token after it reads well.
    ReadToken(source, token);
    if (token.m_error)
        return NullImpl();
    return scalar;
}

// The token must be of the kind; the token after it is read. False on an error, which the
// token keeps.
template <class C>
template <class Source>
bool JsonParser<C>::ReadPast(Source& source, Token& token, typename Token::Kind kind, eJsonError malformed)
{
    if (token.m_kind != kind)
    {
        Fail(token, malformed);
        return false;
    }
    ReadToken(source, token);
    return !token.m_error;
}

// After an element or a member: true with the token after the comma when the container goes
// on; false at its end or on an error (the token's error tells which).
template <class C>
template <class Source>
bool JsonParser<C>::ReadPastComma(Source& source, Token& token, typename Token::Kind end, eJsonError malformed)
{
    return !token.m_error && token.m_kind != end && ReadPast(source, token, Token::Kind::Comma, malformed);
}

// At a container's end: the token after it. False on an error, before it or in it.
template <class C>
template <class Source>
bool JsonParser<C>::ReadPastEnd(Source& source, Token& token)
{
    if (token.m_error)
        return false;
    ReadToken(source, token);
    return !token.m_error;
}

template <class C>
template <class Source>
typename JsonParser<C>::ImplPtr JsonParser<C>::ReadArray(Source& source, Token& token, Scratch& scratch)
{
    using Kind = typename Token::Kind;
    ReadToken(source, token);
    if (token.m_error)
        return NullImpl();
    ImplPtr array = _Private::JsonMakeUnique<_Private::JsonArrayTypeImpl>();
    ScratchMark<std::vector<JsonValue>> mark(scratch.elements);
    if (token.m_kind != Kind::EndArray)
    {
        do
            scratch.elements.emplace_back(ReadValue(source, token, scratch));
        while (ReadPastComma(source, token, Kind::EndArray, eJsonError::MalformedArray));
    }
    if (!ReadPastEnd(source, token))
        return NullImpl();
    mark.MoveInto(static_cast<_Private::JsonArrayTypeImpl*>(array.Get())->AsArray().Storage());
    return array;
}

template <class C>
template <class Source>
typename JsonParser<C>::ImplPtr JsonParser<C>::ReadObject(Source& source, Token& token, Scratch& scratch)
{
    using Kind = typename Token::Kind;
    ImplPtr object = _Private::JsonMakeUnique<_Private::JsonObjectTypeImpl>();
    ScratchMark<std::vector<JsonObject::Member>> mark(scratch.members);
    ReadToken(source, token);
    if (token.m_error)
        return NullImpl();
    if (token.m_kind != Kind::EndObject)
    {
        do
        {
            if (token.m_kind != Kind::String)
            {
                Fail(token, eJsonError::MalformedObject);
                return NullImpl();
            }
            if (scratch.refuseUnpairedSurrogates && HoldsUnpairedSurrogate(token.m_text))
            {
                Fail(token, eJsonError::MalformedString);
                return NullImpl();
            }
            String key = std::move(token.m_text);
            ReadToken(source, token);
            if (token.m_error || !ReadPast(source, token, Kind::Colon, eJsonError::MalformedObject))
                return NullImpl();
            ImplPtr value = ReadValue(source, token, scratch);
            scratch.members.emplace_back(KeyText(std::move(key)), JsonValue(std::move(value)));
        } while (ReadPastComma(source, token, Kind::EndObject, eJsonError::MalformedObject));
    }
    if (!ReadPastEnd(source, token))
        return NullImpl();
    mark.MoveInto(static_cast<_Private::JsonObjectTypeImpl*>(object.Get())->AsObject().Storage());
    return object;
}

// The root value and nothing but white space and comments after it.
template <class C>
template <class Source>
JsonValue JsonParser<C>::ReadDocument(Source& source, std::error_code* error)
{
    Token token;
    Scratch scratch;
    scratch.refuseUnpairedSurrogates = error != nullptr;
    JsonValue root;
    try
    {
        ReadToken(source, token);
        if (!token.m_error)
            root = JsonValue(ReadValue(source, token, scratch));
    }
    catch (const exInvalidUtf16&)
    {
        // A narrow "\u" escape of a lone surrogate: the throwing forms pass the conversion's
        // refusal on; the forms with an error code report the string as malformed.
        if (!error)
            throw;
        Fail(token, eJsonError::MalformedString);
    }
    if (!token.m_error && token.m_kind != Token::Kind::End)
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

template <class C>
JsonValue JsonParser<C>::ParseValue(Token& token)
{
    return JsonValue(_ParseValue(token));
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseValue(Token& token)
{
    Scratch scratch;
    return ReadValue(*this, token, scratch);
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseArray(Token& token)
{
    Scratch scratch;
    return ReadArray(*this, token, scratch);
}

template <class C>
UniquePtr<_Private::JsonValueTypeImpl> JsonParser<C>::_ParseObject(Token& token)
{
    Scratch scratch;
    return ReadObject(*this, token, scratch);
}

template <class C>
JsonValue JsonStringParser<C>::ParseDocument(std::error_code* error)
{
    return JsonParser<C>::ReadDocument(*this, error);
}

template <class C>
JsonValue JsonStreamParser<C>::ParseDocument(std::error_code* error)
{
    return JsonParser<C>::ReadDocument(*this, error);
}

template class JsonParser<char>;
template class JsonParser<wchar_t>;
template class JsonStringParser<char>;
template class JsonStringParser<wchar_t>;
template class JsonStreamParser<char>;
template class JsonStreamParser<wchar_t>;

// ---------------------------------------------------------------------------------------
// Entry points.

JsonValue JsonValue::Parse(const std::string& text)
{
    return JsonStringParser<char>(text).ParseDocument(nullptr);
}

JsonValue JsonValue::Parse(const std::string& text, std::error_code& error)
{
    return JsonStringParser<char>(text).ParseDocument(&error);
}

JsonValue JsonValue::Parse(const std::wstring& text)
{
    return JsonStringParser<wchar_t>(text).ParseDocument(nullptr);
}

JsonValue JsonValue::Parse(const std::wstring& text, std::error_code& error)
{
    return JsonStringParser<wchar_t>(text).ParseDocument(&error);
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
    return JsonStreamParser<char>(stream).ParseDocument(nullptr);
}

JsonValue _PerformNarrowStreamParsing(std::istream& stream, std::error_code& error)
{
    return JsonStreamParser<char>(stream).ParseDocument(&error);
}

JsonValue _PerformStreamParsing(std::wistream& stream)
{
    return JsonStreamParser<wchar_t>(stream).ParseDocument(nullptr);
}

JsonValue _PerformStreamParsing(std::wistream& stream, std::error_code& error)
{
    return JsonStreamParser<wchar_t>(stream).ParseDocument(&error);
}
