#pragma once

// One request on the HTTP Server API back-end, from its receive to its completion record.
// The receive thread creates it; it then moves through asynchronous stages on pool threads
// (at most one call pending at a time) and destroys itself once the answer is out. Private
// to the library.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <WindowsPlatform/WindowsPlatform.h>
#include <vekCore/NoCopy.h>
#include <vekCore/SmartPtr.h>
#include <vekHttp/Buffer.h>
#include <vekHttp/HttpMessage.h>

#include "../HttpServer.h"
#include "../Logging.h"

class HttpListener;
class ListenerGate;
class HttpServerImpl;
class IHttpApiRequestHost;

// Made on the receive thread and released on a pool thread: its room comes from kept blocks.
class HttpServerRequestContext : private NoCopy, public KeptBlockObject
{
public:
    using Stage = void (HttpServerRequestContext::*)(uint32_t result, uint32_t bytes);

    // The overlapped structure of the pending call with the stage that handles its
    // completion: the completion routine finds the stage through the structure.
    struct StagedIo
    {
        OVERLAPPED m_overlapped;
        Stage m_stage;
        HttpServerRequestContext* m_stageContext;
    };

    // Counts itself into the back-end's live requests.
    HttpServerRequestContext(HttpServerImpl* server, const BYTE* probe, ULONG requestSize);

    // Receives the probed request by its id; a receive that fails at once ends the context.
    void startReceive();

    // Runs the stage of the call that completed, on a pool thread; a stage that throws ends
    // the request.
    void completeStage(uint32_t result, uint32_t bytes) noexcept;

private:
    // Writes the completion record, calls the audit probe, counts itself out.
    virtual ~HttpServerRequestContext();
    void _audit(HttpServer::ServerAuditProbeIF& audit, float total, float process, float netProcess,
                float external) noexcept;

    // The pattern of every asynchronous call: zero the overlapped structure, set the stage,
    // StartThreadpoolIo, make the call with the queue, the request id and the overlapped
    // structure. NO_ERROR: the completion owns the context from here on. Any other code: the
    // call failed at once, its start is taken back, and the caller handles the failure.
    template <class Call>
    ULONG _call(Stage stage, Call&& call);
    HTTP_REQUEST_ID _requestId() const;
    // What the context asks of the back-end, through the interface the back-end gives it.
    IHttpApiRequestHost& _host() const;
    HANDLE _queue() const;

    // The request road: the received record becomes the message, the body is read in
    // pieces, and the completion that ends the body runs the lookup and the dispatch.
    void onRequestReceived(uint32_t result, uint32_t bytes);
    void _readRequest(const HTTP_REQUEST& request, std::string& requestUrl);
    void readBody();
    void onBodyRead(uint32_t result, uint32_t bytes);
    // The body ends without its rest: the dispatch answers 500.
    void _failBody(ULONG code);
    // A body over the bound: 413 without reading the rest, then the connection closes.
    void _refuseBody();
    // With the body complete: the lookup, the listener's gate and its handler, then the answer.
    void dispatch();
    // The lookup and the listener's gate, entered; null when no listener is registered.
    ListenerGate* _admitListener();

    // The response: status line and headers first, then the body in pieces.
    void sendResponse();
    // False with the reason when the record's 16-bit sizes or the signed 32-bit length cannot
    // carry the answer.
    bool _fitsTheRecord(std::string& reason) const;
    void _answerServerError(const std::string& text);
    void onSendCompleted(uint32_t result, uint32_t bytes);
    void sendNextBodyChunk();
    void sendBodyChunk(const char* data, uint32_t length);
    ULONG _lastSendFlags() const;
    void cancel();
    void onCancelCompleted(uint32_t result, uint32_t bytes);

    // A request that never arrived whole: 500 on its message, then its cancellation.
    void _endUnreceived();
    // A stage threw: before the dispatch the request is answered 500, after it cancelled.
    void _stageFailed() noexcept;
    void _destroy();

    uint64_t m_connectionId = 0;
    uint64_t m_requestId = 0;
    std::string m_remoteAddress = "Unknown";
    uint16_t m_versionMajor = 1;
    uint16_t m_versionMinor = 1;
    std::string m_verbText = "Unknown";
    std::string m_path = "Unknown";
    std::string m_query = "Unknown";
    eHttpStatusCode m_status = eHttpStatusCode_None;
    ICoreLogging* m_logger;
    uint64_t m_startTick;
    uint64_t m_processTicks = 0;
    BYTE m_probeCopy[sizeof(HTTP_REQUEST)];
    bool m_failed = false;
    bool m_moreBody = false;
    bool m_encrypted = false;
    uint64_t m_bytesToSend = 0;
    ULONG m_requestBufferSize;  // before the buffer, which is made with it
    std::unique_ptr<BYTE[], KeptBlockRelease> m_requestBuffer;
    std::unique_ptr<HTTP_UNKNOWN_HEADER[]> m_unknownHeaders;
    std::vector<std::string> m_headerTexts;
    StagedIo m_io{};
    SmartPtr<HttpMessage> m_message;
    HttpServerImpl* m_server;
    // Filled by each read of the body before it is sent: no zero-fill when it is sized.
    std::vector<char, UninitialisedAllocator<char>> m_sendBuffer;
    // Written by the platform when a call completes, so they live as long as the context.
    HTTP_DATA_CHUNK m_sendChunk{};
    ULONG m_bodyBytesReturned = 0;
    // The body could not be read whole: the dispatch answers 500 without the handler.
    bool m_bodyFailed = false;
    // The dispatch has begun: a stage that fails from here on ends the request.
    bool m_dispatched = false;
    // The connection closes after the answer.
    bool m_disconnect = false;
    // Kept from the received record for the dispatch.
    std::string m_requestUrl;
    std::string m_requestFailure;
    std::string m_keyMaterial;
};
