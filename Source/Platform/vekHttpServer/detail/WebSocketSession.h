#pragma once

// Private to the library: one WebSocket connection of a registered resource.

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <vekCore/Locks.h>
#include <vekCore/SmartPtr.h>
#include <vekHttp/WebSockFrame.h>

#include "../Logging.h"

class IWebSocketFrameProcessor;
class WebSocketServerImpl;

namespace vekwebsocket
{
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

using UpgradeRequest = http::request<http::string_body>;

// Sets the handshake response's "Server" field.
void decorateHandshakeResponse(websocket::response_type& response);

// Every operation on the stream runs on the session's strand (the executor of its TCP
// stream); host threads only queue texts and post onto it.
// Texts waiting behind the one being written may hold this many bytes, the largest message
// the stream accepts; a session whose peer falls further behind is closed with code 1008.
constexpr std::size_t c_sendQueueLimit = 16 * 1024 * 1024;

class session : public std::enable_shared_from_this<session>
{
public:
    session(ICoreLogging* logger, beast::tcp_stream&& stream, WebSocketServerImpl* server,
            IWebSocketFrameProcessor* processor, const UpgradeRequest& request);

    // On the strand: sets the stream options and answers the upgrade request.
    void run();

    // Any thread: queues a text; it is sent once the handshake is done, one write at a time.
    void WriteAsync(std::string text);
    // The same for a frame's payload, which is sent from the frame itself.
    void WriteAsync(const SmartPtr<WebSockFrame>& frame);

    // Host thread, with the server lock held: reports the close to the processor at once,
    // takes the session off its list and posts the network close (code 1000).
    void Close();

private:
    void on_accept(beast::error_code error);
    void do_read();
    void on_read(beast::error_code error, std::size_t bytesRead);
    // A text to send: a frame's payload, or a text of its own.
    struct Outgoing
    {
        SmartPtr<WebSockFrame> frame;
        std::string text;
        const std::string& Bytes() const { return frame ? frame->GetPayload() : text; }
    };

    // Queues a text; on the strand the write may start at once.
    void enqueue(Outgoing item, bool onStrand);
    void startWrite();
    // Strand, write lock held: marks the front as being written and gives its bytes; false when
    // nothing may be written now.
    bool takeFrontLocked(net::const_buffer& bytes);
    void beginWrite(net::const_buffer bytes);
    // Write lock held: drops every text but the one being written.
    void dropWaitingLocked();
    void on_write(beast::error_code error, std::size_t bytesWritten);
    void networkClose(websocket::close_code code);
    // On the strand: the queue went past its bound.
    void closeForOverflow();
    void endSession();
    void stopWriting();
    // Server lock held.
    void detach();

    ICoreLogging* m_logger;
    websocket::stream<beast::tcp_stream> m_ws;
    // The session's strand, fixed at construction so that host threads can post onto it.
    const net::any_io_executor m_strand;
    WebSocketServerImpl* m_server;
    IWebSocketFrameProcessor* m_processor;
    UpgradeRequest m_request;
    beast::flat_buffer m_buffer;

    // Strand only: the last payload received, and the same with a line feed for standard output;
    // kept between messages so that their storage is reused.
    std::string m_payload;
    std::string m_outputLine;

    CriticalSection m_writeLock;
    // The front is the next text to write, or the one being written while m_frontInFlight;
    // a deque keeps its storage in place while texts are added behind it. Guarded by m_writeLock.
    std::deque<Outgoing> m_writeQueue;
    bool m_frontInFlight = false;
    // Bytes of the texts behind the front; guarded by m_writeLock.
    std::size_t m_waitingBytes = 0;
    // Set once writing has ended (failure or close); later texts are dropped. Guarded by m_writeLock.
    bool m_writeStopped = false;

    // Guarded by the server lock: the processor hears of a close at most once, after the opening.
    bool m_accepted = false;
    bool m_detached = false;

    // Strand only.
    bool m_handshakeDone = false;
    bool m_writing = false;
    // The next read waits for the write in flight to complete.
    bool m_readAfterWrite = false;
    bool m_closeStarted = false;
    net::steady_timer m_closeTimer;
};
} // namespace vekwebsocket
