#pragma once

#include <stdexcept>
#include <vector>

#include "JSONValue.h"

// The elements of a JSON array, in order.
class JsonArray
{
public:
    using Elements = std::vector<JsonValue>;
    using const_iterator = Elements::const_iterator;

    JsonArray() = default;
    explicit JsonArray(size_t count) : m_elements(count) {}
    explicit JsonArray(Elements elements) : m_elements(std::move(elements)) {}
    JsonArray(const JsonArray&) = default;
    JsonArray(JsonArray&&) noexcept = default;
    JsonArray& operator=(const JsonArray&) = default;
    JsonArray& operator=(JsonArray&&) noexcept = default;

    size_t Size() const { return m_elements.size(); }
    const_iterator Begin() const { return m_elements.begin(); }
    const_iterator End() const { return m_elements.end(); }
    const_iterator begin() const { return m_elements.begin(); }
    const_iterator end() const { return m_elements.end(); }

    JsonValue& At(size_t index)
    {
        if (index >= m_elements.size())
            throw std::out_of_range("index out of bounds");
        return m_elements[index];
    }
    const JsonValue& At(size_t index) const
    {
        if (index >= m_elements.size())
            throw std::out_of_range("index out of bounds");
        return m_elements[index];
    }

    // Grows the array with nulls up to index; a full vector first doubles the needed size,
    // so filling index by index reallocates a logarithmic number of times.
    JsonValue& operator[](size_t index)
    {
        if (index < m_elements.size())
            return m_elements[index];
        if (index >= m_elements.max_size())
            throw std::length_error("index out of bounds");
        const size_t needed = index + 1;
        if (m_elements.size() == m_elements.capacity())
            m_elements.reserve(needed <= m_elements.max_size() / 2 ? 2 * needed : needed);
        m_elements.resize(needed);
        return m_elements.back();
    }

    // Direct access for the parser and the writer.
    Elements& Storage() { return m_elements; }
    const Elements& Storage() const { return m_elements; }

private:
    Elements m_elements;
};
