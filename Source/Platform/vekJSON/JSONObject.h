#pragma once

#include <string>
#include <utility>
#include <vector>

#include "JSONValue.h"

// The members of a JSON object: an ordered list, not a map. Lookups walk it from the
// start and take the first member with the key; duplicate keys remain.
class VEKJSON_API JsonObject
{
public:
    using Member = std::pair<std::string, JsonValue>;
    using Members = std::vector<Member>;
    using const_iterator = Members::const_iterator;
    using iterator = Members::iterator;

    JsonObject() = default;
    explicit JsonObject(Members members) : m_members(std::move(members)) {}

    size_t Size() const { return m_members.size(); }
    bool Empty() const { return m_members.empty(); }
    const_iterator Begin() const { return m_members.begin(); }
    const_iterator End() const { return m_members.end(); }
    const_iterator begin() const { return m_members.begin(); }
    const_iterator end() const { return m_members.end(); }

    const_iterator Find(const std::string& key) const { return FindImpl(key); }
    const_iterator FindByKey(const std::string& key) const { return FindImpl(key); }
    iterator FindByKey(const std::string& key);

    JsonValue& At(const std::string& key);
    const JsonValue& At(const std::string& key) const;
    // Appends (key, null) when no member has the key.
    JsonValue& operator[](const std::string& key);
    JsonValue& operator[](char key);

    // Byte-wise key order (unsigned bytes, a prefix first); nothing in the library sorts.
    static bool CompareWithKey(const Member& member, const std::string& key);
    static bool CompareStdPairs(const Member& left, const Member& right);

    // Direct access for the parser and the writer.
    Members& Storage() { return m_members; }
    const Members& Storage() const { return m_members; }

private:
    const_iterator FindImpl(const std::string& key) const;

    Members m_members;
};
