#pragma once

// Parses texts with the in-place reader and writes the tree in one canonical form:
// elements as <name a='v'>...</>, text as T(...), CDATA as C(...).

#include <cstring>
#include <memory>
#include <string>

#include <vekXMLReader/XMLDocument.h>

namespace xmltest
{
// Names and values are read as C strings too, so each must end with a zero byte at its
// length; one that does not is marked in the dump.
inline std::string Text(const char* text, size_t length)
{
    std::string out(text, length);
    if (std::strlen(text) != length)
        out += "<unterminated>";
    return out;
}

// A CTest-safe name for row index of a table: its number, then the letters and digits of
// its input with every other run as one underscore.
inline std::string RowName(size_t index, const std::string& input)
{
    std::string name = "Row" + std::to_string(index);
    for (const char each : input)
    {
        if (name.size() >= 40)
            break;
        const bool alphanumeric = (each >= '0' && each <= '9') || (each >= 'a' && each <= 'z') ||
                                  (each >= 'A' && each <= 'Z');
        if (alphanumeric)
            name += each;
        else if (name.back() != '_')
            name += '_';
    }
    return name;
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
