#include "Console.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "Utf8Encoder.h"

// Every conversion is formatted here one at a time, so that wide texts become UTF-8 on
// their own terms: the C library would convert them through the process locale and, under
// the C locale, drop the whole line for one character outside ASCII.
namespace
{
constexpr uint32_t c_replacementCharacter = 0xFFFD;
const char* const c_nullText = "(null)";

void AppendWideCharacter(std::string& out, wchar_t character)
{
    const auto value = static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(character));
    // A value with no UTF-8 form is shown as the replacement character.
    const bool scalar = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    AppendUtf8Bytes(out, scalar ? value : c_replacementCharacter);
}

std::string WideToUtf8(const wchar_t* text)
{
    std::string out;
    if (!text)
        return c_nullText;
    for (; *text; ++text)
        AppendWideCharacter(out, *text);
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion, with its flags, width and precision, formatted by the C library.
template <class Value>
void AppendFormatted(std::string& out, const std::string& directive, Value value)
{
    char small[128];
    const int needed = std::snprintf(small, sizeof(small), directive.c_str(), value);
    if (needed < 0)
        return;
    if (static_cast<size_t>(needed) < sizeof(small))
    {
        out.append(small, static_cast<size_t>(needed));
        return;
    }
    std::string large(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(&large[0], large.size(), directive.c_str(), value);
    out.append(large.data(), static_cast<size_t>(needed));
}
#pragma GCC diagnostic pop

enum class eLength
{
    eNone,
    eChar,
    eShort,
    eLong,
    eLongLong,
    eMax,
    eSize,
    ePtrDiff,
    eLongDouble,
};

template <class T>
using Signed = std::make_signed_t<T>;
template <class T>
using Unsigned = std::make_unsigned_t<T>;

// An integer argument of the length's type, signed or unsigned as Sign makes it.
template <template <class> class Sign>
void AppendInteger(std::string& out, const std::string& directive, eLength length, va_list& arguments)
{
    switch (length)
    {
    case eLength::eLong:
        AppendFormatted(out, directive, va_arg(arguments, Sign<long>));
        break;
    case eLength::eLongLong:
    case eLength::eLongDouble:
        AppendFormatted(out, directive, va_arg(arguments, Sign<long long>));
        break;
    case eLength::eMax:
        AppendFormatted(out, directive, va_arg(arguments, Sign<intmax_t>));
        break;
    case eLength::eSize:
        AppendFormatted(out, directive, va_arg(arguments, Sign<size_t>));
        break;
    case eLength::ePtrDiff:
        AppendFormatted(out, directive, va_arg(arguments, Sign<ptrdiff_t>));
        break;
    default:
        AppendFormatted(out, directive, va_arg(arguments, Sign<int>));
        break;
    }
}

// Formats the conversion that starts at format[at] (its '%'), appends it and returns the
// position behind it. A conversion this layer does not know is copied as it stands.
size_t AppendConversion(std::string& out, const char* format, size_t at, va_list& arguments, int savedErrno)
{
    const size_t start = at++;
    std::string prefix = "%";
    while (format[at] && std::strchr("-+ #0'I", format[at]))
        prefix += format[at++];
    const auto appendNumber = [&] {
        if (format[at] == '*')
        {
            ++at;
            prefix += std::to_string(va_arg(arguments, int));
            return;
        }
        while (format[at] >= '0' && format[at] <= '9')
            prefix += format[at++];
    };
    appendNumber();
    if (format[at] == '.')
    {
        prefix += format[at++];
        appendNumber();
    }

    const size_t modifierStart = at;
    eLength length = eLength::eNone;
    switch (format[at])
    {
    case 'h':
        length = format[at + 1] == 'h' ? eLength::eChar : eLength::eShort;
        break;
    case 'l':
        length = format[at + 1] == 'l' ? eLength::eLongLong : eLength::eLong;
        break;
    case 'q':
        length = eLength::eLongLong;
        break;
    case 'j':
        length = eLength::eMax;
        break;
    case 'z':
    case 'Z':
        length = eLength::eSize;
        break;
    case 't':
        length = eLength::ePtrDiff;
        break;
    case 'L':
        length = eLength::eLongDouble;
        break;
    default:
        break;
    }
    if (length != eLength::eNone)
        at += length == eLength::eChar || (length == eLength::eLongLong && format[at] == 'l') ? 2 : 1;
    const char conversion = format[at];
    if (!conversion)
    {
        out.append(format + start);
        return at;
    }
    ++at;
    const std::string directive = prefix + std::string(format + modifierStart, at - modifierStart);
    // Wide texts are converted here and formatted as narrow ones, so width and precision
    // count their UTF-8 bytes.
    const std::string narrowDirective = prefix + "s";
    switch (conversion)
    {
    case 'd':
    case 'i':
        AppendInteger<Signed>(out, directive, length, arguments);
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        AppendInteger<Unsigned>(out, directive, length, arguments);
        break;
    case 'c':
    case 'C':
        if (conversion == 'C' || length == eLength::eLong)
        {
            std::string character;
            AppendWideCharacter(character, static_cast<wchar_t>(va_arg(arguments, wint_t)));
            AppendFormatted(out, narrowDirective, character.c_str());
        }
        else
            AppendFormatted(out, directive, va_arg(arguments, int));
        break;
    case 's':
    case 'S':
        if (conversion == 'S' || length == eLength::eLong)
            AppendFormatted(out, narrowDirective, WideToUtf8(va_arg(arguments, const wchar_t*)).c_str());
        else
        {
            const char* text = va_arg(arguments, const char*);
            AppendFormatted(out, directive, text ? text : c_nullText);
        }
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (length == eLength::eLongDouble)
            AppendFormatted(out, directive, va_arg(arguments, long double));
        else
            AppendFormatted(out, directive, va_arg(arguments, double));
        break;
    case 'p':
        AppendFormatted(out, directive, va_arg(arguments, void*));
        break;
    case 'n':
        // Nothing is stored through the pointer.
        (void)va_arg(arguments, void*);
        break;
    case 'm':
        AppendFormatted(out, narrowDirective, std::strerror(savedErrno));
        break;
    case '%':
        out += '%';
        break;
    default:
        out.append(format + start, at - start);
        break;
    }
    return at;
}
} // namespace

namespace Console
{
void Debug(const char* format, ...)
{
    const int savedErrno = errno;
    std::string line;
    va_list arguments;
    va_start(arguments, format);
    for (size_t at = 0; format[at];)
    {
        if (format[at] == '%')
        {
            at = AppendConversion(line, format, at, arguments, savedErrno);
            continue;
        }
        const char* next = std::strchr(format + at, '%');
        const size_t end = next ? static_cast<size_t>(next - format) : std::strlen(format);
        line.append(format + at, end - at);
        at = end;
    }
    va_end(arguments);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // One write per line, so lines of concurrent callers do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
} // namespace Console
