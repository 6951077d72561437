#pragma once

// Logging of the plain back-end and the WebSocket server: every line goes to the host's
// logger with "[HTTP2] " in front of the format. Text from outside the library is always
// an argument of a "%s", never part of the format.

#include <cstring>
#include <string>

#include "Logging.h"

inline constexpr const char* c_http2LogPrefix = "[HTTP2] ";

namespace vekHttp2LogDetail
{
// Puts the prefix in front of the format; on the stack when it fits, since a line is
// logged several times per request.
class PrefixedFormat
{
public:
    explicit PrefixedFormat(const char* format)
    {
        const size_t prefixLength = std::strlen(c_http2LogPrefix);
        const size_t formatLength = std::strlen(format);
        if (prefixLength + formatLength < sizeof m_local)
        {
            std::memcpy(m_local, c_http2LogPrefix, prefixLength);
            std::memcpy(m_local + prefixLength, format, formatLength + 1);
            m_text = m_local;
            return;
        }
        m_long = std::string(c_http2LogPrefix) + format;
        m_text = m_long.c_str();
    }
    const char* c_str() const { return m_text; }

private:
    char m_local[256];
    std::string m_long;
    const char* m_text;
};
} // namespace vekHttp2LogDetail

template <class... Arguments>
void LogHttp2Debug(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (!logger)
        return;
    const vekHttp2LogDetail::PrefixedFormat prefixed(format);
    logger->LogDebug(prefixed.c_str(), arguments...);
}

template <class... Arguments>
void LogHttp2Error(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (!logger)
        return;
    const vekHttp2LogDetail::PrefixedFormat prefixed(format);
    logger->LogError(prefixed.c_str(), arguments...);
}
