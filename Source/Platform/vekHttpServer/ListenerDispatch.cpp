#include "detail/ListenerDispatch.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <vekCore/StringKeys.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>

#include "detail/Http2PrefixedLogging.h"
#include "detail/HttpApiLogging.h"
#include "detail/HttpWireTexts.h"

namespace
{
constexpr auto c_keyFailurePrefixed = Http2Format(c_keyFailureLine);
constexpr auto c_decryptionFailurePrefixed = Http2Format(c_decryptionFailureLine);
constexpr const char* c_crossOriginUnavailable = "Cross-Origin Handling is not enabled or is not available";
constexpr const char* c_requestRefused =
    "The server is in a corrupted state. Please contact your system administrator.";
constexpr const char* c_keyNotConfigured =
    "QXCRT body encryption is not configured: the environment variable VEK_QXCRT_KEY_FILE is not set";
constexpr const char* c_keyNotUsable = "QXCRT body encryption is not available: ";

// Runs the cipher over a non-empty body and puts the result back as its complete content.
template <class Transform>
void TransformBody(const SmartPtr<HttpMessageBuffer>& body, Transform&& transform)
{
    if (!body || body->GetSize() == 0)
        return;
    std::string text(body->GetSize(), '\0');
    // Shrinks the text to the bytes really read, so that a short read does not put trailing zero
    // bytes through the cipher.
    text.resize(body->ReadBytes(text.data(), text.size()));
    transform(text);
    // The old content goes only after the transform has returned; if the cipher throws, neither
    // the reset nor the replacement happens.
    body->Reset();
    body->SetMessage(text);
    body->ReadyEvent().Set();
}
} // namespace

const QxcrtLogLines c_plainQxcrtLines{c_keyFailurePrefixed.c_str(), c_decryptionFailurePrefixed.c_str()};
const QxcrtLogLines c_secureQxcrtLines{c_keyFailureLine, c_decryptionFailureLine};

void AddQueryArguments(HttpMessage& message, const std::string& decodedQuery, eTrailingPair trailing)
{
    if (decodedQuery.empty())
        return;
    size_t pairStart = 0;
    for (;;)
    {
        const size_t ampersand = decodedQuery.find('&', pairStart);
        const std::string pair =
            decodedQuery.substr(pairStart, ampersand == std::string::npos ? std::string::npos : ampersand - pairStart);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            message.AddRequestArgument(pair, pair);
        else
            message.AddRequestArgument(pair.substr(0, equals), pair.substr(equals + 1));
        if (ampersand == std::string::npos)
            break;
        pairStart = ampersand + 1;
        if (pairStart == decodedQuery.size() && trailing == eTrailingPair::Dropped)
            break;
    }
}

void DecryptBody(const SmartPtr<HttpMessageBuffer>& body, const std::string& keyMaterial)
{
    Crypt_AES_256 cipher(keyMaterial);
    TransformBody(body, [&](std::string& text) { cipher.DecryptInPlace(text, 0); });
}

void EncryptBody(const SmartPtr<HttpMessageBuffer>& body, const std::string& keyMaterial)
{
    Crypt_AES_256 cipher(keyMaterial);
    TransformBody(body, [&](std::string& text) { cipher.EncryptInPlace(text, 0); });
}

bool IsEncryptedRequest(const HttpMessage& message)
{
    std::string value;
    return GetSingleHeaderValue(message.m_requestHeaders, c_qxcrtHeader, value) && !value.empty() &&
           StringACompareI()(value, c_qxcrtRequestValue);
}

bool LoadBodyEncryptionKeyMaterial(std::string& material, std::string& error)
{
    const char* keyFile = std::getenv(c_bodyEncryptionKeyFileVariable);
    // A variable that is set but empty counts as not set, so no file is opened in either case.
    if (!keyFile || !*keyFile)
    {
        error = c_keyNotConfigured;
        return false;
    }
    std::string readError;
    if (!ReadKeyMaterialFile(keyFile, c_bodyEncryptionKeyMaterialSize, material, readError))
    {
        error = c_keyNotUsable + readError;
        return false;
    }
    return true;
}

namespace
{
// The key is read only for a body that needs it, so empty bodies travel without one.
bool EnsureKeyMaterial(std::string& keyMaterial, ICoreLogging* logger, const QxcrtLogLines& lines)
{
    if (!keyMaterial.empty())
        return true;
    std::string error;
    if (LoadBodyEncryptionKeyMaterial(keyMaterial, error))
        return true;
    LogHttpApiError(logger, lines.m_keyFailure, error.c_str());
    return false;
}
} // namespace

bool DecryptRequestForDispatch(const SmartPtr<HttpMessage>& message, std::string& keyMaterial, ICoreLogging* logger,
                               const QxcrtLogLines& lines)
{
    const SmartPtr<HttpMessageBuffer> body = message->AccessRequestBody();
    if (!body || body->GetSize() == 0)
        return true;
    if (!EnsureKeyMaterial(keyMaterial, logger, lines))
    {
        message->RespondWithError(eHttpStatusCode_InternalServerError, c_keyUnavailableAnswer);
        return false;
    }
    // A body that does not decrypt is the client's fault, not a reason to lose the worker.
    try
    {
        DecryptBody(message->AccessRequestBody(), keyMaterial);
        return true;
    }
    catch (const std::exception& failure)
    {
        LogHttpApiError(logger, lines.m_decryptionFailure, failure.what());
        message->RespondWithError(eHttpStatusCode_InternalServerError, failure.what());
        return false;
    }
}

void EncryptResponseForDispatch(const SmartPtr<HttpMessage>& message, std::string& keyMaterial, ICoreLogging* logger,
                                const QxcrtLogLines& lines)
{
    SmartPtr<HttpMessageBuffer> body = message->AccessResponseBody();
    const bool hasBody = body && body->GetSize() > 0;
    // Never send in the clear what the client asked to have encrypted; and the plain-text
    // refusal must not claim to be encrypted, so the key is checked before the header goes on.
    if (hasBody && !EnsureKeyMaterial(keyMaterial, logger, lines))
        throw std::runtime_error(c_keyUnavailableAnswer);
    message->AddResponseHeaderUnique(c_qxcrtHeader, c_qxcrtResponseValue);
    if (!hasBody)
        return;
    EncryptBody(body, keyMaterial);
}

void CrossOriginStepAndHandle(HttpListener* listener, HttpServer::PreHandleCrossOriginIF* crossOriginHandler,
                              const SmartPtr<HttpMessage>& message)
{
    if (message->GetRequestVerb() == eHttpVerb_OPTIONS)
    {
        // A missing handler matters only for OPTIONS, which is then answered with an internal
        // server error; a GET, for instance, skips the admission check below and goes straight to
        // the listener.
        if (!crossOriginHandler)
        {
            message->RespondWithError(eHttpStatusCode_InternalServerError, c_crossOriginUnavailable);
            return;
        }
        message->SetPolicy_NoCache();
        message->AddResponseHeader("Connection", "keep-alive");
        crossOriginHandler->HandlePreflight(message);
        return;
    }
    // The order of the operands keeps a null handler from being called. A refused request is
    // answered here and never reaches the listener.
    if (crossOriginHandler && !crossOriginHandler->AdmitRequest(message))
    {
        message->RespondWithError(eHttpStatusCode_InternalServerError, c_requestRefused);
        return;
    }
    listener->HandleRequest(message);
}
