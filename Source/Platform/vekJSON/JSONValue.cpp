/*
 * Implements JsonValue as an owner of one implementation object, to which nearly every call is
 * forwarded. Constructors and the named factories choose the implementation class; copying
 * duplicates it, moving hands it over, and indexing a null value replaces it with a container.
 * Calls other than copying, assigning, comparing and destroying use the implementation without
 * checking that there is one, so a moved-from value has to be assigned before it is used again.
 */
#include "JSONValue.h"

#include <ostream>

#include "JSONPrivateImpl.h"

using namespace _Private;

namespace _Private
{
// Built at load time, after the error category, and destroyed before it.
const JsonValue s_nothing;
} // namespace _Private

// Null is a real object, not an empty pointer, so a default value can be asked for its type at
// once.
JsonValue::JsonValue() : m_impl(JsonMakeUnique<JsonNullTypeImpl>())
{
}
JsonValue::JsonValue(bool value) : m_impl(JsonMakeUnique<JsonBoolTypeImpl>(value))
{
}
JsonValue::JsonValue(int value) : m_impl(JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(value)))
{
}
JsonValue::JsonValue(unsigned int value) : m_impl(JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(value)))
{
}
JsonValue::JsonValue(long value) : m_impl(JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(value)))
{
}
JsonValue::JsonValue(unsigned long value) : m_impl(JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(value)))
{
}
JsonValue::JsonValue(double value) : m_impl(JsonMakeUnique<JsonNumberTypeImpl>(JsonNumber(value)))
{
}
// Takes ownership of the implementation as it is; the string, array and object factories end here.
JsonValue::JsonValue(ImplPtr impl) noexcept : m_impl(std::move(impl))
{
}
// Copying a moved-from value gives another empty one instead of calling CopyValue through an empty
// pointer.
JsonValue::JsonValue(const JsonValue& other) : m_impl(other.m_impl ? other.m_impl->CopyValue() : ImplPtr())
{
}
// Takes over the implementation without duplicating the tree. Being noexcept, it lets std::vector
// move elements when it grows; otherwise the vector would copy each of them.
JsonValue::JsonValue(JsonValue&& other) noexcept : m_impl(std::move(other.m_impl))
{
}
JsonValue& JsonValue::operator=(const JsonValue& other)
{
    if (this != &other)
    {
        // Copy first: a failing copy leaves this value as it was.
        ImplPtr copy = other.m_impl ? other.m_impl->CopyValue() : ImplPtr();
        // The old tree goes only now, after the copy is complete. In v = v["a"], other lives
        // inside that tree, so releasing it earlier would destroy the source; other must not be
        // read after this line.
        m_impl = std::move(copy);
    }
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept
{
    // The two values trade implementations, so this value's former content lives on in other until
    // other is destroyed or assigned.
    m_impl.Swap(other.m_impl);
    return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::NullType()
{
    return JsonValue();
}
JsonValue JsonValue::BoolType(bool value)
{
    return JsonValue(value);
}
JsonValue JsonValue::NumberType(int value)
{
    return JsonValue(value);
}
JsonValue JsonValue::NumberType(unsigned int value)
{
    return JsonValue(value);
}
JsonValue JsonValue::NumberType(long value)
{
    return JsonValue(value);
}
JsonValue JsonValue::NumberType(unsigned long value)
{
    return JsonValue(value);
}
JsonValue JsonValue::NumberType(double value)
{
    return JsonValue(value);
}
JsonValue JsonValue::StringType(const std::string& text)
{
    return JsonValue(JsonMakeUnique<JsonStringTypeImpl>(text));
}
JsonValue JsonValue::StringType(const std::string& text, bool needsEscaping)
{
    return JsonValue(JsonMakeUnique<JsonStringTypeImpl>(text, needsEscaping));
}
JsonValue JsonValue::StringType(const std::wstring& text)
{
    return JsonValue(JsonMakeUnique<JsonStringTypeImpl>(text));
}
JsonValue JsonValue::StringType(const std::wstring& text, bool needsEscaping)
{
    return JsonValue(JsonMakeUnique<JsonStringTypeImpl>(text, needsEscaping));
}
JsonValue JsonValue::ArrayType()
{
    return JsonValue(JsonMakeUnique<JsonArrayTypeImpl>());
}
JsonValue JsonValue::ArrayType(size_t count)
{
    return JsonValue(JsonMakeUnique<JsonArrayTypeImpl>(JsonArray(count)));
}
// Taken by value and moved on, so a caller that passes a temporary vector avoids a copy at this
// step.
JsonValue JsonValue::ArrayType(std::vector<JsonValue> elements)
{
    return JsonValue(JsonMakeUnique<JsonArrayTypeImpl>(JsonArray(std::move(elements))));
}
JsonValue JsonValue::ObjectType()
{
    return JsonValue(JsonMakeUnique<JsonObjectTypeImpl>());
}
JsonValue JsonValue::ObjectType(std::vector<Member> members)
{
    return JsonValue(JsonMakeUnique<JsonObjectTypeImpl>(JsonObject(std::move(members))));
}

eJsonType JsonValue::Type() const
{
    return m_impl->Type();
}
const char* JsonValue::GetTypeString() const
{
    // There is no default label, so compilers can warn when a new eJsonType has no name here.
    switch (Type())
    {
    case eJsonType::Number: return "number";
    case eJsonType::Bool: return "bool";
    case eJsonType::String: return "string";
    case eJsonType::Object: return "object";
    case eJsonType::Array: return "array";
    case eJsonType::Null: return "null";
    }
    // An enum with a fixed underlying type can hold a number that has no enumerator, so the
    // function needs an answer after the switch.
    return "unknown";
}
bool JsonValue::IsInteger() const
{
    // The type is tested first, so values that are not numbers give false without the
    // implementation being asked.
    return IsNumber() && m_impl->IsInteger();
}
bool JsonValue::IsDouble() const
{
    return IsNumber() && m_impl->IsDouble();
}
size_t JsonValue::Size() const
{
    return m_impl->Size();
}
bool JsonValue::HasField(const std::string& key) const
{
    return m_impl->HasField(key);
}
JsonNumber JsonValue::AsNumber() const
{
    // No type check is made here: on a value that is not a number, the call lands in the base
    // class's AsNumber. The other As calls work the same way.
    return m_impl->AsNumber();
}
double JsonValue::AsDouble() const
{
    return m_impl->AsDouble();
}
int JsonValue::AsInteger() const
{
    return m_impl->AsInteger();
}
bool JsonValue::AsBool() const
{
    return m_impl->AsBool();
}
std::string JsonValue::AsString() const
{
    return m_impl->AsString();
}
JsonArray& JsonValue::AsArray()
{
    return m_impl->AsArray();
}
const JsonArray& JsonValue::AsArray() const
{
    // The cast selects the const overload of AsArray; the object behind the pointer is not const
    // by itself.
    return static_cast<const JsonValueTypeImpl&>(*m_impl).AsArray();
}
JsonObject& JsonValue::AsObject()
{
    return m_impl->AsObject();
}
const JsonObject& JsonValue::AsObject() const
{
    return static_cast<const JsonValueTypeImpl&>(*m_impl).AsObject();
}

JsonValue& JsonValue::At(size_t index)
{
    // Unlike operator[], At never turns a null value into a container; AsArray meets the null as
    // it is.
    return AsArray().At(index);
}
const JsonValue& JsonValue::At(size_t index) const
{
    return AsArray().At(index);
}
JsonValue& JsonValue::At(const std::string& key)
{
    return AsObject().At(key);
}
const JsonValue& JsonValue::At(const std::string& key) const
{
    return AsObject().At(key);
}
JsonValue& JsonValue::operator[](const std::string& key)
{
    // A null becomes an empty object on first use by key, so members can be assigned to a
    // default-constructed value directly. This happens even if the result is only read; other
    // types stay as they are and go on to their own Index.
    if (IsNull())
        m_impl = JsonMakeUnique<JsonObjectTypeImpl>();
    return m_impl->Index(key);
}
JsonValue& JsonValue::operator[](char key)
{
    if (IsNull())
        m_impl = JsonMakeUnique<JsonObjectTypeImpl>();
    return m_impl->Index(key);
}
JsonValue& JsonValue::operator[](size_t index)
{
    // Here a null becomes an empty array, so the argument's type decides which container it turns
    // into: a key makes an object, a size_t an array.
    if (IsNull())
        m_impl = JsonMakeUnique<JsonArrayTypeImpl>();
    return m_impl->Index(index);
}

bool JsonValue::operator==(const JsonValue& other) const
{
    const JsonValueTypeImpl* mine = m_impl.Get();
    const JsonValueTypeImpl* theirs = other.m_impl.Get();
    // Catches a value compared with itself, and two moved-from values, before either pointer is
    // followed.
    if (mine == theirs)
        return true;
    const eJsonType type = mine->Type();
    if (type != theirs->Type())
        return false;
    // Both sides now share one type, which is what makes the static_casts below valid. They rely
    // on each Type answer belonging to a single implementation class.
    switch (type)
    {
    case eJsonType::Number:
        return static_cast<const JsonNumberTypeImpl*>(mine)->Number() == static_cast<const JsonNumberTypeImpl*>(theirs)->Number();
    case eJsonType::Bool:
        return mine->AsBool() == theirs->AsBool();
    case eJsonType::Null:
        return true;
    case eJsonType::String:
        // Compares the stored UTF-8 alone, leaving out the escaping flag.
        return static_cast<const JsonStringTypeImpl*>(mine)->Text() == static_cast<const JsonStringTypeImpl*>(theirs)->Text();
    case eJsonType::Array:
        return static_cast<const JsonArrayTypeImpl*>(mine)->IsEqual(static_cast<const JsonArrayTypeImpl*>(theirs));
    case eJsonType::Object:
        return static_cast<const JsonObjectTypeImpl*>(mine)->IsEqual(static_cast<const JsonObjectTypeImpl*>(theirs));
    }
    return false;
}

void JsonValue::Format(std::string& out) const
{
    // The string is passed on as it stands; it is not cleared here.
    m_impl->Format(out);
}
void JsonValue::Format(std::wstring& out) const
{
    m_impl->Format(out);
}
std::string JsonValue::Serialize() const
{
    return m_impl->ToString();
}
void JsonValue::Serialize(std::ostream& stream) const
{
    // The whole text is built before the stream is touched, so an exception while serializing
    // leaves no partial output. The cost is holding the full document in memory. Since it goes out
    // as a single string, a field width set on the stream applies to the document as a whole.
    std::string text;
    m_impl->SerializeImpl(text);
    stream << text;
}
void JsonValue::Serialize(std::wostream& stream) const
{
    std::wstring text;
    m_impl->SerializeImpl(text);
    stream << text;
}
