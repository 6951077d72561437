#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <vekCore/HeaderMap.h>
#include <vekCore/SmartPtr.h>

#include "HttpMessageBuffer.h"
#include "HttpTypes.h"
#include "vekHttpExport.h"

// One request and its answer. Back-ends fill the request side, listeners the response
// side; the fields that callers read or write directly are public.
class VEKHTTP_API HttpMessage : public SmartPtrTarget_ts, public KeptBlockObject
{
public:
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    static SmartPtr<HttpMessage> CreateOne();

    // Request.
    void SetRequestURL(const std::string& url) { m_requestURL = url; }
    const std::string& GetRequestURL() const { return m_requestURL; }
    // The path beyond the matched operation URI.
    void SetRequestedResource(const std::string& resource) { m_requestedResource = resource; }
    const std::string& GetRequestedResource() const { return m_requestedResource; }
    void SetRequestVerb(eHttpVerb verb);
    // Recognises the standard and custom verb names; any other text makes the verb
    // eHttpVerb_Unknown and is kept as the verb's text.
    void SetRequestVerb_Custom(const std::string& verbText);
    eHttpVerb GetRequestVerb() const { return m_verb; }
    std::string GetRequestVerbAsString() const;
    void AddRequestHeader(const std::string& name, const std::string& value) { m_requestHeaders.Add(name, value); }
    // Kept in order, duplicates too.
    void AddRequestArgument(const std::string& name, const std::string& value) { m_requestArguments.emplace_back(name, value); }
    const HeaderList& GetRequestArguments() const { return m_requestArguments; }
    void SetRequestBodyRef(const SmartPtr<HttpMessageBuffer>& body) { m_requestBody = body; }
    SmartPtr<HttpMessageBuffer> AccessRequestBody() const { return m_requestBody; }

    // Response.
    void Respond(eHttpStatusCode status);
    // The status and a plain-text body holding the text.
    void RespondWithError(eHttpStatusCode status, const std::string& text);
    // Marks the answer not cacheable ("Cache-Control" and "Pragma").
    void SetPolicy_NoCache();
    // Sets the single "Content-Type" of the answer.
    void SetResponseType(eHttpMimeType type);
    // Appends a header; several of one name may stand.
    void AddResponseHeader(const std::string& name, const std::string& value);
    // Leaves exactly one header of the name (ignoring letter case), holding the value.
    void AddResponseHeaderUnique(const std::string& name, const std::string& value);
    // Removes every header of the name (ignoring letter case).
    void EraseResponseHeaders(const std::string& name);
    SmartPtr<HttpMessageBuffer> AccessResponseBody() const { return m_responseBody; }
    const HeaderList& GetResponseHeaders() const { return m_responseHeaders; }
    eHttpStatusCode GetStatus() const { return m_status; }
    int GetStatusNumber() const { return eHttpStatusCode_ToValue(m_status); }
    const std::string& GetStatusText() const { return m_statusText; }

    // Read directly by the back-ends.
    std::string m_requestURL;
    eHttpVerb m_verb = eHttpVerb_Unparsed;
    StandardHeaderMap m_requestHeaders;
    eHttpStatusCode m_status = eHttpStatusCode_None;
    std::string m_statusText;
    HeaderList m_responseHeaders;
    // Seconds the handler spent waiting on other systems, as the handler reports it.
    float m_externalTime = 0.0f;
    // Written directly by the back-end that received the request.
    uint64_t m_connectionId = 0;
    uint64_t m_requestId = 0;

private:
    HttpMessage();

    std::string m_requestedResource;
    std::string m_customVerbText;
    HeaderList m_requestArguments;
    SmartPtr<HttpMessageBuffer> m_requestBody;
    SmartPtr<HttpMessageBuffer> m_responseBody;
};
