#pragma once

#include <vekHttpServer/Logging.h>

// Writes the server's log lines to standard output, one line per call; routine debug
// lines only when asked for.
class ConsoleLogger : public ILogging
{
public:
    explicit ConsoleLogger(bool debugLines) : m_debugLines(debugLines) {}

    void LogDebug(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogInfo(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogTiming(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    bool m_debugLines;
};
