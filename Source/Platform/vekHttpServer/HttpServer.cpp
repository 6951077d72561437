#include "HttpServer.h"

#include <stdexcept>

#include <vekCore/StringConversion.h>

#include "HttpListener.h"
#include "detail/HttpServerImpl.h"
#include "detail/HttpSimpleServerImpl.h"
#include "detail/IHttpServerImpl.h"

IHttpServerImpl::~IHttpServerImpl() = default;

namespace
{
struct SplitUriResult
{
    // The text before the port's colon, or the whole URI when no such colon was found.
    std::wstring base;
    std::wstring portText;
};

// The port text is everything after the first colon that follows the first run of
// slashes; a URI without any slash has none.
SplitUriResult SplitUri(const std::wstring& uri)
{
    const size_t firstSlash = uri.find(L'/');
    if (firstSlash == std::wstring::npos)
        return {uri, std::wstring()};
    const size_t afterSlashes = uri.find_first_not_of(L'/', firstSlash);
    const size_t colon = afterSlashes == std::wstring::npos ? afterSlashes : uri.find(L':', afterSlashes);
    if (colon == std::wstring::npos)
        return {uri, std::wstring()};
    return {uri.substr(0, colon), uri.substr(colon + 1)};
}

// Read as std::stoi reads it: blanks and one sign first, trailing text ignored; only a
// missing number or one outside the signed 32-bit range fails.
bool ParsePortText(const std::wstring& portText, int& port)
{
    // std::stoi throws invalid_argument or out_of_range, both derived from std::logic_error, so
    // one catch covers them. On failure port keeps the value the caller gave it.
    try
    {
        port = std::stoi(portText);
        return true;
    }
    catch (const std::logic_error&)
    {
        return false;
    }
}

bool SchemeIsHttps(const std::wstring& uri)
{
    return uri.size() > 4 && (uri[4] == L's' || uri[4] == L'S');
}

} // namespace

HttpServer::HttpServer(const std::wstring& fullUri, RestPolicy restPolicy, int idleConnectionTimeout,
                       int headerWaitTimeout, ICoreLogging* logger, PreHandleCrossOriginIF* crossOriginHandler,
                       ServerAuditProbeIF* auditProbe, int workerThreads)
    : m_logger(logger), m_crossOriginHandler(crossOriginHandler), m_auditProbe(auditProbe), m_restPolicy(restPolicy),
      m_idleConnectionTimeout(idleConnectionTimeout), m_headerWaitTimeout(headerWaitTimeout),
      m_workerThreads(workerThreads)
{
    initWithFullUri(fullUri);
}

HttpServer::HttpServer(const std::wstring& baseUri, int port, RestPolicy restPolicy, int idleConnectionTimeout,
                       int headerWaitTimeout, ICoreLogging* logger, PreHandleCrossOriginIF* crossOriginHandler,
                       ServerAuditProbeIF* auditProbe, int workerThreads)
    : m_logger(logger), m_crossOriginHandler(crossOriginHandler), m_auditProbe(auditProbe), m_restPolicy(restPolicy),
      m_idleConnectionTimeout(idleConnectionTimeout), m_headerWaitTimeout(headerWaitTimeout),
      m_workerThreads(workerThreads)
{
    initWithBaseUriAndPort(baseUri, port);
}

SmartPtr<HttpServer> HttpServer::CreateOne(const std::wstring& fullUri, RestPolicy restPolicy,
                                           int idleConnectionTimeout, int headerWaitTimeout, ICoreLogging* logger,
                                           PreHandleCrossOriginIF* crossOriginHandler, ServerAuditProbeIF* auditProbe,
                                           int workerThreads)
{
    return SmartPtr<HttpServer>(new HttpServer(fullUri, restPolicy, idleConnectionTimeout, headerWaitTimeout, logger,
                                               crossOriginHandler, auditProbe, workerThreads));
}

SmartPtr<HttpServer> HttpServer::CreateOne(const std::wstring& baseUri, int port, RestPolicy restPolicy,
                                           int idleConnectionTimeout, int headerWaitTimeout, ICoreLogging* logger,
                                           PreHandleCrossOriginIF* crossOriginHandler, ServerAuditProbeIF* auditProbe,
                                           int workerThreads)
{
    return SmartPtr<HttpServer>(new HttpServer(baseUri, port, restPolicy, idleConnectionTimeout, headerWaitTimeout,
                                               logger, crossOriginHandler, auditProbe, workerThreads));
}

HttpServer::~HttpServer()
{
    StopServer();
}

void HttpServer::initWithFullUri(const std::wstring& fullUri)
{
    SplitUriResult parts = SplitUri(fullUri);
    m_baseUri = parts.base;
    int port = 0;
    if (ParsePortText(parts.portText, port))
        m_port = port;
    else if (SchemeIsHttps(fullUri))
    {
        m_port = 443;
        parts.portText = L"443";
    }
    else
    {
        m_port = 80;
        parts.portText = L"80";
    }
    m_fullUri = m_baseUri + L":" + parts.portText;
    m_baseUriUtf8 = ConvertString_WSTRING_to_UTF8(m_baseUri);
}

void HttpServer::initWithBaseUriAndPort(const std::wstring& baseUri, int port)
{
    // The base URI is taken unparsed, so it must not carry a port of its own: the number is
    // appended to it as it stands.
    m_baseUri = baseUri;
    m_port = port;
    m_fullUri = m_baseUri + L":" + std::to_wstring(port);
    m_baseUriUtf8 = ConvertString_WSTRING_to_UTF8(m_baseUri);
}

const std::wstring& HttpServer::GetFullUriForServer() const
{
    return m_fullUri;
}

void HttpServer::StartServer()
{
    if (m_impl)
        return;
    // The mask keeps the low 16 bits of the port, so 65616 would listen on 80.
    m_impl = new HttpSimpleServerImpl(m_baseUriUtf8, static_cast<unsigned short>(m_port & 0xFFFF), m_logger,
                                      m_crossOriginHandler, m_workerThreads, m_idleConnectionTimeout,
                                      m_headerWaitTimeout);
    // Stored first: a worker that cannot be created throws, and the back-end stays stoppable.
    m_impl->start();
}

void HttpServer::StartSecureServer(const std::wstring& certificateStoreName,
                                   const std::wstring& certificateSerialNumber, int minimumCertificateVersion)
{
    if (m_impl)
        return;
    auto* impl = new HttpServerImpl(m_restPolicy == RestEnabled, m_idleConnectionTimeout, m_headerWaitTimeout,
                                    m_logger, m_crossOriginHandler, m_auditProbe, m_fullUri);
    // A start that throws reaches the host with the back-end gone; it closes what it opened.
    try
    {
        impl->startSecure(certificateStoreName, certificateSerialNumber, minimumCertificateVersion,
                          static_cast<uint16_t>(m_port & 0xFFFF));
    }
    catch (...)
    {
        delete impl;
        throw;
    }
    m_impl = impl;
}

void HttpServer::StopServer()
{
    if (!m_impl)
        return;
    // The back-end is stopped while m_impl still points to it and deleted only after the pointer
    // is cleared, so a stopped server looks like one never started and can be started again.
    m_impl->stop();
    IHttpServerImpl* impl = m_impl;
    m_impl = nullptr;
    delete impl;
}

bool HttpServer::RegisterListener(HttpListener* listener)
{
    return m_impl ? m_impl->registerListener(listener) : false;
}

bool HttpServer::RemoveListener(HttpListener* listener)
{
    return m_impl ? m_impl->removeListener(listener) : true;
}

bool HttpServer::IsRunning() const
{
    return m_impl && m_impl->isRunning();
}

bool HttpServer::IsSecureServer() const
{
    return m_impl && m_impl->isSecureServer();
}

bool HttpServer::HasError() const
{
    return m_impl && m_impl->HasError();
}

void HttpServer::Respond(HttpListener* listener)
{
    (void)listener;
}
