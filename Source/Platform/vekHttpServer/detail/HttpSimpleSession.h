#pragma once

// The connections of the plain back-end: one session per accepted socket. Private to the
// library.

#include <chrono>

#include "../Logging.h"
#include "HttpSimpleServerContext.h"

class HttpSimpleServerImpl;

namespace vekhttpsimple
{
// The time limits of a connection.
struct SessionLimits
{
    // From the first byte of a request until its header is complete.
    std::chrono::seconds m_headerWait;
    // Between requests, and without progress while a body arrives or an answer is written.
    std::chrono::seconds m_idle;
};

// Starts a connection on the accepted socket, whose executor is the connection's strand.
void StartSession(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger,
                  const SessionLimits& limits);
} // namespace vekhttpsimple
