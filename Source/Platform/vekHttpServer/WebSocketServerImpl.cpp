/*
 * Keeps the table of resources, each with its processor and its sessions, and runs the io_context
 * workers that serve them. After start has opened a listener, sessions enter the table through
 * AddSession and leave through RemoveSession, while pushes, releases and stop go through the same
 * lists under m_lock. That lock is taken again by a thread already holding it: Close, called under
 * it, reaches RemoveSession. stop is the last step, since neither the started nor the stopping
 * flag is cleared here.
 */
#include "detail/WebSocketServerImpl.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <vekCore/Time.h>

#include "detail/Http2PrefixedLogging.h"
#include "detail/WebSocketListener.h"
#include "detail/WebSocketSession.h"

namespace
{
constexpr auto c_startedTwice = Http2Format("WebSocketServerImpl: start() called more than once, m_isStarted is set");
constexpr auto c_startingListener = Http2Format("WebSocketServerImpl: starting the listener. Number of requested worker threads: %u");
constexpr auto c_processorNotFound = Http2Format("WebSocketServerImpl: GetProcessor() processor not found.");
constexpr auto c_alreadyRegistered = Http2Format("Web Socket Server resource '%s' already registered with a processor");
constexpr auto c_workerFailed = Http2Format("WebSocketServerImpl: worker caught an exception: %s");

constexpr const char* c_invalidPort = "invalid stoi argument";
constexpr const char* c_portOutOfRange = "stoi argument out of range";

constexpr int c_stopPollMilliseconds = 5;
// A close waits at most 2 s for its peer; this leaves room for the worker to run them all.
constexpr std::chrono::seconds c_stopCloseLimit{5};

// A null logger stays null through the conversion, and the logging helpers then write nothing.
ICoreLogging* CoreLogger(ILogging* logger)
{
    return logger;
}
} // namespace

// Text after the digits is ignored: " +8080abc" gives 8080 and "-1" gives -1, while "3000000000"
// is a number but exceeds an int, so it throws std::out_of_range.
int ParseWebSocketPortText(const char* text)
{
    if (!text)
        throw std::invalid_argument(c_invalidPort);
    const char* cursor = text;
    while (std::isspace(static_cast<unsigned char>(*cursor)))
        ++cursor;
    const char* number = cursor;
    if (*cursor == '+' || *cursor == '-')
        ++cursor;
    // strtoll returns 0 both for "0" and for text without digits, so the missing digit is caught
    // here.
    if (!std::isdigit(static_cast<unsigned char>(*cursor)))
        throw std::invalid_argument(c_invalidPort);
    // strtoll sets errno only on overflow and never clears it; an old ERANGE would reject a good
    // port.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number, &end, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range(c_portOutOfRange);
    return static_cast<int>(value);
}

// The port text is parsed here, so a bad one throws at construction; the address stays text until
// start parses it.
WebSocketServerImpl::WebSocketServerImpl(ILogging* logger, const char* address, const char* port)
    : m_logger(logger), m_address(address ? address : ""), m_port(ParseWebSocketPortText(port)),
      m_listenAddress(boost::asio::ip::address_v4::any()), m_resources(8)
{
    m_resources.max_load_factor(1.0f);
}

WebSocketServerImpl::~WebSocketServerImpl()
{
    if (IsRunning())
        stop();
    // Sessions hold sockets of the io_context: the table goes first.
    m_resources.clear();
}

void WebSocketServerImpl::start()
{
    if (m_isStarted)
    {
        LogHttp2Debug(CoreLogger(m_logger), c_startedTwice);
        return;
    }
    // Set before the steps that can throw, so a start that failed counts as the one start and a
    // second call only logs.
    m_isStarted = true;

    // Throws when the text is not a numeric address; host names are not resolved.
    m_listenAddress = boost::asio::ip::make_address(m_address);
    LogHttp2Debug(CoreLogger(m_logger), c_startingListener, static_cast<unsigned>(m_threadCount));

    // Only the low 16 bits count: 65616 listens on 80, and -1 on 65535.
    const boost::asio::ip::tcp::endpoint endpoint(m_listenAddress, static_cast<unsigned short>(m_port & 0xFFFF));
    auto acceptor = std::make_shared<vekwebsocket::listener>(m_logger, m_ioContext, endpoint, this);
    m_listeningPort = acceptor->port();
    // The accept has to be pending before a worker calls run, which returns as soon as the
    // io_context has no work.
    acceptor->do_accept();

    // std::thread reports a thread it cannot create as resource_unavailable_try_again.
    for (int index = 0; index < m_threadCount; ++index)
        m_workers.emplace_back(&WebSocketServerImpl::runWorker, this);
}

void WebSocketServerImpl::stop()
{
    // These references keep the sessions alive while Close takes them out of the table.
    std::vector<std::shared_ptr<vekwebsocket::session>> sessions;
    {
        ScopeLock guard(m_lock);
        m_isStopping = true;
        // Collected first: a processor called from Close may change the table.
        for (auto& entry : m_resources)
            sessions.insert(sessions.end(), entry.second.m_sessions.begin(), entry.second.m_sessions.end());
        for (auto& session : sessions)
            session->Close();
    }

    // The closes run on the worker; each is bounded, and so is the wait for them.
    const auto deadline = std::chrono::steady_clock::now() + c_stopCloseLimit;
    // The wait runs without m_lock, because the worker needs it to take sessions off their lists.
    // If the limit passes, the remaining closes are abandoned.
    while (IsRunning() && (m_pendingCloses.load() > 0 || AnySessionListed()) &&
           std::chrono::steady_clock::now() < deadline)
        vekSleep(c_stopPollMilliseconds);

    // Makes run return without waiting for pending operations, so that the joins below can finish.
    m_ioContext.stop();
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
    m_workers.clear();
}

bool WebSocketServerImpl::AnySessionListed()
{
    ScopeLock guard(m_lock);
    for (const auto& entry : m_resources)
        if (!entry.second.m_sessions.empty())
            return true;
    return false;
}

bool WebSocketServerImpl::RegisterWebSocketResource(const std::string& resource, IWebSocketFrameProcessor* processor)
{
    ScopeLock guard(m_lock);
    if (m_resources.find(resource) != m_resources.end())
    {
        LogHttp2Error(CoreLogger(m_logger), c_alreadyRegistered, resource.c_str());
        return false;
    }
    m_resources.emplace(resource, WebSocketResource{processor, {}});
    return true;
}

void WebSocketServerImpl::ReleaseWebSocketResource(const std::string& resource)
{
    ScopeLock guard(m_lock);
    const auto found = m_resources.find(resource);
    if (found == m_resources.end())
        return;
    // A copy, because Close reaches RemoveSession, which erases from the very list being walked.
    const auto sessions = found->second.m_sessions;
    for (const auto& session : sessions)
        session->Close();
    // By name again: a processor called from Close may have changed the table.
    m_resources.erase(resource);
}

void WebSocketServerImpl::PushNotification(const std::string& resource, const SmartPtr<WebSockFrame>& frame)
{
    ScopeLock guard(m_lock);
    const auto found = m_resources.find(resource);
    if (found == m_resources.end())
        return;
    // The list can be walked in place: WriteAsync only queues, and even an overflowing session is
    // detached later, on its strand.
    for (const auto& session : found->second.m_sessions)
        session->WriteAsync(frame);
}

IWebSocketFrameProcessor* WebSocketServerImpl::GetProcessor(const std::string& resource)
{
    ScopeLock guard(m_lock);
    const auto found = m_resources.find(resource);
    if (found == m_resources.end())
    {
        LogHttp2Error(CoreLogger(m_logger), c_processorNotFound);
        return nullptr;
    }
    return found->second.m_processor;
}

bool WebSocketServerImpl::AddSession(const std::string& resource,
                                     const std::shared_ptr<vekwebsocket::session>& session)
{
    ScopeLock guard(m_lock);
    // stop sets this flag and collects the sessions in one hold of the lock, so a new session is
    // either closed there or refused here.
    if (m_isStopping)
        return false;
    const auto found = m_resources.find(resource);
    if (found == m_resources.end())
        return false;
    found->second.m_sessions.push_back(session);
    return true;
}

// The list is found by the processor pointer, as no resource name is passed. A session that is not
// listed changes nothing.
void WebSocketServerImpl::RemoveSession(IWebSocketFrameProcessor* processor, vekwebsocket::session* session)
{
    ScopeLock guard(m_lock);
    for (auto& entry : m_resources)
    {
        if (entry.second.m_processor != processor)
            continue;
        auto& sessions = entry.second.m_sessions;
        for (auto listed = sessions.begin(); listed != sessions.end(); ++listed)
        {
            if (listed->get() == session)
            {
                // The iterator is invalid after this, hence the break. The session itself lives
                // on, since the caller's copied list or running handler still refers to it.
                sessions.erase(listed);
                break;
            }
        }
        return;
    }
}

void WebSocketServerImpl::runWorker()
{
    // An exception from a handler must not end the process; the worker carries on until stopped.
    for (;;)
    {
        try
        {
            // Returns normally once stopped or out of work. After an exception it may be called
            // again without a restart, and the handlers still queued then run.
            m_ioContext.run();
            return;
        }
        catch (const std::exception& failure)
        {
            LogHttp2Error(CoreLogger(m_logger), c_workerFailed, failure.what());
        }
    }
}
