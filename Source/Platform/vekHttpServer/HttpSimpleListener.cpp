/*
 * Opens, binds and listens on one TCP endpoint in the constructor, then accepts connections in a
 * chain in which each completion starts the next accept. Each pending accept or timer wait holds a
 * shared_ptr to the listener, and that keeps the object alive, so it must be owned by a shared_ptr
 * before the first do_accept. When the system runs out of descriptors or memory, the chain goes
 * through a timer instead of straight back to the accept. Acceptor and timer share one strand, so
 * their handlers never touch the failure count at the same time.
 */
#include "detail/HttpSimpleListener.h"

#include <algorithm>

#include "detail/CloseOnExec.h"
#include "detail/Http2PrefixedLogging.h"
#include "detail/HttpSimpleServerImpl.h"
#include "detail/HttpSimpleSession.h"

namespace vekhttpsimple
{
namespace
{
// The largest signed 32-bit value: the system takes it as its own maximum.
constexpr int c_listenBacklog = 2147483647;

constexpr auto c_openFailedLine = Http2Format("listener/open: boost::error: %s");
constexpr auto c_reuseFailedLine = Http2Format("listener/set_option(reuse_address): boost::error: %s");
constexpr auto c_bindFailedLine = Http2Format("listener/bind: boost::error: %s");
constexpr auto c_listenFailedLine = Http2Format("listener/listen: boost::error: %s");
constexpr auto c_acceptFailedLine = Http2Format("listener/on_accept: boost::error: %s");
constexpr auto c_acceptSuppressedLine = Http2Format("listener/on_accept: %u further failures while out of resources were not logged");

// Waits double from the first value up to the longest: 10, 20, 40, 80, 160, 320, 640 and then 1000
// ms, since 1280 is cut.
constexpr std::chrono::milliseconds c_firstBackOff{10};
constexpr std::chrono::milliseconds c_longestBackOff{1000};

bool IsOutOfResources(const beast::error_code& error)
{
    namespace errc = boost::system::errc;
    // These are portable conditions, so the platform's own codes, such as EMFILE, match through
    // their category's mapping.
    return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
           error == errc::no_buffer_space || error == errc::not_enough_memory;
}
} // namespace

listener::listener(net::io_context& ioContext, const tcp::endpoint& endpoint, HttpSimpleServerImpl* server,
                   ICoreLogging* logger, const SessionLimits& limits)
    : m_ioContext(ioContext), m_acceptor(net::make_strand(ioContext)), m_server(server), m_logger(logger),
      m_limits(limits), m_backOffTimer(m_acceptor.get_executor())
{
    beast::error_code error;
    m_acceptor.open(endpoint.protocol(), error);
    if (error)
    {
        LogHttp2Error(m_logger, c_openFailedLine, error.message().c_str());
        m_failed = true;
        return;
    }
    MarkCloseOnExec(m_acceptor.native_handle());
    // Lets a restart bind while the stopped server's connections linger in TIME_WAIT; on
    // Linux a port that another listening socket holds still fails to bind.
    m_acceptor.set_option(net::socket_base::reuse_address(true), error);
    // Not fatal: the bind below may still succeed without the option, so m_failed stays false.
    if (error)
        LogHttp2Error(m_logger, c_reuseFailedLine, error.message().c_str());
    m_acceptor.bind(endpoint, error);
    if (error)
    {
        LogHttp2Error(m_logger, c_bindFailedLine, error.message().c_str());
        m_failed = true;
        return;
    }
    m_acceptor.listen(c_listenBacklog, error);
    if (error)
    {
        LogHttp2Error(m_logger, c_listenFailedLine, error.message().c_str());
        m_failed = true;
    }
}

void listener::do_accept()
{
    m_server->_SetIsRunning();
    // Each accepted socket gets a strand of its own: handlers of one connection run one at a time,
    // while different connections run in parallel on the workers.
    m_acceptor.async_accept(net::make_strand(m_ioContext),
                            beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code error, tcp::socket socket)
{
    // Retrying at once would most likely fail again and keep a worker spinning, so these errors
    // wait first.
    if (error && IsOutOfResources(error))
    {
        back_off(error);
        return;
    }
    end_failure_run();
    if (error)
        LogHttp2Error(m_logger, c_acceptFailedLine, error.message().c_str());
    else
    {
        MarkCloseOnExec(socket.native_handle());
        StartSession(std::move(socket), m_server, m_logger, m_limits);
    }
    // Reached after other errors too: one failed connection does not end the accepting.
    do_accept();
}

void listener::back_off(const beast::error_code& error)
{
    // Only the first failure of a run is logged here; the rest are counted for end_failure_run.
    if (m_failuresInRun++ == 0)
    {
        LogHttp2Error(m_logger, c_acceptFailedLine, error.message().c_str());
        m_backOff = c_firstBackOff;
    }
    else
        m_backOff = std::min(m_backOff * 2, c_longestBackOff);
    // Stopping the event loop drops this wait with everything else: nobody waits on it.
    m_backOffTimer.expires_after(m_backOff);
    m_backOffTimer.async_wait([self = shared_from_this()](beast::error_code) { self->do_accept(); });
}

void listener::end_failure_run()
{
    // The first failure already has its line: a run of 5 reports 4 more, a run of 1 reports
    // nothing.
    if (m_failuresInRun > 1)
        LogHttp2Error(m_logger, c_acceptSuppressedLine, m_failuresInRun - 1);
    m_failuresInRun = 0;
}
} // namespace vekhttpsimple
