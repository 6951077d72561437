#pragma once

// What one request of the HTTP Server API back-end asks of the back-end that received it:
// the queue of its calls, its count in and out, the listener it goes to, and the host's
// parts. The request reads none of the back-end's tables. Private to the library.

#include <string>

#include <WindowsPlatform/WindowsPlatform.h>

#include "../HttpServer.h"
#include "../Logging.h"

class HttpListener;
class ListenerGate;

class IHttpApiRequestHost
{
public:
    // Every call of a request goes to this queue; its completion comes through this pool I/O.
    virtual HANDLE requestQueue() const = 0;
    virtual PTP_IO requestIo() const = 0;

    // A request counts itself in when it is made, and out as its last touch of the back-end.
    virtual void requestCreated(HTTP_REQUEST_ID requestId) = 0;
    virtual void requestDestroyed(HTTP_REQUEST_ID requestId) = 0;

    // Looks up the listener for a UTF-8 path, walking up it as the back-end is set to, and
    // enters its gate, in one hold of the tables; null when none is registered. rest as
    // LookupListener leaves it. The request leaves the gate when its handler is done.
    virtual ListenerGate* admitListener(const std::string& path, std::string& rest) = 0;

    // The host's parts; each may be null.
    virtual ICoreLogging* logger() const = 0;
    virtual HttpServer::PreHandleCrossOriginIF* crossOriginHandler() const = 0;
    virtual HttpServer::ServerAuditProbeIF* auditProbe() const = 0;
    // The scheme the audit records: serving with its certificate binding.
    virtual bool isSecure() const = 0;

protected:
    ~IHttpApiRequestHost() = default;
};
