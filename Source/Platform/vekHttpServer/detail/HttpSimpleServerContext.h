#pragma once

// The event loops of HttpSimpleServerImpl and the endpoint it listens on. Private to the
// library.

#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vekhttpsimple
{
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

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
} // namespace vekhttpsimple
