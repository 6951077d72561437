#include "HttpSimpleListener.h"

#include "Http2PrefixedLogging.h"
#include "HttpSimpleServerImpl.h"
#include "HttpSimpleSession.h"

namespace vekhttpsimple
{
namespace
{
// The largest signed 32-bit value: the system takes it as its own maximum.
constexpr int c_listenBacklog = 2147483647;

constexpr const char* c_openFailedLine = "listener/open: boost::error: %s";
constexpr const char* c_reuseFailedLine = "listener/set_option(reuse_address): boost::error: %s";
constexpr const char* c_bindFailedLine = "listener/bind: boost::error: %s";
constexpr const char* c_listenFailedLine = "listener/listen: boost::error: %s";
constexpr const char* c_acceptFailedLine = "listener/on_accept: boost::error: %s";
} // namespace

listener::listener(net::io_context& ioContext, const tcp::endpoint& endpoint, HttpSimpleServerImpl* server,
                   ICoreLogging* logger, const SessionLimits& limits)
    : m_ioContext(ioContext), m_acceptor(net::make_strand(ioContext)), m_server(server), m_logger(logger),
      m_limits(limits)
{
    beast::error_code error;
    m_acceptor.open(endpoint.protocol(), error);
    if (error)
    {
        LogHttp2Error(m_logger, c_openFailedLine, error.message().c_str());
        m_failed = true;
        return;
    }
    // Lets a restart bind while the stopped server's connections linger in TIME_WAIT; on
    // Linux a port that another listening socket holds still fails to bind.
    m_acceptor.set_option(net::socket_base::reuse_address(true), error);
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
    m_acceptor.async_accept(net::make_strand(m_ioContext),
                            beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code error, tcp::socket socket)
{
    if (error)
        LogHttp2Error(m_logger, c_acceptFailedLine, error.message().c_str());
    else
        StartSession(std::move(socket), m_server, m_logger, m_limits);
    do_accept();
}
} // namespace vekhttpsimple
