#pragma once

// The machinery behind HttpSimpleServerImpl: its server context, the acceptor object and
// the connections. Private to the library.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Logging.h"

class HttpSimpleServerImpl;

namespace vekhttpsimple
{
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The back-end's event loops and the endpoint it listens on.
class ServerContext
{
public:
    enum ResolveResult
    {
        eResolved = 0,
        eAlreadyResolved = 1,
        eNothingFound = 2,
        eResolverError = 3,
    };

    explicit ServerContext(int concurrencyHint);

    // Resolves once: later calls keep what the first successful one found.
    ResolveResult resolve(const std::string& host, const std::string& portText);

    net::io_context m_ioContext;
    tcp::endpoint m_endpoint;
    net::io_context m_resolverContext;
    std::vector<tcp::resolver::results_type::value_type> m_endpoints;
    boost::system::error_code m_lastError;
};

// The acceptor object: opens, binds and listens when made, then accepts one connection
// at a time for as long as an accept is pending on it.
class listener : public std::enable_shared_from_this<listener>
{
public:
    listener(net::io_context& ioContext, const tcp::endpoint& endpoint, HttpSimpleServerImpl* server,
             ICoreLogging* logger);

    void do_accept();
    bool failed() const { return m_failed; }

private:
    void on_accept(beast::error_code error, tcp::socket socket);

    net::io_context& m_ioContext;
    tcp::acceptor m_acceptor;
    HttpSimpleServerImpl* m_server;
    ICoreLogging* m_logger;
    bool m_failed = false;
};

// Starts a connection on the accepted socket, whose executor is the connection's strand.
void StartSession(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger);
} // namespace vekhttpsimple
