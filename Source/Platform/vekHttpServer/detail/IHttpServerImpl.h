#pragma once

#include "../vekHttpServerExport.h"

class HttpListener;

// What HttpServer forwards to: one implementation per back-end, owned by the server.
class VEKHTTPSERVER_API IHttpServerImpl
{
public:
    virtual ~IHttpServerImpl();
    // Begin serving (the plain back-end's start).
    virtual void start() = 0;
    // Stop serving; returns once the back-end's threads have ended.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // A start failed.
    virtual bool HasError() const = 0;
    virtual bool isSecureServer() const = 0;
    // Makes a registered listener reachable; true on success.
    virtual bool registerListener(HttpListener* listener) = 0;
    // Makes it unreachable; true on success.
    virtual bool removeListener(HttpListener* listener) = 0;
};
