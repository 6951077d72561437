/*
 * Turns a posted body into a parsed value and answers with that value serialized anew, so the
 * client gets the server's reading of its text, not the bytes it sent.
 */
#pragma once

#include <string>
#include <system_error>

#include <vekHttpServer/HttpListener.h>
#include <vekJSON/JSONValue.h>

// POST /json: the posted JSON document back in compact form, or 400 with the parse error.
class JsonListener : public HttpListener
{
public:
    JsonListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/json", nullptr) {}

    void HandleVerb_POST(SmartPtr<HttpMessage> message) override
    {
        std::error_code error;
        const JsonValue document = JsonValue::Parse(message->AccessRequestBody()->ToString(), error);
        // Tested before document is used; the early return also keeps a failed parse from reaching
        // the second Respond below.
        if (error)
            return RespondBadRequest(message, error.message());
        message->Respond(eHttpStatusCode_OK);
        message->SetResponseType(eHttpMimeType_ApplicationJson);
        message->AccessResponseBody()->SetMessage(document.Serialize());
    }

private:
    static void RespondBadRequest(const SmartPtr<HttpMessage>& message, const std::string& reason)
    {
        message->RespondWithError(eHttpStatusCode_BadRequest, reason + "\n");
    }
};
