#include "detail/HttpServerImpl.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <vekCore/StringConversion.h>
#include <vekCore/TextHelpers.h>

#include "HttpListener.h"
#include "detail/HttpApiLogging.h"
#include "detail/HttpServerRequestContext.h"
#include "detail/ListenerDispatch.h"

namespace
{
constexpr const char* c_sessionFailedLine = "Failed to initialize HTTP Server session [Error: %d]";
constexpr const char* c_sslContextFailedLine = "Failed to initialize the SSL Context from store '%s' with serialNo '%s'";
constexpr const char* c_queueFailedLine = "Failed create HTTP Request Queue [Error: %d]";
constexpr const char* c_threadpoolIoFailedLine = "Failed to create HTTP i/o thread pool processor [Error: %d]";
constexpr const char* c_receiveThreadFailedLine = "Failed to start the HTTP receive thread [Error: %d]";
constexpr const char* c_idleTimeoutFailedLine = "Failed to set Idle Connection Timeout [Error: %d]";
constexpr const char* c_headerWaitTimeoutFailedLine = "Failed to set Header Wait Timeout [Error: %d]";
constexpr const char* c_listeningLine = "HTTP Server now listening for traffic";
constexpr const char* c_stoppingLine = "HTTP Server now stopping";
constexpr const char* c_probeFailedLine = "Error handling an incoming HTTP request [Error: %d]";
constexpr const char* c_requestSetupFailedLine = "Error handling an incoming HTTP request: %s";
constexpr const char* c_stopCancelsLine = "HTTP Server stopping: %u requests still in flight are cancelled";

// How long a stop lets the requests in flight finish before it cancels them.
constexpr int c_stopGraceMs = 1000;

// In the registration lines %S takes wide strings, so the URIs are passed without conversion.
constexpr const char* c_notRunningLine =
    "HTTP server for '%S': failed to register listener '%S': The server is not running";
constexpr const char* c_insecureRefusedLine = "HTTP server for '%S': failed to register listener '%S': Listener does "
                                              "not allow Insecure access and this server is not SSL enabled";
constexpr const char* c_alreadyExistsLine =
    "HTTP server '%S': failed to register listener '%S' [Error: %d 'ERROR_ALREADY_EXISTS']";
constexpr const char* c_sharingViolationLine =
    "HTTP server '%S': failed to register listener '%S' [Error: %d 'ERROR_SHARING_VIOLATION']";
constexpr const char* c_accessDeniedLine =
    "HTTP server '%S': failed to register HTTP listener '%S' [Error: %d 'ERROR_ACCESS_DENIED']";
constexpr const char* c_registerFailedLine = "HTTP server '%S': failed to register listener '%S' [Error: %d]";
constexpr const char* c_removeFailedLine = "HTTP server '%S': failed to remove listener '%S' [Error: %d]";

constexpr const wchar_t* c_anyAddressInUrl = L"/0.0.0.0:";
constexpr const wchar_t* c_wildcardHost = L"*";
constexpr size_t c_anyAddressLength = 7;
} // namespace

HttpServerImpl::HttpServerImpl(bool fallbackToParent, int idleConnectionTimeout, int headerWaitTimeout,
                               ICoreLogging* logger, HttpServer::PreHandleCrossOriginIF* crossOriginHandler,
                               HttpServer::ServerAuditProbeIF* auditProbe, const std::wstring& fullUri)
    : m_fallbackToParent(fallbackToParent), m_logger(logger), m_auditProbe(auditProbe),
      m_crossOriginHandler(crossOriginHandler), m_fullUri(fullUri), m_idleConnectionTimeout(idleConnectionTimeout),
      m_headerWaitTimeout(headerWaitTimeout)
{
    // The server part is needed for the queue and the requests, the configuration part for the
    // timeouts and the certificate binding.
    HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr);
    HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr);
    // No request is active yet, so the event starts in its idle state.
    m_idleEvent.Set();
}

HttpServerImpl::~HttpServerImpl()
{
    // stop comes before the hash is freed, because removing the certificate binding passes a
    // record that still points to the hash.
    stop();
    _freeCertificateHash();
    // The configuration part stays initialised, as the platform expects of its last user.
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
}

void HttpServerImpl::startSecure(const std::wstring& certificateStoreName, const std::wstring& certificateSerialNumber,
                                 int minimumCertificateVersion, uint16_t port)
{
    _start(&certificateStoreName, &certificateSerialNumber, minimumCertificateVersion, port);
}

void HttpServerImpl::start()
{
    // The null store name is what marks a plain start in _start. The version and the port are read
    // only on the secure path, so the zeros have no effect.
    _start(nullptr, nullptr, 0, 0);
}

void HttpServerImpl::_start(const std::wstring* certificateStoreName, const std::wstring* certificateSerialNumber,
                            int minimumCertificateVersion, uint16_t port)
{
    // A second start releases what the first one still holds.
    stop();
    _freeCertificateHash();

    bool running = true;
    bool secure = certificateStoreName != nullptr;
    m_keepReceiving = true;
    m_sessionId = HTTP_NULL_ID;
    m_requestQueue = nullptr;
    m_threadpoolIo = nullptr;
    for (LiveShard& shard : m_live)
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        shard.requests.clear();
    }
    {
        std::lock_guard<std::mutex> hold(m_idleLock);
        m_activeRequests.exchange(0);
        m_idleEvent.Set();
    }

    const ULONG sessionResult = HttpCreateServerSession(HTTPAPI_VERSION_1, &m_sessionId, 0);
    if (sessionResult != NO_ERROR)
    {
        LogHttpApiError(m_logger, c_sessionFailedLine, static_cast<int>(sessionResult));
        m_sessionId = HTTP_NULL_ID;
        running = false;
    }

    _setTimeouts(static_cast<uint16_t>(m_idleConnectionTimeout & 0xFFFF),
                 static_cast<uint16_t>(m_headerWaitTimeout & 0xFFFF));

    if (certificateStoreName)
    {
        m_certStoreName = *certificateStoreName;
        _findCertificateHash(m_certStoreName, *certificateSerialNumber,
                             static_cast<uint32_t>(minimumCertificateVersion));
        if (!m_certHash)
        {
            LogHttpApiError(m_logger, c_sslContextFailedLine, ToUtf8(*certificateStoreName).c_str(),
                     ToUtf8(*certificateSerialNumber).c_str());
            running = false;
            secure = false;
        }
        else if (!_setSslBinding(port))
            secure = false;
    }

    const ULONG queueResult = HttpCreateRequestQueue(HTTPAPI_VERSION_1, nullptr, nullptr, 0, &m_requestQueue);
    if (queueResult != NO_ERROR)
    {
        LogHttpApiError(m_logger, c_queueFailedLine, static_cast<int>(queueResult));
        m_requestQueue = nullptr;
        running = false;
    }

    m_threadpoolIo = CreateThreadpoolIo(m_requestQueue, &HttpServerImpl::_onIoCompletion, nullptr, nullptr);
    if (!m_threadpoolIo)
    {
        LogHttpApiError(m_logger, c_threadpoolIoFailedLine, static_cast<int>(GetLastError()));
        stop();
        return;
    }

    // The plain start runs without a binding; the secure one only with it.
    const bool serves = running && (secure || !certificateStoreName);
    m_isRunning = serves;
    m_isSecure = serves && secure;
    if (!serves)
    {
        stop();
        return;
    }
    m_receiveThread = CreateThread(nullptr, 0, &HttpServerImpl::_receiveLoop, this, 0, nullptr);
    if (!m_receiveThread)
    {
        LogHttpApiError(m_logger, c_receiveThreadFailedLine, static_cast<int>(GetLastError()));
        stop();
    }
}

void HttpServerImpl::_setTimeouts(uint16_t idleConnectionTimeout, uint16_t headerWaitTimeout)
{
    _setTimeout(IdleConnectionTimeout, idleConnectionTimeout, c_idleTimeoutFailedLine);
    _setTimeout(HeaderWaitTimeout, headerWaitTimeout, c_headerWaitTimeoutFailedLine);
}

void HttpServerImpl::_setTimeout(HTTP_SERVICE_CONFIG_TIMEOUT_KEY key, uint16_t seconds, const char* failureLine)
{
    HTTP_SERVICE_CONFIG_TIMEOUT_SET record{};
    record.KeyDesc = key;
    record.ParamDesc = seconds;
    ULONG result = HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &record, sizeof record, nullptr);
    if (result == ERROR_ALREADY_EXISTS)
    {
        const ULONG deleted =
            HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &record, sizeof record, nullptr);
        if (deleted != NO_ERROR)
            LogHttpApiError(m_logger, failureLine, static_cast<int>(deleted));
        result = HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &record, sizeof record, nullptr);
    }
    if (result != NO_ERROR)
        LogHttpApiError(m_logger, failureLine, static_cast<int>(result));
}

void HttpServerImpl::stop()
{
    m_isRunning = false;
    m_isSecure = false;
    m_keepReceiving = false;
    if (m_requestQueue)
    {
        // Ends the receive thread's pending probe; requests already received go on.
        HttpShutdownRequestQueue(m_requestQueue);
        if (m_receiveThread)
        {
            WaitForSingleObject(m_receiveThread, INFINITE);
            CloseHandle(m_receiveThread);
            m_receiveThread = nullptr;
        }
        _waitForRequests();
        // The last context sets the event while holding this lock: once it is ours, that
        // context has let go of the back-end.
        {
            std::lock_guard<std::mutex> hold(m_idleLock);
        }
        HttpCloseRequestQueue(m_requestQueue);
        m_requestQueue = nullptr;
    }
    if (m_sslConfigured)
        _removeSslBinding();
    if (m_sessionId != HTTP_NULL_ID)
    {
        HttpCloseServerSession(m_sessionId);
        m_sessionId = HTTP_NULL_ID;
    }
    if (m_threadpoolIo)
    {
        CloseThreadpoolIo(m_threadpoolIo);
        m_threadpoolIo = nullptr;
    }
}

bool HttpServerImpl::isRunning() const
{
    return m_isRunning;
}

bool HttpServerImpl::HasError() const
{
    return false;
}

bool HttpServerImpl::isSecureServer() const
{
    return false;
}

HANDLE HttpServerImpl::requestQueue() const
{
    return m_requestQueue;
}

PTP_IO HttpServerImpl::requestIo() const
{
    return m_threadpoolIo;
}

ICoreLogging* HttpServerImpl::logger() const
{
    return m_logger;
}

HttpServer::PreHandleCrossOriginIF* HttpServerImpl::crossOriginHandler() const
{
    return m_crossOriginHandler;
}

HttpServer::ServerAuditProbeIF* HttpServerImpl::auditProbe() const
{
    return m_auditProbe;
}

bool HttpServerImpl::isSecure() const
{
    return m_isSecure;
}

HttpServerImpl::LiveShard& HttpServerImpl::_liveShard(HTTP_REQUEST_ID requestId)
{
    return m_live[requestId % c_liveShards];
}

void HttpServerImpl::requestCreated(HTTP_REQUEST_ID requestId)
{
    LiveShard& shard = _liveShard(requestId);
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        shard.requests.push_back(requestId);
    }
    if (m_activeRequests.fetch_add(1) != 0)
        return;
    // Whoever takes the lock last after the count crossed zero sees the count as it stays.
    std::lock_guard<std::mutex> hold(m_idleLock);
    if (m_activeRequests.load() != 0)
        m_idleEvent.Reset();
}

void HttpServerImpl::requestDestroyed(HTTP_REQUEST_ID requestId)
{
    LiveShard& shard = _liveShard(requestId);
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        auto& requests = shard.requests;
        const auto entry = std::find(requests.begin(), requests.end(), requestId);
        if (entry != requests.end())
        {
            *entry = requests.back();
            requests.pop_back();
        }
    }
    if (m_activeRequests.fetch_sub(1) != 1)
        return;
    std::lock_guard<std::mutex> hold(m_idleLock);
    if (m_activeRequests.load() == 0)
        m_idleEvent.Set();
}

std::vector<HTTP_REQUEST_ID> HttpServerImpl::_liveRequests()
{
    std::vector<HTTP_REQUEST_ID> live;
    for (LiveShard& shard : m_live)
    {
        std::lock_guard<std::mutex> hold(shard.lock);
        live.insert(live.end(), shard.requests.begin(), shard.requests.end());
    }
    return live;
}

void HttpServerImpl::_waitForRequests()
{
    if (m_idleEvent.WaitFor(c_stopGraceMs))
        return;
    std::vector<HTTP_REQUEST_ID> live = _liveRequests();
    LogHttpApiInfo(m_logger, c_stopCancelsLine, static_cast<unsigned>(live.size()));
    // A slow client must not hold the stop: its request is cancelled and its connection
    // closed. A context whose handler still runs ends when the handler returns.
    do
    {
        for (const HTTP_REQUEST_ID requestId : live)
            HttpCancelHttpRequest(m_requestQueue, requestId, nullptr);
        live = _liveRequests();
    } while (!m_idleEvent.WaitFor(c_stopGraceMs));
}

DWORD HttpServerImpl::_receiveLoop(LPVOID server)
{
    static_cast<HttpServerImpl*>(server)->_receiveRequests();
    return 0;
}

void HttpServerImpl::_receiveRequests()
{
    LogHttpApiInfo(m_logger, c_listeningLine);
    while (m_keepReceiving)
    {
        alignas(HTTP_REQUEST) BYTE probe[sizeof(HTTP_REQUEST)];
        ULONG bytesNeeded = 0;
        const ULONG result = HttpReceiveHttpRequest(m_requestQueue, HTTP_NULL_ID, 0, reinterpret_cast<PHTTP_REQUEST>(probe),
                                                    sizeof probe, &bytesNeeded, nullptr);
        if (result != NO_ERROR && result != ERROR_MORE_DATA)
        {
            LogHttpApiError(m_logger, c_probeFailedLine, static_cast<int>(result));
            break;
        }
        // Nothing may leave this thread: a request that cannot be set up is dropped.
        try
        {
            HttpServerRequestContext* context = new HttpServerRequestContext(this, probe, bytesNeeded);
            context->startReceive();
        }
        catch (const std::exception& failure)
        {
            LogHttpApiError(m_logger, c_requestSetupFailedLine, failure.what());
        }
    }
    LogHttpApiInfo(m_logger, c_stoppingLine);
}

bool HttpServerImpl::registerListener(HttpListener* listener)
{
    return _registerListener(listener);
}

bool HttpServerImpl::removeListener(HttpListener* listener)
{
    return _removeListener(listener);
}

std::wstring HttpServerImpl::_listenerUrl(const std::wstring& operationUri) const
{
    std::wstring url = m_fullUri + operationUri;
    const size_t anyAddress = url.find(c_anyAddressInUrl);
    if (anyAddress != std::wstring::npos)
        url.replace(anyAddress + 1, c_anyAddressLength, c_wildcardHost);
    return url;
}

bool HttpServerImpl::_addUrl(const std::wstring& url, const std::wstring& operationUri)
{
    const ULONG result = HttpAddUrl(m_requestQueue, url.c_str(), nullptr);
    if (result == NO_ERROR)
        return true;
    // An existing URL belongs to a listener registered before: removing it would cut that
    // listener off.
    if (result != ERROR_ALREADY_EXISTS)
        HttpRemoveUrl(m_requestQueue, url.c_str());
    const char* line = c_registerFailedLine;
    if (result == ERROR_ALREADY_EXISTS)
        line = c_alreadyExistsLine;
    else if (result == ERROR_SHARING_VIOLATION)
        line = c_sharingViolationLine;
    else if (result == ERROR_ACCESS_DENIED)
        line = c_accessDeniedLine;
    LogHttpApiError(m_logger, line, m_fullUri.c_str(), operationUri.c_str(), static_cast<int>(result));
    return false;
}

bool HttpServerImpl::_registerListener(HttpListener* listener)
{
    const std::wstring operationUri = listener->GetOperationURI();
    if (!m_isRunning)
    {
        LogHttpApiError(m_logger, c_notRunningLine, m_fullUri.c_str(), operationUri.c_str());
        return false;
    }
    if (!m_isSecure && !listener->InsecureAccessAllowed())
    {
        LogHttpApiError(m_logger, c_insecureRefusedLine, m_fullUri.c_str(), operationUri.c_str());
        return false;
    }
    {
        ScopeLock hold(m_lock);
        const auto existing = m_listenerGates.find(listener);
        if (existing != m_listenerGates.end() && existing->second.operationUri == operationUri)
            return true;
    }

    if (!_addUrl(_listenerUrl(operationUri), operationUri))
        return false;

    std::wstring previousUri;
    bool moved = false;
    {
        ScopeLock hold(m_lock);
        auto existing = m_listenerGates.find(listener);
        if (existing == m_listenerGates.end())
            m_listenerGates.emplace(listener, GateEntry{std::make_unique<ListenerGate>(listener), operationUri});
        else
        {
            // Registered again under a new operation URI: it moves, with its gate.
            previousUri = existing->second.operationUri;
            moved = true;
            const auto previous = m_listenersByUri.find(previousUri);
            if (previous != m_listenersByUri.end() && previous->second == listener)
                m_listenersByUri.erase(previous);
            existing->second.operationUri = operationUri;
        }
        // The last registration of a URI wins, under the key it gave.
        m_listenersByUri.erase(operationUri);
        m_listenersByUri.emplace(operationUri, listener);
    }
    if (moved)
    {
        const ULONG result = HttpRemoveUrl(m_requestQueue, _listenerUrl(previousUri).c_str());
        if (result != NO_ERROR)
            LogHttpApiError(m_logger, c_removeFailedLine, m_fullUri.c_str(), previousUri.c_str(),
                            static_cast<int>(result));
    }
    return true;
}

ListenerGate* HttpServerImpl::admitListener(const std::string& path, std::string& rest)
{
    ScopeLock hold(m_lock);
    HttpListener* listener = LookupListener(
        path, m_fallbackToParent,
        [this](const std::string& candidate) -> HttpListener* {
            const auto found = m_listenersByUri.find(ConvertString_UTF8_to_WSTRING(candidate));
            return found == m_listenersByUri.end() ? nullptr : found->second;
        },
        rest);
    const auto entry = listener ? m_listenerGates.find(listener) : m_listenerGates.end();
    if (entry == m_listenerGates.end())
        return nullptr;
    ListenerGate* gate = entry->second.gate.get();
    gate->Enter();
    return gate;
}

bool HttpServerImpl::_removeListener(HttpListener* listener)
{
    std::unique_ptr<ListenerGate> gate;
    std::wstring operationUri;
    {
        ScopeLock hold(m_lock);
        const auto entry = m_listenerGates.find(listener);
        if (entry == m_listenerGates.end())
            return true;
        gate = std::move(entry->second.gate);
        operationUri = entry->second.operationUri;
        m_listenerGates.erase(entry);
        // Another listener registered later under this URI keeps its entry.
        const auto byUri = m_listenersByUri.find(operationUri);
        if (byUri != m_listenersByUri.end() && byUri->second == listener)
            m_listenersByUri.erase(byUri);
    }
    // No request can enter now: requests reach the gate only through the tables.
    gate->WaitUntilOpen();
    const ULONG result = HttpRemoveUrl(m_requestQueue, _listenerUrl(operationUri).c_str());
    if (result != NO_ERROR)
        LogHttpApiError(m_logger, c_removeFailedLine, m_fullUri.c_str(), operationUri.c_str(),
                        static_cast<int>(result));
    return true;
}
