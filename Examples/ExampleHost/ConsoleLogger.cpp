/*
 * Prints each log call as one line with the local time, a level tag and the formatted text. The
 * four public methods differ only in the tag, and LogDebug also in its switch; each wraps its
 * arguments and leaves the rest to WriteLine.
 */
#include "ConsoleLogger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{
void WriteLine(const char* level, const char* format, va_list arguments)
{
    // vsnprintf uses up the list it reads, so the measuring pass works on a copy.
    va_list measure;
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0)
        return;
    // One more for the terminator, which needed leaves out.
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // One call per line, so that the workers' lines do not interleave.
    std::fprintf(stdout, "%s %s %s\n", stamp, level, text.data());
    // Shows the line at once even when output goes to a pipe or file.
    std::fflush(stdout);
}
} // namespace

void ConsoleLogger::LogDebug(const char* format, ...)
{
    if (!m_debugLines)
        return;
    va_list arguments;
    va_start(arguments, format);
    WriteLine("debug", format, arguments);
    va_end(arguments);
}

void ConsoleLogger::LogInfo(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine("info ", format, arguments);
    va_end(arguments);
}

void ConsoleLogger::LogError(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine("error", format, arguments);
    va_end(arguments);
}

void ConsoleLogger::LogTiming(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine("time ", format, arguments);
    va_end(arguments);
}
