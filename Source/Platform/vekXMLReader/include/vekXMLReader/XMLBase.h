#pragma once

#include <cstddef>

#include "XMLUtils.h"

namespace XmlDetail
{
template <class Ch>
class XmlMemoryPool;
}
template <class Ch>
class XmlNode;

// What nodes and attributes share: a name and a value that point into the parsed text
// (or into the pool), and the element that holds them.
template <class Ch>
class XmlBase
{
public:
    explicit XmlBase(XmlDetail::XmlMemoryPool<Ch>* pool) noexcept : m_pool(pool) {}

    const Ch* Name() const noexcept { return m_name ? m_name : XmlDetail::NullString<Ch>(); }
    size_t NameLen() const noexcept { return m_name ? m_nameLength : 0; }
    const Ch* Value() const noexcept { return m_value ? m_value : XmlDetail::NullString<Ch>(); }
    size_t ValueLen() const noexcept { return m_value ? m_valueLength : 0; }
    XmlNode<Ch>* Parent() const noexcept { return m_parent; }

    // Copies the string into the pool: an empty one as a single zero, another without
    // its terminator.
    void SetName(const Ch* text) { _Copy(text, m_name, m_nameLength); }
    void SetValue(const Ch* text) { _Copy(text, m_value, m_valueLength); }

    // Points at text the caller keeps alive (the reader's own use).
    void SetNameRef(Ch* text, size_t length) noexcept
    {
        m_name = text;
        m_nameLength = length;
    }
    void SetValueRef(Ch* text, size_t length) noexcept
    {
        m_value = text;
        m_valueLength = length;
    }
    Ch* RawName() const noexcept { return m_name; }
    Ch* RawValue() const noexcept { return m_value; }

protected:
    void _Copy(const Ch* text, Ch*& target, size_t& length)
    {
        length = XmlDetail::XmlStrLen(text);
        target = m_pool->AllocString(text, length == 0 ? 1 : length, false);
        if (length == 0)
            *target = Ch(0);
    }

    XmlDetail::XmlMemoryPool<Ch>* m_pool;
    Ch* m_name = nullptr;
    size_t m_nameLength = 0;
    Ch* m_value = nullptr;
    size_t m_valueLength = 0;
    XmlNode<Ch>* m_parent = nullptr;

    template <class>
    friend class XmlNode;
};
