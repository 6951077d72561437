#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include <vekCore/StringConversion.h>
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
        JsonValue document;
        // A string escape that is no character (a lone surrogate such as "\udc00") fails in the
        // text conversion, which raises even through the error-code form of Parse.
        try
        {
            document = JsonValue::Parse(message->AccessRequestBody()->ToString(), error);
        }
        catch (const exInvalidUtf16& failure)
        {
            return RespondBadRequest(message, failure.what());
        }
        catch (const exInvalidCodePoint& failure)
        {
            return RespondBadRequest(message, failure.what());
        }
        catch (const std::range_error& failure)
        {
            return RespondBadRequest(message, failure.what());
        }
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
