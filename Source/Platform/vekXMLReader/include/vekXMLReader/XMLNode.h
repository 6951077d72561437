/*
 * Keeps the tree's links as plain pointers between nodes and attributes, with a first and a last
 * pointer in the parent. The last pointer lets both append methods add at the end without walking
 * the list. No method here frees anything, because the items belong to the pool passed to the
 * constructor.
 */
#pragma once

#include "XMLAttribute.h"
#include "XMLBase.h"

// A node of the tree: the document (type 0), an element (1), text (2) or a CDATA section
// (3). Children and attributes are lists linked both ways in order of appearance.
template <class Ch>
class XmlNode : public XmlBase<Ch>
{
public:
    static constexpr int c_document = 0;
    static constexpr int c_element = 1;
    static constexpr int c_data = 2;
    static constexpr int c_cdata = 3;

    XmlNode(XmlDetail::XmlMemoryPool<Ch>* pool, int type) noexcept : XmlBase<Ch>(pool), m_type(type) {}

    int Type() const noexcept { return m_type; }

    XmlNode* FirstNode() const noexcept { return m_firstChild; }
    XmlNode* LastNode() const noexcept { return m_lastChild; }
    XmlNode* PrevSibling() const noexcept { return m_prevSibling; }
    XmlNode* NextSibling() const noexcept { return m_nextSibling; }
    XmlAttribute<Ch>* FirstAttr() const noexcept { return m_firstAttr; }
    XmlAttribute<Ch>* LastAttr() const noexcept { return m_lastAttr; }

    // The child must not still be in another list: its parent and sibling links are overwritten
    // without unhooking it from its old neighbours. Appending A and then B to an empty node leaves
    // A first, B last, and each pointing to the other.
    void AppendNode(XmlNode* child) noexcept
    {
        child->m_parent = this;
        child->m_prevSibling = m_lastChild;
        child->m_nextSibling = nullptr;
        if (m_lastChild)
            m_lastChild->m_nextSibling = child;
        else
            m_firstChild = child;
        m_lastChild = child;
    }

    // Works as AppendNode does, on the separate attribute list, under the same precondition.
    void AppendAttr(XmlAttribute<Ch>* attribute) noexcept
    {
        attribute->m_parent = this;
        attribute->m_prevAttr = m_lastAttr;
        attribute->m_nextAttr = nullptr;
        if (m_lastAttr)
            m_lastAttr->m_nextAttr = attribute;
        else
            m_firstAttr = attribute;
        m_lastAttr = attribute;
    }

    // The children and attributes stay in the pool; they only lose their parent link.
    void RemoveAllNodes() noexcept
    {
        for (XmlNode* child = m_firstChild; child; child = child->m_nextSibling)
            child->m_parent = nullptr;
        // The sibling links of the removed nodes stay as they were, so a held node still leads to
        // its old neighbours until it is appended again.
        m_firstChild = m_lastChild = nullptr;
    }
    void RemoveAllAttrs() noexcept
    {
        for (XmlAttribute<Ch>* attribute = m_firstAttr; attribute; attribute = attribute->m_nextAttr)
            attribute->m_parent = nullptr;
        m_firstAttr = m_lastAttr = nullptr;
    }

private:
    int m_type;
    XmlNode* m_firstChild = nullptr;
    XmlNode* m_lastChild = nullptr;
    XmlAttribute<Ch>* m_firstAttr = nullptr;
    XmlAttribute<Ch>* m_lastAttr = nullptr;
    XmlNode* m_prevSibling = nullptr;
    XmlNode* m_nextSibling = nullptr;
};
