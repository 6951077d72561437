#pragma once

#include <cstdint>
#include <string>

#include <vekCore/SmartPtr.h>
#include <vekHttp/HttpMessage.h>

#include "Logging.h"
#include "vekHttpServerExport.h"

class HttpListener;
class IHttpServerImpl;

// The one class through which a host creates and runs an HTTP server. It does no network
// work itself: StartServer or StartSecureServer creates a back-end, and everything later
// is forwarded to it.
class VEKHTTPSERVER_API HttpServer : public SmartPtrTarget_ts
{
public:
    // Only RestEnabled lets the HTTP Server API back-end walk up the request path.
    enum RestPolicy : int32_t
    {
        RestDisabled = 0,
        RestEnabled = 1,
    };

    // The host's cross-origin handling; it must outlive the server.
    class VEKHTTPSERVER_API PreHandleCrossOriginIF
    {
    public:
        // Answers an OPTIONS request on the message.
        virtual void HandlePreflight(SmartPtr<HttpMessage> message) = 0;
        // Every other verb; false refuses the request.
        virtual bool AdmitRequest(SmartPtr<HttpMessage> message) = 0;

    protected:
        ~PreHandleCrossOriginIF() = default;
    };

    // The host's per-request audit call (HTTP Server API back-end only); the result is ignored.
    class VEKHTTPSERVER_API ServerAuditProbeIF
    {
    public:
        virtual void RecordRequest(uint64_t connectionId, uint64_t requestId, const std::string& clientAddress,
                                   const std::string& userAgent, const std::string& scheme, uint16_t versionMajor,
                                   uint16_t versionMinor, const std::string& verb, const std::string& path,
                                   const std::string& query, const std::string& statusText, float total,
                                   float totalLessProcess, float netProcess, float external, bool failed) = 0;

    protected:
        ~ServerAuditProbeIF() = default;
    };

    // From a full URI: scheme, host and port in one text.
    //
    // idleConnectionTimeout and headerWaitTimeout are in seconds, and 0 or less gives 120
    // for either. On the plain back-end (StartServer) the header wait is one deadline from
    // the first byte of a request until its header is complete; the idle time runs between
    // the requests of a keep-alive connection, and as a limit on inactivity while a body
    // arrives or an answer is written, so a large transfer that keeps moving is never cut.
    // A connection past either limit is closed without an answer. The HTTP Server API
    // back-end hands both to the system's own connection timeouts.
    // logger, crossOriginHandler and auditProbe may be null and must outlive the server;
    // the audit probe serves the HTTP Server API back-end only, workerThreads the plain
    // back-end only (0 or less: it listens but serves nothing).
    static SmartPtr<HttpServer> CreateOne(const std::wstring& fullUri, RestPolicy restPolicy, int idleConnectionTimeout,
                                          int headerWaitTimeout, ICoreLogging* logger,
                                          PreHandleCrossOriginIF* crossOriginHandler, ServerAuditProbeIF* auditProbe,
                                          int workerThreads);
    // From a base URI (scheme and host) and a port number.
    static SmartPtr<HttpServer> CreateOne(const std::wstring& baseUri, int port, RestPolicy restPolicy,
                                          int idleConnectionTimeout, int headerWaitTimeout, ICoreLogging* logger,
                                          PreHandleCrossOriginIF* crossOriginHandler, ServerAuditProbeIF* auditProbe,
                                          int workerThreads);

    // Stops a back-end that is still present.
    ~HttpServer() override;

    const std::wstring& GetFullUriForServer() const;

    // Each does nothing while a back-end is present, even one that failed to come up.
    void StartServer();
    void StartSecureServer(const std::wstring& certificateStoreName, const std::wstring& certificateSerialNumber,
                           int minimumCertificateVersion);
    void StopServer();

    // False without a back-end.
    bool RegisterListener(HttpListener* listener);
    // True without a back-end.
    bool RemoveListener(HttpListener* listener);

    bool IsRunning() const;
    bool IsSecureServer() const;
    bool HasError() const;

private:
    HttpServer(const std::wstring& fullUri, RestPolicy restPolicy, int idleConnectionTimeout, int headerWaitTimeout,
               ICoreLogging* logger, PreHandleCrossOriginIF* crossOriginHandler, ServerAuditProbeIF* auditProbe,
               int workerThreads);
    HttpServer(const std::wstring& baseUri, int port, RestPolicy restPolicy, int idleConnectionTimeout,
               int headerWaitTimeout, ICoreLogging* logger, PreHandleCrossOriginIF* crossOriginHandler,
               ServerAuditProbeIF* auditProbe, int workerThreads);

    void initWithFullUri(const std::wstring& fullUri);
    void initWithBaseUriAndPort(const std::wstring& baseUri, int port);
    void Respond(HttpListener* listener);

    IHttpServerImpl* m_impl = nullptr;
    ICoreLogging* m_logger;
    PreHandleCrossOriginIF* m_crossOriginHandler;
    ServerAuditProbeIF* m_auditProbe;
    RestPolicy m_restPolicy;
    int32_t m_idleConnectionTimeout;
    int32_t m_headerWaitTimeout;
    int32_t m_workerThreads;
    std::wstring m_fullUri;
    std::wstring m_baseUri;
    std::string m_baseUriUtf8;
    int32_t m_port = 0;
};
