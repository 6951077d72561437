#pragma once

// Parses texts with the in-place reader and writes the tree in one canonical form:
// elements as <name a='v'>...</>, text as T(...), CDATA as C(...).

#include <cstring>
#include <memory>
#include <string>

#include <vekObject/XMLDocument.h>

namespace xmltest
{
inline std::string Text(const char* text, size_t length)
{
    return std::string(text, length);
}

inline void DumpInto(const XmlNode<char>* node, std::string& out)
{
    switch (node->Type())
    {
    case XmlNode<char>::c_element:
        out += "<" + Text(node->Name(), node->NameLen());
        for (const XmlAttribute<char>* attribute = node->FirstAttr(); attribute; attribute = attribute->NextAttr())
            out += " " + Text(attribute->Name(), attribute->NameLen()) + "='" +
                   Text(attribute->Value(), attribute->ValueLen()) + "'";
        out += ">";
        for (const XmlNode<char>* child = node->FirstNode(); child; child = child->NextSibling())
            DumpInto(child, out);
        out += "</>";
        break;
    case XmlNode<char>::c_data:
        out += "T(" + Text(node->Value(), node->ValueLen()) + ")";
        break;
    case XmlNode<char>::c_cdata:
        out += "C(" + Text(node->Value(), node->ValueLen()) + ")";
        break;
    default:
        for (const XmlNode<char>* child = node->FirstNode(); child; child = child->NextSibling())
            DumpInto(child, out);
        break;
    }
}

inline std::string Dump(const XmlNode<char>& node)
{
    std::string out;
    DumpInto(&node, out);
    return out;
}

// A heap copy of exactly the text and its zero byte, so that AddressSanitizer sees any
// read past the end.
inline std::unique_ptr<char[]> HeapCopy(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}
} // namespace xmltest
