/*
 * Runs the plain HTTP server: resolves the host, sets up the acceptor, drives one event loop from
 * a set of worker threads and hands requests to registered listeners. start() arms the first
 * accept before it makes the workers, since a loop without work would return at once; stop() halts
 * the loop and joins them. Sessions call Dispatch on a worker, which looks the listener up under
 * m_lock and then runs it holding only that listener's own lock, shared. removeListener tries the
 * same lock exclusively, so a listener that is handling a request is not removed.
 */
#include "detail/HttpSimpleServerImpl.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include <shared_mutex>

#include <vekCore/Console.h>
#include <vekCore/StringConversion.h>
#include <vekCore/TextHelpers.h>

#include "HttpListener.h"
#include "detail/Http2PrefixedLogging.h"
#include "detail/HttpSimpleListener.h"
#include "detail/HttpSimpleServerContext.h"
#include "detail/ListenerDispatch.h"

namespace
{
constexpr const char* c_schemeSeparator = "://";

constexpr auto c_resolveFailedLine = Http2Format("Failed to resolve host from address [%s] and port [%d]");
constexpr auto c_resolverFailedLine = Http2Format("_resolveHost(): TCP resolver has failed for address %s and port %d");
constexpr auto c_workerStartingLine = Http2Format("HttpSimpleServerImpl: worker %p is starting. Number of active workers: %u");
constexpr auto c_workerLoopFailedLine = Http2Format("HttpSimpleServerImpl: worker %p left its event loop by an exception and runs it again: %s");
constexpr auto c_stopLine = Http2Format("HttpSimpleServerImpl: got stop() call. Numer of active workers: %u");
constexpr auto c_listenerNotFoundLine = Http2Format("removeListener(): specified listener %p has not been found");
constexpr const char* c_removalRefusedTrace = "Listener couldn't be locked for removal: %s";

// Releases a listener's lock held shared, once.
class SharedListenerHold
{
public:
    SharedListenerHold() = default;
    // A copy would unlock the same shared hold a second time.
    SharedListenerHold(const SharedListenerHold&) = delete;
    SharedListenerHold& operator=(const SharedListenerHold&) = delete;
    ~SharedListenerHold() { Release(); }

    // Takes the lock shared; it is released by Release or at the end of the scope.
    void Take(std::shared_ptr<std::shared_mutex> lock)
    {
        // Locked before it is stored, so that Release never unlocks a lock that was not taken. The
        // object must hold nothing yet: an earlier lock would be overwritten without being
        // unlocked.
        lock->lock_shared();
        m_lock = std::move(lock);
    }
    void Release() noexcept
    {
        if (m_lock)
            m_lock->unlock_shared();
        // Makes a second Release do nothing, so the destructor may follow an explicit call.
        m_lock.reset();
    }

private:
    // Shared ownership keeps the mutex alive until the unlock, even if registerListener puts a new
    // one in the map meanwhile.
    std::shared_ptr<std::shared_mutex> m_lock;
};
} // namespace

namespace vekhttpsimple
{
ServerContext::ServerContext(int concurrencyHint)
    : m_ioContext(concurrencyHint), m_endpoint(net::ip::address_v4::any(), 0)
{
}

ServerContext::ResolveResult ServerContext::resolve(const std::string& host, const std::string& portText)
{
    if (!m_endpoints.empty())
        return eAlreadyResolved;
    tcp::resolver resolver(m_resolverContext);
    // The synchronous form blocks the caller and needs no running loop, so it works before any
    // worker exists. Failures land in m_lastError instead of being thrown.
    const auto results = resolver.resolve(host, portText, tcp::resolver::canonical_name, m_lastError);
    if (m_lastError)
        return eResolverError;
    if (results.empty())
        return eNothingFound;
    for (const auto& entry : results)
        m_endpoints.push_back(entry);
    return eResolved;
}
} // namespace vekhttpsimple

HttpSimpleServerImpl::HttpSimpleServerImpl(const std::string& host, unsigned short port, ICoreLogging* logger,
                                           HttpServer::PreHandleCrossOriginIF* crossOriginHandler, int threadCount)
    : m_threadCount(threadCount), m_context(new vekhttpsimple::ServerContext(threadCount)), m_host(host),
      m_port(port), m_crossOriginHandler(crossOriginHandler), m_logger(logger)
{
}

HttpSimpleServerImpl::HttpSimpleServerImpl(const std::string& host, unsigned short port, ICoreLogging* logger,
                                           HttpServer::PreHandleCrossOriginIF* crossOriginHandler, int threadCount,
                                           int idleConnectionTimeout, int headerWaitTimeout)
    : HttpSimpleServerImpl(host, port, logger, crossOriginHandler, threadCount)
{
    // Zero or a negative number leaves the member's default in force. Both times are in seconds,
    // as start() converts them.
    if (idleConnectionTimeout > 0)
        m_idleConnectionTimeout = idleConnectionTimeout;
    if (headerWaitTimeout > 0)
        m_headerWaitTimeout = headerWaitTimeout;
}

int HttpSimpleServerImpl::GetIdleConnectionTimeout() const
{
    return m_idleConnectionTimeout;
}

int HttpSimpleServerImpl::GetHeaderWaitTimeout() const
{
    return m_headerWaitTimeout;
}

HttpSimpleServerImpl::~HttpSimpleServerImpl()
{
    if (!m_workers.empty())
    {
        // The loop must stop before the joins, because a pending accept would otherwise keep the
        // workers in run(). After stop() the list is empty and this block is skipped.
        m_context->m_ioContext.stop();
        for (std::thread& worker : m_workers)
            if (worker.joinable())
                worker.join();
    }
    // Destroying the event loops destroys every pending accept, read and write, and with
    // them the acceptor object and the connections, closing their sockets.
    delete m_context;
}

void HttpSimpleServerImpl::start()
{
    std::string host = m_host;
    const size_t schemeEnd = host.find(c_schemeSeparator);
    if (schemeEnd != std::string::npos)
        host.erase(0, schemeEnd + std::char_traits<char>::length(c_schemeSeparator));

    vekhttpsimple::tcp::endpoint endpoint(vekhttpsimple::net::ip::address_v4::any(), 0);
    if (_resolveHost(host, m_port))
        endpoint = m_context->m_endpoint;
    else
        LogHttp2Error(m_logger, c_resolveFailedLine, m_host.c_str(), static_cast<int>(m_port));

    const vekhttpsimple::SessionLimits limits{std::chrono::seconds(m_headerWaitTimeout),
                                              std::chrono::seconds(m_idleConnectionTimeout)};
    auto acceptor =
        std::make_shared<vekhttpsimple::listener>(m_context->m_ioContext, endpoint, this, m_logger, limits);
    m_hasError = acceptor->failed();
    if (!m_hasError)
        acceptor->do_accept();
    // From here on only the pending accept owns the acceptor object; if the set-up failed, this
    // destroys it.
    acceptor.reset();

    // With a thread count of zero or less no worker is made, and the accept stays pending until
    // something runs the loop.
    if (m_hasError || m_threadCount <= 0)
        return;
    for (int32_t index = 0; index < m_threadCount; ++index)
    {
        try
        {
            m_workers.emplace_back([this] { runWorker(); });
        }
        catch (const std::system_error&)
        {
            // Callers see this one code whatever the system reported. Workers made before the
            // failure stay in m_workers and keep running until stop() or the destructor joins
            // them.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }
}

bool HttpSimpleServerImpl::_resolveHost(const std::string& host, unsigned short port)
{
    const std::string portText = std::to_string(port);
    const auto result = m_context->resolve(host, portText);
    if (result != vekhttpsimple::ServerContext::eResolved)
    {
        LogHttp2Error(m_logger, c_resolverFailedLine, host.c_str(), static_cast<int>(port));
        return false;
    }
    // The resolver may return several addresses; only the first is listened on.
    m_context->m_endpoint = m_context->m_endpoints.front().endpoint();
    return true;
}

void HttpSimpleServerImpl::runWorker()
{
    // fetch_add returns the count before this worker, so the first one logs 0.
    const uint32_t before = m_activeWorkers.fetch_add(1);
    LogHttp2Debug(m_logger, c_workerStartingLine, static_cast<void*>(this), before);
    // An exception out of a completion handler must not end the thread, nor the process:
    // the connection it belonged to is gone, the loop runs on.
    for (;;)
    {
        try
        {
            // Returns normally once the loop is stopped or has no work left. After an exception it
            // may be called again without a restart().
            m_context->m_ioContext.run();
            break;
        }
        catch (const std::exception& failure)
        {
            LogHttp2Error(m_logger, c_workerLoopFailedLine, static_cast<void*>(this), failure.what());
        }
        catch (...)
        {
            LogHttp2Error(m_logger, c_workerLoopFailedLine, static_cast<void*>(this), "unknown exception");
        }
    }
    m_activeWorkers.fetch_sub(1);
}

// Must not be called on a worker, for example from a request handler, because that thread would
// then join itself. A handler already running is waited for; work still queued is not run.
void HttpSimpleServerImpl::stop()
{
    LogHttp2Error(m_logger, c_stopLine, m_activeWorkers.load());
    m_context->m_ioContext.stop();
    for (std::thread& worker : m_workers)
        worker.join();
    // Lets a second stop() or the destructor find nothing to join.
    m_workers.clear();
}

bool HttpSimpleServerImpl::isRunning() const
{
    return m_isRunning;
}

bool HttpSimpleServerImpl::HasError() const
{
    return m_hasError;
}

bool HttpSimpleServerImpl::isSecureServer() const
{
    return false;
}

void HttpSimpleServerImpl::_DieDueToError()
{
    m_hasError = true;
    m_isRunning = false;
}

void HttpSimpleServerImpl::_SetIsRunning()
{
    m_isRunning = true;
}

bool HttpSimpleServerImpl::registerListener(HttpListener* listener)
{
    ScopeLock hold(m_lock);
    auto lock = std::make_shared<std::shared_mutex>();
    const std::string operationUri = ConvertString_WSTRING_to_UTF8(listener->GetOperationURI());
    m_listenerLocks[listener] = std::move(lock);
    // A later listener with the same URI takes the earlier one's place in the lookup.
    m_listenersByUri[operationUri] = listener;
    return true;
}

bool HttpSimpleServerImpl::removeListener(HttpListener* listener)
{
    ScopeLock hold(m_lock);
    auto entry = m_listenerLocks.find(listener);
    if (entry == m_listenerLocks.end())
    {
        LogHttp2Debug(m_logger, c_listenerNotFoundLine, static_cast<void*>(listener));
        // An unknown listener counts as removed; false is returned only while it is in use.
        return true;
    }
    // Waiting for the lock instead would keep m_lock, and with it all dispatching, blocked until
    // the handler ends.
    if (!entry->second->try_lock())
    {
        const std::string operation = ConvertString_WSTRING_to_UTF8(listener->GetOperation());
        Console::Debug(c_removalRefusedTrace, operation.c_str());
        return false;
    }
    // Unlocked because a mutex must not be destroyed while locked. No request can slip in before
    // the erase, since the shared hold is taken only under m_lock, which is still held.
    entry->second->unlock();
    m_listenerLocks.erase(entry);
    m_listenersByUri.erase(ConvertString_WSTRING_to_UTF8(listener->GetOperationURI()));
    return true;
}

void HttpSimpleServerImpl::Dispatch(SmartPtr<HttpMessage> message)
{
    std::string requestedResource;
    HttpListener* listener = nullptr;
    {
        // Covers the lookup alone, so that a slow handler does not hold up other requests.
        ScopeLock hold(m_lock);
        listener = LookupListener(
            message->GetRequestURL(), m_fallbackToParent,
            [this](const std::string& candidate) -> HttpListener* {
                const auto found = m_listenersByUri.find(candidate);
                return found == m_listenersByUri.end() ? nullptr : found->second;
            },
            requestedResource);
    }
    if (!requestedResource.empty())
        message->SetRequestedResource(requestedResource);
    // The listener may be null here; the callee answers that with 404.
    DispatchRequestToListener(listener, std::move(message));
}

void HttpSimpleServerImpl::DispatchRequestToListener(HttpListener* listener, SmartPtr<HttpMessage> message)
{
    const bool encrypted = IsEncryptedRequest(*message);
    std::string keyMaterial;
    // On failure the session sends whatever answer the message holds by then.
    if (encrypted && !DecryptRequestForDispatch(message, keyMaterial, m_logger, c_plainQxcrtLines))
        return;

    // Declared outside the block below so that the hold outlasts m_lock and spans the handler's
    // run.
    SharedListenerHold listenerHold;
    {
        ScopeLock hold(m_lock);
        // Searched by pointer value only: the listener may have been removed since the lookup, so
        // it must not be dereferenced before it is found here.
        const auto entry = listener ? m_listenerLocks.find(listener) : m_listenerLocks.end();
        // Also a listener removed after the lookup: never encrypted, no "QXCRT" header.
        if (entry == m_listenerLocks.end())
        {
            message->Respond(eHttpStatusCode_NotFound);
            return;
        }
        // Cannot block for long: the exclusive lock is held only inside removeListener, which
        // needs m_lock as well.
        listenerHold.Take(entry->second);
    }
    try
    {
        CrossOriginStepAndHandle(listener, m_crossOriginHandler, message);
        // The encryption does not use the listener, so it can already be removed meanwhile.
        listenerHold.Release();
        if (encrypted)
            EncryptResponseForDispatch(message, keyMaterial, m_logger, c_plainQxcrtLines);
    }
    catch (const std::exception& failure)
    {
        // Does nothing if the encryption threw, as the hold was released before it. Exceptions not
        // derived from std::exception pass through, the hold's destructor unlocks, and runWorker
        // catches them.
        listenerHold.Release();
        message->RespondWithError(eHttpStatusCode_InternalServerError, failure.what());
    }
}

void HttpSimpleServerImpl::ParseRequestArgs(const std::string& query, SmartPtr<HttpMessage>& message)
{
    for (const std::string& part : SplitString(query.data(), query.size(), '&'))
    {
        const std::vector<std::string> elements = SplitString(part.data(), part.size(), '=');
        // "a" and "a=" carry a name only; an empty part carries nothing.
        if (elements.empty())
            continue;
        // "a=1&b" adds a with the value "1" and b with an empty value. Nothing is percent-decoded
        // here.
        message->AddRequestArgument(elements[0], elements.size() > 1 ? elements[1] : std::string());
    }
}
