#pragma once

// The acceptor object of the plain back-end (not an HttpListener): it opens, binds and
// listens when made, then accepts one connection at a time for as long as an accept is
// pending on it. Private to the library.

#include <memory>

#include "HttpSimpleServerContext.h"
#include "HttpSimpleSession.h"
#include "Logging.h"

class HttpSimpleServerImpl;

namespace vekhttpsimple
{
class listener : public std::enable_shared_from_this<listener>
{
public:
    listener(net::io_context& ioContext, const tcp::endpoint& endpoint, HttpSimpleServerImpl* server,
             ICoreLogging* logger, const SessionLimits& limits);

    void do_accept();
    bool failed() const { return m_failed; }

private:
    void on_accept(beast::error_code error, tcp::socket socket);

    net::io_context& m_ioContext;
    tcp::acceptor m_acceptor;
    HttpSimpleServerImpl* m_server;
    ICoreLogging* m_logger;
    bool m_failed = false;
    SessionLimits m_limits;
};
} // namespace vekhttpsimple
