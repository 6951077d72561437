#include "WebSocketServer.h"

#include "detail/WebSocketServerImpl.h"

namespace
{
constexpr float c_floatOptionMin = 1.0f;
constexpr float c_floatOptionMax = 60.0f;
constexpr int c_intOptionMin = 512;
constexpr int c_intOptionMax = 10240;

// Above the range gives its top, then below it its bottom.
template <class Value>
Value Clamp(Value value, Value bottom, Value top)
{
    // With the int limits, 20000 gives 10240 and 100 gives 512; a NaN fails both comparisons and
    // passes unchanged.
    if (value > top)
        value = top;
    if (value < bottom)
        value = bottom;
    return value;
}
} // namespace

SmartPtr<WebSocketServer> WebSocketServer::CreateOne(ILogging* logger, const char* address, const char* port,
                                                     float floatOption, int intOption)
{
    return SmartPtr<WebSocketServer>(new WebSocketServer(logger, address, port, floatOption, intOption));
}

WebSocketServer::WebSocketServer(ILogging* logger, const char* address, const char* port, float floatOption,
                                 int intOption)
    : m_address(address), m_port(port), m_floatOption(Clamp(floatOption, c_floatOptionMin, c_floatOptionMax)),
      m_intOption(Clamp(intOption, c_intOptionMin, c_intOptionMax))
{
    // Parses the port text, so a bad port throws from here and CreateOne returns no server.
    m_impl = UniquePtr<WebSocketServerImpl>(new WebSocketServerImpl(logger, address, port));
}

WebSocketServer::~WebSocketServer()
{
    if (m_impl->IsRunning())
        StopServer();
}

bool WebSocketServer::StartServer()
{
    return StartServing();
}

bool WebSocketServer::StartServing()
{
    m_impl->start();
    return true;
}

void WebSocketServer::StopServer()
{
    m_impl->stop();
}

void WebSocketServer::PushNotification(const std::string& resource, const SmartPtr<WebSockFrame>& frame)
{
    // An empty pointer would otherwise be queued as an empty message.
    if (!frame)
        return;
    m_impl->PushNotification(resource, frame);
}

bool WebSocketServer::RegisterWebSocketResource(const std::string& resource, IWebSocketFrameProcessor* processor)
{
    return m_impl->RegisterWebSocketResource(resource, processor);
}

void WebSocketServer::ReleaseWebSocketResource(const std::string& resource, IWebSocketFrameProcessor*)
{
    m_impl->ReleaseWebSocketResource(resource);
}

unsigned short WebSocketServer::GetListeningPort() const
{
    return m_impl->ListeningPort();
}
