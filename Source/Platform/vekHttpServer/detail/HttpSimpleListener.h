#pragma once

// The acceptor object of the plain back-end (not an HttpListener): it opens, binds and
// listens when made, then accepts one connection at a time for as long as an accept is
// pending on it. Private to the library.

#include <chrono>
#include <memory>

#include "../Logging.h"
#include "HttpSimpleServerContext.h"
#include "HttpSimpleSession.h"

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
    // While the process is out of descriptors or memory, accepting again at once would only
    // fail again: wait a little, longer each time, and log the run once.
    void back_off(const beast::error_code& error);
    void end_failure_run();

    net::io_context& m_ioContext;
    tcp::acceptor m_acceptor;
    HttpSimpleServerImpl* m_server;
    ICoreLogging* m_logger;
    bool m_failed = false;
    SessionLimits m_limits;
    net::steady_timer m_backOffTimer;
    std::chrono::milliseconds m_backOff{0};
    unsigned m_failuresInRun = 0;
};
} // namespace vekhttpsimple
