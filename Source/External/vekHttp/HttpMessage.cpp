/*
 * Implements the message that carries one HTTP request and its answer, together with its body
 * buffers and the WebSocket payload frames. A message starts with a request and a response buffer
 * of its own; the verb, status and header setters then fill in the rest. A buffer's content and
 * its ready event are separate: the code that writes a body sets the event afterwards to mark the
 * body as complete.
 */
#include "HttpMessage.h"

#include <algorithm>

#include <vekCore/StringKeys.h>

#include "WebSockFrame.h"

SmartPtr<HttpMessageBuffer> HttpMessageBuffer::CreateOne()
{
    return SmartPtr<HttpMessageBuffer>(new HttpMessageBuffer());
}

void HttpMessageBuffer::SetMessage(const void* bytes, size_t count)
{
    // Remembered before Reset and restored after Commit, so an event that was set is set again
    // only once the new bytes are in place.
    const bool wasComplete = ReadyEvent().IsSet();
    Reset();
    // With a count of zero nothing is allocated or copied, so the bytes may be null then.
    if (count)
        std::memcpy(Allocate(count), bytes, count);
    Commit(count);
    if (wasComplete)
        ReadyEvent().Set();
}

SmartPtr<WebSockFrame> WebSockFrame::CreateOnReceived(const std::string& payload)
{
    return SmartPtr<WebSockFrame>(new WebSockFrame(payload, true));
}

SmartPtr<WebSockFrame> WebSockFrame::CreateOne(const std::string& payload)
{
    return SmartPtr<WebSockFrame>(new WebSockFrame(payload, false));
}

HttpMessage::HttpMessage()
    : m_requestBody(HttpMessageBuffer::CreateOne()), m_responseBody(HttpMessageBuffer::CreateOne())
{
}

SmartPtr<HttpMessage> HttpMessage::CreateOne()
{
    return SmartPtr<HttpMessage>(new HttpMessage());
}

void HttpMessage::SetRequestVerb(eHttpVerb verb)
{
    m_verb = verb;
    m_customVerbText.clear();
}

void HttpMessage::SetRequestVerb_Custom(const std::string& verbText)
{
    // "GET" gives eHttpVerb_GET and drops the text, while "PURGE" or "get" gives eHttpVerb_Unknown
    // and keeps it for GetRequestVerbAsString.
    m_verb = eHttpVerb_FromString(verbText);
    m_customVerbText = m_verb == eHttpVerb_Unknown ? verbText : std::string();
}

std::string HttpMessage::GetRequestVerbAsString() const
{
    return m_verb == eHttpVerb_Unknown && !m_customVerbText.empty() ? m_customVerbText : eHttpVerb_ToString(m_verb);
}

void HttpMessage::Respond(eHttpStatusCode status)
{
    m_status = status;
    m_statusText = eHttpStatusCode_ToString(status);
}

void HttpMessage::RespondWithError(eHttpStatusCode status, const std::string& text)
{
    Respond(status);
    SetResponseType(eHttpMimeType_TextPlain);
    m_responseBody->SetMessage(text);
    m_responseBody->ReadyEvent().Set();
}

void HttpMessage::SetPolicy_NoCache()
{
    AddResponseHeaderUnique("Cache-Control", "no-cache, no-store, must-revalidate");
    AddResponseHeaderUnique("Pragma", "no-cache");
}

void HttpMessage::SetResponseType(eHttpMimeType type)
{
    const std::string contentType = eHttpMimeType_ToString(type);
    // A type outside the table has no text and leaves an existing "Content-Type" as it was.
    if (!contentType.empty())
        AddResponseHeaderUnique("Content-Type", contentType);
}

void HttpMessage::AddResponseHeader(const std::string& name, const std::string& value)
{
    m_responseHeaders.emplace_back(name, value);
}

void HttpMessage::AddResponseHeaderUnique(const std::string& name, const std::string& value)
{
    const StringACompareI equal;
    auto first = std::find_if(m_responseHeaders.begin(), m_responseHeaders.end(),
                              [&](const auto& header) { return equal(header.first, name); });
    if (first == m_responseHeaders.end())
    {
        AddResponseHeader(name, value);
        return;
    }
    // The first match keeps its place and the spelling of its name, and later matches go. Setting
    // "a" to 9 in A:1, x:2, a:3 leaves A:9, x:2.
    first->second = value;
    m_responseHeaders.erase(std::remove_if(std::next(first), m_responseHeaders.end(),
                                           [&](const auto& header) { return equal(header.first, name); }),
                            m_responseHeaders.end());
}

void HttpMessage::EraseResponseHeaders(const std::string& name)
{
    const StringACompareI equal;
    m_responseHeaders.erase(std::remove_if(m_responseHeaders.begin(), m_responseHeaders.end(),
                                           [&](const auto& header) { return equal(header.first, name); }),
                            m_responseHeaders.end());
}
