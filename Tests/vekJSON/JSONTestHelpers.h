#pragma once

// Shared by the JSON tests: running one text through every parse entry point.

#include <sstream>
#include <string>
#include <system_error>

#include <vekJSON/JSONErrorCat.h>
#include <vekJSON/JSONValue.h>

namespace jsontest
{
// Each byte as the wide character of the same value.
inline std::wstring Widen(const std::string& bytes)
{
    std::wstring wide;
    for (char c : bytes)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

// The four sources a text can be parsed from.
enum class Form
{
    NarrowString,
    NarrowStream,
    WideString,
    WideStream,
};

inline const char* FormName(Form form)
{
    switch (form)
    {
    case Form::NarrowString: return "narrow string";
    case Form::NarrowStream: return "narrow stream";
    case Form::WideString: return "wide string";
    case Form::WideStream: return "wide stream";
    }
    return "?";
}

constexpr Form c_allForms[] = {Form::NarrowString, Form::NarrowStream, Form::WideString, Form::WideStream};

// Parses with the error-code form; ASCII text only for the wide forms.
inline JsonValue ParseWith(Form form, const std::string& text, std::error_code& error)
{
    switch (form)
    {
    case Form::NarrowString:
        return JsonValue::Parse(text, error);
    case Form::NarrowStream:
    {
        std::istringstream stream(text);
        return JsonValue::Parse(stream, error);
    }
    case Form::WideString:
        return JsonValue::Parse(Widen(text), error);
    case Form::WideStream:
    {
        std::wistringstream stream(Widen(text));
        return JsonValue::Parse(stream, error);
    }
    }
    return JsonValue();
}

// The throwing form; gives the exception's text, or an empty text when it parsed.
inline std::string ThrownText(Form form, const std::string& text)
{
    try
    {
        switch (form)
        {
        case Form::NarrowString:
            JsonValue::Parse(text);
            break;
        case Form::NarrowStream:
        {
            std::istringstream stream(text);
            JsonValue::Parse(stream);
            break;
        }
        case Form::WideString:
            JsonValue::Parse(Widen(text));
            break;
        case Form::WideStream:
        {
            std::wistringstream stream(Widen(text));
            JsonValue::Parse(stream);
            break;
        }
        }
    }
    catch (const std::invalid_argument& error)
    {
        return error.what();
    }
    return std::string();
}
} // namespace jsontest
