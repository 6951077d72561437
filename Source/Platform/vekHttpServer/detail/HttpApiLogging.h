#pragma once

// Logging of the HTTP Server API back-end: its lines go to the host's logger as they are
// written, with no prefix; a missing logger silences them.

#include "../Logging.h"

template <class... Arguments>
void LogHttpApiError(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (logger)
        logger->LogError(format, arguments...);
}

template <class... Arguments>
void LogHttpApiInfo(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (logger)
        logger->LogInfo(format, arguments...);
}

template <class... Arguments>
void LogHttpApiTiming(ICoreLogging* logger, const char* format, Arguments... arguments)
{
    if (logger)
        logger->LogTiming(format, arguments...);
}
