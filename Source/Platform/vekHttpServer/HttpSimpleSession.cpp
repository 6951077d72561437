// Connections of the plain back-end: one session per accepted socket, reading requests
// one after the other, turning each into an HttpMessage for the dispatch and writing the
// answer back on the same connection.

#include "HttpSimpleSession.h"

#include <ctime>
#include <exception>

#include <vekCore/TextHelpers.h>
#include <vekHttp/HttpTypes.h>

#include "Http2PrefixedLogging.h"
#include "HttpSimpleServerImpl.h"
#include "HttpWireTexts.h"

namespace vekhttpsimple
{
namespace
{
// Beast refuses these (or no client could read them); the answer becomes an internal
// server error instead, and the connection goes on.
constexpr const char* c_unwritableStatusText = "The response could not be sent: status %d cannot carry this answer";

constexpr const char* c_sessionStartLine = "Starting session %p with valid executor";
constexpr const char* c_sessionInvalidLine = "Session %p has invalid executor object";
constexpr const char* c_readEofLine = "Session %p on_read(): EOF has been received";
constexpr const char* c_readErrorLine = "Session %p on_read(): boost::error: %s";
constexpr const char* c_writeErrorLine = "Session %p on_write(): boost::error: %s";
constexpr const char* c_illegalTargetLine = "handle_request() illegal request-target: '%s'";
constexpr const char* c_requestWithQueryLine = "handle_request(): %s request received (with QS): %s";
constexpr const char* c_requestLine = "handle_request(): %s request received: %s";
constexpr const char* c_sendingLine = "sending response with code %d";
constexpr const char* c_unwritableLine = "handle_request(): status %d with this body cannot be written, answering 500";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class session;

// Sends a response on its session.
struct send_lambda
{
    session& m_self;
    void operator()(Response&& response) const;
};

class session : public std::enable_shared_from_this<session>
{
public:
    session(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger)
        : m_stream(std::move(socket)), m_server(server), m_send{*this}, m_logger(logger)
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

    void do_read()
    {
        m_request = {};
        m_stream.expires_never();
        // Beast's default limits: 8192 bytes of header, 1 MiB of body.
        http::async_read(m_stream, m_buffer, m_request,
                         beast::bind_front_handler(&session::on_read, shared_from_this()));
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
            return;
        }
        handle_request(m_server, m_logger, std::move(m_request), m_send);
    }

    void on_write(bool close, beast::error_code error, std::size_t)
    {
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
        m_response.reset();
        do_read();
    }

    static void handle_request(HttpSimpleServerImpl* server, ICoreLogging* logger, Request&& request,
                               const send_lambda& send);

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    HttpSimpleServerImpl* m_server;
    Request m_request;
    std::shared_ptr<void> m_response;
    send_lambda m_send;
    ICoreLogging* m_logger;
};

void send_lambda::operator()(Response&& response) const
{
    auto kept = std::make_shared<Response>(std::move(response));
    m_self.m_response = kept;
    // Every answer has a Content-Length, so only keep-alive decides.
    const bool close = kept->need_eof();
    http::async_write(m_self.m_stream, *kept,
                      beast::bind_front_handler(&session::on_write, m_self.shared_from_this(), close));
}

Response bad_request(const Request& request, beast::string_view reason)
{
    Response response{http::status::bad_request, request.version()};
    response.set(http::field::server, c_beastServerText);
    response.set(http::field::content_type, c_badRequestContentType);
    response.keep_alive(request.keep_alive());
    response.body() = std::string(reason);
    response.prepare_payload();
    return response;
}

// Percent-decodes first, then splits: an encoded "&" or "=" splits as well.
void ParseQueryArguments(const SmartPtr<HttpMessage>& message, const std::string& query)
{
    if (query.empty())
        return;
    const std::string decoded = UriDecode(query);
    size_t pairStart = 0;
    for (;;)
    {
        const size_t ampersand = decoded.find('&', pairStart);
        const std::string pair =
            decoded.substr(pairStart, ampersand == std::string::npos ? std::string::npos : ampersand - pairStart);
        const size_t equals = pair.find('=');
        if (equals == std::string::npos)
            message->AddRequestArgument(pair, pair);
        else
            message->AddRequestArgument(pair.substr(0, equals), pair.substr(equals + 1));
        if (ampersand == std::string::npos)
            break;
        pairStart = ampersand + 1;
    }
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
    if (body && body->GetSize() > 0)
        response.body().assign(body->GetContent(), body->GetSize());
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
    if (target.empty() || target[0] != '/' || target.find("..") != beast::string_view::npos)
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

    // The new message's own empty body takes the bytes: one buffer less per request.
    SmartPtr<HttpMessageBuffer> body = message->AccessRequestBody();
    if (!body)
    {
        body = HttpMessageBuffer::CreateOne();
        message->SetRequestBodyRef(body);
    }
    body->SetMessage(request.body().data(), request.body().size());
    // The whole body has arrived: a handler that waits for it must not wait.
    body->ReadyEvent().Set();

    server->Dispatch(message);

    Response response = BuildResponse(message, request, logger);
    LogHttp2Debug(logger, c_sendingLine, message->GetStatusNumber());
    send(std::move(response));
}
} // namespace

void StartSession(tcp::socket&& socket, HttpSimpleServerImpl* server, ICoreLogging* logger)
{
    std::make_shared<session>(std::move(socket), server, logger)->run();
}
} // namespace vekhttpsimple
