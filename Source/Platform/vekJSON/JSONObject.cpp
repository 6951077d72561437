/*
 * Looks up members by key with a linear scan that the At, FindByKey and operator[] overloads
 * share. They differ in how they treat a missing key: FindByKey returns the end, At throws, and
 * operator[] appends a null member.
 */
#include "JSONObject.h"

#include <cstring>
#include <stdexcept>

JsonObject::const_iterator JsonObject::FindImpl(const std::string& key) const
{
    const size_t length = key.size();
    // Comparing lengths first keeps memcmp in bounds and lets keys hold zero bytes.
    for (auto member = m_members.begin(); member != m_members.end(); ++member)
        if (member->first.size() == length && std::memcmp(member->first.data(), key.data(), length) == 0)
            return member;
    return m_members.end();
}

JsonObject::iterator JsonObject::FindByKey(const std::string& key)
{
    // Turns the const result into a mutable iterator through its offset.
    return m_members.begin() + (FindImpl(key) - m_members.cbegin());
}

JsonValue& JsonObject::At(const std::string& key)
{
    const auto member = FindByKey(key);
    if (member == m_members.end())
        throw std::out_of_range("Key not found");
    return member->second;
}

const JsonValue& JsonObject::At(const std::string& key) const
{
    const auto member = FindImpl(key);
    if (member == m_members.end())
        throw std::out_of_range("Key not found");
    return member->second;
}

JsonValue& JsonObject::operator[](const std::string& key)
{
    const auto member = FindByKey(key);
    if (member != m_members.end())
        return member->second;
    // Growth may reallocate the list, which invalidates references and iterators obtained earlier.
    m_members.emplace_back(key, JsonValue());
    return m_members.back().second;
}

JsonValue& JsonObject::operator[](char key)
{
    // A zero character selects the empty key, not a one-byte key.
    return (*this)[key == '\0' ? std::string() : std::string(1, key)];
}

bool JsonObject::CompareWithKey(const Member& member, const std::string& key)
{
    // std::string compares char_traits<char>, which orders as unsigned bytes.
    return member.first.compare(key) < 0;
}

bool JsonObject::CompareStdPairs(const Member& left, const Member& right)
{
    return left.first.compare(right.first) < 0;
}
