// Connections of the plain back-end: one session per accepted socket, reading requests
// one after the other, turning each into an HttpMessage for the dispatch and writing the
// answer back on the same connection.

#include "detail/HttpSimpleSession.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <vekCore/TextHelpers.h>
#include <vekHttp/HttpTypes.h>

#include "detail/Http2PrefixedLogging.h"
#include "detail/HttpSimpleServerImpl.h"
#include "detail/HttpWireTexts.h"
#include "detail/ListenerDispatch.h"

namespace vekhttpsimple
{
namespace
{
// Beast refuses these (or no client could read them); the answer becomes an internal
// server error instead, and the connection goes on.
constexpr const char* c_unwritableStatusText = "The response could not be sent: status %d cannot carry this answer";

constexpr auto c_sessionStartLine = Http2Format("Starting session %p with valid executor");
constexpr auto c_sessionInvalidLine = Http2Format("Session %p has invalid executor object");
constexpr auto c_readEofLine = Http2Format("Session %p on_read(): EOF has been received");
constexpr auto c_readErrorLine = Http2Format("Session %p on_read(): boost::error: %s");
constexpr auto c_writeErrorLine = Http2Format("Session %p on_write(): boost::error: %s");
constexpr auto c_framingRefusedLine = Http2Format("Session %p: a Transfer-Encoding not ending in chunked, answering 400");
constexpr auto c_illegalTargetLine = Http2Format("handle_request() illegal request-target: '%s'");
constexpr auto c_requestWithQueryLine = Http2Format("handle_request(): %s request received (with QS): %s");
constexpr auto c_requestLine = Http2Format("handle_request(): %s request received: %s");
constexpr auto c_sendingLine = Http2Format("sending response with code %d");
constexpr auto c_unwritableLine = Http2Format("handle_request(): status %d with this body cannot be written, answering 500");

// A Beast body kept in an HttpMessageBuffer: the parser reads a request body straight into
// the buffer that the message takes over, and an answer is written straight from the
// message's response body, so no body is copied on its way in or out.
struct MessageBufferBody
{
    using value_type = SmartPtr<HttpMessageBuffer>;

    static std::uint64_t size(const value_type& body) { return body ? body->GetSize() : 0; }

    class reader
    {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& error)
        {
            if (!m_body)
                m_body = HttpMessageBuffer::CreateOne();
            // The parser has already held the length against its body limit: room for all
            // of it at once.
            if (length && *length > 0)
            {
                m_body->Allocate(static_cast<size_t>(*length));
            }
            error = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& error)
        {
            const size_t count = net::buffer_size(buffers);
            net::buffer_copy(net::buffer(m_body->Allocate(count), count), buffers);
            m_body->Commit(count);
            error = {};
            return count;
        }

        void finish(beast::error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };

    class writer
    {
    public:
        using const_buffers_type = net::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : m_body(body)
        {
        }

        void init(beast::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& error)
        {
            error = {};
            if (!m_body || m_body->GetSize() == 0)
                return boost::none;
            return std::make_pair(net::const_buffer(m_body->GetContent(), m_body->GetSize()), false);
        }

    private:
        const value_type& m_body;
    };
};

using Request = http::request<MessageBufferBody>;
using Response = http::response<MessageBufferBody>;
using RequestParser = http::request_parser<MessageBufferBody>;

// Bytes read and not yet parsed: the header limit plus one read. Past it a request's
// framing (a chunk line, a trailer) cannot grow further, and the session ends as for the
// other limits; a parsed body leaves the buffer as it arrives.
constexpr size_t c_largestRead = 65536;
constexpr size_t c_unparsedLimit = 8192 + c_largestRead;
// What a connection keeps of its read buffer between requests.
constexpr size_t c_keptCapacity = 8192;
// A connection keeps the room of its last body for the next request, so that a run of
// bodies does not allocate (and fault in) fresh memory each time; no more than the body
// limit and a margin, and only while requests keep coming.
constexpr size_t c_keptBodyLimit = 1024 * 1024 + 8192;
constexpr std::chrono::seconds c_keptBodyIdle{1};

constexpr const char* c_continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* c_continueToken = "100-continue";
constexpr auto c_headerWaitLine = Http2Format("Session %p: no complete request header within %d s, connection closed");
constexpr auto c_idleLine = Http2Format("Session %p: idle for %d s, connection closed");

// A completion handler that continues the session's own flow: the event loop may run it on
// the thread that finished the operation instead of waking another worker for each piece.
template <class Handler>
struct Continuation
{
    Handler m_handler;

    template <class... Arguments>
    void operator()(Arguments&&... arguments)
    {
        m_handler(std::forward<Arguments>(arguments)...);
    }

    friend bool asio_handler_is_continuation(Continuation*) { return true; }
};

template <class Handler>
Continuation<std::decay_t<Handler>> AsContinuation(Handler&& handler)
{
    return {std::forward<Handler>(handler)};
}

bool IsLegalTarget(beast::string_view target)
{
    return !target.empty() && target[0] == '/' && target.find("..") == beast::string_view::npos;
}

class session;

Response bad_request(const Request& request, beast::string_view reason);

// Sends a response on its session.
struct send_lambda
{
    session& m_self;
    void operator()(Response&& response) const;
};

class session : public std::enable_shared_from_this<session>
{
public:
    session(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger, const SessionLimits& limits)
        : m_stream(std::move(socket)), m_buffer(c_unparsedLimit), m_server(server), m_send{*this}, m_logger(logger),
          m_limits(limits), m_timer(m_stream.get_executor())
    {
    }

    void run()
    {
        if (m_stream.get_executor())
            LogHttp2Debug(m_logger, c_sessionStartLine, static_cast<void*>(this));
        else
            LogHttp2Error(m_logger, c_sessionInvalidLine, static_cast<void*>(this));
        net::dispatch(m_stream.get_executor(), beast::bind_front_handler(&session::do_read, shared_from_this()));
    }

private:
    friend struct send_lambda;

    // Where a request stands, which decides the time limit of the next read.
    enum class Phase
    {
        eIdle,   // no byte of it yet: the idle time, between requests
        eHeader, // from its first byte on: one deadline for the whole header
        eBody,   // the idle time again, as an inactivity limit per read
    };

    using Clock = std::chrono::steady_clock;

    // The time limits run on one timer per connection that is re-armed lazily: moving a
    // deadline later costs a clock read, and the timer, when it fires early, waits again
    // for the deadline then in force. Only an earlier deadline re-arms it at once.
    void set_deadline(Clock::time_point deadline)
    {
        m_deadline = deadline;
        if (deadline < m_timerExpiry)
            arm_timer(deadline);
    }

    void clear_deadline() { m_deadline = Clock::time_point::max(); }

    void arm_timer(Clock::time_point expiry)
    {
        m_timerExpiry = expiry;
        m_timer.expires_at(expiry);
        // The wait does not keep the session alive: a connection that has ended goes at once.
        m_timer.async_wait([weak = weak_from_this(), expiry](beast::error_code error) {
            if (error == net::error::operation_aborted)
                return;
            if (const auto self = weak.lock())
                self->on_timer(expiry);
        });
    }

    void on_timer(Clock::time_point expiry)
    {
        // A wait that a newer one replaced.
        if (expiry != m_timerExpiry)
            return;
        m_timerExpiry = Clock::time_point::max();
        const auto now = Clock::now();
        Clock::time_point next = m_deadline;
        if (m_keptBody && m_keptBody->GetCapacity() > c_keptCapacity)
        {
            if (now - m_keptSince >= c_keptBodyIdle)
                m_keptBody = SmartPtr<HttpMessageBuffer>();
            else
                next = std::min(next, m_keptSince + c_keptBodyIdle);
        }
        if (m_deadline == Clock::time_point::max() || now < m_deadline)
        {
            if (next != Clock::time_point::max())
                arm_timer(next);
            return;
        }
        // The pending read or write completes with an error, seen as the time limit.
        m_timedOut = true;
        beast::error_code ignored;
        m_stream.socket().close(ignored);
    }

    beast::error_code seen_as_timeout(beast::error_code error) const
    {
        return m_timedOut ? beast::error_code(beast::error::timeout) : error;
    }

    void do_read()
    {
        // No time limit of the stream's own: the session's timer keeps them.
        m_stream.expires_never();
        // Beast's default limits: 8192 bytes of header, 1 MiB of body.
        m_parser.emplace();
        // Stop after the header, so that it can be looked at before the body is read.
        m_parser->eager(false);
        // The body is read into the room kept from the last one.
        m_requestBody = HttpMessageBuffer::CreateOne();
        if (m_keptBody)
            m_requestBody->TakeContent(*m_keptBody);
        m_parser->get().body() = m_requestBody;
        m_phase = Phase::eIdle;
        if (m_buffer.size() == 0)
        {
            read_more();
            return;
        }
        // A pipelined request: its first bytes are already here.
        start_header_clock();
        parse_buffered();
    }

    void start_header_clock()
    {
        m_phase = Phase::eHeader;
        set_deadline(Clock::now() + m_limits.m_headerWait);
    }

    void read_more()
    {
        if (m_phase != Phase::eHeader)
            set_deadline(Clock::now() + m_limits.m_idle);
        // A body arrives in large reads; a header in small ones, so that an idle connection
        // keeps little memory.
        size_t room = beast::read_size(m_buffer, c_largestRead);
        if (m_phase == Phase::eBody)
        {
            // As much of the body as is still due (a chunked one: one large read).
            const auto remaining = m_parser->content_length_remaining();
            const size_t due = remaining ? static_cast<size_t>(std::min<std::uint64_t>(*remaining, c_largestRead))
                                         : c_largestRead;
            room = std::min(std::max(room, due), m_buffer.max_size() - m_buffer.size());
        }
        if (room == 0)
        {
            on_read(http::error::buffer_overflow, 0);
            return;
        }
        m_stream.async_read_some(m_buffer.prepare(room), AsContinuation(beast::bind_front_handler(
                                                             &session::on_some_bytes, shared_from_this())));
    }

    void on_some_bytes(beast::error_code error, std::size_t bytes)
    {
        m_buffer.commit(bytes);
        error = seen_as_timeout(error);
        if (error == net::error::eof)
            error = m_phase == Phase::eIdle ? beast::error_code(http::error::end_of_stream)
                                            : beast::error_code(http::error::partial_message);
        if (error)
        {
            on_read(error, 0);
            return;
        }
        if (m_phase == Phase::eIdle)
            start_header_clock();
        parse_buffered();
    }

    void parse_buffered()
    {
        while (!m_parser->is_done())
        {
            if (m_buffer.size() == 0)
            {
                read_more();
                return;
            }
            beast::error_code error;
            const size_t used = m_parser->put(m_buffer.data(), error);
            m_buffer.consume(used);
            if (error == http::error::need_more)
            {
                read_more();
                return;
            }
            if (error)
            {
                on_read(error, 0);
                return;
            }
            if (used == 0 && !m_parser->is_header_done())
            {
                read_more();
                return;
            }
            if (m_phase == Phase::eHeader && m_parser->is_header_done())
            {
                if (!framing_known())
                {
                    refuse_framing();
                    return;
                }
                m_phase = Phase::eBody;
                m_parser->eager(true);
                if (wants_continue())
                {
                    write_continue();
                    return;
                }
            }
        }
        on_read({}, 0);
    }

    // A Transfer-Encoding whose last coding is not chunked leaves the body's end unknown (and
    // a proxy in front may have framed it otherwise): such a request is refused, not read.
    bool framing_known() const
    {
        const Request& request = m_parser->get();
        return m_parser->chunked() || request.find(http::field::transfer_encoding) == request.end();
    }

    void refuse_framing()
    {
        LogHttp2Debug(m_logger, c_framingRefusedLine, static_cast<void*>(this));
        clear_deadline();
        Request& request = m_parser->get();
        m_headOnly = false;
        request.keep_alive(false);
        m_send(bad_request(request, c_unknownFramingReason));
    }

    // An HTTP/1.1 request that asks for it, whose header was accepted and whose body has
    // not begun to arrive.
    bool wants_continue() const
    {
        const Request& request = m_parser->get();
        if (request.version() != 11 || m_parser->is_done() || m_buffer.size() > 0)
            return false;
        const auto expect = request.find(http::field::expect);
        return expect != request.end() && beast::iequals(expect->value(), c_continueToken) &&
               IsLegalTarget(request.target());
    }

    void write_continue()
    {
        set_deadline(Clock::now() + m_limits.m_idle);
        net::async_write(m_stream, net::buffer(c_continueAnswer, std::char_traits<char>::length(c_continueAnswer)),
                         AsContinuation(beast::bind_front_handler(&session::on_continue_written, shared_from_this())));
    }

    void on_continue_written(beast::error_code error, std::size_t)
    {
        error = seen_as_timeout(error);
        if (error)
        {
            LogHttp2Debug(m_logger, c_writeErrorLine, static_cast<void*>(this), error.message().c_str());
            return;
        }
        parse_buffered();
    }

    void on_read(beast::error_code error, std::size_t)
    {
        if (error == http::error::end_of_stream)
        {
            LogHttp2Debug(m_logger, c_readEofLine, static_cast<void*>(this));
            beast::error_code ignored;
            if (m_stream.socket().is_open())
                m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        if (error)
        {
            LogHttp2Debug(m_logger, c_readErrorLine, static_cast<void*>(this), error.message().c_str());
            if (error == beast::error::timeout)
            {
                if (m_phase == Phase::eHeader)
                    LogHttp2Debug(m_logger, c_headerWaitLine, static_cast<void*>(this),
                                  static_cast<int>(m_limits.m_headerWait.count()));
                else
                    LogHttp2Debug(m_logger, c_idleLine, static_cast<void*>(this),
                                  static_cast<int>(m_limits.m_idle.count()));
            }
            return;
        }
        clear_deadline();
        m_headOnly = m_parser->get().method() == http::verb::head;
        handle_request(m_server, m_logger, m_parser->release(), m_send);
    }

    void do_write(bool close)
    {
        set_deadline(Clock::now() + m_limits.m_idle);
        http::async_write_some(
            m_stream, *m_serializer,
            AsContinuation(beast::bind_front_handler(&session::on_write_some, shared_from_this(), close)));
    }

    // The idle time limits each piece, not the whole answer: a large answer that keeps
    // moving is never cut.
    void on_write_some(bool close, beast::error_code error, std::size_t bytes)
    {
        error = seen_as_timeout(error);
        const bool written = m_headOnly ? m_serializer->is_header_done() : m_serializer->is_done();
        if (!error && !written)
        {
            do_write(close);
            return;
        }
        on_write(close, error, bytes);
    }

    void on_write(bool close, beast::error_code error, std::size_t)
    {
        clear_deadline();
        if (error)
        {
            LogHttp2Debug(m_logger, c_writeErrorLine, static_cast<void*>(this), error.message().c_str());
            return;
        }
        if (close)
        {
            beast::error_code ignored;
            m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        m_serializer.reset();
        keep_body_room();
        m_response.reset();
        if (m_buffer.size() == 0 && m_buffer.capacity() > c_keptCapacity)
            m_buffer.shrink_to_fit();
        do_read();
    }

    // Keeps the larger room of the request's and the answer's body, of those that nobody
    // else holds any more.
    void keep_body_room()
    {
        HttpMessageBuffer* best = nullptr;
        const auto consider = [&best](const SmartPtr<HttpMessageBuffer>& body) {
            if (body && body->ReferenceCount() == 1 && body->GetCapacity() <= c_keptBodyLimit &&
                (!best || body->GetCapacity() > best->GetCapacity()))
                best = body.get();
        };
        consider(m_requestBody);
        if (m_response)
            consider(static_cast<Response*>(m_response.get())->body());
        if (best && best->GetCapacity() > 0)
        {
            if (!m_keptBody)
                m_keptBody = HttpMessageBuffer::CreateOne();
            m_keptBody->TakeContent(*best);
            m_keptBody->Reset();
            // Little room stays as it is; more goes once the connection idles (see on_timer).
            if (m_keptBody->GetCapacity() > c_keptCapacity)
            {
                m_keptSince = Clock::now();
                if (m_timerExpiry > m_keptSince + c_keptBodyIdle)
                    arm_timer(m_keptSince + c_keptBodyIdle);
            }
        }
        m_requestBody = SmartPtr<HttpMessageBuffer>();
    }

    static void handle_request(HttpSimpleServerImpl* server, ICoreLogging* logger, Request&& request,
                               const send_lambda& send);

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    HttpSimpleServerImpl* m_server;
    // The request being read; made anew before every read.
    std::optional<RequestParser> m_parser;
    // The body of the request being read and answered, and the room kept for the next one.
    SmartPtr<HttpMessageBuffer> m_requestBody;
    SmartPtr<HttpMessageBuffer> m_keptBody;
    Clock::time_point m_keptSince;
    std::shared_ptr<void> m_response;
    send_lambda m_send;
    ICoreLogging* m_logger;
    SessionLimits m_limits;
    Phase m_phase = Phase::eIdle;
    net::steady_timer m_timer;
    // The deadline in force (max: none) and the end of the timer's pending wait (max: none).
    Clock::time_point m_deadline = Clock::time_point::max();
    Clock::time_point m_timerExpiry = Clock::time_point::max();
    bool m_timedOut = false;
    // An answer to HEAD keeps its header, Content-Length included, and sends no body.
    bool m_headOnly = false;
    std::optional<http::response_serializer<MessageBufferBody>> m_serializer;
};

void send_lambda::operator()(Response&& response) const
{
    auto kept = std::make_shared<Response>(std::move(response));
    m_self.m_response = kept;
    m_self.m_serializer.emplace(*kept);
    if (m_self.m_headOnly)
        m_self.m_serializer->split(true);
    // Every answer has a Content-Length, so only keep-alive decides.
    m_self.do_write(kept->need_eof());
}

Response bad_request(const Request& request, beast::string_view reason)
{
    Response response{http::status::bad_request, request.version()};
    response.set(http::field::server, c_beastServerText);
    response.set(http::field::content_type, c_badRequestContentType);
    response.keep_alive(request.keep_alive());
    response.body() = HttpMessageBuffer::CreateOne();
    response.body()->SetMessage(std::string(reason));
    response.prepare_payload();
    return response;
}

// Percent-decodes first, then splits: an encoded "&" or "=" splits as well.
void ParseQueryArguments(const SmartPtr<HttpMessage>& message, const std::string& query)
{
    if (query.empty())
        return;
    AddQueryArguments(*message, UriDecode(query), eTrailingPair::Added);
}

// The text changes once a second; each worker formats it once per second.
const std::string& CurrentHttpDate()
{
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string formatted;
    const std::time_t now = std::time(nullptr);
    if (now != formattedSecond)
    {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[256] = {};
        std::strftime(text, sizeof text, c_dateFormat, &utc);
        formatted = text;
        formattedSecond = now;
    }
    return formatted;
}

bool IsWritable(int status, size_t bodySize)
{
    if (status < 100 || status > 999)
        return false;
    const bool mustBeEmpty = status / 100 == 1 || status == 204 || status == 304;
    return !(mustBeEmpty && bodySize > 0);
}

Response BuildResponse(const SmartPtr<HttpMessage>& message, const Request& request, ICoreLogging* logger)
{
    SmartPtr<HttpMessageBuffer> body = message->AccessResponseBody();
    const size_t bodySize = body ? body->GetSize() : 0;
    if (!IsWritable(message->GetStatusNumber(), bodySize))
    {
        LogHttp2Error(logger, c_unwritableLine, message->GetStatusNumber());
        const std::string text = Format(c_unwritableStatusText, message->GetStatusNumber());
        message->RespondWithError(eHttpStatusCode_InternalServerError, text);
        body = message->AccessResponseBody();
    }

    Response response;
    response.result(static_cast<unsigned>(message->GetStatusNumber()));
    if (!message->GetStatusText().empty())
        response.reason(message->GetStatusText());
    response.set(http::field::server, c_serverName);
    response.set(http::field::date, CurrentHttpDate());
    // Written from the message's own buffer, which the answer keeps alive.
    response.body() = body;
    response.prepare_payload();

    message->EraseResponseHeaders("Date");
    message->EraseResponseHeaders("Server");
    message->EraseResponseHeaders("Content-Length");
    for (const auto& [name, value] : message->GetResponseHeaders())
        response.insert(name, value);

    response.version(request.version());
    response.keep_alive(request.keep_alive());
    return response;
}

void session::handle_request(HttpSimpleServerImpl* server, ICoreLogging* logger, Request&& request,
                             const send_lambda& send)
{
    const beast::string_view target = request.target();
    if (!IsLegalTarget(target))
    {
        const std::string targetText(target);
        LogHttp2Error(logger, c_illegalTargetLine, targetText.c_str());
        send(bad_request(request, c_illegalTargetReason));
        return;
    }

    SmartPtr<HttpMessage> message = HttpMessage::CreateOne();
    const std::string method(request.method_string());
    const std::string targetText(target);
    const size_t question = targetText.find('?');
    if (question != std::string::npos)
    {
        LogHttp2Debug(logger, c_requestWithQueryLine, method.c_str(), targetText.c_str());
        message->SetRequestURL(targetText.substr(0, question));
        ParseQueryArguments(message, targetText.substr(question + 1));
    }
    else
    {
        LogHttp2Debug(logger, c_requestLine, method.c_str(), targetText.c_str());
        message->SetRequestURL(targetText);
    }
    message->SetRequestVerb_Custom(method);
    for (const auto& field : request)
        message->AddRequestHeader(std::string(field.name_string()), std::string(field.value()));

    // The buffer that the body was read into; a request without a body keeps the message's
    // own empty one.
    SmartPtr<HttpMessageBuffer> body = request.body();
    if (body)
        message->SetRequestBodyRef(body);
    else
        body = message->AccessRequestBody();
    if (!body)
    {
        body = HttpMessageBuffer::CreateOne();
        message->SetRequestBodyRef(body);
    }
    // The whole body has arrived: a handler that waits for it must not wait.
    body->ReadyEvent().Set();

    server->Dispatch(message);

    Response response = BuildResponse(message, request, logger);
    LogHttp2Debug(logger, c_sendingLine, message->GetStatusNumber());
    send(std::move(response));
}
} // namespace

void StartSession(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger,
                  const SessionLimits& limits)
{
    std::make_shared<session>(std::move(socket), server, logger, limits)->run();
}
} // namespace vekhttpsimple
