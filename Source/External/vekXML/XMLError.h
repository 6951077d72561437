#pragma once

#include <stdexcept>
#include <string>

#include "vekXMLExport.h"

// What XmlErrorHandler raises: the reader's message and the place in the text where it
// stopped (null for "out of memory").
class VEKXML_API XmlParseError : public std::runtime_error
{
public:
    XmlParseError(const char* message, void* position);
    ~XmlParseError() override;

    void* Where() const noexcept { return m_position; }

private:
    void* m_position;
};

// Called by the reader on malformed text. It never returns: it throws XmlParseError, which
// unwinds out of the parse (the document is then unusable until parsed again).
[[noreturn]] VEKXML_API void XmlErrorHandler(const char* message, void* position);
