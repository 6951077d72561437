#pragma once

#include <vekHttpServer/HttpListener.h>

// GET /items and everything below it (/items/7, /items/a/b?x=1): the requested resource
// and the query arguments.
class ItemsListener : public HttpListener
{
public:
    ItemsListener() : HttpListener(AllowInsecureAccess, RestEnabled, L"/items", nullptr) {}

    void HandleVerb_GET(SmartPtr<HttpMessage> message) override
    {
        std::string text = "resource: " + message->GetRequestedResource() + "\n";
        for (const auto& [name, value] : message->GetRequestArguments())
            text += "argument: " + name + " = " + value + "\n";
        message->Respond(eHttpStatusCode_OK);
        message->SetResponseType(eHttpMimeType_TextPlain);
        message->AccessResponseBody()->SetMessage(text);
    }
};
