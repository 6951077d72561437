/*
 * Answers a GET on /hello with an OK status, the plain text type and one fixed line; nothing in
 * the request affects the answer.
 */
#pragma once

#include <vekHttpServer/HttpListener.h>

// GET /hello: a short text.
class HelloListener : public HttpListener
{
public:
    HelloListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/hello", nullptr) {}

    void HandleVerb_GET(SmartPtr<HttpMessage> message) override
    {
        message->Respond(eHttpStatusCode_OK);
        message->SetResponseType(eHttpMimeType_TextPlain);
        message->AccessResponseBody()->SetMessage(std::string("Hello from vekHttpServer\n"));
    }
};
