#pragma once

// Shared by the JSON tests: running one text through every parse entry point.

#include <locale.h>

#include <cstdio>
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
// What "%.17g" writes for a double in the C locale, whatever the process's locale is.
inline std::string PrintfDouble(double value)
{
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const locale_t previous = uselocale(c_locale);
    char buffer[32];
    const int count = std::snprintf(buffer, sizeof(buffer), "%.17g", value);
    uselocale(previous);
    return std::string(buffer, count > 0 ? static_cast<size_t>(count) : 0);
}

// Empty when the narrow and the wide writer both give the printf text of the double;
// otherwise what differs.
inline std::string DoubleWritingMismatch(double value)
{
    const std::string expected = PrintfDouble(value);
    const JsonValue number(value);
    const std::string narrow = number.Serialize();
    std::wstring wide;
    number.Format(wide);
    if (narrow == expected && wide == Widen(expected))
        return std::string();
    std::string wideBytes;
    for (wchar_t c : wide)
        wideBytes += static_cast<char>(c);
    return "printf wrote " + expected + ", the writer " + narrow + " (wide " + wideBytes + ")";
}
} // namespace jsontest
