#include "JSONErrorCat.h"

// Constant-initialised, so it exists before any code of the library runs and is
// destroyed after everything built at load time.
const JsonErrorCategory JsonErrorCategory::s_item;

JsonErrorCategory::~JsonErrorCategory() = default;

const char* JsonErrorCategory::name() const noexcept
{
    return "vekJSON";
}

std::string JsonErrorCategory::message(int code) const
{
    static const char* const c_messages[] = {
        "Left-over characters in stream after parsing a JSON value",
        "Malformed array literal",
        "Malformed comment",
        "Malformed literal",
        "Malformed object literal",
        "Malformed numeric literal",
        "Malformed string literal",
        "Malformed token",
        "Mismatched braces",
        "Nesting too deep",
        "Unexpected token",
    };
    if (code < 1 || code > static_cast<int>(sizeof(c_messages) / sizeof(c_messages[0])))
        return "Unknown JSON error";
    return c_messages[code - 1];
}
