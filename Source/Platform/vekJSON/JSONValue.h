#pragma once

#include <iosfwd>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "JSONSystem.h"

// A JSON number: a 64-bit integer, signed or unsigned, or a double. A Signed number is
// always negative; zero and above are Unsigned.
class VEKJSON_API JsonNumber
{
public:
    // The kind follows the sign, not the argument's type: int 5 becomes Unsigned and int -5
    // Signed. A short is promoted to int and a float to double, but a long long fits no overload
    // better than another and does not compile without a cast.
    JsonNumber(int value);
    JsonNumber(unsigned int value);
    JsonNumber(long value);
    JsonNumber(unsigned long value);
    JsonNumber(double value);

    // Says nothing about range: 5000000000 is integral and still does not fit an int.
    bool IsIntegral() const { return m_kind != eJsonNumberKind::Double; }
    bool IsInt32() const;
    bool IsUint32() const;
    bool IsInt64() const;
    int AsInt32() const;
    double AsDouble() const;
    eJsonNumberKind Kind() const { return m_kind; }
    // The stored bits read as a signed or an unsigned integer, whatever the kind.
    int64_t SignedBits() const { return static_cast<int64_t>(m_value); }
    // A Signed -1 reads as 18446744073709551615 here, so look at Kind() before using the bits as a
    // value.
    uint64_t UnsignedBits() const { return m_value; }

    bool operator==(const JsonNumber& other) const;
    bool operator!=(const JsonNumber& other) const { return !(*this == other); }

private:
    // Negative integers are kept as two's complement in this unsigned word, so it has no meaning
    // without m_kind.
    uint64_t m_value;
    eJsonNumberKind m_kind;
};

class VEKJSON_API JsonValue
{
public:
    using ImplPtr = UniquePtr<_Private::JsonValueTypeImpl>;
    using Member = std::pair<std::string, JsonValue>;

    JsonValue();
    // Not explicit, like the number constructors below, so that an element can be assigned a plain
    // true or 5. Text has no such constructor and goes through StringType.
    JsonValue(bool value);
    JsonValue(int value);
    JsonValue(unsigned int value);
    JsonValue(long value);
    JsonValue(unsigned long value);
    JsonValue(double value);
    // A literal would otherwise silently become the boolean true.
    JsonValue(const char*) = delete;
    // Takes over a finished implementation; explicit, so that no pointer turns into a JSON value
    // unasked.
    explicit JsonValue(ImplPtr impl) noexcept;
    JsonValue(const JsonValue& other);
    // Being noexcept matters to std::vector, which on growth moves its elements only if the move
    // cannot throw and otherwise copies them.
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    static JsonValue NullType();
    static JsonValue BoolType(bool value);
    static JsonValue NumberType(int value);
    static JsonValue NumberType(unsigned int value);
    static JsonValue NumberType(long value);
    static JsonValue NumberType(unsigned long value);
    static JsonValue NumberType(double value);
    static JsonValue StringType(const std::string& text);
    static JsonValue StringType(const std::string& text, bool needsEscaping);
    static JsonValue StringType(const std::wstring& text);
    static JsonValue StringType(const std::wstring& text, bool needsEscaping);
    static JsonValue ArrayType();
    static JsonValue ArrayType(size_t count);
    // Taken by value: a caller that no longer needs its vector can move it in and spare the
    // copies.
    static JsonValue ArrayType(std::vector<JsonValue> elements);
    static JsonValue ObjectType();
    static JsonValue ObjectType(std::vector<Member> members);

    // The six single-type tests below compare this one answer, so at most one of them holds for a
    // value.
    eJsonType Type() const;
    eJsonType GetType() const { return Type(); }
    const char* GetTypeString() const;
    bool IsNull() const { return Type() == eJsonType::Null; }
    bool IsBool() const { return Type() == eJsonType::Bool; }
    bool IsNumber() const { return Type() == eJsonType::Number; }
    bool IsString() const { return Type() == eJsonType::String; }
    bool IsArray() const { return Type() == eJsonType::Array; }
    bool IsObject() const { return Type() == eJsonType::Object; }
    bool IsInteger() const;
    bool IsDouble() const;
    size_t Size() const;
    bool HasField(const std::string& key) const;

    JsonNumber AsNumber() const;
    double AsDouble() const;
    int AsInteger() const;
    bool AsBool() const;
    std::string AsString() const;
    // Gives a reference, unlike AsNumber and AsString, which return by value; do not keep it
    // beyond the life of this value.
    JsonArray& AsArray();
    const JsonArray& AsArray() const;
    JsonObject& AsObject();
    const JsonObject& AsObject() const;

    JsonValue& At(size_t index);
    const JsonValue& At(size_t index) const;
    JsonValue& At(const std::string& key);
    const JsonValue& At(const std::string& key) const;
    // No operator[] is const, so a const value has to be read through At().
    JsonValue& operator[](const std::string& key);
    // The key must not be null, since a std::string is built from it.
    JsonValue& operator[](const char* key) { return (*this)[std::string(key)]; }
    // Without this overload value['a'] would be promoted to int and taken for index 97.
    JsonValue& operator[](char key);
    JsonValue& operator[](size_t index);
    // Gives value[0] an exact match; otherwise the literal 0 would convert equally well to size_t,
    // char and a null const char*. The index must not be negative, because the cast turns -1 into
    // the largest size_t.
    JsonValue& operator[](int index) { return (*this)[static_cast<size_t>(index)]; }

    bool operator==(const JsonValue& other) const;
    bool operator!=(const JsonValue& other) const { return !(*this == other); }

    // Compact text appended to out, or built anew.
    void Format(std::string& out) const;
    void Format(std::wstring& out) const;
    std::string Serialize() const;
    void Serialize(std::ostream& stream) const;
    void Serialize(std::wostream& stream) const;

    // Malformed text: the forms without an error code raise std::invalid_argument with the
    // error's text; the forms with one set it (JsonErrorCategory) and give null, and clear it
    // on success.
    // A "\u" escape of an unpaired surrogate ("\udc00", "\ud800\u0041"): the narrow forms
    // without an error code raise exInvalidUtf16 (<vekCore/StringConversion.h>), the wide ones
    // keep the surrogate; the forms with an error code give null and code 7, MalformedString
    // (in wide text also for an unpaired surrogate written as such).
    // Every form can also raise std::bad_alloc and the exceptions of a stream's buffer, and the
    // wide forms std::range_error for a character above U+10FFFF; the forms with an error code
    // then leave it unchanged.
    static JsonValue Parse(const std::string& text);
    // Test the error code, not the result: the text "null" gives a null value as well.
    static JsonValue Parse(const std::string& text, std::error_code& error);
    static JsonValue Parse(const std::wstring& text);
    static JsonValue Parse(const std::wstring& text, std::error_code& error);
    static JsonValue Parse(std::istream& stream);
    static JsonValue Parse(std::istream& stream, std::error_code& error);
    static JsonValue Parse(std::wistream& stream);
    static JsonValue Parse(std::wistream& stream, std::error_code& error);

    // The pointer stays owned by this value. It is not const even when the value is, so a change
    // made through it bypasses the constness of the JsonValue.
    _Private::JsonValueTypeImpl* Impl() const { return m_impl.Get(); }

private:
    ImplPtr m_impl;
};

VEKJSON_API JsonValue _PerformNarrowStreamParsing(std::istream& stream);
VEKJSON_API JsonValue _PerformNarrowStreamParsing(std::istream& stream, std::error_code& error);
VEKJSON_API JsonValue _PerformStreamParsing(std::wistream& stream);
VEKJSON_API JsonValue _PerformStreamParsing(std::wistream& stream, std::error_code& error);
