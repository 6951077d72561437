#include "detail/WebSocketListener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "detail/CloseOnExec.h"
#include "detail/Http2PrefixedLogging.h"
#include "detail/WebSocketServerImpl.h"
#include "detail/WebSocketSession.h"

namespace vekwebsocket
{
namespace
{
constexpr auto c_openFailed = Http2Format("listener: failed to open the acceptor. Boost error: %s");
constexpr auto c_reuseFailed = Http2Format("listener: failed to set reuse_address option for the acceptor. Boost error: %s");
constexpr auto c_bindFailed = Http2Format("listener: failed to bind to the specified endpoint. Boost error: %s");
constexpr auto c_listenFailed = Http2Format("listener: acceptor has failed to start listening. Boost error: %s");
constexpr auto c_acceptFailed = Http2Format("listener:on_accept(): error has been reported by the boost layer. Boost error: %s");
constexpr auto c_notUpgrade = Http2Format("listener:on_accept(): got unexpected %s request to %s.");
constexpr auto c_noProcessor = Http2Format("listener:on_accept(): couldn't find processor for the specified URL.");
constexpr auto c_failuresSuppressed = Http2Format("listener:on_accept(): %lu further accept failures for lack of resources were not logged.");

// The pause after an accept that failed for lack of resources, doubled while it lasts.
constexpr unsigned c_firstBackOffMilliseconds = 10;
constexpr unsigned c_longestBackOffMilliseconds = 1000;

bool IsOutOfResources(const beast::error_code& error)
{
    if (error.category() != boost::system::system_category())
        return false;
    const int value = error.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// The same limit as the WebSocket handshake: a client that never finishes its upgrade
// request must not hold its connection open for ever.
constexpr std::chrono::seconds c_upgradeReadLimit{30};

// Bytes of the upgrade request read but not parsed yet: the header limit plus one read.
// Body bytes leave the buffer as they are parsed, so only framing that never ends (a chunk
// extension, a trailer) can reach it, and the connection is then dropped.
constexpr std::size_t c_upgradeHeaderLimit = 8192;
constexpr std::size_t c_upgradeUnparsedLimit = c_upgradeHeaderLimit + 8192;

// Reads one connection's upgrade request on the connection's own strand, so that a slow
// or silent client never holds up the worker, then hands the connection to a session.
class upgrade_reader : public std::enable_shared_from_this<upgrade_reader>
{
public:
    upgrade_reader(ICoreLogging* logger, net::ip::tcp::socket&& socket, WebSocketServerImpl* server)
        : m_logger(logger), m_stream(std::move(socket)), m_buffer(c_upgradeUnparsedLimit), m_server(server)
    {
    }

    void run()
    {
        m_stream.expires_after(c_upgradeReadLimit);
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&upgrade_reader::on_read, shared_from_this()));
    }

private:
    void on_read(beast::error_code error, std::size_t)
    {
        if (error)
            return drop();
        m_stream.expires_never();

        if (!websocket::is_upgrade(m_request))
        {
            const std::string method(m_request.method_string());
            const std::string target(m_request.target());
            LogHttp2Error(m_logger, c_notUpgrade, method.c_str(), target.c_str());
            return drop();
        }

        const std::string url(m_request.target());
        std::shared_ptr<session> newSession;
        {
            // Lookup and listing in one hold, so a release in between cannot leave the
            // session with the processor of a resource that is gone.
            ScopeLock guard(m_server->SessionLock());
            IWebSocketFrameProcessor* processor = m_server->GetProcessor(url);
            if (!processor)
            {
                LogHttp2Error(m_logger, c_noProcessor);
                return drop();
            }
            newSession = std::make_shared<session>(m_logger, std::move(m_stream), m_server, processor, m_request);
            if (!m_server->AddSession(url, newSession))
                return;
        }
        newSession->run();
    }

    // Closes the connection without an HTTP answer.
    void drop()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    ICoreLogging* m_logger;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    UpgradeRequest m_request;
    WebSocketServerImpl* m_server;
};
} // namespace

listener::listener(ILogging* logger, net::io_context& ioContext, const net::ip::tcp::endpoint& endpoint,
                   WebSocketServerImpl* server)
    : m_logger(logger), m_ioContext(ioContext), m_acceptor(net::make_strand(ioContext)), m_server(server),
      m_backOffTimer(m_acceptor.get_executor())
{
    // Each step runs only when the ones before it succeeded.
    const auto step = [this](beast::error_code error, const auto& failureLine) {
        if (error)
            LogHttp2Error(m_logger, failureLine, error.message().c_str());
        return !error;
    };
    beast::error_code error;
    if (!step(m_acceptor.open(endpoint.protocol(), error), c_openFailed))
        return;
    MarkCloseOnExec(m_acceptor.native_handle());
    if (!step(m_acceptor.set_option(net::socket_base::reuse_address(true), error), c_reuseFailed) ||
        !step(m_acceptor.bind(endpoint, error), c_bindFailed) ||
        !step(m_acceptor.listen(net::socket_base::max_listen_connections, error), c_listenFailed))
        return;
    m_listening = true;
}

unsigned short listener::port() const
{
    if (!m_listening)
        return 0;
    beast::error_code error;
    const net::ip::tcp::endpoint local = m_acceptor.local_endpoint(error);
    return error ? 0 : local.port();
}

void listener::do_accept()
{
    if (!m_listening)
        return;
    // Each connection gets a strand of its own.
    m_acceptor.async_accept(net::make_strand(m_ioContext),
                            beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code error, net::ip::tcp::socket socket)
{
    if (error && IsOutOfResources(error))
    {
        // The first failure of a run is logged, the others only counted.
        if (m_backOffMilliseconds == 0)
            LogHttp2Error(m_logger, c_acceptFailed, error.message().c_str());
        else
            ++m_suppressedFailures;
        return backOff();
    }
    endBackOff();
    if (error)
        LogHttp2Error(m_logger, c_acceptFailed, error.message().c_str());
    else
    {
        MarkCloseOnExec(socket.native_handle());
        std::make_shared<upgrade_reader>(m_logger, std::move(socket), m_server)->run();
    }
    do_accept();
}

void listener::backOff()
{
    m_backOffMilliseconds = m_backOffMilliseconds == 0
                                ? c_firstBackOffMilliseconds
                                : std::min(2 * m_backOffMilliseconds, c_longestBackOffMilliseconds);
    m_backOffTimer.expires_after(std::chrono::milliseconds(m_backOffMilliseconds));
    m_backOffTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (!error)
            self->do_accept();
    });
}

void listener::endBackOff()
{
    if (m_suppressedFailures > 0)
        LogHttp2Error(m_logger, c_failuresSuppressed, m_suppressedFailures);
    m_suppressedFailures = 0;
    m_backOffMilliseconds = 0;
}
} // namespace vekwebsocket
