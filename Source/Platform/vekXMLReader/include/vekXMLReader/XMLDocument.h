#pragma once

#include <cstddef>
#include <cstdint>

#include <vekXML/XMLError.h>
#include <vekXML/XMLLUT.h>

#include "XMLMemory.h"
#include "XMLNode.h"
#include "XMLUtils.h"

// An in-place reader for a lax subset of XML. The parse turns a zero-terminated text into a
// tree whose names, values and texts point into that text, which it terminates and
// rewrites where it expands references; the text must outlive the tree and serves one
// parse. Declarations, processing instructions, comments and document types are skipped;
// CDATA is kept; character references and &amp; &lt; &gt; are expanded; closing names are
// not compared. Malformed text reaches XmlErrorHandler, which does not return.
//
// Elements are read without recursion (the parent links serve as the stack), so any depth
// parses, and every look-ahead stops at the zero byte, so no input is read past its end.
template <class Ch>
class XmlDocument : public XmlNode<Ch>
{
public:
    // Only the pool's address is taken here: the node is built first, the pool after it.
    XmlDocument() noexcept : XmlNode<Ch>(&m_pool, XmlNode<Ch>::c_document) {}
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Only flags 0 is supported: text that ends at its zero byte. The pool keeps every node of
    // earlier parses (a caller may still hold them), so a document that parses again should be
    // cleared first, or its memory grows with each parse.
    template <int Flags>
    void Parse(Ch* text)
    {
        static_assert(Flags == 0, "the reader has one mode");
        this->RemoveAllNodes();
        this->RemoveAllAttrs();
        m_endBound = nullptr;
        _ReadDOM(text);
    }

    void Clear() noexcept
    {
        this->RemoveAllNodes();
        this->RemoveAllAttrs();
        m_pool.Clear();
    }

private:
    using Node = XmlNode<Ch>;
    using Attribute = XmlAttribute<Ch>;
    using Table = XMLLUT::Table;

    static unsigned char _At(const Ch* text) noexcept { return XmlDetail::XmlByte(*text); }

    [[noreturn]] static void _Fail(const char* message, const Ch* where)
    {
        XmlErrorHandler(message, const_cast<Ch*>(where));
    }

    static void _Skip(const Table& table, Ch*& text) noexcept
    {
        while (table[_At(text)])
            ++text;
    }

    static void _SkipWhitespace(Ch*& text) noexcept { _Skip(XMLLUT::WhitespaceLUT, text); }

    // Moves text past the next occurrence of the two-character marker.
    static void _SkipPast(Ch*& text, Ch first, Ch second)
    {
        while (!(text[0] == first && text[1] == second))
        {
            if (!*text)
                _Fail("unexpected end of data", text);
            ++text;
        }
        text += 2;
    }

    void _ReadDOM(Ch* text)
    {
        if (_At(text) == 0xEF && _At(text + 1) == 0xBB && _At(text + 2) == 0xBF)
            text += 3;

        // The innermost element whose content is being read; the document at top level.
        Node* open = this;
        for (;;)
        {
            if (open == this)
            {
                _SkipWhitespace(text);
                if (!*text)
                    break;
                if (*text != Ch('<'))
                    _Fail("expected <", text);
            }
            else
            {
                Ch* contentStart = text;
                _SkipWhitespace(text);
                // A data node's terminator may overwrite the "<" that follows it, so the
                // byte that ended the text is kept here rather than read back.
                Ch next = *text;
                if (!next)
                    _Fail("unexpected end of data", text);
                if (next != Ch('<'))
                {
                    next = _ReadDataAndAppend(open, text, contentStart);
                    if (!next)
                        _Fail("unexpected end of data", text);
                }
                if (text[1] == Ch('/'))
                {
                    text += 2;
                    _Skip(XMLLUT::NodeNameLUT, text);
                    _SkipWhitespace(text);
                    if (*text != Ch('>'))
                        _Fail("expected >", text);
                    ++text;
                    Node* closed = open;
                    open = closed->Parent();
                    closed->RawName()[closed->NameLen()] = Ch(0);
                    continue;
                }
            }
            ++text;
            bool opened = false;
            if (Node* node = _ReadNode(text, opened))
            {
                open->AppendNode(node);
                if (opened)
                    open = node;
            }
        }
    }

    // After "<": a node for an element or a CDATA section, null for what is skipped.
    // opened tells that an element's content follows.
    Node* _ReadNode(Ch*& text, bool& opened)
    {
        switch (*text)
        {
        case Ch('?'):
            ++text;
            if ((text[0] == Ch('x') || text[0] == Ch('X')) && (text[1] == Ch('m') || text[1] == Ch('M')) &&
                (text[2] == Ch('l') || text[2] == Ch('L')) && XMLLUT::WhitespaceLUT[_At(text + 3)])
            {
                text += 4;
                _ReadXmlDeclare(text);
            }
            else
                _ReadPINode(text);
            return nullptr;
        case Ch('!'):
            if (text[1] == Ch('-') && text[2] == Ch('-'))
            {
                text += 3;
                _ReadComment(text);
                return nullptr;
            }
            if (text[1] == Ch('[') && text[2] == Ch('C') && text[3] == Ch('D') && text[4] == Ch('A') &&
                text[5] == Ch('T') && text[6] == Ch('A') && text[7] == Ch('['))
            {
                text += 8;
                return _ReadCData(text);
            }
            if (text[1] == Ch('D') && text[2] == Ch('O') && text[3] == Ch('C') && text[4] == Ch('T') &&
                text[5] == Ch('Y') && text[6] == Ch('P') && text[7] == Ch('E') && XMLLUT::WhitespaceLUT[_At(text + 8)])
            {
                text += 9;
                _ReadDoctype(text);
                return nullptr;
            }
            ++text;
            while (*text != Ch('>'))
            {
                if (!*text)
                    _Fail("unexpected end of data", text);
                ++text;
            }
            ++text;
            return nullptr;
        default:
            return _ReadStraightElement(text, opened);
        }
    }

    static void _ReadXmlDeclare(Ch*& text) { _SkipPast(text, Ch('?'), Ch('>')); }

    static void _ReadPINode(Ch*& text)
    {
        const Ch* target = text;
        _Skip(XMLLUT::NodeNameLUT, text);
        if (text == target)
            _Fail("expected PI target", text);
        _SkipWhitespace(text);
        _SkipPast(text, Ch('?'), Ch('>'));
    }

    static void _ReadComment(Ch*& text)
    {
        while (!(text[0] == Ch('-') && text[1] == Ch('-') && text[2] == Ch('>')))
        {
            if (!*text)
                _Fail("unexpected end of data", text);
            ++text;
        }
        text += 3;
    }

    Node* _ReadCData(Ch*& text)
    {
        Ch* value = text;
        while (!(text[0] == Ch(']') && text[1] == Ch(']') && text[2] == Ch('>')))
        {
            if (!*text)
                _Fail("unexpected end of data", text);
            ++text;
        }
        Node* node = m_pool.AllocNode(Node::c_cdata);
        node->SetValueRef(value, size_t(text - value));
        *text = Ch(0);
        text += 3;
        return node;
    }

    static void _ReadDoctype(Ch*& text)
    {
        size_t depth = 0;
        for (;;)
        {
            switch (*text)
            {
            case Ch('>'):
                if (depth == 0)
                {
                    ++text;
                    return;
                }
                break;
            case Ch('['):
                ++depth;
                break;
            case Ch(']'):
                if (depth == 0)
                    _Fail("unmatched square brackets", text);
                --depth;
                break;
            case Ch(0):
                _Fail("unexpected end of data", text);
            default:
                break;
            }
            ++text;
        }
    }

    Node* _ReadStraightElement(Ch*& text, bool& opened)
    {
        Node* element = m_pool.AllocNode(Node::c_element);
        Ch* name = text;
        _Skip(XMLLUT::NodeNameLUT, text);
        if (text == name)
            _Fail("expected element name", text);
        element->SetNameRef(name, size_t(text - name));
        _SkipWhitespace(text);
        _ReadNodeAttr(element, text);
        if (*text == Ch('>'))
        {
            ++text;
            opened = true;
            return element;
        }
        if (*text == Ch('/') && text[1] == Ch('>'))
        {
            text += 2;
            name[element->NameLen()] = Ch(0);
            return element;
        }
        _Fail("expected >", text);
    }

    void _ReadNodeAttr(Node* element, Ch*& text)
    {
        while (XMLLUT::AttrNameLUT[_At(text)])
        {
            Ch* name = text;
            _Skip(XMLLUT::AttrNameLUT, text);
            if (text == name)
                _Fail("expected attribute name", name);
            Attribute* attribute = m_pool.AllocAttr();
            attribute->SetNameRef(name, size_t(text - name));
            element->AppendAttr(attribute);
            _SkipWhitespace(text);
            if (*text != Ch('='))
                _Fail("expected =", text);
            ++text;
            name[attribute->NameLen()] = Ch(0);
            _SkipWhitespace(text);
            const Ch quote = *text;
            if (quote != Ch('\'') && quote != Ch('"'))
                _Fail("expected ' or \"", text);
            ++text;
            Ch* value = text;
            Ch* end = quote == Ch('"')
                          ? _SkipAndExpandCharReferences(XMLLUT::AttrDataQuoteLUT, XMLLUT::AtrDataQuotePureLUT, text)
                          : _SkipAndExpandCharReferences(XMLLUT::AttrDataSingleQutoeLUT,
                                                         XMLLUT::AttrDataSingleQuitePureLUT, text);
            attribute->SetValueRef(value, size_t(end - value));
            if (*text != quote)
                _Fail("expected matching ' or \"", text);
            ++text;
            *end = Ch(0);
            _SkipWhitespace(text);
        }
    }

    // Text from contentStart (leading white space kept) up to the next "<"; answers the
    // byte that ended it, which the terminator may have overwritten.
    Ch _ReadDataAndAppend(Node* element, Ch*& text, Ch* contentStart)
    {
        text = contentStart;
        Ch* end = _SkipAndExpandCharReferences(XMLLUT::TextLUT, XMLLUT::TextPureNonWideLUT, text);
        Node* data = m_pool.AllocNode(Node::c_data);
        data->SetValueRef(contentStart, size_t(end - contentStart));
        element->AppendNode(data);
        if (!element->RawValue())
            element->SetValueRef(contentStart, size_t(end - contentStart));
        const Ch ended = *text;
        *end = Ch(0);
        return ended;
    }

    // Copies the run over itself while the stop table allows, expanding references; the
    // pure table lets the bytes before the first reference pass untouched. Leaves text at
    // the byte that ended the run and answers the end of the rewritten run.
    static Ch* _SkipAndExpandCharReferences(const Table& stop, const Table& pure, Ch*& text)
    {
        Ch* source = text;
        while (pure[_At(source)])
            ++source;
        Ch* target = source;
        while (stop[_At(source)])
        {
            if (*source == Ch('&'))
            {
                switch (source[1])
                {
                case Ch('a'):
                    if (source[2] == Ch('m') && source[3] == Ch('p') && source[4] == Ch(';'))
                    {
                        *target++ = Ch('&');
                        source += 5;
                        continue;
                    }
                    break;
                case Ch('l'):
                    if (source[2] == Ch('t') && source[3] == Ch(';'))
                    {
                        *target++ = Ch('<');
                        source += 4;
                        continue;
                    }
                    break;
                case Ch('g'):
                    if (source[2] == Ch('t') && source[3] == Ch(';'))
                    {
                        *target++ = Ch('>');
                        source += 4;
                        continue;
                    }
                    break;
                case Ch('#'):
                {
                    unsigned long code = 0;
                    const unsigned long base = source[2] == Ch('x') ? 16 : 10;
                    source += base == 16 ? 3 : 2;
                    const Ch* digits = source;
                    for (;;)
                    {
                        // The table knows hexadecimal letters too; a decimal reference
                        // stops at them, so "&#1a;" is unterminated rather than 20.
                        const unsigned digit = XMLLUT::NumericDigitsLUT[_At(source)];
                        if (digit >= base)
                            break;
                        // Saturates above the Unicode range, so no length of digits wraps
                        // round to a valid code point.
                        code = code > c_maxCodePoint ? c_maxCodePoint + 1 : code * base + digit;
                        ++source;
                    }
                    // "&#;" names no character (a zero byte would cut the value short for
                    // whoever reads it as a C string); without the ";" it is unterminated.
                    if (source == digits && *source == Ch(';'))
                        _Fail("invalid numeric character entity", source);
                    _InsertCharCode(target, code, source);
                    if (*source != Ch(';'))
                        _Fail("expected ;", source);
                    ++source;
                    continue;
                }
                default:
                    break;
                }
            }
            *target++ = *source++;
        }
        text = source;
        return target;
    }

    static constexpr unsigned long c_maxCodePoint = 0x10FFFF;

    static constexpr unsigned long c_replacementCharacter = 0xFFFD;

    static void _InsertCharCode(Ch*& target, unsigned long code, const Ch* where)
    {
        // U+0000 would cut the value short and a surrogate is no UTF-8; both read as the
        // replacement character, which is never longer than the shortest such reference.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF))
            code = c_replacementCharacter;
        if (code < 0x80)
            *target++ = Ch(code);
        else if (code < 0x800)
        {
            *target++ = Ch(0xC0 | (code >> 6));
            *target++ = Ch(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            *target++ = Ch(0xE0 | (code >> 12));
            *target++ = Ch(0x80 | ((code >> 6) & 0x3F));
            *target++ = Ch(0x80 | (code & 0x3F));
        }
        else if (code <= c_maxCodePoint)
        {
            *target++ = Ch(0xF0 | (code >> 18));
            *target++ = Ch(0x80 | ((code >> 12) & 0x3F));
            *target++ = Ch(0x80 | ((code >> 6) & 0x3F));
            *target++ = Ch(0x80 | (code & 0x3F));
        }
        else
            _Fail("invalid numeric character entity", where);
    }

    // The end bound of the text; unset in the zero-terminated mode.
    Ch* m_endBound = nullptr;
    // Owned, not inherited, so that hosts cannot reach its allocation and allocator.
    XmlDetail::XmlMemoryPool<Ch> m_pool;
};
