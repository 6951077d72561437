#pragma once

#include <string>
#include <system_error>

#include "JSONSystem.h"

// Parse error codes; numbers and texts are fixed.
enum class eJsonError : int
{
    LeftOverCharacters = 1,
    MalformedArray = 2,
    MalformedComment = 3,
    MalformedLiteral = 4,
    MalformedObject = 5,
    MalformedNumber = 6,
    MalformedString = 7,
    MalformedToken = 8,
    MismatchedBraces = 9,
    NestingTooDeep = 10,
    UnexpectedToken = 11,
};

class VEKJSON_API JsonErrorCategory : public std::error_category
{
public:
    constexpr JsonErrorCategory() = default;
    ~JsonErrorCategory() override;
    const char* name() const noexcept override;
    std::string message(int code) const override;

    // The one instance every code of the library refers to.
    static const JsonErrorCategory s_item;
};

inline std::error_code MakeJsonErrorCode(eJsonError code)
{
    return std::error_code(static_cast<int>(code), JsonErrorCategory::s_item);
}
