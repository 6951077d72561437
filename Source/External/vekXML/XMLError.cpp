/*
 * Turns a parse failure into an exception; a null message becomes an empty text.
 */
#include "XMLError.h"

XmlParseError::XmlParseError(const char* message, void* position)
    : std::runtime_error(message ? message : ""), m_position(position)
{
}

XmlParseError::~XmlParseError() = default;

void XmlErrorHandler(const char* message, void* position)
{
    throw XmlParseError(message, position);
}
