#pragma once

// The back-end on the Windows HTTP Server API: a server session, the machine's timeouts and
// certificate binding, one request queue with its thread-pool I/O, one receive thread, and
// the tables of registered listeners. HttpServer creates it in StartSecureServer. Private to
// the library: hosts reach it only through HttpServer.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <WindowsPlatform/WindowsPlatform.h>
#include <vekCore/Locks.h>
#include <vekCore/SignalledObject.h>
#include <vekCore/StringKeys.h>

#include "../HttpServer.h"
#include "../Logging.h"
#include "../vekHttpServerExport.h"
#include "HttpApiRequestHost.h"
#include "IHttpServerImpl.h"
#include "ListenerGate.h"

class VEKHTTPSERVER_API HttpServerImpl : public IHttpServerImpl, public IHttpApiRequestHost
{
public:
    HttpServerImpl(bool fallbackToParent, int idleConnectionTimeout, int headerWaitTimeout, ICoreLogging* logger,
                   HttpServer::PreHandleCrossOriginIF* crossOriginHandler, HttpServer::ServerAuditProbeIF* auditProbe,
                   const std::wstring& fullUri);
    // Runs stop first, so that a start that threw leaves nothing open.
    ~HttpServerImpl() override;
    HttpServerImpl(const HttpServerImpl&) = delete;
    HttpServerImpl& operator=(const HttpServerImpl&) = delete;

    // Session, timeouts, certificate and binding, queue, thread-pool I/O, receive thread;
    // isRunning tells the outcome.
    void startSecure(const std::wstring& certificateStoreName, const std::wstring& certificateSerialNumber,
                     int minimumCertificateVersion, uint16_t port);

    // The same without the certificate and the binding.
    void start() override;
    // Idempotent: every resource is released once.
    void stop() override;
    bool isRunning() const override;
    bool HasError() const override;
    bool isSecureServer() const override;
    bool registerListener(HttpListener* listener) override;
    // Always true; waits until none of the listener's requests is in flight.
    bool removeListener(HttpListener* listener) override;

    // Keeps only "0"-"9", "A"-"F" and "a"-"f", in order.
    static std::string ValidHexDigits(const std::string& text);

    // The thread-pool completion routine of the queue: runs the stage stored with the
    // overlapped structure. Beside the stages, in HttpServerRequestContext.cpp.
    static VOID _onIoCompletion(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped, ULONG ioResult,
                                ULONG_PTR numberOfBytesTransferred, PTP_IO io);

private:
    // A listener's gate with the operation URI it was registered under.
    struct GateEntry
    {
        std::unique_ptr<ListenerGate> gate;
        std::wstring operationUri;
    };
    using GateTable = std::unordered_map<HttpListener*, GateEntry>;
    using UriTable = std::unordered_map<std::wstring, HttpListener*, StringAHashI, StringACompareI>;

    void _start(const std::wstring* certificateStoreName, const std::wstring* certificateSerialNumber,
                int minimumCertificateVersion, uint16_t port);
    void _setTimeouts(uint16_t idleConnectionTimeout, uint16_t headerWaitTimeout);
    void _setTimeout(HTTP_SERVICE_CONFIG_TIMEOUT_KEY key, uint16_t seconds, const char* failureLine);
    void _findCertificateHash(const std::wstring& storeName, const std::wstring& serialNumber,
                              uint32_t minimumVersion);
    bool _setSslBinding(uint16_t port);
    void _removeSslBinding();
    void _freeCertificateHash();
    bool _registerListener(HttpListener* listener);
    bool _removeListener(HttpListener* listener);
    bool _addUrl(const std::wstring& url, const std::wstring& operationUri);
    std::wstring _listenerUrl(const std::wstring& operationUri) const;

    static DWORD _receiveLoop(LPVOID server);
    void _receiveRequests();

    // What a request asks of the back-end. Counting it in and out: the event follows the
    // count under one lock.
    HANDLE requestQueue() const override;
    PTP_IO requestIo() const override;
    void requestCreated(HTTP_REQUEST_ID requestId) override;
    void requestDestroyed(HTTP_REQUEST_ID requestId) override;
    ListenerGate* admitListener(const std::string& path, std::string& rest) override;
    ICoreLogging* logger() const override;
    HttpServer::PreHandleCrossOriginIF* crossOriginHandler() const override;
    HttpServer::ServerAuditProbeIF* auditProbe() const override;
    bool isSecure() const override;

    // Waits for the last context; past a grace the requests still alive are cancelled.
    void _waitForRequests();

    bool m_fallbackToParent;
    ICoreLogging* m_logger;
    HttpServer::ServerAuditProbeIF* m_auditProbe;
    HttpServer::PreHandleCrossOriginIF* m_crossOriginHandler;
    HTTP_SERVER_SESSION_ID m_sessionId = HTTP_NULL_ID;
    HANDLE m_requestQueue = nullptr;
    PTP_IO m_threadpoolIo = nullptr;
    std::wstring m_fullUri;
    bool m_sslConfigured = false;
    HTTP_SERVICE_CONFIG_SSL_SET m_sslBinding{};
    SOCKADDR_IN m_sslAddress{};
    GUID m_appId{};
    void* m_certHash = nullptr;
    uint32_t m_certHashLength = 0;
    std::wstring m_certStoreName;
    int m_idleConnectionTimeout;
    int m_headerWaitTimeout;
    // The requests of the live contexts, for a stop that cannot wait for them. The receive
    // thread adds and pool threads remove one per request: in shards by id, so that they
    // seldom wait for each other.
    struct LiveShard
    {
        std::mutex lock;
        std::vector<HTTP_REQUEST_ID> requests;
    };
    static constexpr size_t c_liveShards = 16;
    LiveShard& _liveShard(HTTP_REQUEST_ID requestId);
    std::vector<HTTP_REQUEST_ID> _liveRequests();
    std::array<LiveShard, c_liveShards> m_live;
    std::atomic<uint32_t> m_activeRequests{0};
    SignalledObject m_idleEvent;
    // Taken by the context whose count crosses zero, to bring the idle event in line with the
    // count; that count-down is its last touch of the back-end, and stop passes this lock
    // only after that touch is over.
    std::mutex m_idleLock;
    // Read by pool threads (the audit's scheme) while stop writes them.
    std::atomic<bool> m_isRunning{false};
    std::atomic<bool> m_isSecure{false};
    CriticalSection m_lock;
    GateTable m_listenerGates;
    UriTable m_listenersByUri;
    HANDLE m_receiveThread = nullptr;
    std::atomic<bool> m_keepReceiving{false};
};
