#pragma once

// The connections of the plain back-end: one session per accepted socket. Private to the
// library.

#include "HttpSimpleServerContext.h"
#include "Logging.h"

class HttpSimpleServerImpl;

namespace vekhttpsimple
{
// Starts a connection on the accepted socket, whose executor is the connection's strand.
void StartSession(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger);
} // namespace vekhttpsimple
