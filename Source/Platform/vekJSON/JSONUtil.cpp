/*
 * Looks up object members without making the caller check types first. The lookups come in two
 * styles: some return the member, a copy of it or a null, and others return a bool and fill an
 * output on success. The helpers at the top find the member, and the public functions decide
 * whether to copy it, refer to it or read a scalar from it.
 */
#include "JSONUtil.h"

#include "JSONPrivateImpl.h"

namespace
{
const JsonValue* FindMember(const JsonValue& value, const std::string& key)
{
    // Tested first so that AsObject is called on objects alone. The pointer returned below refers
    // into value and holds only while that object is alive and unchanged.
    if (!value.IsObject())
        return nullptr;
    const JsonObject& object = value.AsObject();
    const auto member = object.Find(key);
    return member == object.End() ? nullptr : &member->second;
}

// The member when it exists with the given type.
const JsonValue* FindMemberOfType(const JsonValue& value, const std::string& key, eJsonType type)
{
    // Guards At, which is then called only for a key that is present.
    if (!value.HasField(key))
        return nullptr;
    const JsonValue& member = value.At(key);
    return member.Type() == type ? &member : nullptr;
}
// The scalar forms test and read a copy of the member (null when absent).
template <class T>
bool ReadCopy(const JsonValue& value, const std::string& key, bool (JsonValue::*test)() const,
              T (JsonValue::*read)() const, T& out)
{
    // The two-argument TryGet turns absence into null, which fails the scalar tests. The copy is
    // made before the test, so a large array or object under the key is copied just to be refused.
    const JsonValue member = TryGet(value, key);
    if (!(member.*test)())
        return false;
    out = (member.*read)();
    return true;
}
} // namespace

const JsonValue& TryGetRef(const JsonValue& value, const std::string& key)
{
    const JsonValue* member = FindMember(value, key);
    // Both branches are lvalues, so no copy is made; the result may refer into value and must not
    // outlive it.
    return member ? *member : _Private::s_nothing;
}

JsonValue TryGet(const JsonValue& value, const std::string& key)
{
    const JsonValue* member = FindMember(value, key);
    return member ? *member : JsonValue();
}

JsonValue GetIfArray(const JsonValue& value, const std::string& key)
{
    const JsonValue* member = FindMember(value, key);
    return member && member->IsArray() ? *member : JsonValue();
}

JsonValue GetIfObject(const JsonValue& value, const std::string& key)
{
    const JsonValue* member = FindMember(value, key);
    return member && member->IsObject() ? *member : JsonValue();
}

bool TryGet(const JsonValue& value, const std::string& key, std::string& out)
{
    const JsonValue* member = FindMemberOfType(value, key, eJsonType::String);
    if (!member)
        return false;
    out = member->AsString();
    return true;
}

bool TryGet(const JsonValue& value, const std::string& key, int& out)
{
    return ReadCopy(value, key, &JsonValue::IsInteger, &JsonValue::AsInteger, out);
}

bool TryGet(const JsonValue& value, const std::string& key, double& out)
{
    // IsDouble refuses integral numbers, so a member stored as the integer 3 gives false here and
    // out keeps its old content.
    return ReadCopy(value, key, &JsonValue::IsDouble, &JsonValue::AsDouble, out);
}

bool TryGet(const JsonValue& value, const std::string& key, bool& out)
{
    return ReadCopy(value, key, &JsonValue::IsBool, &JsonValue::AsBool, out);
}

bool TryGet(const JsonValue& value, const std::string& key, const JsonObject** out)
{
    // Nothing is copied: on success out points into value, so value must outlive its use.
    const JsonValue* member = FindMemberOfType(value, key, eJsonType::Object);
    if (!member)
        return false;
    *out = &member->AsObject();
    return true;
}

bool TryGet(const JsonValue& value, const std::string& key, const JsonArray** out)
{
    const JsonValue* member = FindMemberOfType(value, key, eJsonType::Array);
    if (!member)
        return false;
    *out = &member->AsArray();
    return true;
}
