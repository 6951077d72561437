/*
 * Carries one HTTP Server API request from its receive to its last sent byte as a chain of
 * overlapped calls on a thread-pool I/O object. A stage starts its next call as its last act, and
 * the completion runs the stage that follows: request head, body pieces, dispatch to a listener,
 * response head, response pieces. Once a call is under way the context must not be touched,
 * because its completion may run on another thread and delete it. The context deletes itself after
 * the last send or a cancel, and its destructor writes the timing record and the audit entry. A
 * send that fails ends in a cancel.
 */
#include "detail/HttpServerRequestContext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>

#include <vekCore/HeaderMap.h>
#include <vekCore/StringConversion.h>
#include <vekCore/TextHelpers.h>
#include <vekCore/Time.h>

#include "HttpListener.h"
#include "detail/HttpApiLogging.h"
#include "detail/HttpServerImpl.h"
#include "detail/HttpWireTexts.h"
#include "detail/ListenerDispatch.h"

namespace
{
// The request record's known headers by index.
constexpr const char* c_knownRequestHeaders[HttpHeaderRequestMaximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host", "If-Match",
    "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization",
    "Referer", "Range", "TE", "HttpHeaderTranslate", "User-Agent"};

// Size of one read of the request body and also of one send of the response body.
constexpr ULONG c_bodyPieceSize = 65536;
// The most of a request body held in memory, as on the plain back-end.
constexpr uint64_t c_requestBodyLimit = 1024 * 1024;
// The record's name, value and reason lengths and its header count are USHORT fields, so a larger
// number would be cut when cast.
constexpr size_t c_recordFieldLimit = 0xFFFF;
// The Content-Length text is formatted from an int32_t, so 2147483647 bytes is the largest body
// that can be announced.
constexpr uint64_t c_bodyLimit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

constexpr const char* c_userAgentHeader = "User-Agent";
constexpr const char* c_schemeSecure = "HTTPS";
constexpr const char* c_schemePlain = "HTTP";
constexpr const char* c_unknownVerbOpen = "Unknown(";
constexpr const char* c_unknownVerbClose = ")";

// Chosen when m_processTicks is 0. The overhead, process and external times are fixed text here,
// so it takes fewer arguments than c_recordLine.
constexpr const char* c_recordUnprocessedLine = "Request '%s': '%s' - status %d - recorded %f s (ServerOverhead: 0 s, "
                                                "ProcessTime 0 s, ExternalTime: 0 s, EndTick: %llu)";
constexpr const char* c_recordLine = "Request '%s': '%s' - status %d -  recorded %f s (ServerOverhead: %f s, "
                                     "ProcessTime %f s, ExternalTime: %f s, EndTick: %llu)";
constexpr const char* c_bodyFailedLine = "Request '%s': '%s' - the request body could not be read [Error: %d]";
constexpr const char* c_bodyFailedAnswer = "The request body could not be read";
constexpr const char* c_bodyTooLargeLine = "Request '%s': '%s' - the request body is larger than %llu bytes";
// Spells out c_requestBodyLimit (1024 * 1024 = 1048576) as text, so the two must change together.
constexpr const char* c_bodyTooLargeAnswer = "The request body is larger than 1048576 bytes";
constexpr const char* c_contentLengthHeader = "Content-Length";
constexpr const char* c_requestFailedLine = "Request '%s': '%s' - the request cannot be handled: %s";
constexpr const char* c_encryptionFailureLine = "QXCRT response body could not be encrypted: %s";
constexpr const char* c_responseUnsendableLine = "Request '%s': '%s' - the response cannot be sent: %s";
constexpr const char* c_auditFailedLine = "The audit probe failed: %s";
constexpr const char* c_unknownException = "unknown exception";
constexpr const char* c_stageFailedLine = "An HTTP request stage failed: %s";

void LogStageFailure(ICoreLogging* logger, const char* what) noexcept
{
    // The logger is the host's: its own failure must not keep the request from ending.
    try
    {
        LogHttpApiError(logger, c_stageFailedLine, what);
    }
    catch (...)
    {
    }
}

std::string CurrentDateText()
{
    __time64_t now = _time64(nullptr);
    struct tm utc
    {
    };
    char text[256] = {0};
    // If the conversion fails, the zeroed buffer is returned as an empty text.
    if (_gmtime64_s(&utc, &now) == 0)
        std::strftime(text, sizeof text, c_dateFormat, &utc);
    return text;
}
} // namespace

VOID HttpServerImpl::_onIoCompletion(PTP_CALLBACK_INSTANCE, PVOID, PVOID overlapped, ULONG ioResult,
                                     ULONG_PTR numberOfBytesTransferred, PTP_IO)
{
    // The pool hands back the OVERLAPPED pointer given to the call. Casting it to StagedIo is
    // right only while m_overlapped sits at the very start of that struct.
    auto* staged = static_cast<HttpServerRequestContext::StagedIo*>(overlapped);
    staged->m_stageContext->completeStage(ioResult, static_cast<uint32_t>(numberOfBytesTransferred));
}

// Runs the stage stored by the last _call. This is the one place where exceptions of the
// asynchronous stages are caught, so a stage may throw as long as it has no call pending at that
// moment.
void HttpServerRequestContext::completeStage(uint32_t result, uint32_t bytes) noexcept
{
    // Both are copied first: the stage overwrites m_io when it starts its next call, and the
    // context may be deleted before the stage returns.
    const Stage stage = m_io.m_stage;
    ICoreLogging* logger = m_logger;
    // An exception must not leave a pool thread.
    try
    {
        (this->*stage)(result, bytes);
    }
    catch (const std::exception& failure)
    {
        LogStageFailure(logger, failure.what());
        _stageFailed();
    }
    catch (...)
    {
        LogStageFailure(logger, c_unknownException);
        _stageFailed();
    }
}

// Prepares the context but starts nothing; startReceive makes the first call. The probe holds the
// request's id, which every later call needs, and is copied because the receive fills a different
// buffer. The buffer is at least sizeof(HTTP_REQUEST), as it is read through that type.
HttpServerRequestContext::HttpServerRequestContext(HttpServerImpl* server, const BYTE* probe, ULONG requestSize)
    : m_logger(static_cast<IHttpApiRequestHost*>(server)->logger()), m_startTick(Time::GetPerformanceTime()),
      m_requestBufferSize(std::max<ULONG>(requestSize, sizeof(HTTP_REQUEST))),
      m_requestBuffer(static_cast<BYTE*>(KeptBlocks::Take(m_requestBufferSize)), KeptBlockRelease{m_requestBufferSize}),
      m_message(HttpMessage::CreateOne()),
      m_server(server)
{
    std::memcpy(m_probeCopy, probe, sizeof m_probeCopy);
    m_io.m_stage = &HttpServerRequestContext::onRequestReceived;
    m_io.m_stageContext = this;
    // Paired with requestDestroyed in the destructor; the back-end's count of live requests
    // depends on both.
    _host().requestCreated(_requestId());
}

HttpServerRequestContext::~HttpServerRequestContext()
{
    // Splits the total time in three. With total 1.0 s, process 0.6 s and external 0.2 s, the net
    // process time is 0.4 s and the overhead 1.0 - (0.2 + 0.4) = 0.4 s. If external were 0.8 s,
    // the net time would be held at 0 instead of going negative, leaving an overhead of 0.2 s.
    const uint64_t endTick = Time::GetPerformanceTime();
    const float total = Time::PerformanceTimeToSeconds(endTick - m_startTick);
    const float process = Time::PerformanceTimeToSeconds(m_processTicks);
    const float external = m_message->m_externalTime;
    const float netProcess = std::max(process - external, 0.0f);
    const int status = eHttpStatusCode_ToValue(m_status);
    // The logger and the probe are the host's: whatever they throw, the context still counts
    // itself out below.
    try
    {
        if (m_processTicks == 0)
            LogHttpApiTiming(m_logger, c_recordUnprocessedLine, m_verbText.c_str(), m_path.c_str(), status,
                             static_cast<double>(total), static_cast<unsigned long long>(endTick));
        else
            LogHttpApiTiming(m_logger, c_recordLine, m_verbText.c_str(), m_path.c_str(), status,
                             static_cast<double>(total), static_cast<double>(total - (external + netProcess)),
                             static_cast<double>(netProcess), static_cast<double>(external),
                             static_cast<unsigned long long>(endTick));
    }
    catch (...)
    {
    }
    // Runs before the count-down, since the probe and the scheme are both reached through the
    // back-end.
    if (HttpServer::ServerAuditProbeIF* audit = _host().auditProbe())
        _audit(*audit, total, process, netProcess, external);
    // The last touch of the back-end: once the count is down, stop may delete it.
    _host().requestDestroyed(_requestId());
}

// Called from the destructor, where an escaping exception would end the process. The inner
// handlers report a failing probe; the outer one covers building the texts and a logger that
// throws while reporting.
void HttpServerRequestContext::_audit(HttpServer::ServerAuditProbeIF& audit, float total, float process,
                                      float netProcess, float external) noexcept
{
    try
    {
        // Several values, like none, give an empty text.
        std::string userAgent;
        if (!GetSingleHeaderValue(m_message->m_requestHeaders, c_userAgentHeader, userAgent))
            userAgent.clear();
        const std::string scheme = _host().isSecure() ? c_schemeSecure : c_schemePlain;
        try
        {
            // The overhead passed here is total - process, without the clamping used for the log
            // line, so the two differ when the external time exceeds the process time.
            audit.RecordRequest(m_connectionId, m_requestId, m_remoteAddress, userAgent, scheme, m_versionMajor,
                                m_versionMinor, m_verbText, m_path, m_query, eHttpStatusCode_ToString(m_status), total,
                                total - process, netProcess, external, m_failed);
        }
        catch (const std::exception& failure)
        {
            LogHttpApiError(m_logger, c_auditFailedLine, failure.what());
        }
        catch (...)
        {
            LogHttpApiError(m_logger, c_auditFailedLine, c_unknownException);
        }
    }
    catch (...)
    {
        // The logger failed as well.
    }
}

// Needs a context made with new. A caller must return at once, without reading another member.
void HttpServerRequestContext::_destroy()
{
    delete this;
}

// Read from the probe copy, not from the receive buffer, so it works before the receive has
// completed and after it has failed. The copy is raw bytes, hence the memcpy into a proper
// HTTP_REQUEST.
HTTP_REQUEST_ID HttpServerRequestContext::_requestId() const
{
    HTTP_REQUEST probe;
    std::memcpy(&probe, m_probeCopy, sizeof probe);
    return probe.RequestId;
}

IHttpApiRequestHost& HttpServerRequestContext::_host() const
{
    return *m_server;
}

HANDLE HttpServerRequestContext::_queue() const
{
    return _host().requestQueue();
}

// Starts one overlapped call and names the stage that will take its completion. NO_ERROR means the
// completion will run that stage, so the caller must return. Any other result means no completion
// will come and the context is still the caller's to end.
template <class Call>
ULONG HttpServerRequestContext::_call(Stage stage, Call&& call)
{
    // There is one StagedIo per context, so only one call may be pending at a time. The OVERLAPPED
    // is reset for each call, and the stage is set before the call because the completion can
    // arrive before the call returns.
    m_io.m_overlapped = OVERLAPPED{};
    m_io.m_stage = stage;
    m_io.m_stageContext = this;
    // The pool must be told before each call that a completion is coming. When the call fails at
    // once, CancelThreadpoolIo takes that back; without it the pool would go on expecting one.
    StartThreadpoolIo(_host().requestIo());
    const ULONG result = call(_queue(), _requestId(), &m_io.m_overlapped);
    // Pending or done, the context may already be gone: only the result is read.
    if (result == NO_ERROR || result == ERROR_IO_PENDING)
        return NO_ERROR;
    CancelThreadpoolIo(_host().requestIo());
    return result;
}

void HttpServerRequestContext::startReceive()
{
    const ULONG result = _call(&HttpServerRequestContext::onRequestReceived,
                               [this](HANDLE queue, HTTP_REQUEST_ID requestId, OVERLAPPED* overlapped) {
                                   // With flags of 0 only the request head is delivered; the body
                                   // is fetched piece by piece in readBody.
                                   return HttpReceiveHttpRequest(
                                       queue, requestId, 0, reinterpret_cast<PHTTP_REQUEST>(m_requestBuffer.get()),
                                       m_requestBufferSize, nullptr, overlapped);
                               });
    if (result != NO_ERROR)
        _endUnreceived();
}

// Ends a request whose head never arrived. The 500 is set on the message only so that the timing
// record and the audit show a status; nothing is sent to the client.
void HttpServerRequestContext::_endUnreceived()
{
    m_message->Respond(eHttpStatusCode_InternalServerError);
    m_status = m_message->GetStatus();
    // Cancelled, so that its client is not left waiting for an answer that never comes.
    cancel();
}

// Last resort after a stage has thrown. Before dispatch an answer can still be given; afterwards
// one may already be partly sent, so the request is cancelled. If even the cancel throws, the
// context is deleted directly so that its count still goes down.
void HttpServerRequestContext::_stageFailed() noexcept
{
    // No call of this context is pending: every stage starts its call last.
    try
    {
        if (!m_dispatched)
        {
            // Failed while the request was still arriving: answered as a body that could not be read.
            m_bodyFailed = true;
            // dispatch sets m_dispatched itself, so a throw from here falls through to the cancel
            // and cannot lead to a second dispatch.
            dispatch();
            return;
        }
    }
    catch (...)
    {
        // The answer failed as well: the request is cancelled instead.
    }
    try
    {
        cancel();
    }
    catch (...)
    {
        _destroy();
    }
}

void HttpServerRequestContext::onRequestReceived(uint32_t result, uint32_t)
{
    if (result != NO_ERROR)
    {
        _endUnreceived();
        return;
    }
    const auto& request = *reinterpret_cast<const HTTP_REQUEST*>(m_requestBuffer.get());
    // A request that cannot be read is answered 500 once its body is in.
    try
    {
        _readRequest(request, m_requestUrl);
    }
    catch (const std::exception& error)
    {
        // Only kept for now; dispatch turns it into the answer after the body has been read.
        m_requestFailure = error.what();
    }
    // A body announced larger than the bound is refused before any of it is read.
    std::string announced;
    // A value of 1048576 passes and 1048577 is refused. Text that is not a number converts to 0
    // and passes, and a number too big for 64 bits becomes the maximum and is refused. A body
    // without this header is caught by the count in onBodyRead.
    if (GetSingleHeaderValue(m_message->m_requestHeaders, c_contentLengthHeader, announced) &&
        std::strtoull(announced.c_str(), nullptr, 10) > c_requestBodyLimit)
    {
        _refuseBody();
        return;
    }
    // The completion that ends the body runs the dispatch: no pool thread waits for a body.
    readBody();
}

// Copies what later stages need out of the receive buffer into the message and the members. It may
// throw part way; the fields set up to then stay, and the log lines use whatever verb and path
// they hold.
void HttpServerRequestContext::_readRequest(const HTTP_REQUEST& request, std::string& requestUrl)
{
    if (request.CookedUrl.pFullUrl)
    {
        // FullUrlLength counts bytes, while the wstring constructor takes characters.
        const std::wstring fullUrl(request.CookedUrl.pFullUrl, request.CookedUrl.FullUrlLength / sizeof(wchar_t));
        requestUrl = UriDecode(ToUtf8(fullUrl));
        // Without a "?" find returns npos, and substr then keeps the whole text.
        requestUrl = requestUrl.substr(0, requestUrl.find('?'));
    }

    if (request.Verb == eHttpVerb_ToValue(eHttpVerb_Unknown))
    {
        // The message gets the bare verb, the log and audit text a wrapped one: "PURGE" is
        // recorded as "Unknown(PURGE)".
        const std::string verbText = request.pUnknownVerb ? std::string(request.pUnknownVerb, request.UnknownVerbLength)
                                                          : std::string();
        m_message->SetRequestVerb_Custom(verbText);
        m_verbText = c_unknownVerbOpen + verbText + c_unknownVerbClose;
    }
    else
    {
        // The cast relies on eHttpVerb using the same numbers as the HTTP API's verb enumeration.
        const eHttpVerb verb = eHttpVerb_FromIntValue(static_cast<int>(request.Verb));
        m_message->SetRequestVerb(verb);
        m_verbText = eHttpVerb_ToString(verb);
    }

    if (const sockaddr* remote = request.Address.pRemoteAddress)
    {
        char text[65] = {0};
        const int family = remote->sa_family;
        // In an IPv6 socket address the address bytes follow the family (2 bytes), port (2) and
        // flow info (4), hence the offset of 8.
        const void* address = family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(remote)->sin_addr)
                                  : static_cast<const void*>(reinterpret_cast<const BYTE*>(remote) + 8);
        if (inet_ntop(family, address, text, sizeof text))
            m_remoteAddress = text;
    }

    m_connectionId = request.ConnectionId;
    m_requestId = request.RequestId;
    m_versionMajor = request.Version.MajorVersion;
    m_versionMinor = request.Version.MinorVersion;
    m_message->m_connectionId = m_connectionId;
    m_message->m_requestId = m_requestId;

    const std::string rawUrl = request.pRawUrl ? std::string(request.pRawUrl, request.RawUrlLength) : std::string();
    const std::string decoded = UriDecode(rawUrl);
    // The path is cut after decoding too, so "/a%3Fb=1" gives the path "/a" and the query "b=1".
    const size_t question = decoded.find('?');
    m_path = decoded.substr(0, question);
    m_query = question == std::string::npos ? std::string() : decoded.substr(question + 1);

    // Split after decoding: an encoded "&" or "=" separates too.
    AddQueryArguments(*m_message, m_query, eTrailingPair::Dropped);

    for (int index = 0; index < HttpHeaderRequestMaximum; ++index)
    {
        // The header's index in the record picks its name from the table, so the table must keep
        // the API's order: index 11, for example, is Content-Length.
        const HTTP_KNOWN_HEADER& header = request.Headers.KnownHeaders[index];
        if (header.RawValueLength > 0 && header.pRawValue)
            m_message->AddRequestHeader(c_knownRequestHeaders[index],
                                        std::string(header.pRawValue, header.RawValueLength));
    }
    // The pointer is tested in the loop condition, so a null array is skipped whatever the count
    // says.
    for (USHORT index = 0; request.Headers.pUnknownHeaders && index < request.Headers.UnknownHeaderCount; ++index)
    {
        const HTTP_UNKNOWN_HEADER& header = request.Headers.pUnknownHeaders[index];
        if (header.RawValueLength > 0 && header.pRawValue && header.pName)
            m_message->AddRequestHeader(std::string(header.pName, header.NameLength),
                                        std::string(header.pRawValue, header.RawValueLength));
    }

    // Comes last, when the message already holds its verb, query and headers.
    m_encrypted = IsEncryptedRequest(*m_message);
}

// Starts the read of one more piece, straight into space owned by the message's body buffer. Each
// Allocate here is followed in onBodyRead by one commit, of 0 bytes when nothing was read.
void HttpServerRequestContext::readBody()
{
    const SmartPtr<HttpMessageBuffer> body = m_message->AccessRequestBody();
    char* space = body->Allocate(c_bodyPieceSize);
    const ULONG result = _call(&HttpServerRequestContext::onBodyRead,
                               [this, space](HANDLE queue, HTTP_REQUEST_ID requestId, OVERLAPPED* overlapped) {
                                   // The flag asks for a full buffer before completion, so a large
                                   // body takes few round trips and a short piece normally occurs
                                   // only at the end.
                                   return HttpReceiveRequestEntityBody(
                                       queue, requestId, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER, space,
                                       c_bodyPieceSize, &m_bodyBytesReturned, overlapped);
                               });
    // A read that ends at once ends as one that completes with nothing read.
    if (result != NO_ERROR)
        onBodyRead(result, 0);
}

// Loops with readBody until the API reports the end of the body, which comes as ERROR_HANDLE_EOF
// and not as a read of 0 bytes. May be called directly by readBody as well as by a completion.
void HttpServerRequestContext::onBodyRead(uint32_t result, uint32_t bytes)
{
    const SmartPtr<HttpMessageBuffer> body = m_message->AccessRequestBody();
    if (result == NO_ERROR)
    {
        // Committed before the size is tested, so this piece counts. Sixteen full pieces are 16 *
        // 65536 = 1048576 bytes and still pass; one byte more is refused.
        body->Commit(bytes);
        // Counted as it arrives, however it is framed.
        if (body->GetSize() > c_requestBodyLimit)
            _refuseBody();
        else
            readBody();
        return;
    }
    if (result == ERROR_HANDLE_EOF)
    {
        // Marks the body complete before dispatch, so the handler sees a finished body.
        body->CommitAndComplete(0);
        dispatch();
        return;
    }
    body->Commit(0);
    _failBody(result);
}

void HttpServerRequestContext::_failBody(ULONG code)
{
    LogHttpApiError(m_logger, c_bodyFailedLine, m_verbText.c_str(), m_path.c_str(), static_cast<int>(code));
    m_bodyFailed = true;
    // The body is not completed on this path, so the event is set here to release anything that
    // waits for it.
    m_message->AccessRequestBody()->ReadyEvent().Set();
    dispatch();
}

// Answers 413 without going through dispatch, so it sets the request URL itself.
void HttpServerRequestContext::_refuseBody()
{
    // Set first: should anything below throw, _stageFailed then cancels instead of dispatching the
    // refused request.
    m_dispatched = true;
    LogHttpApiError(m_logger, c_bodyTooLargeLine, m_verbText.c_str(), m_path.c_str(),
                    static_cast<unsigned long long>(c_requestBodyLimit));
    // The rest is not read: the connection closes after the answer.
    m_disconnect = true;
    m_message->SetRequestURL(m_requestUrl);
    m_message->RespondWithError(eHttpStatusCode_PayloadTooLarge, c_bodyTooLargeAnswer);
    sendResponse();
}

// Returns null when no listener takes the path. A gate that is returned has been entered, and the
// caller owes it exactly one Leave.
ListenerGate* HttpServerRequestContext::_admitListener()
{
    std::string requestedResource;
    ListenerGate* gate = _host().admitListener(m_path, requestedResource);
    if (!requestedResource.empty())
        m_message->SetRequestedResource(requestedResource);
    return gate;
}

// Settles the answer and sends it. The checks go from the cheapest failure to the real work:
// unreadable body, unreadable request, failed decryption, no listener, and only then the handler.
// Each early exit sends its answer and returns, since the context may be gone after sendResponse.
void HttpServerRequestContext::dispatch()
{
    m_dispatched = true;
    m_message->SetRequestURL(m_requestUrl);
    if (m_bodyFailed)
    {
        m_message->RespondWithError(eHttpStatusCode_InternalServerError, c_bodyFailedAnswer);
        sendResponse();
        return;
    }
    if (m_requestFailure.empty())
    {
        try
        {
            // Every candidate of the lookup is a part of the path cut before a slash, so a path
            // that converts makes every candidate convert.
            ConvertString_UTF8_to_WSTRING(m_path);
        }
        catch (const std::exception& error)
        {
            m_requestFailure = error.what();
        }
    }
    if (!m_requestFailure.empty())
    {
        LogHttpApiError(m_logger, c_requestFailedLine, m_verbText.c_str(), m_path.c_str(), m_requestFailure.c_str());
        m_message->RespondWithError(eHttpStatusCode_InternalServerError, m_requestFailure);
        sendResponse();
        return;
    }
    // When this returns false, the message is sent with the answer it then holds; no listener is
    // looked up.
    if (m_encrypted && !DecryptRequestForDispatch(m_message, m_keyMaterial, m_logger, c_secureQxcrtLines))
    {
        sendResponse();
        return;
    }

    ListenerGate* gate = _admitListener();
    // Sent outside the table lock: once the send is under way the context, and with its
    // count-down the back-end, may be gone.
    if (!gate)
    {
        m_message->Respond(eHttpStatusCode_NotFound);
        sendResponse();
        return;
    }
    HttpListener* listener = gate->Listener();

    const uint64_t startTick = Time::GetPerformanceTime();
    // Tells the handlers below whether Leave is still owed. It is cleared before the Leave call,
    // so that a throw from Leave itself cannot cause a second one.
    bool inGate = true;
    try
    {
        CrossOriginStepAndHandle(listener, _host().crossOriginHandler(), m_message);
        inGate = false;
        // Left before the response is sent, so a slow client does not hold the listener's gate.
        gate->Leave();
    }
    catch (const std::exception& error)
    {
        if (inGate)
            gate->Leave();
        m_message->RespondWithError(eHttpStatusCode_InternalServerError, error.what());
    }
    catch (...)
    {
        if (inGate)
            gate->Leave();
        m_message->RespondWithError(eHttpStatusCode_InternalServerError, c_unknownException);
    }
    // Zero stands for a request that reached no listener.
    m_processTicks = std::max<uint64_t>(Time::GetPerformanceTime() - startTick, 1);
    sendResponse();
}

void HttpServerRequestContext::_answerServerError(const std::string& text)
{
    // The server's own answer: none of the handler's headers stays with it.
    m_message->m_responseHeaders.clear();
    m_message->RespondWithError(eHttpStatusCode_InternalServerError, text);
}

// Checks the finished response against the record's field widths and gives the first misfit as the
// reason. An empty reason means it fits, so each failing branch must set a text.
bool HttpServerRequestContext::_fitsTheRecord(std::string& reason) const
{
    const uint64_t bodySize = m_message->AccessResponseBody()->GetSize();
    if (bodySize > c_bodyLimit)
        reason = Format("a body of %llu bytes is 2^31 bytes or more", static_cast<unsigned long long>(bodySize));
    else if (m_message->GetStatusText().size() > c_recordFieldLimit)
        reason = "a reason of more than 65535 bytes";
    else if (m_message->GetResponseHeaders().size() > c_recordFieldLimit)
        reason = "more than 65535 headers";
    else
        for (const auto& [name, value] : m_message->GetResponseHeaders())
            if (name.size() > c_recordFieldLimit || value.size() > c_recordFieldLimit)
            {
                reason = "a header name or value of more than 65535 bytes";
                break;
            }
    return reason.empty();
}

// Builds the response head and sends it alone; the body follows from sendNextBodyChunk. The order
// matters: encryption can change the body, so it runs before the size check, and the size check
// runs before any length is cast.
void HttpServerRequestContext::sendResponse()
{
    if (m_encrypted)
    {
        try
        {
            // If this throws, the answer is replaced by a 500 that goes out without encryption.
            EncryptResponseForDispatch(m_message, m_keyMaterial, m_logger, c_secureQxcrtLines);
        }
        catch (const std::exception& failure)
        {
            LogHttpApiError(m_logger, c_encryptionFailureLine, failure.what());
            _answerServerError(failure.what());
        }
    }
    // These three are filled in as known headers below; a copy left by the handler would be sent a
    // second time.
    m_message->EraseResponseHeaders("Date");
    m_message->EraseResponseHeaders("Server");
    m_message->EraseResponseHeaders("Content-Length");
    std::string reason;
    if (!_fitsTheRecord(reason))
    {
        LogHttpApiError(m_logger, c_responseUnsendableLine, m_verbText.c_str(), m_path.c_str(), reason.c_str());
        _answerServerError("The response cannot be sent: " + reason);
    }
    // Read after a possible replacement, so the records show the status that is really sent.
    m_status = m_message->GetStatus();

    const SmartPtr<HttpMessageBuffer> body = m_message->AccessResponseBody();
    const size_t bodySize = body->GetSize();
    const auto& headers = m_message->GetResponseHeaders();
    // Every text the record points at, made before any pointer is taken.
    m_headerTexts.clear();
    // Fixed layout: 0 is the reason, 1 the date, 2 the length, 3 the server name, then name and
    // value pairs. The header at index 1 therefore has its name at 4 + 2 = 6 and its value at 5 +
    // 2 = 7.
    m_headerTexts.reserve(4 + 2 * headers.size());
    m_headerTexts.push_back(m_message->GetStatusText());
    m_headerTexts.push_back(CurrentDateText());
    m_headerTexts.push_back(Format("%d", static_cast<int32_t>(bodySize)));
    m_headerTexts.push_back(c_serverName);
    for (const auto& [name, value] : headers)
    {
        m_headerTexts.push_back(name);
        m_headerTexts.push_back(value);
    }

    HTTP_RESPONSE response{};
    response.StatusCode = static_cast<USHORT>(m_message->GetStatusNumber());
    response.pReason = m_headerTexts[0].c_str();
    response.ReasonLength = static_cast<USHORT>(m_headerTexts[0].size());
    const auto known = [&](HTTP_HEADER_ID id, const std::string& text) {
        response.Headers.KnownHeaders[id].pRawValue = text.c_str();
        response.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(text.size());
    };
    known(HttpHeaderDate, m_headerTexts[1]);
    known(HttpHeaderContentLength, m_headerTexts[2]);
    known(HttpHeaderServer, m_headerTexts[3]);
    m_unknownHeaders.reset(headers.empty() ? nullptr : new HTTP_UNKNOWN_HEADER[headers.size()]);
    for (size_t index = 0; index < headers.size(); ++index)
    {
        const std::string& name = m_headerTexts[4 + 2 * index];
        const std::string& value = m_headerTexts[5 + 2 * index];
        m_unknownHeaders[index] = HTTP_UNKNOWN_HEADER{static_cast<USHORT>(name.size()),
                                                      static_cast<USHORT>(value.size()), name.c_str(), value.c_str()};
    }
    response.Headers.UnknownHeaderCount = static_cast<USHORT>(headers.size());
    response.Headers.pUnknownHeaders = m_unknownHeaders.get();

    m_bytesToSend = bodySize;
    m_moreBody = bodySize > 0;
    // MORE_DATA keeps the response open for the pieces to come. An empty body makes this the last
    // send, which then carries the disconnect flag if one is wanted.
    const ULONG flags = m_moreBody ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : _lastSendFlags();
    const ULONG result = _call(&HttpServerRequestContext::onSendCompleted,
                               [flags, &response](HANDLE queue, HTTP_REQUEST_ID requestId, OVERLAPPED* overlapped) {
                                   return HttpSendHttpResponse(queue, requestId, flags, &response, nullptr, nullptr,
                                                               nullptr, 0, overlapped, nullptr);
                               });
    if (result != NO_ERROR)
        cancel();
}

void HttpServerRequestContext::onSendCompleted(uint32_t result, uint32_t)
{
    if (result != NO_ERROR)
    {
        cancel();
        return;
    }
    sendNextBodyChunk();
}

// Sends the next piece, or ends the context when the previous send was the last. A body of 150000
// bytes goes out as 65536, 65536 and 18928; m_moreBody turns false before the third, whose
// completion comes back here and deletes the context.
void HttpServerRequestContext::sendNextBodyChunk()
{
    if (!m_moreBody)
    {
        _destroy();
        return;
    }
    m_sendBuffer.resize(c_bodyPieceSize);
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(m_bytesToSend, c_bodyPieceSize));
    const size_t read = m_message->AccessResponseBody()->ReadBytes(m_sendBuffer.data(), wanted);
    // The body ended before the announced Content-Length was reached. The response can no longer
    // be finished properly, so it is cancelled.
    if (read == 0)
    {
        cancel();
        return;
    }
    // Updated before the send: m_moreBody picks the flags for this very piece, and the members may
    // be gone afterwards. Only the bytes really read are counted, as a read may give fewer than
    // wanted.
    m_bytesToSend -= read;
    m_moreBody = m_bytesToSend > 0;
    sendBodyChunk(m_sendBuffer.data(), static_cast<uint32_t>(read));
}

void HttpServerRequestContext::sendBodyChunk(const char* data, uint32_t length)
{
    // The chunk and the buffer it points to are members because they must last until the send
    // completes. Reusing them is possible since the next piece is prepared only after that
    // completion.
    m_sendChunk = HTTP_DATA_CHUNK{};
    m_sendChunk.DataChunkType = HttpDataChunkFromMemory;
    m_sendChunk.FromMemory.pBuffer = const_cast<char*>(data);
    m_sendChunk.FromMemory.BufferLength = length;
    const ULONG flags = m_moreBody ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : _lastSendFlags();
    const ULONG result = _call(&HttpServerRequestContext::onSendCompleted,
                               [this, flags](HANDLE queue, HTTP_REQUEST_ID requestId, OVERLAPPED* overlapped) {
                                   return HttpSendResponseEntityBody(queue, requestId, flags, 1, &m_sendChunk, nullptr,
                                                                     nullptr, 0, overlapped, nullptr);
                               });
    if (result != NO_ERROR)
        cancel();
}

// Only the final send may carry the disconnect flag, so callers use this just when no more data
// follows.
ULONG HttpServerRequestContext::_lastSendFlags() const
{
    return m_disconnect ? HTTP_SEND_RESPONSE_FLAG_DISCONNECT : 0;
}

// Ends the request without a further answer and marks it failed for the audit. Like a send, it
// must be the caller's last act: the context is deleted by the completion, or right here when the
// cancel cannot be started.
void HttpServerRequestContext::cancel()
{
    m_failed = true;
    // A throw after this point must not make _stageFailed dispatch a cancelled request.
    m_dispatched = true;
    const ULONG result = _call(&HttpServerRequestContext::onCancelCompleted,
                               [](HANDLE queue, HTTP_REQUEST_ID requestId, OVERLAPPED* overlapped) {
                                   return HttpCancelHttpRequest(queue, requestId, overlapped);
                               });
    if (result != NO_ERROR)
        _destroy();
}

// The result does not matter: whether or not the cancel succeeded, nothing is pending any more and
// the context ends.
void HttpServerRequestContext::onCancelCompleted(uint32_t, uint32_t)
{
    m_failed = true;
    _destroy();
}
