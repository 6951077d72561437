#pragma once

// Private to the library: the WebSocket server's acceptor.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "../Logging.h"

class WebSocketServerImpl;

namespace vekwebsocket
{
class listener : public std::enable_shared_from_this<listener>
{
public:
    // Opens, configures, binds and listens; a failed step is logged and the listener stays idle.
    listener(ILogging* logger, boost::asio::io_context& ioContext, const boost::asio::ip::tcp::endpoint& endpoint,
             WebSocketServerImpl* server);

    void do_accept();
    // The bound port, or 0 when the listener does not listen.
    unsigned short port() const;

private:
    void on_accept(boost::beast::error_code error, boost::asio::ip::tcp::socket socket);
    // Out of descriptors or memory: retry after a growing pause instead of at once.
    void backOff();
    void endBackOff();

    ICoreLogging* m_logger;
    boost::asio::io_context& m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    WebSocketServerImpl* m_server;
    bool m_listening = false;

    // On the acceptor's strand. The timer goes with the io_context; a stop never waits on it.
    boost::asio::steady_timer m_backOffTimer;
    unsigned m_backOffMilliseconds = 0;
    unsigned long m_suppressedFailures = 0;
};
} // namespace vekwebsocket
