#pragma once

#include <cstddef>

#include <vekXML/XMLLUT.h>

// Small helpers of the in-place XML reader.

// The reader's own machinery (the pool and these helpers): hosts use the node, attribute
// and document classes and XmlStrCmp.
namespace XmlDetail
{
// The text a name or value reads as while it is not set.
template <class Ch>
inline Ch* NullString() noexcept
{
    static Ch zero = Ch(0);
    return &zero;
}

// Length of a zero-terminated string.
template <class Ch>
inline size_t XmlStrLen(const Ch* text) noexcept
{
    const Ch* end = text;
    while (*end)
        ++end;
    return size_t(end - text);
}

template <class Ch>
inline unsigned char XmlByte(Ch character) noexcept
{
    return static_cast<unsigned char>(character);
}
} // namespace XmlDetail

// Two strings given as pointer and length: different lengths are unequal; otherwise
// byte by byte, or through the upper-case table when caseSensitive is false.
template <class Ch>
inline bool XmlStrCmp(const Ch* left, size_t leftLength, const Ch* right, size_t rightLength,
                      bool caseSensitive = true) noexcept
{
    if (leftLength != rightLength)
        return false;
    for (size_t index = 0; index < leftLength; ++index)
    {
        const unsigned char a = static_cast<unsigned char>(left[index]);
        const unsigned char b = static_cast<unsigned char>(right[index]);
        if (caseSensitive ? a != b : XMLLUT::UpperCaseLUT[a] != XMLLUT::UpperCaseLUT[b])
            return false;
    }
    return true;
}
