#pragma once

// A logger for the server tests that keeps every formatted line, with its level in front
// ("debug ", "info ", "error ", "timing "); usable from the servers' threads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <vekHttpServer/Logging.h>

namespace vektest
{
class RecordingLogger : public ILogging
{
public:
    void LogDebug(const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        Record("debug ", format, arguments);
        va_end(arguments);
    }
    void LogInfo(const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        Record("info ", format, arguments);
        va_end(arguments);
    }
    void LogError(const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        Record("error ", format, arguments);
        va_end(arguments);
    }
    void LogTiming(const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        Record("timing ", format, arguments);
        va_end(arguments);
    }

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_lines;
    }
    // Lines equal to the text.
    size_t Count(const std::string& line) const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    // Lines that contain the text.
    size_t CountContaining(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return CountContainingLocked(text);
    }
    // Wait, at most the deadline, until that many lines equal the text.
    bool WaitFor(const std::string& line, size_t times = 1)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, c_deadline, [&] {
            return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line)) >= times;
        });
    }
    // Wait, at most the deadline, until that many lines contain the text.
    bool WaitForContaining(const std::string& text, size_t times = 1)
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, c_deadline, [&] { return CountContainingLocked(text) >= times; });
    }

private:
    static constexpr std::chrono::seconds c_deadline{15};

    void Record(const char* level, const char* format, va_list arguments)
    {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, arguments);
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_lines.push_back(std::string(level) + text);
        }
        m_changed.notify_all();
    }
    size_t CountContainingLocked(const std::string& text) const
    {
        size_t count = 0;
        for (const auto& line : m_lines)
            count += line.find(text) != std::string::npos;
        return count;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};
} // namespace vektest
