#include "HttpServerRequestContext.h"

#include <algorithm>
#include <cstring>

#include <vekCore/Time.h>

#include "HttpServerImpl.h"

HttpServerRequestContext::HttpServerRequestContext(HttpServerImpl* server, const BYTE* probe, ULONG requestSize)
    : m_logger(server->m_logger), m_startTick(Time::GetPerformanceTime()),
      m_requestBuffer(new BYTE[std::max<ULONG>(requestSize, sizeof(HTTP_REQUEST))]),
      m_requestBufferSize(std::max<ULONG>(requestSize, sizeof(HTTP_REQUEST))), m_message(HttpMessage::CreateOne()),
      m_server(server)
{
    std::memcpy(m_probeCopy, probe, sizeof m_probeCopy);
    m_io.m_stage = &HttpServerRequestContext::onRequestReceived;
    m_io.m_stageContext = this;
    m_server->_contextCreated();
}

HttpServerRequestContext::~HttpServerRequestContext()
{
    // The last touch of the back-end: once the count is down, stop may delete it.
    m_server->_contextDestroyed();
}

void HttpServerRequestContext::_destroy()
{
    delete this;
}

HTTP_REQUEST_ID HttpServerRequestContext::_requestId() const
{
    HTTP_REQUEST probe;
    std::memcpy(&probe, m_probeCopy, sizeof probe);
    return probe.RequestId;
}

HANDLE HttpServerRequestContext::_queue() const
{
    return m_server->m_requestQueue;
}

OVERLAPPED* HttpServerRequestContext::_beginCall(Stage stage)
{
    m_io.m_overlapped = OVERLAPPED{};
    m_io.m_stage = stage;
    m_io.m_stageContext = this;
    StartThreadpoolIo(m_server->m_threadpoolIo);
    return &m_io.m_overlapped;
}

void HttpServerRequestContext::_callFailed()
{
    CancelThreadpoolIo(m_server->m_threadpoolIo);
}

void HttpServerRequestContext::startReceive()
{
    OVERLAPPED* overlapped = _beginCall(&HttpServerRequestContext::onRequestReceived);
    const ULONG result = HttpReceiveHttpRequest(_queue(), _requestId(), 0,
                                                reinterpret_cast<PHTTP_REQUEST>(m_requestBuffer.get()),
                                                m_requestBufferSize, nullptr, overlapped);
    // Pending or done: the completion owns the context from here on.
    if (result == NO_ERROR || result == ERROR_IO_PENDING)
        return;
    _callFailed();
    _endUnreceived();
}

void HttpServerRequestContext::_endUnreceived()
{
    m_message->Respond(eHttpStatusCode_InternalServerError);
    m_status = m_message->GetStatus();
    m_failed = true;
    _destroy();
}

void HttpServerRequestContext::onRequestReceived(uint32_t result, uint32_t)
{
    if (result != NO_ERROR)
    {
        _endUnreceived();
        return;
    }
    // Until the request road stands, every request is answered 500.
    m_message->Respond(eHttpStatusCode_InternalServerError);
    m_status = m_message->GetStatus();
    HTTP_RESPONSE response{};
    response.StatusCode = static_cast<USHORT>(m_message->GetStatusNumber());
    response.pReason = m_message->GetStatusText().c_str();
    response.ReasonLength = static_cast<USHORT>(m_message->GetStatusText().size());
    OVERLAPPED* overlapped = _beginCall(&HttpServerRequestContext::onPlaceholderSent);
    const ULONG sent = HttpSendHttpResponse(_queue(), _requestId(), 0, &response, nullptr, nullptr, nullptr, 0,
                                            overlapped, nullptr);
    if (sent == NO_ERROR || sent == ERROR_IO_PENDING)
        return;
    _callFailed();
    m_failed = true;
    _destroy();
}

void HttpServerRequestContext::onPlaceholderSent(uint32_t result, uint32_t)
{
    m_failed = result != NO_ERROR;
    _destroy();
}
