#include "ConsoleLogger.h"

#include <climits>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace
{
void WriteLine(const char* level, const char* format, va_list arguments)
{
    // The stamp changes once a second: made again only then (localtime_r takes a
    // process-wide lock, strftime is not cheap either).
    thread_local std::time_t t_stampSecond = -1;
    thread_local char t_stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    if (now != t_stampSecond)
    {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(t_stamp, sizeof t_stamp, "%H:%M:%S", &local);
        t_stampSecond = now;
    }

    // Formatted once, into the stack for lines of usual length.
    char line[1024];
    const int prefix = std::snprintf(line, sizeof line, "%s %s ", t_stamp, level);
    if (prefix < 0)
        return;
    va_list measure;
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, measure);
    va_end(measure);
    if (needed < 0)
        return;
    const size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(needed) + 1;
    std::string longLine;
    const char* text = line;
    if (length <= sizeof line)
        line[length - 1] = '\n';
    else
    {
        longLine.assign(line, static_cast<size_t>(prefix));
        longLine.resize(length);
        std::vsnprintf(&longLine[static_cast<size_t>(prefix)], static_cast<size_t>(needed) + 1, format, arguments);
        longLine[length - 1] = '\n';
        text = longLine.data();
    }
    // One write per line, so that the workers' lines do not interleave: the kernel keeps a
    // write of up to PIPE_BUF bytes whole, and the lock keeps a longer one together.
    static std::mutex s_longLines;
    std::unique_lock<std::mutex> longLines(s_longLines, std::defer_lock);
    if (length > PIPE_BUF)
        longLines.lock();
    for (size_t written = 0; written < length;)
    {
        const ssize_t wrote = ::write(STDOUT_FILENO, text + written, length - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;  // nowhere to log to
        written += static_cast<size_t>(wrote);
    }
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
