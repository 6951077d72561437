#pragma once

// Logging of the plain back-end and the WebSocket server: every line goes to the host's
// logger with "[HTTP2] " in front of the format. Text from outside the library is always
// an argument of a "%s", never part of the format.

#include <string>

#include "Logging.h"

inline constexpr const char* c_http2LogPrefix = "[HTTP2] ";

template <class... Arguments>
void LogHttp2Debug(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (!logger)
        return;
    const std::string prefixed = std::string(c_http2LogPrefix) + format;
    logger->LogDebug(prefixed.c_str(), arguments...);
}

template <class... Arguments>
void LogHttp2Error(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (!logger)
        return;
    const std::string prefixed = std::string(c_http2LogPrefix) + format;
    logger->LogError(prefixed.c_str(), arguments...);
}
