#pragma once

#include <vekCore/SmartPtr.h>
#include <vekHttp/WebSockFrame.h>

#include "vekHttpServerExport.h"

// The host's handler of one WebSocket resource. The server calls it on its worker thread,
// except OnConnectionClosed, which also runs on the host's thread inside
// WebSocketServer::ReleaseWebSocketResource and WebSocketServer::StopServer.
// None of the operations may throw, and a processor serves one resource only.
class VEKHTTPSERVER_API IWebSocketFrameProcessor
{
public:
    virtual ~IWebSocketFrameProcessor();

    // A connection of the resource has completed its handshake.
    virtual void OnConnectionOpened() = 0;

    // Never called by the server; free for the host's own use.
    virtual void OnHostNotice(int notice);

    // Once per opened connection, after OnConnectionOpened; the argument is always 0.
    virtual void OnConnectionClosed(int reason) = 0;

    // One non-empty received message; a non-null result is sent back on the same connection.
    virtual SmartPtr<WebSockFrame> ProcessFrame(SmartPtr<WebSockFrame> frame) = 0;
};
