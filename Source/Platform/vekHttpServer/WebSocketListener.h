#pragma once

// Private to the library: the WebSocket server's acceptor.

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "Logging.h"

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

    ICoreLogging* m_logger;
    boost::asio::io_context& m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    WebSocketServerImpl* m_server;
    bool m_listening = false;
};
} // namespace vekwebsocket
