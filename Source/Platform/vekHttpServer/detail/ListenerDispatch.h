#pragma once

// What both HTTP back-ends do with a request once it is an HttpMessage: find its listener
// by operation URI, decide on and apply QXCRT body encryption, and run the cross-origin
// step and the listener. Private to the library.

#include <string>

#include <vekCore/SmartPtr.h>
#include <vekHttp/HttpMessage.h>

#include "../HttpListener.h"
#include "../HttpServer.h"
#include "../Logging.h"

// Finds the listener for a request path; the caller holds its table lock. find(candidate)
// gives the listener registered at that UTF-8 text, or null. On a miss the candidate is
// cut at its last slash and the cut-off part goes in front of rest, which ends up as the
// requested resource (also when nothing is found). A hit after a cut counts only when
// walking up is on and the listener accepts sub-resources; a refused hit ends the search.
template <class FindCandidate>
HttpListener* LookupListener(const std::string& path, bool walkUp, FindCandidate&& find, std::string& rest)
{
    std::string candidate = path;
    rest.clear();
    for (;;)
    {
        if (HttpListener* found = find(candidate))
        {
            if (rest.empty())
                return found;
            return walkUp && found->ResourceEnabled() ? found : nullptr;
        }
        if (!walkUp || candidate.empty())
            return nullptr;
        const size_t lastSlash = candidate.rfind('/');
        if (lastSlash == std::string::npos)
            return nullptr;
        rest.insert(0, candidate, lastSlash, std::string::npos);
        candidate.erase(lastSlash);
    }
}

// Adds the arguments of a percent-decoded query text to the message, in order. The text
// splits at every "&"; a pair's name is its text before its first "=", its value the text
// after it, and a pair without "=" gives its whole text as both. An empty text adds nothing.
// The back-ends differ only after a "&" at the very end: the plain one adds an empty pair.
enum class eTrailingPair
{
    Added,
    Dropped
};
void AddQueryArguments(HttpMessage& message, const std::string& decodedQuery, eTrailingPair trailing);

// How a back-end writes the QXCRT failures in its log: the same lines, each back-end with its
// own prefix (the plain one "[HTTP2] ", the secure one none).
struct QxcrtLogLines
{
    const char* m_keyFailure;
    const char* m_decryptionFailure;
};
extern const QxcrtLogLines c_plainQxcrtLines;
extern const QxcrtLogLines c_secureQxcrtLines;

// The request asked for QXCRT: one "QXCRT" header whose value is "aes256" in any letter case.
bool IsEncryptedRequest(const HttpMessage& message);

// Reads the BodyEncryptionKeyMaterial setting from the file that VEK_QXCRT_KEY_FILE names.
// False with a text that says why (never any key byte) when it is not usable.
bool LoadBodyEncryptionKeyMaterial(std::string& material, std::string& error);

// Replace a non-empty body by its bytes run through AES-256 with that key material, as its
// complete content; throw what the cipher throws.
void DecryptBody(const SmartPtr<HttpMessageBuffer>& body, const std::string& keyMaterial);
void EncryptBody(const SmartPtr<HttpMessageBuffer>& body, const std::string& keyMaterial);

// Decrypts a non-empty request body, loading the key material into keyMaterial first. On
// any failure the message is answered with an internal server error, and false returned.
bool DecryptRequestForDispatch(const SmartPtr<HttpMessage>& message, std::string& keyMaterial,
                               ICoreLogging* logger, const QxcrtLogLines& lines);

// Adds the "QXCRT" response header and encrypts a non-empty response body, loading the key
// material when the request brought none; throws std::runtime_error, before the header is
// added, when a body needs the key and it is not usable.
void EncryptResponseForDispatch(const SmartPtr<HttpMessage>& message, std::string& keyMaterial,
                                ICoreLogging* logger, const QxcrtLogLines& lines);

// With the listener held: OPTIONS goes to the cross-origin handler alone; any other verb
// to the listener when the handler (if any) admits it.
void CrossOriginStepAndHandle(HttpListener* listener, HttpServer::PreHandleCrossOriginIF* crossOriginHandler,
                              const SmartPtr<HttpMessage>& message);
