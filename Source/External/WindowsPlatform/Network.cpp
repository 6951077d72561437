// The network front end of the HTTP Server API: listening ports, HTTP/1.x connections parsed
// with Boost.Beast, TLS with the bound certificate, and the bounds and timeouts the platform
// would apply.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "detail/CertificateStore.h"
#include "detail/HttpServerApi.h"
#include "detail/Network.h"
#include "detail/Text.h"

namespace WindowsPlatformDetail
{
namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The bounds this layer applies in the platform's place.
constexpr size_t c_headerLimit = 16 * 1024;  // request line and headers; more is answered 431
constexpr size_t c_urlLimit = 8 * 1024;      // request target; longer is answered 414
// Open connections over all ports: as many as the descriptor limit leaves room for, beside
// the descriptors the process keeps for itself; more are refused.
constexpr size_t c_minConnections = 1024;
constexpr size_t c_keptDescriptors = 256;
constexpr int c_handshakeSeconds = 5;  // a TLS handshake, from the connection's first moment
constexpr int c_defaultIdleSeconds = 120;        // without an IdleConnectionTimeout setting
constexpr int c_defaultHeaderWaitSeconds = 120;  // without a HeaderWaitTimeout setting
constexpr int c_bodyWaitSeconds = 120;           // a body read or a send without progress
constexpr int c_shutdownSeconds = 5;
// This is the most that one read adds to the buffer while a header is being gathered. The capacity
// of m_buffer is derived from it, so the two must change together.
constexpr size_t c_readChunk = 4096;
constexpr size_t c_sslContextCacheSize = 16;

// WriteHead indexes this table with the header id, so the order must match the platform's response
// header enumeration. An entry left out would shift every later name, and the free slot at the end
// would be a null pointer.
const char* const c_responseHeaderNames[HttpHeaderResponseMaximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade", "Via",
    "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept-Ranges", "Age", "ETag", "Location",
    "Proxy-Authenticate", "Retry-After", "Server", "Set-Cookie", "Vary", "WWW-Authenticate"};

// A configured value of zero counts as not set and gives the fallback, so zero cannot be used to
// switch a timeout off.
int Seconds(int key, int fallback)
{
    const USHORT configured = ConfiguredTimeout(key);
    return configured ? configured : fallback;
}

// The storage is cleared first because an IPv4 address fills only its front part, and the rest
// should read as zero. The copy is bounded by the smaller of the two sizes.
void ToSockaddr(const tcp::endpoint& endpoint, sockaddr_storage& address)
{
    address = sockaddr_storage{};
    std::memcpy(&address, endpoint.data(), std::min<size_t>(endpoint.size(), sizeof address));
}

// Strips the port from a Host value. "example.com:8080" gives "example.com", and "[::1]:8080"
// gives "[::1]", because the colons inside the brackets must not be taken for the port separator.
// A bracket that is never closed gives an empty string, since npos + 1 wraps to 0.
std::string HostOf(beast::string_view hostHeader)
{
    std::string host(hostHeader);
    if (!host.empty() && host.front() == '[')
        return host.substr(0, host.find(']') + 1);
    const size_t colon = host.rfind(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// The request line ends in "HTTP/" DIGIT "." DIGIT: a version, though maybe not one served.
bool EndsInVersion(std::string_view text)
{
    const std::string_view line = text.substr(0, text.find("\r\n"));
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos)
        return false;
    const std::string_view version = line.substr(space + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

// Header lines end in CRLF; an LF without its CR is refused rather than waited on.
bool HasBareLineFeed(std::string_view text)
{
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r')
            return true;
    return false;
}

// An absolute-form target ("http://host:port/path?query") is served as its path and query;
// its authority stands for the host, in place of the Host header.
bool SplitAbsoluteForm(std::string_view target, std::string& authority, std::string& pathAndQuery)
{
    const size_t separator = target.find("://");
    if (separator == std::string_view::npos ||
        (!beast::iequals(target.substr(0, separator), "http") && !beast::iequals(target.substr(0, separator), "https")))
        return false;
    const std::string_view rest = target.substr(separator + 3);
    const size_t pathAt = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, pathAt));
    pathAndQuery = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
    if (pathAndQuery.front() == '?')
        pathAndQuery.insert(0, "/");
    return true;
}

// Builds a complete response whose body is the reason and a line end. For "Bad Request" the
// Content-Length is 11 + 2 = 13. Without close no Connection header is written, which leaves an
// HTTP/1.1 connection open.
std::string DirectAnswer(USHORT status, const char* reason, bool close)
{
    const std::string body = std::string(reason) + "\r\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// A program the host starts must not inherit the connections.
void MarkCloseOnExec(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0)
        fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

size_t DefaultConnectionLimit()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return c_minConnections;
    const size_t allowed = static_cast<size_t>(descriptors.rlim_cur);
    return allowed > c_minConnections + c_keptDescriptors ? allowed - c_keptDescriptors : c_minConnections;
}

class Network;
Network& TheNetwork();

// The TCP stream under a connection. Its synchronous writes serve only a send written at once
// on its caller's thread and never wait: what the socket does not take at once is kept in
// spill, to be written from the strand. It never reads synchronously.
class SpillingStream : public beast::tcp_stream
{
public:
    using beast::tcp_stream::tcp_stream;

    std::string* spill = nullptr;  // set only around a send written at once

    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error)
    {
        error = {};
        if (!spill)
        {
            error = asio::error::operation_not_supported;
            return 0;
        }
        size_t total = 0;
        for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers))
        {
            const char* bytes = static_cast<const char*>(buffer.data());
            size_t size = buffer.size();
            total += size;
            while (spill->empty() && size > 0)
            {
                const ssize_t sent = ::send(socket().native_handle(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (sent < 0)
                {
                    error.assign(errno, boost::system::system_category());
                    return 0;
                }
                bytes += sent;
                size -= static_cast<size_t>(sent);
            }
            spill->append(bytes, size);
        }
        return total;
    }

    // A TLS write that would need to read first (renegotiation is refused) fails instead.
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers&, boost::system::error_code& error)
    {
        error = asio::error::would_block;
        return 0;
    }
};

// One connection; Stream is SpillingStream or beast::ssl_stream<SpillingStream>. Its work runs
// on its strand, except a send written at once (see m_direct).
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>
{
public:
    // The arguments go straight to the stream: a socket for plain HTTP, a socket and a TLS context
    // for HTTPS. The secure flag only decides the scheme reported to the core.
    template <class... Args>
    Connection(bool secure, Args&&... args) : m_stream(std::forward<Args>(args)...), m_secure(secure)
    {
    }
    // Gives back the slot that Network::Started counted. It is defined below Network because it
    // needs the complete type. The slot is freed on destruction and not in Close, so a peer still
    // held by the core keeps the connection counted.
    ~Connection();

    void Start(std::shared_ptr<ssl::context> context)
    {
        m_context = std::move(context);
        boost::system::error_code error;
        m_local = Lowest().socket().local_endpoint(error);
        m_remote = Lowest().socket().remote_endpoint(error);
        if constexpr (std::is_same_v<Stream, SpillingStream>)
            WaitForRequest();
        else
        {
            // Its own short deadline: a client that stalls in the handshake holds a connection
            // without ever reaching the header wait.
            Lowest().expires_after(std::chrono::seconds(c_handshakeSeconds));
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](boost::system::error_code failed) {
                                         if (failed)
                                             return self->Close();
                                         self->WaitForRequest();
                                     });
        }
    }

    // ---- what the core asks, posted from any thread ----

    void ReadBody(uint64_t serial, size_t maxBytes, bool fill, RequestPeer::BodyDone done)
    {
        asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this(), serial, maxBytes, fill,
                                                 done = std::move(done)]() mutable {
            self->LeaveDirect();
            self->DoReadBody(serial, maxBytes, fill, std::move(done));
        });
    }

    // A held head is a head sent before with more data to follow and no data of its own: it
    // goes out with this piece.
    struct HeldHead
    {
        std::unique_ptr<ResponseHead> head;
        bool disconnect = false;
    };

    void Send(uint64_t serial, HeldHead held, std::unique_ptr<ResponseHead> head, std::string data, bool last,
              bool disconnect, RequestPeer::SendDone done)
    {
        std::unique_lock<std::mutex> direct(m_directLock);
        if (m_direct && serial == m_serial && !m_closed)
            return SendDirect(direct, std::move(held), std::move(head), data, last, disconnect, std::move(done));
        direct.unlock();
        struct Heads
        {
            HeldHead held;
            std::unique_ptr<ResponseHead> head;
        };
        auto heads = std::make_shared<Heads>(Heads{std::move(held), std::move(head)});
        asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this(), serial, heads,
                                                 data = std::move(data), last, disconnect,
                                                 done = std::move(done)]() mutable {
            self->LeaveDirect();
            if (heads->held.head)
                self->DoSend(serial, std::move(heads->held.head), std::string(), false, heads->held.disconnect,
                             [](ULONG) {});
            self->DoSend(serial, std::move(heads->head), std::move(data), last, disconnect, std::move(done));
        });
    }

    void Abort(uint64_t serial)
    {
        asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this(), serial] {
            self->LeaveDirect();
            if (serial == self->m_serial)
            {
                self->m_requestId = 0;
                self->Close();
            }
        });
    }

    void AnswerDirect(uint64_t serial, USHORT status, const char* reason)
    {
        asio::dispatch(m_stream.get_executor(), [self = this->shared_from_this(), serial, status, reason] {
            self->LeaveDirect();
            if (serial != self->m_serial)
                return;
            self->m_requestId = 0;
            self->WriteAndFinish(DirectAnswer(status, reason, !self->BodyDone() || !self->m_keepAlive),
                                 !self->BodyDone() || !self->m_keepAlive);
        });
    }

private:
    SpillingStream& Lowest() { return beast::get_lowest_layer(m_stream); }

    // The request is in the core with its whole body read and nothing runs on the stream: a
    // send may be written at once on the caller's thread, saving two trips between threads.
    // Work posted to the strand leaves this state first, so that it waits for such a send.
    void EnterDirect()
    {
        std::lock_guard<std::mutex> guard(m_directLock);
        m_direct = true;
    }

    void LeaveDirect()
    {
        std::lock_guard<std::mutex> guard(m_directLock);
        m_direct = false;
    }

    // Without a parser there is no message under way, which counts as a finished body.
    bool BodyDone() const { return !m_parser || m_parser->is_done(); }

    void WaitForRequest()
    {
        if (m_closed)
            return;
        // A client may send its next request before the last answer has arrived. Those bytes are
        // already in the buffer, so they are parsed at once instead of waiting for a read that
        // might bring nothing more.
        if (m_buffer.size() > 0)
            return ReadHeader();
        Lowest().expires_after(std::chrono::seconds(Seconds(IdleConnectionTimeout, c_defaultIdleSeconds)));
        ReadMore(&Connection::ReadHeader);
    }

    // Reads more into the buffer, then goes on with next; a failed read closes the connection.
    void ReadMore(void (Connection::*next)())
    {
        // prepare only reserves room. The bytes become part of the buffer with commit, which takes
        // the number really read.
        m_stream.async_read_some(m_buffer.prepare(c_readChunk), [self = this->shared_from_this(), next](
                                                                  boost::system::error_code error, size_t bytes) {
            if (error)
                return self->Close();
            self->m_buffer.commit(bytes);
            (self.get()->*next)();
        });
    }

    void ReadHeader()
    {
        // A Beast parser handles one message, so each request starts with a new one.
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(c_headerLimit));
        m_parser->body_limit(boost::none);  // the body is streamed in pieces: no limit here
        // The timer is set once here and not again in the reading loop of ContinueHeader. The
        // limit therefore covers the whole header, and a client that sends it byte by byte does
        // not gain time with each read.
        Lowest().expires_after(std::chrono::seconds(Seconds(HeaderWaitTimeout, c_defaultHeaderWaitSeconds)));
        ContinueHeader();
    }

    // Gathers the whole header before Beast parses it, so that an oversized one can be told
    // apart: a request line longer than the URL bound, or too many header bytes.
    void ContinueHeader()
    {
        const std::string_view text(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string_view::npos && end + 4 <= c_headerLimit)
        {
            boost::system::error_code error;
            const size_t used = m_parser->put(asio::buffer(text.data(), end + 4), error);
            m_buffer.consume(used);
            if (!error && !m_parser->is_header_done())
                error = http::error::partial_message;
            if (error == http::error::bad_version && EndsInVersion(text))
                return Refuse(505, "HTTP Version Not Supported");
            return OnHeader(error);
        }
        if (end != std::string_view::npos || m_buffer.size() > c_headerLimit)
        {
            const size_t lineEnd = text.find("\r\n");
            const bool longUrl = lineEnd == std::string_view::npos || lineEnd > c_urlLimit;
            return Refuse(longUrl ? 414 : 431, longUrl ? "URI Too Long" : "Request Header Fields Too Large");
        }
        if (HasBareLineFeed(text))
            return Refuse(400, "Bad Request");
        ReadMore(&Connection::ContinueHeader);
    }

    void OnHeader(boost::system::error_code error)
    {
        if (error == http::error::header_limit)
            return Refuse(431, "Request Header Fields Too Large");
        if (error)
            return Refuse(400, "Bad Request");
        const auto& header = m_parser->get();
        if (header.target().size() > c_urlLimit)
            return Refuse(414, "URI Too Long");
        if (header.version() != 10 && header.version() != 11)
            return Refuse(505, "HTTP Version Not Supported");
        // A body not framed by chunked at the end has no length a proxy in front would agree on.
        if (header.find(http::field::transfer_encoding) != header.end() && !m_parser->chunked())
            return Refuse(400, "Bad Request");
        std::string authority, target(header.target());
        const bool absoluteForm = SplitAbsoluteForm(header.target(), authority, target);
        if (absoluteForm && authority.empty())
            return Refuse(400, "Bad Request");
        m_keepAlive = header.keep_alive();
        Lowest().expires_never();

        IncomingRequest incoming;
        incoming.verb = std::string(header.method_string());
        incoming.versionMajor = static_cast<USHORT>(header.version() / 10);
        incoming.versionMinor = static_cast<USHORT>(header.version() % 10);
        incoming.target = std::move(target);
        incoming.scheme = m_secure ? "https" : "http";
        incoming.port = m_local.port();
        for (const auto& field : header)
            incoming.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const auto host = header.find(http::field::host);
        incoming.host = absoluteForm           ? HostOf(authority)
                        : host != header.end() ? HostOf(host->value())
                                               : m_local.address().to_string();
        ToSockaddr(m_remote, incoming.remote);
        ToSockaddr(m_local, incoming.local);
        incoming.connectionId = m_connectionId;
        incoming.bodyComplete = m_parser->is_done();
        m_isHead = header.method() == http::verb::head;

        const auto expect = header.find(http::field::expect);
        // The platform sends the interim answer itself, once the body is first asked for.
        m_continuePending =
            expect != header.end() && beast::iequals(expect->value(), "100-continue") && !m_parser->is_done();
        Dispatch(std::move(incoming));
    }

    // Defined after ConnectionPeer, which it creates.
    void Dispatch(IncomingRequest incoming);

    void DoReadBody(uint64_t serial, size_t maxBytes, bool fill, RequestPeer::BodyDone done)
    {
        if (serial != m_serial || m_closed)
            return done(ERROR_CONNECTION_ABORTED, std::string(), false);
        if (BodyDone())
        {
            EnterDirect();
            return done(NO_ERROR, std::string(), true);
        }
        if (m_continuePending)
        {
            m_continuePending = false;
            m_out = "HTTP/1.1 100 Continue\r\n\r\n";
            Lowest().expires_after(std::chrono::seconds(c_bodyWaitSeconds));
            asio::async_write(m_stream, asio::buffer(m_out),
                              [self = this->shared_from_this(), serial, maxBytes, fill,
                               done = std::move(done)](boost::system::error_code error, size_t) mutable {
                                  if (error)
                                  {
                                      done(ERROR_CONNECTION_ABORTED, std::string(), false);
                                      return self->Close();
                                  }
                                  self->DoReadBody(serial, maxBytes, fill, std::move(done));
                              });
            return;
        }
        m_bodyChunk.resize(maxBytes);
        auto& body = m_parser->get().body();
        body.data = m_bodyChunk.data();
        body.size = m_bodyChunk.size();
        body.more = true;
        Lowest().expires_after(std::chrono::seconds(c_bodyWaitSeconds));
        auto handler = [self = this->shared_from_this(), done = std::move(done), maxBytes](
                           boost::system::error_code error, size_t) mutable {
            self->Lowest().expires_never();
            if (error == http::error::need_buffer)
                error = {};
            if (error)
            {
                done(ERROR_CONNECTION_ABORTED, std::string(), false);
                return self->Close();
            }
            const size_t filled = maxBytes - self->m_parser->get().body().size;
            const bool ended = self->m_parser->is_done();
            std::string piece(self->m_bodyChunk.data(), filled);
            if (ended)
                self->EnterDirect();  // nothing on this strand touches the stream after this
            done(NO_ERROR, std::move(piece), ended);
        };
        if (fill)
            http::async_read(m_stream, m_buffer, *m_parser, std::move(handler));
        else
            http::async_read_some(m_stream, m_buffer, *m_parser, std::move(handler));
    }

    void DoSend(uint64_t serial, std::unique_ptr<ResponseHead> head, std::string data, bool last, bool disconnect,
                RequestPeer::SendDone done)
    {
        if (serial != m_serial || m_closed)
            return done(ERROR_CONNECTION_ABORTED);
        if (!Compose(std::move(head), data, last, disconnect))
            return done(NO_ERROR);
        WriteOut(m_stream, m_out, last, std::move(done));
    }

    // Lays out one send in m_out; false when it is held back to go out with the next piece.
    bool Compose(std::unique_ptr<ResponseHead> head, const std::string& data, bool last, bool disconnect)
    {
        m_out.clear();
        if (head)
            WriteHead(*head, data.size(), last, disconnect);
        if (!m_bodyless && !data.empty())
        {
            if (m_chunked)
            {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                m_out += size;
                m_out += data;
                m_out += "\r\n";
            }
            else
                m_out += data;
        }
        if (last && m_chunked)
            m_out += "0\r\n\r\n";
        m_closeAfter = m_closeAfter || disconnect;
        if (!last && data.empty())
        {
            // Held back and written with the next piece: one write instead of two small ones.
            m_corked += m_out;
            return false;
        }
        if (!m_corked.empty())
        {
            m_out.insert(0, m_corked);
            m_corked.clear();
        }
        return true;
    }

    // Writes bytes to target (the stream, or its TCP layer for bytes already encrypted) from
    // the strand; the send is over when all of them went out.
    template <class Target>
    void WriteOut(Target& target, const std::string& bytes, bool last, RequestPeer::SendDone done)
    {
        Lowest().expires_after(std::chrono::seconds(c_bodyWaitSeconds));
        asio::async_write(target, asio::buffer(bytes), [self = this->shared_from_this(), done = std::move(done),
                                                        last](boost::system::error_code error, size_t) {
            self->Lowest().expires_never();
            if (error)
            {
                done(ERROR_CONNECTION_ABORTED);
                return self->Close();
            }
            if (last)
                self->m_requestId = 0;
            done(NO_ERROR);
            if (last)
                self->FinishRequest();
        });
    }

    // A send on the caller's thread, in the direct state (direct holds m_directLock): written
    // with what the socket takes at once, the rest from the strand. The completion is due
    // inside this call; the core posts it once the call returns.
    void SendDirect(std::unique_lock<std::mutex>& direct, HeldHead held, std::unique_ptr<ResponseHead> head,
                    const std::string& data, bool last, bool disconnect, RequestPeer::SendDone done)
    {
        if (held.head)
            Compose(std::move(held.head), std::string(), false, held.disconnect);
        if (!Compose(std::move(head), data, last, disconnect))
        {
            direct.unlock();
            return done(NO_ERROR);
        }
        boost::system::error_code error;
        m_spill.clear();
        Lowest().spill = &m_spill;
        asio::write(m_stream, asio::buffer(m_out), error);
        Lowest().spill = nullptr;
        if (error)
        {
            m_direct = false;
            direct.unlock();
            done(ERROR_CONNECTION_ABORTED);
            asio::post(m_stream.get_executor(), [self = this->shared_from_this()] { self->Close(); });
            return;
        }
        if (!m_spill.empty())
        {
            m_direct = false;
            direct.unlock();
            auto writeRest = [self = this->shared_from_this(), last, done = std::move(done)]() mutable {
                self->WriteOut(self->Lowest(), self->m_spill, last, std::move(done));
            };
            asio::post(m_stream.get_executor(), std::move(writeRest));
            return;
        }
        if (!last)
        {
            direct.unlock();
            return done(NO_ERROR);
        }
        m_requestId = 0;
        m_direct = false;
        // The next read starts here, unless a request already waits in the buffer: that one is
        // parsed and handed to the core from the strand.
        if (m_buffer.size() == 0)
            FinishRequest();
        else
            asio::post(m_stream.get_executor(), [self = this->shared_from_this()] { self->FinishRequest(); });
        direct.unlock();
        done(NO_ERROR);
    }

    void WriteHead(const ResponseHead& head, size_t firstBytes, bool last, bool disconnect)
    {
        m_chunked = false;
        // These answers have no body by the rules of HTTP, so any data the core sends with them is
        // dropped in DoSend.
        m_bodyless = m_isHead || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200);
        // What the request does not let stay open, or a body left unread, closes the connection.
        m_closeAfter = disconnect || !m_keepAlive || !BodyDone();
        bool hasLength = false, hasConnection = false;
        std::string headers;
        for (const auto& known : head.known)
        {
            // A length given by the core is passed on and rules out chunking. The data is then
            // sent as it is and not counted here, so the core has to send exactly that many bytes.
            if (known.first == HttpHeaderContentLength)
                hasLength = true;
            if (known.first == HttpHeaderConnection)
            {
                hasConnection = true;
                // The core can end the connection by sending this header, without setting the
                // disconnect flag.
                if (beast::iequals(known.second, "close"))
                    m_closeAfter = true;
                if (m_closeAfter)
                    continue;  // written below as "close"
            }
            if (known.first == HttpHeaderTransferEncoding)
                continue;  // the layer frames the body itself
            headers += c_responseHeaderNames[known.first];
            headers += ": ";
            headers += known.second;
            headers += "\r\n";
        }
        for (const auto& unknown : head.unknown)
            headers += unknown.first + ": " + unknown.second + "\r\n";
        const bool http11 = head.version.MajorVersion == 1 && head.version.MinorVersion == 1;
        // Picks how the client finds the end of the body. If all data is here, its size is the
        // length: 5 bytes with last set give "Content-Length: 5". If more will follow, HTTP/1.1
        // uses chunks and an older version has to close. The version tested is that of the
        // response head, not of the request.
        if (!hasLength && !m_bodyless)
        {
            if (last)
                headers += "Content-Length: " + std::to_string(firstBytes) + "\r\n";
            else if (http11)
            {
                headers += "Transfer-Encoding: chunked\r\n";
                m_chunked = true;
            }
            else
                m_closeAfter = true;  // the end of the connection ends the body
        }
        // Written after the framing choice above, because that choice can still decide to close.
        if (m_closeAfter)
            headers += "Connection: close\r\n";
        else if (!http11 && !hasConnection)
            headers += "Connection: keep-alive\r\n";
        m_out = "HTTP/" + std::to_string(head.version.MajorVersion) + "." + std::to_string(head.version.MinorVersion) +
                " " + std::to_string(head.status) + " " + head.reason + "\r\n" + headers + "\r\n";
    }

    // Sends a ready-made answer in place of one from the core. It overwrites the close decision,
    // and a head still held back in m_corked is never sent, because FinishRequest discards it.
    void WriteAndFinish(std::string answer, bool close)
    {
        m_closeAfter = close;
        m_out = std::move(answer);
        Lowest().expires_after(std::chrono::seconds(c_bodyWaitSeconds));
        asio::async_write(m_stream, asio::buffer(m_out),
                          [self = this->shared_from_this()](boost::system::error_code error, size_t) {
                              if (error)
                                  return self->Close();
                              self->FinishRequest();
                          });
    }

    // Closes in every case, since after a header that was not accepted there is no telling where
    // the next request would begin. No peer exists for such a request, so nothing in the core has
    // to be told.
    void Refuse(USHORT status, const char* reason)
    {
        ++m_serial;
        m_parser.reset();
        WriteAndFinish(DirectAnswer(status, reason, true), true);
    }

    void FinishRequest()
    {
        // From here on calls through the old peer are stale. A peer made with serial 1 finds 2
        // here, so its reads and sends end with ERROR_CONNECTION_ABORTED and its aborts do
        // nothing.
        ++m_serial;
        m_corked.clear();
        if (m_closeAfter)
            return Shutdown();
        m_parser.reset();
        WaitForRequest();
    }

    void Shutdown()
    {
        if (m_closed)
            return;
        if constexpr (std::is_same_v<Stream, SpillingStream>)
        {
            boost::system::error_code ignored;
            Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            Close();
        }
        else
        {
            Lowest().expires_after(std::chrono::seconds(c_shutdownSeconds));
            m_stream.async_shutdown([self = this->shared_from_this()](boost::system::error_code) { self->Close(); });
        }
    }

    // May be called more than once. Closing the socket makes pending operations fail, and their
    // handlers call Close again, which then returns at the first check.
    void Close()
    {
        if (m_closed)
            return;
        m_closed = true;
        boost::system::error_code ignored;
        Lowest().socket().close(ignored);
        if (m_requestId)
        {
            // The client went away while a request was in the core.
            PeerGone(m_requestId);
            m_requestId = 0;
        }
    }

    Stream m_stream;
    bool m_secure;
    std::shared_ptr<ssl::context> m_context;
    beast::flat_buffer m_buffer{c_headerLimit + c_readChunk};
    std::optional<http::request_parser<http::buffer_body>> m_parser;
    tcp::endpoint m_local, m_remote;
    HTTP_CONNECTION_ID m_connectionId = 0;
    HTTP_REQUEST_ID m_requestId = 0;  // the request in the core, until its last send or its end
    uint64_t m_serial = 1;
    bool m_keepAlive = true;
    bool m_isHead = false;
    bool m_chunked = false;
    bool m_bodyless = false;
    bool m_closeAfter = false;
    bool m_closed = false;
    std::vector<char> m_bodyChunk;
    bool m_continuePending = false;
    std::string m_out;
    std::string m_corked;
    std::string m_spill;  // what a send written at once left for the strand
    std::mutex m_directLock;
    bool m_direct = false;

    friend class Network;
};

// What the core holds for one request of a connection.
template <class Stream>
class ConnectionPeer : public RequestPeer
{
public:
    ConnectionPeer(std::shared_ptr<Connection<Stream>> connection, uint64_t serial)
        : m_connection(std::move(connection)), m_serial(serial)
    {
    }
    void ReadBody(size_t maxBytes, bool fill, BodyDone done) override
    {
        m_connection->ReadBody(m_serial, maxBytes, fill, std::move(done));
    }
    // A head with more data to follow and none of its own is done at once and travels with
    // the next piece: one trip to the connection's strand instead of two. The core makes one
    // send of a request at a time.
    void Send(std::unique_ptr<ResponseHead> head, std::string data, bool last, bool disconnect, SendDone done) override
    {
        if (head && !last && data.empty() && !m_held.head)
        {
            m_held.head = std::move(head);
            m_held.disconnect = disconnect;
            return done(NO_ERROR);
        }
        // Taken out before the send: its completion may start the next send on another thread
        // before this call returns.
        auto held = std::exchange(m_held, {});
        m_connection->Send(m_serial, std::move(held), std::move(head), std::move(data), last, disconnect,
                           std::move(done));
    }
    void Abort() override { m_connection->Abort(m_serial); }
    void AnswerDirect(USHORT status, const char* reason) override
    {
        m_connection->AnswerDirect(m_serial, status, reason);
    }

private:
    std::shared_ptr<Connection<Stream>> m_connection;
    uint64_t m_serial;
    typename Connection<Stream>::HeldHead m_held;
};

template <class Stream>
void Connection<Stream>::Dispatch(IncomingRequest incoming)
{
    auto peer = std::make_shared<ConnectionPeer<Stream>>(this->shared_from_this(), m_serial);
    HTTP_REQUEST_ID id = 0;
    const bool bodyComplete = incoming.bodyComplete;
    // Arrive may answer through the peer at once; that work is posted back to this strand.
    if (Arrive(std::move(incoming), peer, &id) == eArrival::eQueued)
    {
        m_requestId = id;
        if (bodyComplete)
            EnterDirect();
    }
}

class Network
{
public:
    Network()
    {
        // OpenSSL frees its locks at exit; these threads must have stopped by then. Initialised
        // first, its clean-up is registered before ours and so runs after it.
        OPENSSL_init_ssl(0, nullptr);
        // One context per thread, each connection on one of them in turn: work posted to a
        // connection wakes its own thread, not whichever of a shared context's threads waits.
        const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));  // the pool does the rest
        for (unsigned i = 0; i < threads; ++i)
        {
            m_ioContexts.push_back(std::make_unique<asio::io_context>(1));
            m_work.push_back(asio::make_work_guard(*m_ioContexts.back()));
        }
        m_running = threads;
        for (auto& context : m_ioContexts)
            std::thread([this, io = context.get()] {
                io->run();
                OPENSSL_thread_stop();  // its per-thread clean-up, done before the exit wait sees us go
                std::lock_guard<std::mutex> guard(m_runningLock);
                --m_running;
                m_runningChanged.notify_all();
            }).detach();
        s_atExit = this;
        std::atexit([] { s_atExit->StopThreads(); });
    }

    // At exit: stops every context and waits a bounded time for its thread to leave it.
    void StopThreads()
    {
        for (auto& context : m_ioContexts)
            context->stop();
        std::unique_lock<std::mutex> guard(m_runningLock);
        m_runningChanged.wait_for(guard, std::chrono::seconds(2), [this] { return m_running == 0; });
        // Taken once more outside the timed wait, which ThreadSanitizer cannot follow here.
        guard.unlock();
        guard.lock();
    }

    ULONG Open(bool secure, const std::string& host, USHORT port)
    {
        std::vector<tcp::endpoint> endpoints;
        std::string name = host;
        if (name.size() > 2 && name.front() == '[')
            name = name.substr(1, name.size() - 2);
        if (name == "*" || name == "+")
        {
            endpoints.emplace_back(asio::ip::address_v4::any(), port);
            endpoints.emplace_back(asio::ip::address_v6::any(), port);
        }
        else
        {
            boost::system::error_code error;
            tcp::resolver resolver(*m_ioContexts.front());
            for (const auto& entry : resolver.resolve(name, std::to_string(port), error))
                endpoints.push_back(entry.endpoint());
            if (error || endpoints.empty())
                return ERROR_INVALID_NETNAME;
        }
        auto listener = std::make_shared<Listener>();
        listener->secure = secure;
        ULONG firstFailure = NO_ERROR;
        for (const tcp::endpoint& endpoint : endpoints)
        {
            auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(*m_ioContexts.front()));
            boost::system::error_code error;
            acceptor->open(endpoint.protocol(), error);
            if (!error)
                MarkCloseOnExec(acceptor->native_handle());
            if (!error && endpoint.address().is_v6())
                acceptor->set_option(asio::ip::v6_only(true), error);
            if (!error)
                acceptor->set_option(asio::socket_base::reuse_address(true), error);
            if (!error)
                acceptor->bind(endpoint, error);
            if (!error)
                acceptor->listen(asio::socket_base::max_listen_connections, error);
            if (error)
            {
                // A machine without IPv6 still serves the wildcard on IPv4.
                const bool optional = (host == "*" || host == "+") && endpoint.address().is_v6();
                if (!optional && firstFailure == NO_ERROR)
                    firstFailure = error == asio::error::access_denied ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
                continue;
            }
            listener->acceptors.push_back(acceptor);
        }
        if (firstFailure != NO_ERROR || listener->acceptors.empty())
        {
            for (auto& acceptor : listener->acceptors)
                acceptor->close();
            return firstFailure != NO_ERROR ? firstFailure : ERROR_SHARING_VIOLATION;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ports[port] = listener;
        }
        for (auto& acceptor : listener->acceptors)
            Accept(listener, acceptor);
        return NO_ERROR;
    }

    // Stops accepting on a port and leaves its open connections alone. An unknown port is ignored.
    // The lock is released before the waiting below, because an accept handler may need it in
    // ContextFor and could not finish otherwise.
    void Close(USHORT port)
    {
        std::shared_ptr<Listener> listener;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_ports.find(port);
            if (found == m_ports.end())
                return;
            listener = found->second;
            m_ports.erase(found);
        }
        // Closed on their own executor, where the accept loop runs.
        for (auto& acceptor : listener->acceptors)
            asio::post(acceptor->get_executor(), [acceptor] {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            });
        // The removal is over when the port no longer accepts.
        for (auto& acceptor : listener->acceptors)
        {
            std::promise<void> closed;
            asio::post(acceptor->get_executor(), [&closed] { closed.set_value(); });
            closed.get_future().wait_for(std::chrono::seconds(5));
        }
    }

    std::atomic<size_t> connections{0};
    std::atomic<size_t> connectionLimit{DefaultConnectionLimit()};
    std::atomic<HTTP_CONNECTION_ID> nextConnectionId{0x0400000000000001ull};

private:
    struct Listener
    {
        bool secure = false;
        std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    };

    void Accept(std::shared_ptr<Listener> listener, std::shared_ptr<tcp::acceptor> acceptor)
    {
        acceptor->async_accept(asio::make_strand(NextContext()), [this, listener, acceptor](boost::system::error_code error,
                                                                                  tcp::socket socket) {
            if (error == asio::error::operation_aborted || !acceptor->is_open())
                return;
            if (error)
            {
                // Out of descriptors or the like: try again shortly instead of spinning.
                auto pause = std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(100));
                pause->async_wait([this, listener, acceptor, pause](boost::system::error_code) {
                    if (acceptor->is_open())
                        Accept(listener, acceptor);
                });
                return;
            }
            Admit(listener->secure, std::move(socket));
            Accept(listener, acceptor);
        });
    }

    void Admit(bool secure, tcp::socket socket)
    {
        MarkCloseOnExec(socket.native_handle());
        // Headers and body pieces go out as separate writes: no waiting for the peer's ACK.
        boost::system::error_code noDelay;
        socket.set_option(tcp::no_delay(true), noDelay);
        if (connections.load() >= connectionLimit.load())
        {
            // A TLS client would read a plain answer as a protocol error: it sees the close.
            if (secure)
            {
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            auto held = std::make_shared<tcp::socket>(std::move(socket));
            auto answer = std::make_shared<std::string>(DirectAnswer(503, "Service Unavailable", true));
            asio::async_write(*held, asio::buffer(*answer), [held, answer](boost::system::error_code, size_t) {
                boost::system::error_code ignored;
                held->shutdown(tcp::socket::shutdown_send, ignored);
                held->close(ignored);
            });
            return;
        }
        if (!secure)
        {
            auto connection = std::make_shared<Connection<SpillingStream>>(false, std::move(socket));
            Started(*connection);
            connection->Start(nullptr);
            return;
        }
        boost::system::error_code error;
        const tcp::endpoint local = socket.local_endpoint(error);
        sockaddr_storage address{};
        ToSockaddr(local, address);
        std::shared_ptr<ssl::context> context = ContextFor(reinterpret_cast<const sockaddr*>(&address));
        if (!context)
        {
            socket.close(error);  // no binding, no handshake
            return;
        }
        auto connection =
            std::make_shared<Connection<beast::ssl_stream<SpillingStream>>>(true, std::move(socket), *context);
        Started(*connection);
        connection->Start(context);
    }

    template <class Stream>
    void Started(Connection<Stream>& connection)
    {
        ++connections;
        connection.m_connectionId = nextConnectionId++;
    }

    std::shared_ptr<ssl::context> ContextFor(const sockaddr* local)
    {
        BindingCopy binding;
        if (!FindBinding(local, binding))
            return nullptr;
        const std::string key = Narrow(binding.storeName) + "|" +
                                std::string(binding.hash.begin(), binding.hash.end()) + "|" +
                                std::to_string(binding.flags);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_contexts.find(key);
            if (found != m_contexts.end())
                return found->second;
        }
        CertificateAndKey material;
        if (FindCertificateByHash(binding.storeName, binding.hash, material) != 0)
            return nullptr;
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX* native = context->native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        // A send may be written at once on its caller's thread, where TLS must not need to read:
        // no renegotiation (OpenSSL 3 refuses a client's by default; the sends rely on it).
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_use_certificate(native, material.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(native, material.key.get()) != 1)
            return nullptr;
        if (binding.flags & HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT)
        {
            // Asked for, never required, and not passed on: any certificate or none is taken.
            SSL_CTX_set_verify(native, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_contexts.size() >= c_sslContextCacheSize)
            m_contexts.clear();
        m_contexts.emplace(key, context);
        return context;
    }

    asio::io_context& NextContext() { return *m_ioContexts[m_nextContext++ % m_ioContexts.size()]; }

    static inline Network* s_atExit = nullptr;
    std::vector<std::unique_ptr<asio::io_context>> m_ioContexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::mutex m_runningLock;
    std::condition_variable m_runningChanged;
    unsigned m_running = 0;
    std::atomic<size_t> m_nextContext{0};
    std::mutex m_lock;
    std::map<USHORT, std::shared_ptr<Listener>> m_ports;
    std::map<std::string, std::shared_ptr<ssl::context>> m_contexts;
};

Network& TheNetwork()
{
    // The first call creates the object and starts its threads. Initialization of a function's
    // static happens once even if several threads call at the same time.
    static Network* s_network = new Network;  // its threads run until the process ends
    return *s_network;
}

template <class Stream>
Connection<Stream>::~Connection()
{
    --TheNetwork().connections;
}
}  // namespace

ULONG OpenPort(bool secure, const std::string& host, USHORT port) { return TheNetwork().Open(secure, host, port); }
void SetConnectionLimit(size_t connections)
{
    TheNetwork().connectionLimit = connections ? connections : DefaultConnectionLimit();
}
void ClosePort(USHORT port) { TheNetwork().Close(port); }
}  // namespace WindowsPlatformDetail
