#include "HttpServerImpl.h"

#include <strings.h>

#include <cstring>
#include <exception>
#include <vector>

#include <vekCore/TextHelpers.h>

#include "HttpApiLogging.h"
#include "HttpListener.h"
#include "HttpServerRequestContext.h"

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
constexpr const char* c_stageFailedLine = "An HTTP request stage failed: %s";
constexpr const char* c_stopCancelsLine = "HTTP Server stopping: %u requests still in flight are cancelled";

// How long a stop lets the requests in flight finish before it cancels them.
constexpr int c_stopGraceMs = 1000;

constexpr const char* c_serialInvalidLine = "Certificate Serial number '%s' is not valid (a-z 0-9 chars only in pairs)";
constexpr const char* c_storeOpenFailedLine = "Failed to open SSL certificate store with name '%s'";
constexpr const char* c_certificateNotFoundLine = "SSL Certificate not found";
constexpr const char* c_privateKeyRejectedLine = "Certificate '%s\\%s' REJECTED: private key not available";
constexpr const char* c_usageFailedLine = "Certificate '%s\\%s' failed to provide CertGetEnhancedKeyUsage\nError Code: %d";
constexpr const char* c_heapAllocFailedLine = "HeapAlloc failed with error code : %d";
constexpr const char* c_notServerAuthLine = "Certificate '%s\\%s' is not enabled for Server Authentication";
constexpr const char* c_hashLengthFailedLine = "Unable to retrieve SSL certificate hash length";
constexpr const char* c_hashAllocFailedLine = "Unable to allocate memory for the SSL certificate hash";
constexpr const char* c_hashFailedLine = "Unable to retrieve SSL certificate hash";
constexpr const char* c_deletePriorSslFailedLine = "Failed to delete prior SSL Configuration [Error: %d]";
constexpr const char* c_setSslFailedLine = "Failed to set SSL Configuration: [Error: %d]";
constexpr const char* c_invalidCertificateLine =
    "The SSL server certificate is invalid in the SSL Configuration: [Error: %d]";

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

constexpr const char* c_serverAuthenticationUsage = "1.3.6.1.5.5.7.3.1";
constexpr const wchar_t* c_anyAddressInUrl = L"/0.0.0.0:";
constexpr const wchar_t* c_wildcardHost = L"*";
constexpr size_t c_anyAddressLength = 7;
constexpr DWORD c_subjectCharacters = 2048;

// A block of the process heap, freed when the scope ends.
class HeapBlock
{
public:
    explicit HeapBlock(SIZE_T size) : m_block(HeapAlloc(GetProcessHeap(), 0, size)) {}
    ~HeapBlock()
    {
        if (m_block)
            HeapFree(GetProcessHeap(), 0, m_block);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    void* Get() const { return m_block; }

private:
    void* m_block;
};
} // namespace

HttpServerImpl::HttpServerImpl(bool fallbackToParent, int idleConnectionTimeout, int headerWaitTimeout,
                               ICoreLogging* logger, HttpServer::PreHandleCrossOriginIF* crossOriginHandler,
                               HttpServer::ServerAuditProbeIF* auditProbe, const std::wstring& fullUri)
    : m_fallbackToParent(fallbackToParent), m_logger(logger), m_auditProbe(auditProbe),
      m_crossOriginHandler(crossOriginHandler), m_fullUri(fullUri), m_idleConnectionTimeout(idleConnectionTimeout),
      m_headerWaitTimeout(headerWaitTimeout)
{
    HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr);
    HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr);
    m_idleEvent.Set();
}

HttpServerImpl::~HttpServerImpl()
{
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
    {
        std::lock_guard<std::mutex> hold(m_idleLock);
        m_activeRequests.exchange(0);
        m_liveRequests.clear();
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

std::string HttpServerImpl::ValidHexDigits(const std::string& text)
{
    std::string digits;
    for (char character : text)
        if ((character >= '0' && character <= '9') || (character >= 'A' && character <= 'F') ||
            (character >= 'a' && character <= 'f'))
            digits += character;
    return digits;
}

void HttpServerImpl::_findCertificateHash(const std::wstring& storeName, const std::wstring& serialNumber,
                                          uint32_t minimumVersion)
{
    const std::string storeNameUtf8 = ToUtf8(storeName);
    // The text is read most significant byte first; the certificate keeps its least
    // significant byte first.
    std::vector<BYTE> serialBytes;
    bool bySerial = false;
    const std::string digits = ValidHexDigits(ToUtf8(serialNumber));
    if (!digits.empty())
    {
        if (digits.size() % 2 != 0)
            LogHttpApiError(m_logger, c_serialInvalidLine, digits.c_str());
        else
        {
            const size_t count = digits.size() / 2;
            serialBytes.resize(count);
            for (size_t pair = 0; pair < count; ++pair)
                serialBytes[count - 1 - pair] =
                    static_cast<BYTE>(16 * HexValue(digits[2 * pair]) + HexValue(digits[2 * pair + 1]));
            bySerial = true;
        }
    }

    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName.c_str());
    if (!store)
    {
        LogHttpApiError(m_logger, c_storeOpenFailedLine, storeNameUtf8.c_str());
        return;
    }

    PCCERT_CONTEXT certificate = nullptr;
    PCCERT_CONTEXT chosen = nullptr;
    while (!chosen && (certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr)
    {
        wchar_t subject[c_subjectCharacters] = {0};
        if (CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &certificate->pCertInfo->Subject,
                           CERT_X500_NAME_STR, subject, c_subjectCharacters) == 0)
            subject[0] = L'\0';
        subject[c_subjectCharacters - 1] = L'\0';

        const CERT_INFO& info = *certificate->pCertInfo;
        if (bySerial)
        {
            if (info.SerialNumber.cbData != serialBytes.size() ||
                std::memcmp(info.SerialNumber.pbData, serialBytes.data(), serialBytes.size()) != 0)
                continue;
        }
        else if (info.dwVersion < minimumVersion)
            continue;

        const std::string subjectUtf8 = ToUtf8(subject);
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD keySpec = 0;
        BOOL callerMustFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &key, &keySpec, &callerMustFree))
        {
            LogHttpApiError(m_logger, c_privateKeyRejectedLine, storeNameUtf8.c_str(), subjectUtf8.c_str());
            continue;
        }
        // Only its presence matters; a handle the platform gave for us to free goes back.
        if (callerMustFree)
        {
            if (keySpec == CERT_NCRYPT_KEY_SPEC)
                NCryptFreeObject(key);
            else
                CryptReleaseContext(key, 0);
        }

        DWORD usageSize = 0;
        bool accepted = false;
        if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &usageSize) || usageSize == 0)
        {
            const DWORD error = GetLastError();
            if (error == CRYPT_E_NOT_FOUND)
                accepted = true;
            else
                LogHttpApiError(m_logger, c_usageFailedLine, storeNameUtf8.c_str(), subjectUtf8.c_str(),
                         static_cast<int>(error));
        }
        if (!accepted)
        {
            HeapBlock usageBlock(usageSize);
            if (!usageBlock.Get())
            {
                LogHttpApiError(m_logger, c_heapAllocFailedLine, static_cast<int>(GetLastError()));
                continue;
            }
            auto* usage = static_cast<PCERT_ENHKEY_USAGE>(usageBlock.Get());
            if (CertGetEnhancedKeyUsage(certificate, 0, usage, &usageSize))
            {
                accepted = usage->cUsageIdentifier == 0;
                for (DWORD index = 0; !accepted && index < usage->cUsageIdentifier; ++index)
                    accepted = usage->rgpszUsageIdentifier[index] &&
                               strcasecmp(usage->rgpszUsageIdentifier[index], c_serverAuthenticationUsage) == 0;
                if (!accepted)
                    LogHttpApiError(m_logger, c_notServerAuthLine, storeNameUtf8.c_str(), subjectUtf8.c_str());
            }
            else
            {
                const DWORD error = GetLastError();
                accepted = error == CRYPT_E_NOT_FOUND;
                if (!accepted)
                    LogHttpApiError(m_logger, c_usageFailedLine, storeNameUtf8.c_str(), subjectUtf8.c_str(),
                             static_cast<int>(error));
            }
        }
        if (accepted)
            chosen = certificate;
    }

    if (!chosen)
        LogHttpApiError(m_logger, c_certificateNotFoundLine);
    else
    {
        DWORD hashLength = 0;
        CertGetCertificateContextProperty(chosen, CERT_SHA1_HASH_PROP_ID, nullptr, &hashLength);
        m_certHashLength = hashLength;
        if (hashLength == 0)
            LogHttpApiError(m_logger, c_hashLengthFailedLine);
        else if (!(m_certHash = HeapAlloc(GetProcessHeap(), 0, hashLength)))
        {
            LogHttpApiError(m_logger, c_hashAllocFailedLine);
            m_certHashLength = 0;
        }
        else if (!CertGetCertificateContextProperty(chosen, CERT_SHA1_HASH_PROP_ID, m_certHash, &hashLength))
        {
            LogHttpApiError(m_logger, c_hashFailedLine);
            _freeCertificateHash();
        }
        CertFreeCertificateContext(chosen);
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
}

void HttpServerImpl::_freeCertificateHash()
{
    if (m_certHash)
        HeapFree(GetProcessHeap(), 0, m_certHash);
    m_certHash = nullptr;
    m_certHashLength = 0;
}

bool HttpServerImpl::_setSslBinding(uint16_t port)
{
    m_sslAddress = SOCKADDR_IN{};
    m_sslAddress.sin_family = AF_INET;
    m_sslAddress.sin_port = htons(port);
    m_sslAddress.sin_addr.s_addr = inet_addr("0.0.0.0");
    UuidCreate(&m_appId);

    m_sslBinding = HTTP_SERVICE_CONFIG_SSL_SET{};
    m_sslBinding.KeyDesc.pIpPort = reinterpret_cast<PSOCKADDR>(&m_sslAddress);
    m_sslBinding.ParamDesc.SslHashLength = m_certHashLength;
    m_sslBinding.ParamDesc.pSslHash = m_certHash;
    m_sslBinding.ParamDesc.AppId = m_appId;
    m_sslBinding.ParamDesc.pSslCertStoreName = const_cast<PWSTR>(m_certStoreName.c_str());
    m_sslBinding.ParamDesc.DefaultFlags = HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT;

    const ULONG result =
        HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding, sizeof m_sslBinding, nullptr);
    if (result == NO_ERROR)
    {
        m_sslConfigured = true;
        return true;
    }
    if (result == ERROR_ALREADY_EXISTS)
    {
        bool secure = true;
        const ULONG deleted = HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding,
                                                             sizeof m_sslBinding, nullptr);
        if (deleted != NO_ERROR)
        {
            LogHttpApiError(m_logger, c_deletePriorSslFailedLine, static_cast<int>(deleted));
            secure = false;
        }
        const ULONG again = HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding,
                                                        sizeof m_sslBinding, nullptr);
        if (again != NO_ERROR)
        {
            LogHttpApiError(m_logger, c_setSslFailedLine, static_cast<int>(again));
            return false;
        }
        m_sslConfigured = true;
        return secure;
    }
    if (result == ERROR_NO_SUCH_LOGON_SESSION)
        LogHttpApiError(m_logger, c_invalidCertificateLine, static_cast<int>(result));
    else
        LogHttpApiError(m_logger, c_setSslFailedLine, static_cast<int>(result));
    return false;
}

void HttpServerImpl::_removeSslBinding()
{
    HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding, sizeof m_sslBinding, nullptr);
    m_sslConfigured = false;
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

void HttpServerImpl::_contextCreated(HTTP_REQUEST_ID requestId)
{
    std::lock_guard<std::mutex> hold(m_idleLock);
    m_liveRequests.insert(requestId);
    if (m_activeRequests.fetch_add(1) == 0)
        m_idleEvent.Reset();
}

void HttpServerImpl::_contextDestroyed(HTTP_REQUEST_ID requestId)
{
    std::lock_guard<std::mutex> hold(m_idleLock);
    const auto entry = m_liveRequests.find(requestId);
    if (entry != m_liveRequests.end())
        m_liveRequests.erase(entry);
    if (m_activeRequests.fetch_sub(1) == 1)
        m_idleEvent.Set();
}

void HttpServerImpl::_waitForRequests()
{
    if (m_idleEvent.WaitFor(c_stopGraceMs))
        return;
    std::vector<HTTP_REQUEST_ID> live;
    {
        std::lock_guard<std::mutex> hold(m_idleLock);
        live.assign(m_liveRequests.begin(), m_liveRequests.end());
    }
    LogHttpApiInfo(m_logger, c_stopCancelsLine, static_cast<unsigned>(live.size()));
    // A slow client must not hold the stop: its request is cancelled and its connection
    // closed. A context whose handler still runs ends when the handler returns.
    do
    {
        for (const HTTP_REQUEST_ID requestId : live)
            HttpCancelHttpRequest(m_requestQueue, requestId, nullptr);
        std::lock_guard<std::mutex> hold(m_idleLock);
        live.assign(m_liveRequests.begin(), m_liveRequests.end());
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

VOID HttpServerImpl::_onIoCompletion(PTP_CALLBACK_INSTANCE, PVOID, PVOID overlapped, ULONG ioResult,
                                     ULONG_PTR numberOfBytesTransferred, PTP_IO)
{
    auto* staged = static_cast<HttpServerRequestContext::StagedIo*>(overlapped);
    HttpServerRequestContext* context = staged->m_stageContext;
    const HttpServerRequestContext::Stage stage = staged->m_stage;
    ICoreLogging* logger = context->m_logger;
    // An exception must not leave a pool thread.
    try
    {
        (context->*stage)(ioResult, static_cast<uint32_t>(numberOfBytesTransferred));
    }
    catch (const std::exception& failure)
    {
        _logStageFailure(logger, failure.what());
        context->_stageFailed();
    }
    catch (...)
    {
        _logStageFailure(logger, "unknown exception");
        context->_stageFailed();
    }
}

void HttpServerImpl::_logStageFailure(ICoreLogging* logger, const char* what) noexcept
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
