#pragma once

#include <vekHttpServer/HttpListener.h>

// POST /echo: the request body back, with the request's content type.
class EchoListener : public HttpListener
{
public:
    EchoListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/echo", nullptr) {}

    void HandleVerb_POST(SmartPtr<HttpMessage> message) override
    {
        std::string contentType;
        if (!GetSingleHeaderValue(message->m_requestHeaders, "Content-Type", contentType) || contentType.empty())
            contentType = "application/octet-stream";
        message->Respond(eHttpStatusCode_OK);
        message->AddResponseHeaderUnique("Content-Type", contentType);
        // The body moves over to the answer instead of being copied.
        message->AccessResponseBody()->TakeContent(*message->AccessRequestBody());
    }
};
