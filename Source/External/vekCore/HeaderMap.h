#pragma once

#include <string>
#include <unordered_map>

#include "StringKeys.h"
#include "TextHelpers.h"

// Case-insensitive multimap of header names to values. Add() keeps the pairs of one name
// next to each other in the order they were added.
class StandardHeaderMap : public std::unordered_multimap<std::string, std::string, StringAHashI, StringACompareI>
{
public:
    StandardHeaderMap() { max_load_factor(1.0f); }

    void Add(const std::string& name, const std::string& value)
    {
        auto [first, last] = equal_range(name);
        if (first == last)
        {
            emplace(name, value);
            return;
        }
        // An insert hinted at an equal key goes right after the hint: after the last one.
        auto lastOfName = first;
        for (auto it = first; it != last; ++it)
            lastOfName = it;
        emplace_hint(lastOfName, name, value);
    }
};

inline constexpr const char* c_multipleHeaderValuesText =
    "The HTTP Header: '%s' has multiple values - incorrect access used.";

// No value gives an empty text, one gives it, several give false with an explanation.
inline bool GetSingleHeaderValue(const StandardHeaderMap& headers, const std::string& name, std::string& value)
{
    auto [first, last] = headers.equal_range(name);
    if (first == last)
    {
        value.clear();
        return true;
    }
    if (std::next(first) == last)
    {
        value = first->second;
        return true;
    }
    value = Format(c_multipleHeaderValuesText, name.c_str());
    return false;
}
