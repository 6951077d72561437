// A minimal Boost.Beast asynchronous HTTP server, the anchor that the example host is
// measured against: one io_context run by N threads, a strand per connection. POST /echo
// answers with the request's body, like the example host's /echo; every other request gets
// the body of the example host's /hello.
//
//   vekBareBeastServer [--port N] [--workers N] [--read-buffer BYTES]
//                      [--certificate PEM --key PEM]
//
// --read-buffer reserves that much of each connection's read buffer up front; without it
// Beast reads in 512-byte pieces while the buffer stays small. With a certificate and its
// key the server speaks HTTPS (TLS 1.2 and up) instead.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace
{
const std::string c_body = "Hello from vekHttpServer\n";

// Stream is beast::tcp_stream or beast::ssl_stream<beast::tcp_stream>.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>
{
public:
    // The arguments after readBuffer go straight to the stream's constructor: the socket alone for
    // plain TCP, the socket and the TLS context for HTTPS.
    template <class... Arguments>
    Connection(std::size_t readBuffer, Arguments&&... arguments) : m_stream(std::forward<Arguments>(arguments)...)
    {
        if (readBuffer > 0)
            m_buffer.reserve(readBuffer);
    }

    // Call it only on an object a shared_ptr already owns: shared_from_this throws before that, so
    // the constructor cannot do this work.
    void Start()
    {
        // The stream's executor is the strand the socket was accepted on. Entering it here keeps
        // this connection's handlers from running at once on two of the threads that run the
        // io_context.
        net::dispatch(m_stream.get_executor(), [self = this->shared_from_this()] { self->Handshake(); });
    }

private:
    using std::enable_shared_from_this<Connection<Stream>>::shared_from_this;
    // Tested with if constexpr, so the branch for the other stream type is not instantiated;
    // tcp_stream has no async_handshake and would not compile there.
    static constexpr bool c_secure = !std::is_same_v<Stream, beast::tcp_stream>;

    void Handshake()
    {
        if constexpr (c_secure)
            m_stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code error) {
                // After a failed handshake nothing new is started: the lambda held the last
                // reference, so the connection is destroyed and its socket closes.
                if (!error)
                    self->Read();
            });
        else
            Read();
    }

    // Ends the sending side only. No operation follows, so the object goes, and the socket with
    // it, once the calling handler drops its reference.
    void Close()
    {
        beast::error_code ignored;
        if constexpr (c_secure)
            m_stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
        else
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void Read()
    {
        // A fresh message, so that no field or body of the previous request remains. m_buffer is
        // kept on purpose: it may already hold the start of the next pipelined request.
        m_request = {};
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&Connection::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        // Also the normal end of a kept-alive connection: a client that closes between requests
        // arrives here as end_of_stream.
        if (error)
            return Close();
        m_response = {};
        m_response.result(http::status::ok);
        m_response.version(m_request.version());
        m_response.set(http::field::server, "Beast bench");
        // The target is compared whole, so "/echo?x=1" or a GET of /echo gets the hello text.
        if (m_request.method() == http::verb::post && m_request.target() == "/echo")
        {
            m_response.set(http::field::content_type, "application/octet-stream");
            // Moved, not copied. Only the body is taken: the request's version and fields stay
            // readable for keep_alive below, and Read resets the rest.
            m_response.body() = std::move(m_request.body());
        }
        else
        {
            m_response.set(http::field::content_type, "text/plain; charset=utf-8");
            m_response.body() = c_body;
        }
        // Derives Content-Length from the body, so it must come after the body is set.
        m_response.prepare_payload();
        // Follows the client's wish: HTTP/1.1 stays open unless it sent "Connection: close",
        // HTTP/1.0 closes unless it asked for keep-alive.
        m_response.keep_alive(m_request.keep_alive());
        // The write refers to m_response until OnWrite runs, hence a member and not a local.
        // need_eof is true when the connection must close after this response.
        http::async_write(m_stream, m_response,
                          beast::bind_front_handler(&Connection::OnWrite, shared_from_this(), m_response.need_eof()));
    }

    void OnWrite(bool close, beast::error_code error, std::size_t)
    {
        if (error)
            return;
        if (close)
            return Close();
        // The next read starts only after the response is out, so pipelined requests are answered
        // in order and one request and one response per connection are enough.
        Read();
    }

    Stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    http::response<http::string_body> m_response;
};

// Kept alive by the handler of the pending accept, which holds a shared_ptr to it; main keeps
// none.
class Acceptor : public std::enable_shared_from_this<Acceptor>
{
public:
    Acceptor(net::io_context& ioContext, const tcp::endpoint& endpoint, std::size_t readBuffer, ssl::context* tls)
        : m_ioContext(ioContext), m_acceptor(net::make_strand(ioContext)), m_readBuffer(readBuffer), m_tls(tls)
    {
        // These overloads throw on failure, for instance when the port is taken.
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen(net::socket_base::max_listen_connections);
    }

    void Accept()
    {
        // The new socket gets a strand of its own, apart from the acceptor's, so connections can
        // run in parallel.
        m_acceptor.async_accept(net::make_strand(m_ioContext),
                                beast::bind_front_handler(&Acceptor::OnAccept, shared_from_this()));
    }

private:
    void OnAccept(beast::error_code error, tcp::socket socket)
    {
        if (!error && m_tls)
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(m_readBuffer, std::move(socket), *m_tls)
                ->Start();
        else if (!error)
            std::make_shared<Connection<beast::tcp_stream>>(m_readBuffer, std::move(socket))->Start();
        Accept();
    }

    net::io_context& m_ioContext;
    tcp::acceptor m_acceptor;
    std::size_t m_readBuffer;
    // Null means plain HTTP. Not owned: main holds the context.
    ssl::context* m_tls;
};
} // namespace

int main(int argc, char** argv)
{
    int port = 8081;
    int workers = 4;
    long readBuffer = 0;
    std::string certificate, key;
    // Options are read in pairs: a last one without a value is ignored, and so is an unknown one
    // with its value.
    for (int index = 1; index + 1 < argc; index += 2)
    {
        const std::string option = argv[index];
        if (option == "--port")
            port = std::atoi(argv[index + 1]);
        else if (option == "--workers")
            workers = std::atoi(argv[index + 1]);
        else if (option == "--read-buffer")
            readBuffer = std::atol(argv[index + 1]);
        else if (option == "--certificate")
            certificate = argv[index + 1];
        else if (option == "--key")
            key = argv[index + 1];
    }
    // Certificate and key come together or not at all; one alone is a usage error.
    if (port <= 0 || port > 65535 || workers <= 0 || readBuffer < 0 || certificate.empty() != key.empty())
    {
        std::cerr << "usage: vekBareBeastServer [--port N] [--workers N] [--read-buffer BYTES]"
                     " [--certificate PEM --key PEM]\n";
        return 2;
    }
    // Declared before ioContext and so destroyed after it: connections still held by pending
    // handlers die with the io_context and refer to this context until then.
    std::unique_ptr<ssl::context> tls;
    if (!certificate.empty())
    {
        tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        beast::error_code error;
        tls->use_certificate_chain_file(certificate, error);
        if (!error)
            tls->use_private_key_file(key, ssl::context::pem, error);
        if (error)
        {
            std::cerr << "the certificate or its key could not be loaded: " << error.message() << "\n";
            return 1;
        }
    }

    net::io_context ioContext(workers);
    std::make_shared<Acceptor>(ioContext,
                               tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                               static_cast<std::size_t>(readBuffer), tls.get())
        ->Accept();

    net::signal_set stopSignals(ioContext, SIGINT, SIGTERM);
    // stop() makes run() return in each thread without waiting for open connections.
    stopSignals.async_wait([&](beast::error_code, int) { ioContext.stop(); });

    std::vector<std::thread> threads;
    // Starts at 1 because the main thread is a worker too: --workers 4 makes three threads here
    // and runs the fourth loop below.
    for (int index = 1; index < workers; ++index)
        threads.emplace_back([&] { ioContext.run(); });
    ioContext.run();
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}
