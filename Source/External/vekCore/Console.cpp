#include "Console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace Console
{
void Debug(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0)
    {
        va_end(arguments);
        return;
    }
    std::vector<char> text(static_cast<size_t>(needed) + 2);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    size_t length = static_cast<size_t>(needed);
    if (length == 0 || text[length - 1] != '\n')
        text[length++] = '\n';
    // One write per line, so lines of concurrent callers do not interleave.
    std::fwrite(text.data(), 1, length, stderr);
    std::fflush(stderr);
}
}
