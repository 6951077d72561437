#pragma once

#include <string>

#include <vekCore/SmartPtr.h>
#include <vekCore/UniquePtr.h>
#include <vekHttp/WebSockFrame.h>

#include "IWebSocketFrameProcessor.h"
#include "Logging.h"
#include "vekHttpServerExport.h"

class WebSocketServerImpl;

// A WebSocket server on an address and port of its own, with one worker thread.
// Clients connect to a registered resource name (the request target, any letter case);
// every message they send goes to the resource's processor.
class VEKHTTPSERVER_API WebSocketServer : public SmartPtrTarget_ts
{
public:
    // The address must be a numeric IPv4 or IPv6 address (checked at start); the port is
    // decimal text read like std::stoi. Throws std::invalid_argument or std::out_of_range
    // when the port text holds no 32-bit number. The last two arguments have no effect.
    static SmartPtr<WebSocketServer> CreateOne(ILogging* logger, const char* address, const char* port,
                                               float floatOption, int intOption);

    ~WebSocketServer() override;

    // Starts once; a later call only logs. Returns true, also when the listener failed.
    bool StartServer();
    // Closes every connection with code 1000, then stops the worker. The server does not start again.
    void StopServer();

    // Sends the frame's payload to every connection of the resource.
    void PushNotification(const std::string& resource, const SmartPtr<WebSockFrame>& frame);
    // False when the name (in any letter case) is registered already.
    bool RegisterWebSocketResource(const std::string& resource, IWebSocketFrameProcessor* processor);
    // Closes the resource's connections with code 1000 and removes it; once this returns,
    // the server calls the resource's processor no more.
    void ReleaseWebSocketResource(const std::string& resource, IWebSocketFrameProcessor* processor);

    // The port the server listens on (useful with port 0), or 0 when it does not listen.
    unsigned short GetListeningPort() const;

private:
    WebSocketServer(ILogging* logger, const char* address, const char* port, float floatOption, int intOption);
    bool StartServing();

    UniquePtr<WebSocketServerImpl> m_impl;
    const char* m_address;
    const char* m_port;
    float m_floatOption;
    int m_intOption;
};
