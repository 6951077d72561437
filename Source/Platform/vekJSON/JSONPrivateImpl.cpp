/*
 * Turns JSON values into narrow or wide text and gives each kind of value its copying, comparing
 * and size estimate. Serializing starts in SerializeImpl, which for strings, arrays and objects
 * first reserves an estimated size; Format then appends to the caller's string, and containers
 * format their elements in turn. The output is appended to and not cleared, so text can be built
 * up piece by piece. Doubles go through exact integer arithmetic where it fits and std::to_chars
 * elsewhere, so the locale has no part in the result. An operation that a kind does not override
 * falls to the base class, which throws std::invalid_argument for most accesses of the wrong kind
 * and otherwise acts as null.
 */
#include "JSONPrivateImpl.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <vekCore/StringConversion.h>

namespace _Private
{
namespace
{
const char c_notANumber[] = "not a number";
const char c_notABoolean[] = "not a boolean";
const char c_notAString[] = "not a string";
const char c_notAnArray[] = "not an array";
const char c_notAnObject[] = "not an object";

// Room for the longest finite double that "%.*g" with 17 digits gives (24 characters).
constexpr size_t c_doubleBufferSize = 25;
// Seventeen significant digits let every finite double read back as the same value.
// SeventeenDigits and WriteSeventeenDigits have this count built in and do not follow a change
// here.
constexpr int c_doublePrecision = 17;

struct PowersOfTen
{
    // 10^0 to 10^38. The last is the largest power of ten that 128 bits hold (2^128 is about 3.4 x
    // 10^38); one more entry would wrap.
    unsigned __int128 value[39];
    constexpr PowersOfTen() : value()
    {
        value[0] = 1;
        for (int i = 1; i < 39; ++i)
            value[i] = value[i - 1] * 10;
    }
    constexpr unsigned __int128 operator[](int index) const { return value[index]; }
};
constexpr PowersOfTen c_powersOfTen;

// The wide branch casts each char directly, so the text must be ASCII: where char is signed, a
// byte from 0x80 up would turn into a wrong wide character.
template <class C>
void AppendAscii(std::basic_string<C>& out, const char* text, size_t length)
{
    if constexpr (sizeof(C) == 1)
        out.append(text, length);
    else
        for (size_t i = 0; i < length; ++i)
            out += static_cast<C>(text[i]);
}

// Takes string literals only: N counts the terminating zero, which N - 1 leaves out. An array
// without that zero would lose its last character.
template <class C, size_t N>
void AppendLiteral(std::basic_string<C>& out, const char (&text)[N])
{
    AppendAscii(out, text, N - 1);
}

// The 17 significant digits of a positive finite double, correctly rounded (half to even)
// from its exact binary value, and the decimal exponent of the first: value ~ digits x
// 10^(exponent - 16). Exact in 128-bit integers from 10^-6 up to 2^127, which holds the
// doubles that documents carry; false outside, where the caller converts another way.
bool SeventeenDigits(double value, uint64_t& digits, int& exponent)
{
    using Wide = unsigned __int128;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    // Zero lands here too. Neither has the implicit leading bit that the next line adds.
    if (biased == 0)
        return false; // subnormal
    const uint64_t mantissa = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    const int binaryExponent = biased - 1075; // value = mantissa x 2^binaryExponent
    // The mantissa has 53 bits, so a shift by 74 fills 127 and the integer below still fits.
    // Infinity and NaN, with the largest biased exponent, also leave here.
    if (binaryExponent > 74)
        return false;
    // floor(log10(value)) is this estimate or one above it.
    const int log2 = binaryExponent + 52;
    // For 0.1, log2 is -4 and the product about -1.2, which floors to -2, one below the true
    // exponent -1. The first attempt then yields 18 digits and the second, with -1, yields 17.
    int estimate = static_cast<int>(std::floor(log2 * 0.30102999566398120));
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int scale = 16 - estimate; // digits = value x 10^scale
        Wide whole;
        Wide remainder = 0;
        Wide half = 0;
        bool exact = false;
        if (binaryExponent >= 0)
        {
            const Wide integer = static_cast<Wide>(mantissa) << binaryExponent;
            // Here the value is at least 2^52, so the estimate is at least 15 and the scale at
            // most 1. The product stays far below 128 bits and nothing is lost.
            if (scale >= 0)
            {
                whole = integer * c_powersOfTen[scale];
                exact = true;
            }
            else
            {
                const Wide divisor = c_powersOfTen[-scale];
                whole = integer / divisor;
                remainder = integer % divisor;
                // Compared as 2 x remainder against the divisor.
                remainder *= 2;
                half = divisor;
            }
        }
        else
        {
            // A 53-bit mantissa times 10^22 stays below 2^127, while 10^23 could pass 2^128 and
            // wrap. The check also keeps the index inside the table.
            if (scale < 0 || scale > 22)
                return false;
            const int shift = -binaryExponent;
            // Keeps the shifts below the width of the type, where a shift would be undefined.
            if (shift > 120)
                return false;
            // For 0.1 at scale 17 the shifted value is 10000000000000000.555: whole takes the
            // integer part, remainder the fraction. As the fraction is above a half, the digits
            // become 10000000000000001.
            const Wide scaled = static_cast<Wide>(mantissa) * c_powersOfTen[scale];
            whole = scaled >> shift;
            remainder = scaled & ((static_cast<Wide>(1) << shift) - 1);
            half = static_cast<Wide>(1) << (shift - 1);
        }
        // Eighteen digits or more mean that the estimate was too low. The next attempt recomputes
        // whole, remainder and half, since all three depend on the scale.
        if (whole >= c_powersOfTen[17])
        {
            ++estimate;
            continue;
        }
        if (whole < c_powersOfTen[16])
        {
            --estimate;
            continue;
        }
        uint64_t result = static_cast<uint64_t>(whole);
        // Without the exact flag, an exact product would look like a tie, with remainder and half
        // both zero, and an odd result would be raised by one.
        if (!exact && (remainder > half || (remainder == half && (result & 1))))
            ++result;
        // The outputs are written on success only; after false the caller must not read them.
        exponent = estimate;
        // Rounding up 99999999999999999 carries into the next power of ten.
        if (result == static_cast<uint64_t>(c_powersOfTen[17]))
        {
            result = static_cast<uint64_t>(c_powersOfTen[16]);
            ++exponent;
        }
        digits = result;
        return true;
    }
    return false;
}

// "%.17g": the fixed form when the exponent is from -4 to 16, the exponent form otherwise,
// trailing zeros of the fraction dropped, and the point with them.
size_t WriteSeventeenDigits(bool negative, uint64_t digits, int exponent, char* out)
{
    char text[17];
    // Fills from the last digit back. The value must have exactly 17 digits, as SeventeenDigits
    // ensures; a shorter one would get leading zeros and not match its exponent.
    for (int i = 16; i >= 0; --i)
    {
        text[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    // Stops at one digit, so the exponent form always has a leading digit to write.
    int significant = 17;
    while (significant > 1 && text[significant - 1] == '0')
        --significant;
    char* cursor = out;
    if (negative)
        *cursor++ = '-';
    if (exponent >= 0 && exponent < 17)
    {
        // Copies from the full text and not just the significant part, so zeros before the point
        // survive: 1000 has one significant digit and exponent 3, and "1000" is written.
        std::memcpy(cursor, text, static_cast<size_t>(exponent) + 1);
        cursor += exponent + 1;
        if (significant > exponent + 1)
        {
            *cursor++ = '.';
            // For 12.5 the exponent is 1 and three digits are significant, so 3 - 1 - 1 = 1 digit
            // follows the point.
            const size_t fraction = static_cast<size_t>(significant - exponent - 1);
            std::memcpy(cursor, text + exponent + 1, fraction);
            cursor += fraction;
        }
    }
    else if (exponent < 0 && exponent >= -4)
    {
        *cursor++ = '0';
        *cursor++ = '.';
        // One zero fewer than the exponent's magnitude: exponent -3 gives "0.00" and then the
        // digits.
        for (int i = -1; i > exponent; --i)
            *cursor++ = '0';
        std::memcpy(cursor, text, static_cast<size_t>(significant));
        cursor += significant;
    }
    else
    {
        *cursor++ = text[0];
        if (significant > 1)
        {
            *cursor++ = '.';
            std::memcpy(cursor, text + 1, static_cast<size_t>(significant - 1));
            cursor += significant - 1;
        }
        *cursor++ = 'e';
        *cursor++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits, as in printf: 5 is written as "05", and a hundreds
        // digit appears only when there is one.
        if (magnitude >= 100)
            *cursor++ = static_cast<char>('0' + magnitude / 100);
        *cursor++ = static_cast<char>('0' + magnitude / 10 % 10);
        *cursor++ = static_cast<char>('0' + magnitude % 10);
    }
    // No terminating zero is written, so the count is the only mark of where the text ends.
    return static_cast<size_t>(cursor - out);
}

// 17 significant digits in the shorter of the fixed and exponent forms, as "%.17g" writes
// them in the C locale, byte for byte, whatever the host's locale is.
template <class C>
void FormatDouble(double value, std::basic_string<C>& out)
{
    char buffer[c_doubleBufferSize];
    uint64_t digits;
    int exponent;
    // Zero has no leading digit to scale, so it takes the path below, which also keeps the sign of
    // negative zero. For other values the sign is split off here and handed to the writer.
    if (value != 0 && SeventeenDigits(std::fabs(value), digits, exponent))
    {
        // The arguments are evaluated before the call, so the buffer is filled by the time
        // AppendAscii reads it.
        AppendAscii(out, buffer, WriteSeventeenDigits(std::signbit(value), digits, exponent, buffer));
        return;
    }
    // The general format with an explicit precision is defined as printf's %g in the C locale, so
    // both paths give the same form of text.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, c_doublePrecision);
    // Every finite double fits; a failure must not pass for an empty text.
    if (result.ec != std::errc())
        throw std::length_error("basic_string::append");
    AppendAscii(out, buffer, static_cast<size_t>(result.ptr - buffer));
}

template <class C>
void FormatNumber(const JsonNumber& number, std::basic_string<C>& out)
{
    // A 64-bit integer takes at most 20 characters with its sign, which is why the integer cases
    // do not check the result.
    char buffer[24];
    switch (number.Kind())
    {
    case eJsonNumberKind::Signed:
    {
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number.SignedBits());
        AppendAscii(out, buffer, static_cast<size_t>(result.ptr - buffer));
        return;
    }
    case eJsonNumberKind::Unsigned:
    {
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), number.UnsignedBits());
        AppendAscii(out, buffer, static_cast<size_t>(result.ptr - buffer));
        return;
    }
    case eJsonNumberKind::Double:
    {
        const double value = number.AsDouble();
        // NaN and the infinities have no JSON text; null keeps the output readable.
        if (!std::isfinite(value))
            AppendLiteral(out, "null");
        else
            FormatDouble(value, out);
        return;
    }
    }
}

// Bytes that a flagged string cannot carry as they are.
struct EscapeTable
{
    bool needed[256];
    constexpr EscapeTable() : needed()
    {
        // Entries from 0x80 up stay false, so the bytes of multi-byte UTF-8 characters pass
        // unchanged.
        for (int c = 0; c < 0x20; ++c)
            needed[c] = true;
        needed[static_cast<unsigned char>('"')] = true;
        needed[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable c_escapeTable;

template <class C>
bool NeedsEscape(C c)
{
    using Unsigned = std::make_unsigned_t<C>;
    // A signed char would give a negative index without this conversion. The range test keeps wide
    // characters beyond the table out of it; they need no escape.
    const Unsigned value = static_cast<Unsigned>(c);
    return value < 256 && c_escapeTable.needed[value];
}

template <class C>
void AppendEscapedChar(std::basic_string<C>& out, C c)
{
    switch (c)
    {
    case '\b': AppendLiteral(out, "\\b"); return;
    case '\t': AppendLiteral(out, "\\t"); return;
    case '\n': AppendLiteral(out, "\\n"); return;
    case '\f': AppendLiteral(out, "\\f"); return;
    case '\r': AppendLiteral(out, "\\r"); return;
    case '"': AppendLiteral(out, "\\\""); return;
    case '\\': AppendLiteral(out, "\\\\"); return;
    default:
        AppendLiteral(out, "\\u");
        AppendControlChar(out, c);
    }
}

template <class C>
void AppendControlCharImpl(std::basic_string<C>& out, unsigned int code)
{
    static const char c_hexDigits[] = "0123456789abcdef";
    // Only the low 16 bits are written, which is enough for the control characters that the
    // escaping sends here. The array has no terminating zero, so its length is passed explicitly.
    const char digits[4] = {c_hexDigits[(code >> 12) & 0xF], c_hexDigits[(code >> 8) & 0xF],
                            c_hexDigits[(code >> 4) & 0xF], c_hexDigits[code & 0xF]};
    AppendAscii(out, digits, 4);
}

// The flag is taken on trust: false for a text with a quotation mark, backslash or control
// character gives broken JSON, while a needless true costs only a scan.
template <class C>
void FormatStringValue(const std::basic_string<C>& text, bool needsEscaping, std::basic_string<C>& out)
{
    out += static_cast<C>('"');
    if (needsEscaping)
        AppendEscapedString(out, text);
    else
        out.append(text);
    out += static_cast<C>('"');
}

// A hint for reserve, not a limit: a member of size 3 counts 60, one of size 0 counts 5, the
// length of "false". Longer text simply makes the string grow.
size_t ReservedSizeOfMember(const JsonValue& value)
{
    const size_t estimate = 20 * value.Size();
    return estimate != 0 ? estimate : 5;
}
} // namespace

locale_t CLocale()
{
    // Created on the first call, with initialization that is thread-safe in C++11 and later, then
    // shared by all callers and not freed here. Callers must not free the handle.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale;
}

// The run pointers point into text, so out must be a different string: appending could move the
// characters being read. For a"b the run a goes out, then the escape, then the run b.
template <class C>
void AppendEscapedString(std::basic_string<C>& out, const std::basic_string<C>& text)
{
    const C* run = text.data();
    const C* const end = run + text.size();
    // Characters that pass unchanged go out in runs between the escapes.
    for (const C* cursor = run; cursor != end; ++cursor)
    {
        if (!NeedsEscape(*cursor))
            continue;
        out.append(run, static_cast<size_t>(cursor - run));
        AppendEscapedChar(out, *cursor);
        run = cursor + 1;
    }
    // Appends the tail after the last escape, or the whole text when nothing needed one.
    out.append(run, static_cast<size_t>(end - run));
}
// The template's body is in this source file, so other files can link only to the two forms
// instantiated here.
template VEKJSON_API void AppendEscapedString<char>(std::string&, const std::string&);
template VEKJSON_API void AppendEscapedString<wchar_t>(std::wstring&, const std::wstring&);

void AppendControlChar(std::string& out, char c)
{
    // Going through unsigned char keeps a high byte from being sign-extended: 0xE9 gives 00e9 and
    // not ffe9.
    AppendControlCharImpl(out, static_cast<unsigned char>(c));
}

void AppendControlChar(std::wstring& out, wchar_t c)
{
    AppendControlCharImpl(out, static_cast<unsigned int>(c));
}

void FormatString(const std::string& key, std::string& out)
{
    // Keys carry no stored flag as string values do, so they are scanned for escapes each time
    // they are written.
    FormatStringValue(key, true, out);
}

void FormatString(const std::string& key, std::wstring& out)
{
    FormatStringValue(ConvertTo<std::wstring>(key), true, out);
}

// Root behaviour: what a value that does not override an operation does.

bool JsonValueTypeImpl::HasField(const std::string&) const
{
    // Answers instead of throwing, so a caller can ask any kind of value for a field.
    return false;
}
const JsonValue& JsonValueTypeImpl::GetField(const std::string&) const
{
    throw std::invalid_argument(c_notAnObject);
}
const JsonValue& JsonValueTypeImpl::GetElement(size_t) const
{
    throw std::invalid_argument(c_notAnArray);
}
JsonValue& JsonValueTypeImpl::Index(const std::string&)
{
    throw std::invalid_argument(c_notAnObject);
}
JsonValue& JsonValueTypeImpl::Index(char)
{
    throw std::invalid_argument(c_notAnObject);
}
JsonValue& JsonValueTypeImpl::Index(size_t)
{
    throw std::invalid_argument(c_notAnArray);
}
const JsonValue& JsonValueTypeImpl::Index(const std::string&) const
{
    throw std::invalid_argument(c_notAnObject);
}
const JsonValue& JsonValueTypeImpl::Index(char) const
{
    throw std::invalid_argument(c_notAnObject);
}
const JsonValue& JsonValueTypeImpl::Index(size_t) const
{
    throw std::invalid_argument(c_notAnArray);
}
void JsonValueTypeImpl::SerializeImpl(std::string& out) const
{
    Format(out);
}
void JsonValueTypeImpl::SerializeImpl(std::wstring& out) const
{
    Format(out);
}
std::string JsonValueTypeImpl::ToString() const
{
    std::string text;
    // Goes through SerializeImpl and not Format, so that kinds which reserve room first do so here
    // too.
    SerializeImpl(text);
    return text;
}
eJsonType JsonValueTypeImpl::Type() const
{
    return eJsonType::Null;
}
bool JsonValueTypeImpl::IsInteger() const
{
    // Throws instead of returning false, so callers must know that the value is a number before
    // asking which sort it is.
    throw std::invalid_argument(c_notANumber);
}
bool JsonValueTypeImpl::IsDouble() const
{
    throw std::invalid_argument(c_notANumber);
}
JsonNumber JsonValueTypeImpl::AsNumber() const
{
    throw std::invalid_argument(c_notANumber);
}
double JsonValueTypeImpl::AsDouble() const
{
    throw std::invalid_argument(c_notANumber);
}
int JsonValueTypeImpl::AsInteger() const
{
    throw std::invalid_argument(c_notANumber);
}
bool JsonValueTypeImpl::AsBool() const
{
    throw std::invalid_argument(c_notABoolean);
}
JsonArray& JsonValueTypeImpl::AsArray()
{
    throw std::invalid_argument(c_notAnArray);
}
const JsonArray& JsonValueTypeImpl::AsArray() const
{
    throw std::invalid_argument(c_notAnArray);
}
JsonObject& JsonValueTypeImpl::AsObject()
{
    throw std::invalid_argument(c_notAnObject);
}
const JsonObject& JsonValueTypeImpl::AsObject() const
{
    throw std::invalid_argument(c_notAnObject);
}
std::string JsonValueTypeImpl::AsString() const
{
    throw std::invalid_argument(c_notAString);
}
size_t JsonValueTypeImpl::Size() const
{
    // The size estimates below read 0 as having no elements to count.
    return 0;
}
JsonValueTypeImpl::~JsonValueTypeImpl() = default;
void JsonValueTypeImpl::Format(std::string& out) const
{
    AppendLiteral(out, "null");
}
void JsonValueTypeImpl::Format(std::wstring& out) const
{
    AppendLiteral(out, "null");
}

// Null.

UniquePtr<JsonValueTypeImpl> JsonNullTypeImpl::CopyValue() const
{
    return JsonMakeUnique<JsonNullTypeImpl>();
}
JsonNullTypeImpl::~JsonNullTypeImpl() = default;

// Boolean.

UniquePtr<JsonValueTypeImpl> JsonBoolTypeImpl::CopyValue() const
{
    return JsonMakeUnique<JsonBoolTypeImpl>(m_value);
}
JsonBoolTypeImpl::~JsonBoolTypeImpl() = default;
void JsonBoolTypeImpl::Format(std::string& out) const
{
    if (m_value)
        AppendLiteral(out, "true");
    else
        AppendLiteral(out, "false");
}
void JsonBoolTypeImpl::Format(std::wstring& out) const
{
    if (m_value)
        AppendLiteral(out, "true");
    else
        AppendLiteral(out, "false");
}

// Number.

UniquePtr<JsonValueTypeImpl> JsonNumberTypeImpl::CopyValue() const
{
    return JsonMakeUnique<JsonNumberTypeImpl>(m_number);
}
JsonNumberTypeImpl::~JsonNumberTypeImpl() = default;
void JsonNumberTypeImpl::Format(std::string& out) const
{
    FormatNumber(m_number, out);
}
void JsonNumberTypeImpl::Format(std::wstring& out) const
{
    FormatNumber(m_number, out);
}

// String.

JsonStringTypeImpl::JsonStringTypeImpl(const std::string& text) : m_text(text), m_needsEscaping(EscapeCharsPresent(m_text))
{
}
// The flag is computed from m_text, so m_text must be declared before it in the class. The scan
// runs on the converted narrow text, not on the wide input.
JsonStringTypeImpl::JsonStringTypeImpl(const std::wstring& text)
    : m_text(ConvertTo<std::string>(text)), m_needsEscaping(EscapeCharsPresent(m_text))
{
}
// Takes the caller's word and skips the scan. The flag must be true whenever the text holds a
// character that needs escaping.
JsonStringTypeImpl::JsonStringTypeImpl(const std::wstring& text, bool needsEscaping)
    : m_text(ConvertTo<std::string>(text)), m_needsEscaping(needsEscaping)
{
}
void JsonStringTypeImpl::CopyFrom(const JsonStringTypeImpl& other)
{
    if (this == &other)
        return;
    // Text and flag must change together, since Format relies on the flag alone to decide whether
    // to escape.
    m_text = other.m_text;
    m_needsEscaping = other.m_needsEscaping;
}
UniquePtr<JsonValueTypeImpl> JsonStringTypeImpl::CopyValue() const
{
    // Passes the whole value and not its text, so the constructor that scans the text is not
    // involved.
    return JsonMakeUnique<JsonStringTypeImpl>(*this);
}
JsonStringTypeImpl::~JsonStringTypeImpl() = default;
bool JsonStringTypeImpl::EscapeCharsPresent(const std::string& text)
{
    // Testing single bytes is enough for UTF-8: bytes of multi-byte characters are 0x80 or above
    // and cannot match an ASCII character.
    for (char c : text)
        if (NeedsEscape(c))
            return true;
    return false;
}
bool JsonStringTypeImpl::EscapeCharsPresent(const JsonStringTypeImpl& value)
{
    return EscapeCharsPresent(value.m_text);
}
template <class C>
void JsonStringTypeImpl::SerializeImplForCharType(std::basic_string<C>& out) const
{
    // reserve sets the total capacity, not extra room, so text already in out uses up part of the
    // estimate.
    out.reserve(GetReservedSize());
    Format(out);
}
void JsonStringTypeImpl::SerializeImpl(std::string& out) const
{
    SerializeImplForCharType(out);
}
void JsonStringTypeImpl::SerializeImpl(std::wstring& out) const
{
    SerializeImplForCharType(out);
}
void JsonStringTypeImpl::Format(std::string& out) const
{
    FormatStringValue(m_text, m_needsEscaping, out);
}
void JsonStringTypeImpl::Format(std::wstring& out) const
{
    // The flag was found on the UTF-8 text but holds for the wide one, because the characters to
    // escape are ASCII and remain the same characters after conversion.
    FormatStringValue(ConvertString_UTF8_to_WSTRING(m_text), m_needsEscaping, out);
}

// Array.

UniquePtr<JsonValueTypeImpl> JsonArrayTypeImpl::CopyValue() const
{
    return JsonMakeUnique<JsonArrayTypeImpl>(m_array);
}
JsonArrayTypeImpl::~JsonArrayTypeImpl() = default;
size_t JsonArrayTypeImpl::GetReservedSize() const
{
    // Starts with the two brackets. Commas are not counted, which is harmless in an estimate.
    size_t size = 2;
    for (const JsonValue& element : m_array)
        size += ReservedSizeOfMember(element);
    return size;
}
template <class C>
void JsonArrayTypeImpl::FormatImpl(std::basic_string<C>& out) const
{
    out += static_cast<C>('[');
    bool first = true;
    for (const JsonValue& element : m_array)
    {
        // Writing the comma before every element but the first leaves none at the end, and an
        // empty array gives [].
        if (!first)
            out += static_cast<C>(',');
        first = false;
        element.Format(out);
    }
    out += static_cast<C>(']');
}
void JsonArrayTypeImpl::Format(std::string& out) const
{
    FormatImpl(out);
}
void JsonArrayTypeImpl::Format(std::wstring& out) const
{
    FormatImpl(out);
}
void JsonArrayTypeImpl::SerializeImpl(std::string& out) const
{
    out.reserve(GetReservedSize());
    FormatImpl(out);
}
void JsonArrayTypeImpl::SerializeImpl(std::wstring& out) const
{
    out.reserve(GetReservedSize());
    FormatImpl(out);
}
bool JsonArrayTypeImpl::IsEqual(const JsonArrayTypeImpl* other) const
{
    const auto& mine = m_array.Storage();
    const auto& theirs = other->m_array.Storage();
    // Must come first: the loop indexes both arrays by the size of this one. Elements are compared
    // by position, so [1,2] and [2,1] differ. The other pointer is used unchecked and must not be
    // null.
    if (mine.size() != theirs.size())
        return false;
    for (size_t i = 0; i < mine.size(); ++i)
        if (mine[i] != theirs[i])
            return false;
    return true;
}

// Object.

UniquePtr<JsonValueTypeImpl> JsonObjectTypeImpl::CopyValue() const
{
    return JsonMakeUnique<JsonObjectTypeImpl>(m_object);
}
JsonObjectTypeImpl::~JsonObjectTypeImpl() = default;
size_t JsonObjectTypeImpl::GetReservedSize() const
{
    size_t size = 2;
    for (const auto& member : m_object)
    {
        // The 2 is for the key's quotation marks. A member with key id and a number of size 0
        // counts 2 + 2 + 5 = 9, which with the braces makes 11, enough for {"id":7}.
        size += member.first.size() + 2;
        // When this is 0, the IsString test below must precede the static_cast, which does not
        // check the type itself.
        const size_t estimate = 20 * member.second.Size();
        if (estimate != 0)
            size += estimate;
        else if (member.second.IsString())
            size += static_cast<const JsonStringTypeImpl*>(member.second.Impl())->GetReservedSize();
        else
            size += 5;
    }
    return size;
}
template <class C>
void JsonObjectTypeImpl::FormatImpl(std::basic_string<C>& out) const
{
    out += static_cast<C>('{');
    bool first = true;
    for (const auto& member : m_object)
    {
        if (!first)
            out += static_cast<C>(',');
        first = false;
        // The type of out picks the overload, so a wide output gets its key converted before
        // escaping.
        FormatString(member.first, out);
        out += static_cast<C>(':');
        member.second.Format(out);
    }
    out += static_cast<C>('}');
}
void JsonObjectTypeImpl::Format(std::string& out) const
{
    FormatImpl(out);
}
void JsonObjectTypeImpl::Format(std::wstring& out) const
{
    FormatImpl(out);
}
void JsonObjectTypeImpl::SerializeImpl(std::string& out) const
{
    out.reserve(GetReservedSize());
    FormatImpl(out);
}
void JsonObjectTypeImpl::SerializeImpl(std::wstring& out) const
{
    // The estimate counts keys in UTF-8 bytes, while reserve here counts wide characters;
    // non-ASCII keys thus reserve more than they need.
    out.reserve(GetReservedSize());
    FormatImpl(out);
}
bool JsonObjectTypeImpl::IsEqual(const JsonObjectTypeImpl* other) const
{
    const auto& mine = m_object.Storage();
    const auto& theirs = other->m_object.Storage();
    if (mine.size() != theirs.size())
        return false;
    // Pairs members by their place in storage, so two objects are equal only if the same keys and
    // values stand in the same order there.
    for (size_t i = 0; i < mine.size(); ++i)
        if (mine[i].first != theirs[i].first || mine[i].second != theirs[i].second)
            return false;
    return true;
}
} // namespace _Private
