#include "JSONUtil.h"

#include "JSONPrivateImpl.h"

namespace
{
const JsonValue* FindMember(const JsonValue& value, const std::string& key)
{
    if (!value.IsObject())
        return nullptr;
    const JsonObject& object = value.AsObject();
    const auto member = object.Find(key);
    return member == object.End() ? nullptr : &member->second;
}

// The member when it exists with the given type.
const JsonValue* FindMemberOfType(const JsonValue& value, const std::string& key, eJsonType type)
{
    if (!value.HasField(key))
        return nullptr;
    const JsonValue& member = value.At(key);
    return member.Type() == type ? &member : nullptr;
}
} // namespace

const JsonValue& TryGetRef(const JsonValue& value, const std::string& key)
{
    const JsonValue* member = FindMember(value, key);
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
    const JsonValue member = TryGet(value, key);
    if (!member.IsInteger())
        return false;
    out = member.AsInteger();
    return true;
}

bool TryGet(const JsonValue& value, const std::string& key, double& out)
{
    const JsonValue member = TryGet(value, key);
    if (!member.IsDouble())
        return false;
    out = member.AsDouble();
    return true;
}

bool TryGet(const JsonValue& value, const std::string& key, bool& out)
{
    const JsonValue member = TryGet(value, key);
    if (!member.IsBool())
        return false;
    out = member.AsBool();
    return true;
}

bool TryGet(const JsonValue& value, const std::string& key, const JsonObject** out)
{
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
