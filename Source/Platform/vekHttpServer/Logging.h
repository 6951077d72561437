#pragma once

#include "vekHttpServerExport.h"

// The host's logger. Every operation formats printf-style; "%S" takes a wide text.
class VEKHTTPSERVER_API ICoreLogging
{
public:
    virtual ~ICoreLogging();
    // Routine lines.
    virtual void LogDebug(const char* format, ...) = 0;
    // Start and end of listening.
    virtual void LogInfo(const char* format, ...) = 0;
    // Failures and notices.
    virtual void LogError(const char* format, ...) = 0;
    // Per-request completion records.
    virtual void LogTiming(const char* format, ...) = 0;
};

// The host's full logger; the WebSocket server uses only its ICoreLogging part.
class VEKHTTPSERVER_API ILogging : public ICoreLogging
{
public:
    ~ILogging() override;
};
