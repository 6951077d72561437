#pragma once

#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/IWebSocketFrameProcessor.h>
#include <vekHttpServer/WebSocketServer.h>

// The WebSocket resource /echo: every message comes back on its connection (text as
// text, binary as binary).
class EchoProcessor : public IWebSocketFrameProcessor
{
public:
    void OnConnectionOpened() override {}
    void OnConnectionClosed(int) override {}
    SmartPtr<WebSockFrame> ProcessFrame(SmartPtr<WebSockFrame> frame) override
    {
        return WebSockFrame::CreateOne(frame->GetPayload());
    }
};

// POST /notify: pushes the request body to every connection of a WebSocket resource.
class NotifyListener : public HttpListener
{
public:
    NotifyListener(SmartPtr<WebSocketServer> webSockets, std::string resource)
        : HttpListener(AllowInsecureAccess, RestDisabled, L"/notify", nullptr),
          m_webSockets(std::move(webSockets)), m_resource(std::move(resource))
    {
    }

    void HandleVerb_POST(SmartPtr<HttpMessage> message) override
    {
        m_webSockets->PushNotification(m_resource, WebSockFrame::CreateOne(message->AccessRequestBody()->ToString()));
        message->Respond(eHttpStatusCode_NoContent);
    }

private:
    SmartPtr<WebSocketServer> m_webSockets;
    std::string m_resource;
};
