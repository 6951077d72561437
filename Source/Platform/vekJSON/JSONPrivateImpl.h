/*
 * Holds the data behind a JsonValue: one final class per JSON type, reached through a common base
 * of virtual operations. JsonValue owns one such object, forwards its calls to it and swaps in
 * another object when its type changes. A class overrides the operations that suit its type and
 * leaves the rest to the base. Arrays and objects hold further JsonValues, so a document is a tree
 * of these objects. Type tells callers which class they hold, and JsonValue's comparison casts on
 * that answer.
 */
#pragma once

// The value implementations behind JsonValue. Host code reaches them only through
// JsonValue; they are exported for the parser and the writer of the library's users.

#include <locale.h>

#include <string>
#include <utility>

#include "JSONArray.h"
#include "JSONObject.h"
#include "JSONValue.h"

namespace _Private
{
// CopyValue is the sole pure virtual: a new value class has to say how it is duplicated, while an
// operation it does not override runs the base version. Its Type must match its class, because
// callers cast by it.
class VEKJSON_API JsonValueTypeImpl
{
public:
    virtual UniquePtr<JsonValueTypeImpl> CopyValue() const = 0;
    virtual bool HasField(const std::string& key) const;
    virtual const JsonValue& GetField(const std::string& key) const;
    virtual const JsonValue& GetElement(size_t index) const;
    virtual JsonValue& Index(const std::string& key);
    virtual JsonValue& Index(char key);
    virtual JsonValue& Index(size_t index);
    virtual const JsonValue& Index(const std::string& key) const;
    virtual const JsonValue& Index(char key) const;
    virtual const JsonValue& Index(size_t index) const;
    virtual void SerializeImpl(std::string& out) const;
    virtual void SerializeImpl(std::wstring& out) const;
    virtual std::string ToString() const;
    virtual eJsonType Type() const;
    virtual bool IsInteger() const;
    virtual bool IsDouble() const;
    virtual JsonNumber AsNumber() const;
    virtual double AsDouble() const;
    virtual int AsInteger() const;
    virtual bool AsBool() const;
    virtual JsonArray& AsArray();
    virtual const JsonArray& AsArray() const;
    virtual JsonObject& AsObject();
    virtual const JsonObject& AsObject() const;
    virtual std::string AsString() const;
    virtual size_t Size() const;
    // Implementations are owned through pointers to this base, so deletion has to reach the
    // derived destructor; otherwise the text, array or object inside would not be released.
    virtual ~JsonValueTypeImpl();
    virtual void Format(std::string& out) const;
    virtual void Format(std::wstring& out) const;
};

// The result is typed as the base, so it can go straight into a JsonValue whatever C is. Arguments
// are forwarded, which lets a temporary JsonArray or JsonObject be moved into the new object
// instead of copied.
template <class C, class... Arguments>
UniquePtr<JsonValueTypeImpl> JsonMakeUnique(Arguments&&... arguments)
{
    return UniquePtr<JsonValueTypeImpl>(new C(std::forward<Arguments>(arguments)...));
}

// Null carries no data; apart from Type and copying, it answers with the base class's behaviour.
class VEKJSON_API JsonNullTypeImpl final : public JsonValueTypeImpl
{
public:
    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    eJsonType Type() const override { return eJsonType::Null; }
    ~JsonNullTypeImpl() override;
};

class VEKJSON_API JsonBoolTypeImpl final : public JsonValueTypeImpl
{
public:
    explicit JsonBoolTypeImpl(bool value) : m_value(value) {}
    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    eJsonType Type() const override { return eJsonType::Bool; }
    bool AsBool() const override { return m_value; }
    ~JsonBoolTypeImpl() override;
    void Format(std::string& out) const override;
    void Format(std::wstring& out) const override;

private:
    bool m_value;
};

class VEKJSON_API JsonNumberTypeImpl final : public JsonValueTypeImpl
{
public:
    explicit JsonNumberTypeImpl(const JsonNumber& number) : m_number(number) {}
    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    eJsonType Type() const override { return eJsonType::Number; }
    // Exactly one of IsInteger and IsDouble holds for a number. An integral number therefore fails
    // IsDouble, although AsDouble can still be called on it.
    bool IsInteger() const override { return m_number.IsIntegral(); }
    bool IsDouble() const override { return !m_number.IsIntegral(); }
    JsonNumber AsNumber() const override { return m_number; }
    double AsDouble() const override { return m_number.AsDouble(); }
    int AsInteger() const override { return m_number.AsInt32(); }
    ~JsonNumberTypeImpl() override;
    void Format(std::string& out) const override;
    void Format(std::wstring& out) const override;

    // Gives a reference where AsNumber gives a copy; JsonValue's equality reads both sides through
    // it.
    const JsonNumber& Number() const { return m_number; }

private:
    JsonNumber m_number;
};

class VEKJSON_API JsonStringTypeImpl final : public JsonValueTypeImpl
{
public:
    explicit JsonStringTypeImpl(const std::string& text);
    // The flag is stored as the caller gives it; the text is not scanned here to confirm it.
    JsonStringTypeImpl(std::string text, bool needsEscaping) : m_text(std::move(text)), m_needsEscaping(needsEscaping) {}
    explicit JsonStringTypeImpl(const std::wstring& text);
    JsonStringTypeImpl(const std::wstring& text, bool needsEscaping);
    // The flag is copied along with the text, so the copy needs no new scan. Since the copy
    // operations are declared by hand, the class has no implicit move, and moving one copies its
    // text.
    JsonStringTypeImpl(const JsonStringTypeImpl& other) : JsonValueTypeImpl(), m_text(other.m_text), m_needsEscaping(other.m_needsEscaping) {}
    JsonStringTypeImpl& operator=(const JsonStringTypeImpl& other)
    {
        CopyFrom(other);
        return *this;
    }

    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    void SerializeImpl(std::string& out) const override;
    void SerializeImpl(std::wstring& out) const override;
    eJsonType Type() const override { return eJsonType::String; }
    std::string AsString() const override { return m_text; }
    ~JsonStringTypeImpl() override;
    void Format(std::string& out) const override;
    void Format(std::wstring& out) const override;

    static bool EscapeCharsPresent(const JsonStringTypeImpl& value);
    static bool EscapeCharsPresent(const std::string& text);
    // The text's bytes plus 2 for the surrounding quotes: a text of 3 bytes gives 5. Extra
    // characters that escaping adds are not counted, so this is a size to reserve, not an upper
    // limit.
    size_t GetReservedSize() const { return m_text.size() + 2; }
    const std::string& Text() const { return m_text; }
    bool NeedsEscaping() const { return m_needsEscaping; }

private:
    void CopyFrom(const JsonStringTypeImpl& other);
    template <class C>
    void SerializeImplForCharType(std::basic_string<C>& out) const;

    std::string m_text; // UTF-8
    // Describes m_text and has to change with it. It plays no part in equality: two values with
    // the same text and different flags compare equal.
    bool m_needsEscaping;
};

class VEKJSON_API JsonArrayTypeImpl final : public JsonValueTypeImpl
{
public:
    JsonArrayTypeImpl() = default;
    explicit JsonArrayTypeImpl(JsonArray array) : m_array(std::move(array)) {}
    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    // Declaring one Index hides the base overloads of that name, so the using line below brings
    // the key and const forms back for calls made through this type.
    JsonValue& Index(size_t index) override { return m_array[index]; }
    using JsonValueTypeImpl::Index;
    void SerializeImpl(std::string& out) const override;
    void SerializeImpl(std::wstring& out) const override;
    eJsonType Type() const override { return eJsonType::Array; }
    // Hands out the stored array itself, so edits through the reference change this value. The
    // reference lasts as long as this object, which ends when the owning JsonValue is given
    // another implementation.
    JsonArray& AsArray() override { return m_array; }
    const JsonArray& AsArray() const override { return m_array; }
    size_t Size() const override { return m_array.Size(); }
    ~JsonArrayTypeImpl() override;
    void Format(std::string& out) const override;
    void Format(std::wstring& out) const override;

    size_t GetReservedSize() const;
    // Takes the same class, not the base: the caller must have compared the two Type answers
    // first.
    bool IsEqual(const JsonArrayTypeImpl* other) const;

private:
    template <class C>
    void FormatImpl(std::basic_string<C>& out) const;

    JsonArray m_array;
};

class VEKJSON_API JsonObjectTypeImpl final : public JsonValueTypeImpl
{
public:
    JsonObjectTypeImpl() = default;
    explicit JsonObjectTypeImpl(JsonObject object) : m_object(std::move(object)) {}
    UniquePtr<JsonValueTypeImpl> CopyValue() const override;
    // Goes by the key's presence alone, so a member whose value is null still counts as a field.
    bool HasField(const std::string& key) const override { return m_object.Find(key) != m_object.End(); }
    JsonValue& Index(const std::string& key) override { return m_object[key]; }
    JsonValue& Index(char key) override { return m_object[key]; }
    using JsonValueTypeImpl::Index;
    void SerializeImpl(std::string& out) const override;
    void SerializeImpl(std::wstring& out) const override;
    eJsonType Type() const override { return eJsonType::Object; }
    JsonObject& AsObject() override { return m_object; }
    const JsonObject& AsObject() const override { return m_object; }
    size_t Size() const override { return m_object.Size(); }
    ~JsonObjectTypeImpl() override;
    void Format(std::string& out) const override;
    void Format(std::wstring& out) const override;

    size_t GetReservedSize() const;
    bool IsEqual(const JsonObjectTypeImpl* other) const;

private:
    template <class C>
    void FormatImpl(std::basic_string<C>& out) const;

    JsonObject m_object;
};

// Writer routines shared by the implementations.
VEKJSON_API void FormatString(const std::string& key, std::string& out);
VEKJSON_API void FormatString(const std::string& key, std::wstring& out);
// Has no body here and no export macro, unlike its neighbours, so it serves the library's own
// sources.
template <class C>
void AppendEscapedString(std::basic_string<C>& out, const std::basic_string<C>& text);
VEKJSON_API void AppendControlChar(std::string& out, char c);
VEKJSON_API void AppendControlChar(std::wstring& out, wchar_t c);

// The C locale, for number conversions that must not follow the process locale.
locale_t CLocale();

// The shared null that the lookups hand out for absent members; library-private.
extern const JsonValue s_nothing;
} // namespace _Private
