#include "detail/WebSocketSession.h"

#include <chrono>
#include <iostream>

#include <boost/asio/post.hpp>

#include <vekHttp/WebSockFrame.h>

#include "IWebSocketFrameProcessor.h"
#include "detail/Http2PrefixedLogging.h"
#include "detail/HttpWireTexts.h"
#include "detail/WebSocketServerImpl.h"

namespace vekwebsocket
{
namespace
{
constexpr const char* c_serverSuffix = " websocket-server-async";

constexpr auto c_handshakeFailed = Http2Format("WebSocket session: on_accept(): error has been reported by the boost layer. Boost error: %s.");
constexpr auto c_readClosed = Http2Format("WebSocket session: on_read(): socket has been closed. Boost error: %s.");
constexpr auto c_readFailed = Http2Format("WebSocket session: on_read(): error has been reported by the boost layer. Boost error: %s.");
constexpr auto c_writeClosed = Http2Format("WebSocket session: on_write(): socket has been closed. Boost error: %s.");
constexpr auto c_writeFailed = Http2Format("WebSocket session: on_write(): error has been reported by the boost layer. Boost error: %s.");
constexpr auto c_writeInProgress = Http2Format("WebSocket session: WriteAsync() could not continue, write in progress.");
constexpr auto c_queueOverflow = Http2Format("WebSocket session: WriteAsync() send queue over %zu bytes, closing the connection with code 1008.");

// How long a close waits for the peer's close frame before the socket is dropped, so that
// a release or stop never waits on a silent peer.
constexpr std::chrono::seconds c_closeWaitLimit{2};
} // namespace

void decorateHandshakeResponse(websocket::response_type& response)
{
    response.set(http::field::server, std::string(c_beastServerText) + c_serverSuffix);
}

session::session(ICoreLogging* logger, beast::tcp_stream&& stream, WebSocketServerImpl* server,
                 IWebSocketFrameProcessor* processor, const UpgradeRequest& request)
    : m_logger(logger), m_ws(std::move(stream)), m_strand(m_ws.get_executor()), m_server(server),
      m_processor(processor), m_request(request), m_closeTimer(m_strand)
{
}

void session::run()
{
    // The WebSocket stream keeps its own timeouts; the TCP stream's must be off.
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.set_option(websocket::stream_base::decorator(&decorateHandshakeResponse));
    m_ws.async_accept(m_request, beast::bind_front_handler(&session::on_accept, shared_from_this()));
}

void session::on_accept(beast::error_code error)
{
    if (error)
    {
        LogHttp2Debug(m_logger, c_handshakeFailed, error.message().c_str());
        // A failed handshake leaves its list at once, so that it neither collects pushes nor holds up a stop.
        stopWriting();
        ScopeLock guard(m_server->SessionLock());
        detach();
        return;
    }
    m_handshakeDone = true;
    {
        ScopeLock guard(m_server->SessionLock());
        // Released while handshaking: the posted close takes over and the processor hears nothing.
        if (m_detached)
            return;
        m_processor->OnConnectionOpened();
        m_accepted = true;
    }
    // Texts pushed during the handshake go out now, after the handshake response.
    startWrite();
    do_read();
}

void session::do_read()
{
    m_ws.async_read(m_buffer, beast::bind_front_handler(&session::on_read, shared_from_this()));
}

void session::on_read(beast::error_code error, std::size_t)
{
    if (error == websocket::error::closed)
    {
        LogHttp2Debug(m_logger, c_readClosed, error.message().c_str());
        return endSession();
    }
    if (error)
    {
        // The connection is unusable: report it now rather than keep a dead session listed.
        LogHttp2Debug(m_logger, c_readFailed, error.message().c_str());
        return endSession();
    }

    // Replies and pushes follow the kind of the last message received.
    m_ws.binary(m_ws.got_binary());
    const char* bytes = static_cast<const char*>(m_buffer.data().data());
    const std::size_t size = m_buffer.size();
    // One write of the payload and its line feed.
    m_outputLine.assign(bytes, size);
    m_outputLine.push_back('\n');
    std::cout.write(m_outputLine.data(), static_cast<std::streamsize>(m_outputLine.size()));

    if (size > 0)
    {
        m_payload.assign(bytes, size);
        SmartPtr<WebSockFrame> reply;
        {
            ScopeLock guard(m_server->SessionLock());
            // After a release the processor may be gone: frames that arrive later are dropped.
            if (!m_detached)
                reply = m_processor->ProcessFrame(WebSockFrame::CreateOnReceived(m_payload));
        }
        // The reply frame is kept and sent from: its payload is not copied.
        if (reply)
            enqueue(Outgoing{std::move(reply), std::string()}, true);
    }
    m_buffer.consume(size);
    // With a reply being written, the next read starts when that write completes, as a plain echo
    // loop does: the socket is not polled for a message that cannot have come yet. The stream's
    // idle timer, armed by the read just done, still ends a peer that neither reads nor sends.
    if (m_writing)
        m_readAfterWrite = true;
    else
        do_read();
}

void session::WriteAsync(std::string text)
{
    enqueue(Outgoing{SmartPtr<WebSockFrame>(), std::move(text)}, false);
}

void session::WriteAsync(const SmartPtr<WebSockFrame>& frame)
{
    enqueue(Outgoing{frame, std::string()}, false);
}

void session::enqueue(Outgoing item, bool onStrand)
{
    const std::size_t size = item.Bytes().size();
    bool overflow = false;
    bool writeNow = false;
    net::const_buffer bytes;
    {
        ScopeLock guard(m_writeLock);
        if (m_writeStopped)
            return;
        const bool wasEmpty = m_writeQueue.empty();
        overflow = !wasEmpty && size > c_sendQueueLimit - m_waitingBytes;
        if (!overflow)
        {
            m_writeQueue.push_back(std::move(item));
            if (!wasEmpty)
            {
                m_waitingBytes += size;
                LogHttp2Debug(m_logger, c_writeInProgress);
                return;
            }
            // On the strand already, the write starts at once, in the same hold of the lock.
            writeNow = onStrand && takeFrontLocked(bytes);
        }
        else
        {
            // The peer does not keep up: drop what waits and close.
            m_writeStopped = true;
            dropWaitingLocked();
        }
    }
    if (!overflow)
    {
        // From any other thread the write is carried onto the strand.
        if (writeNow)
            beginWrite(bytes);
        else if (!onStrand)
            net::post(m_strand, [self = shared_from_this()] { self->startWrite(); });
        return;
    }
    LogHttp2Debug(m_logger, c_queueOverflow, c_sendQueueLimit);
    // Listed sessions are not touched here: the caller may be walking the list.
    m_server->NoteCloseStarted();
    net::post(m_strand, [self = shared_from_this()] { self->closeForOverflow(); });
}

void session::dropWaitingLocked()
{
    // The text being written stays until its write completes: the stream still reads it.
    if (m_frontInFlight)
        m_writeQueue.erase(m_writeQueue.begin() + 1, m_writeQueue.end());
    else
        m_writeQueue.clear();
    m_waitingBytes = 0;
}

void session::closeForOverflow()
{
    {
        ScopeLock guard(m_server->SessionLock());
        detach();
    }
    networkClose(websocket::close_code::policy_error);
}

void session::startWrite()
{
    net::const_buffer bytes;
    {
        ScopeLock guard(m_writeLock);
        if (!takeFrontLocked(bytes))
            return;
    }
    beginWrite(bytes);
}

bool session::takeFrontLocked(net::const_buffer& bytes)
{
    // Nothing reaches the peer before the handshake response, and one write is in flight at a time.
    if (!m_handshakeDone || m_writing || m_closeStarted || m_writeStopped || m_writeQueue.empty())
        return false;
    // The front keeps its place (and its storage) until on_write takes it off.
    m_frontInFlight = true;
    bytes = net::buffer(m_writeQueue.front().Bytes());
    return true;
}

void session::beginWrite(net::const_buffer bytes)
{
    m_writing = true;
    m_ws.async_write(bytes, beast::bind_front_handler(&session::on_write, shared_from_this()));
}

void session::on_write(beast::error_code error, std::size_t)
{
    m_writing = false;
    // Also after an error: the read then reports the broken connection as usual.
    if (m_readAfterWrite)
    {
        m_readAfterWrite = false;
        do_read();
    }
    bool writeNext = false;
    net::const_buffer next;
    {
        ScopeLock guard(m_writeLock);
        if (m_frontInFlight)
            m_writeQueue.pop_front();
        m_frontInFlight = false;
        if (!m_writeQueue.empty())
            m_waitingBytes -= m_writeQueue.front().Bytes().size();
        writeNext = !error && takeFrontLocked(next);
    }
    if (error == websocket::error::closed)
    {
        LogHttp2Debug(m_logger, c_writeClosed, error.message().c_str());
        stopWriting();
        return endSession();
    }
    if (error)
    {
        LogHttp2Debug(m_logger, c_writeFailed, error.message().c_str());
        // Nothing more can be written: drop what waits and what comes, so memory stays bounded.
        stopWriting();
        return;
    }
    if (writeNext)
        beginWrite(next);
}

void session::Close()
{
    if (m_detached)
        return;
    detach();
    m_server->NoteCloseStarted();
    net::post(m_strand, [self = shared_from_this()] { self->networkClose(websocket::close_code::normal); });
}

void session::networkClose(websocket::close_code code)
{
    stopWriting();
    if (m_closeStarted)
    {
        // A release and an overflow both asked; the first close stands.
        m_server->NoteCloseFinished();
        return;
    }
    m_closeStarted = true;
    if (!m_handshakeDone || !m_ws.is_open())
    {
        // Still handshaking or already broken: there is no WebSocket close to send.
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).close();
        m_server->NoteCloseFinished();
        return;
    }
    m_closeTimer.expires_after(c_closeWaitLimit);
    m_closeTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (!error)
            beast::get_lowest_layer(self->m_ws).close();
    });
    m_ws.async_close(code, [self = shared_from_this()](beast::error_code error) {
        if (error)
            std::cerr << "close" << ": " << error.message() << '\n';
        self->m_closeTimer.cancel();
        self->m_server->NoteCloseFinished();
    });
}

void session::endSession()
{
    stopWriting();
    ScopeLock guard(m_server->SessionLock());
    detach();
}

void session::stopWriting()
{
    ScopeLock guard(m_writeLock);
    m_writeStopped = true;
    dropWaitingLocked();
}

void session::detach()
{
    if (m_detached)
        return;
    m_detached = true;
    if (m_accepted)
    {
        m_accepted = false;
        m_processor->OnConnectionClosed(0);
    }
    m_server->RemoveSession(m_processor, this);
}
} // namespace vekwebsocket
