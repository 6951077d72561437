#pragma once

#include "XMLBase.h"

// One attribute of an element, in a list linked both ways in order of appearance.
template <class Ch>
class XmlAttribute : public XmlBase<Ch>
{
public:
    explicit XmlAttribute(XmlDetail::XmlMemoryPool<Ch>* pool) noexcept : XmlBase<Ch>(pool) {}

    XmlAttribute* PrevAttr() const noexcept { return m_prevAttr; }
    XmlAttribute* NextAttr() const noexcept { return m_nextAttr; }

private:
    XmlAttribute* m_prevAttr = nullptr;
    XmlAttribute* m_nextAttr = nullptr;

    template <class>
    friend class XmlNode;
};
