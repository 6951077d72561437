#pragma once

// Logging of the plain back-end and the WebSocket server: every line goes to the host's
// logger with "[HTTP2] " in front of the format. Text from outside the library is always
// an argument of a "%s", never part of the format.

#include <cstddef>

#include "../Logging.h"

namespace vekHttp2LogDetail
{
inline constexpr char c_prefixText[] = "[HTTP2] ";
inline constexpr size_t c_prefixLength = sizeof c_prefixText - 1;
} // namespace vekHttp2LogDetail

// A format with the prefix already in front, built by the compiler (see Http2Format).
template <size_t Size>
struct Http2LogFormat
{
    char m_text[Size];
    constexpr const char* c_str() const { return m_text; }
};

// The prefixed format of a literal, made at compile time:
//   constexpr auto c_line = Http2Format("Session %p closed");
template <size_t Length>
constexpr Http2LogFormat<vekHttp2LogDetail::c_prefixLength + Length> Http2Format(const char (&format)[Length])
{
    Http2LogFormat<vekHttp2LogDetail::c_prefixLength + Length> prefixed{};
    for (size_t i = 0; i < vekHttp2LogDetail::c_prefixLength; ++i)
        prefixed.m_text[i] = vekHttp2LogDetail::c_prefixText[i];
    for (size_t i = 0; i < Length; ++i)
        prefixed.m_text[vekHttp2LogDetail::c_prefixLength + i] = format[i];
    return prefixed;
}

template <size_t Size, class... Arguments>
void LogHttp2Debug(ICoreLogging* logger, const Http2LogFormat<Size>& format, Arguments... arguments)
{
    if (logger)
        logger->LogDebug(format.c_str(), arguments...);
}

template <size_t Size, class... Arguments>
void LogHttp2Error(ICoreLogging* logger, const Http2LogFormat<Size>& format, Arguments... arguments)
{
    if (logger)
        logger->LogError(format.c_str(), arguments...);
}
