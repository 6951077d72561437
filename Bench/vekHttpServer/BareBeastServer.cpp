// A minimal Boost.Beast asynchronous HTTP server, the anchor that the example host is
// measured against: one io_context run by N threads, a strand per connection. POST /echo
// answers with the request's body, like the example host's /echo; every other request gets
// the body of the example host's /hello.
//
//   vekBareBeastServer [--port N] [--workers N] [--read-buffer BYTES]
//
// --read-buffer reserves that much of each connection's read buffer up front; without it
// Beast reads in 512-byte pieces while the buffer stays small.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace
{
// The benchmark compares equal bodies: SecureHelloServer.cpp sends the same 25 bytes, so
// prepare_payload below yields Content-Length: 25 for each /hello.
const std::string c_body = "Hello from vekHttpServer\n";

// Runs a loop of Read, OnRead, OnWrite and back to Read, with one operation pending at a time, so
// the members need no lock. Each handler holds a shared_ptr to the connection; when one returns
// without starting the next operation, the last reference goes and the socket closes.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(tcp::socket&& socket, std::size_t readBuffer) : m_stream(std::move(socket))
    {
        if (readBuffer > 0)
            m_buffer.reserve(readBuffer);
    }

    void Start()
    {
        // Needs an owning shared_ptr already, so it cannot move into the constructor. The caller
        // is on the acceptor's strand; dispatch switches to the strand that came with the socket.
        net::dispatch(m_stream.get_executor(), beast::bind_front_handler(&Connection::Read, shared_from_this()));
    }

private:
    void Read()
    {
        // Beast parses into the message it is given, so the previous request's fields must go
        // first. m_buffer is kept: it may already hold the start of a pipelined request.
        m_request = {};
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        // A client that closes between requests also ends here, as end_of_stream.
        if (error)
        {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        m_response = {};
        m_response.result(http::status::ok);
        // Set before keep_alive below, which picks the Connection header by version: HTTP/1.0
        // needs "keep-alive" spelled out, 1.1 only "close".
        m_response.version(m_request.version());
        m_response.set(http::field::server, "Beast bench");
        // The target must match exactly: GET /echo or POST /echo?x=1 gets the hello body.
        if (m_request.method() == http::verb::post && m_request.target() == "/echo")
        {
            m_response.set(http::field::content_type, "application/octet-stream");
            m_response.body() = std::move(m_request.body());
        }
        else
        {
            m_response.set(http::field::content_type, "text/plain; charset=utf-8");
            m_response.body() = c_body;
        }
        m_response.prepare_payload();
        m_response.keep_alive(m_request.keep_alive());
        // async_write keeps only a reference, so the response is a member. With a Content-Length
        // set, need_eof is true just when the client asked to close.
        http::async_write(m_stream, m_response,
                          beast::bind_front_handler(&Connection::OnWrite, shared_from_this(), m_response.need_eof()));
    }

    void OnWrite(bool close, beast::error_code error, std::size_t)
    {
        if (error)
            return;
        if (close)
        {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        Read();
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
};

class Acceptor : public std::enable_shared_from_this<Acceptor>
{
public:
    Acceptor(net::io_context& ioContext, const tcp::endpoint& endpoint, std::size_t readBuffer)
        : m_ioContext(ioContext), m_acceptor(net::make_strand(ioContext)), m_readBuffer(readBuffer)
    {
        // These overloads throw, so a port in use ends the program before any thread starts.
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen(net::socket_base::max_listen_connections);
    }

    void Accept()
    {
        // A fresh strand for each socket lets connections run in parallel while each one's
        // handlers stay in sequence.
        m_acceptor.async_accept(net::make_strand(m_ioContext),
                                beast::bind_front_handler(&Acceptor::OnAccept, shared_from_this()));
    }

private:
    void OnAccept(beast::error_code error, tcp::socket socket)
    {
        if (!error)
            std::make_shared<Connection>(std::move(socket), m_readBuffer)->Start();
        Accept();
    }

    net::io_context& m_ioContext;
    tcp::acceptor m_acceptor;
    std::size_t m_readBuffer;
};
} // namespace

int main(int argc, char** argv)
{
    int port = 8081;
    int workers = 4;
    long readBuffer = 0;
    for (int index = 1; index + 1 < argc; index += 2)
    {
        const std::string option = argv[index];
        if (option == "--port")
            port = std::atoi(argv[index + 1]);
        else if (option == "--workers")
            workers = std::atoi(argv[index + 1]);
        else if (option == "--read-buffer")
            readBuffer = std::atol(argv[index + 1]);
    }
    // atoi yields 0 for text that is no number, so "--port abc" prints the usage.
    if (port <= 0 || port > 65535 || workers <= 0 || readBuffer < 0)
    {
        std::cerr << "usage: vekBareBeastServer [--port N] [--workers N] [--read-buffer BYTES]\n";
        return 2;
    }

    net::io_context ioContext(workers);
    // The pending accept's handler owns the acceptor once this temporary pointer is gone.
    std::make_shared<Acceptor>(ioContext,
                               tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                               static_cast<std::size_t>(readBuffer))
        ->Accept();

    net::signal_set stopSignals(ioContext, SIGINT, SIGTERM);
    // Stopping the context makes run() return in every worker, which lets the joins below finish.
    stopSignals.async_wait([&](beast::error_code, int) { ioContext.stop(); });

    std::vector<std::thread> threads;
    // Starts at 1 because the main thread is a worker too: 4 workers mean 3 new threads.
    for (int index = 1; index < workers; ++index)
        threads.emplace_back([&] { ioContext.run(); });
    ioContext.run();
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}
