#pragma once

// Clients and recorders for the WebSocket server's tests: the Python websockets client in a
// child process, a raw TCP client for exact bytes, a logger and a frame processor that record.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vekHttpServer/IWebSocketFrameProcessor.h>
#include <vekHttpServer/Logging.h>

#include "ClientProcess.h"
#include "RecordingLogger.h"


namespace wstest
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds c_wait{15};

inline int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

using vektest::RecordingLogger;

// Echoes every frame and counts the calls; once sealed, any further call is a fault.
class RecordingProcessor : public IWebSocketFrameProcessor
{
public:
    void OnConnectionOpened() override { Note([&] { ++m_opened; }); }
    void OnConnectionClosed(int reason) override
    {
        Note([&] {
            ++m_closed;
            m_closeReasons.push_back(reason);
        });
    }
    SmartPtr<WebSockFrame> ProcessFrame(SmartPtr<WebSockFrame> frame) override
    {
        std::function<void(const std::string&)> onFrame;
        Note([&] {
            m_frames.push_back(frame->GetPayload());
            onFrame = m_onFrame;
        });
        if (onFrame)
            onFrame(frame->GetPayload());
        if (!m_replies.load())
            return SmartPtr<WebSockFrame>();
        return WebSockFrame::CreateOne(frame->GetPayload());
    }

    // Off: every call answers without a reply frame.
    void SetReplies(bool replies) { m_replies = replies; }

    // Called with every received payload before the echo is returned.
    void SetOnFrame(std::function<void(const std::string&)> onFrame)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_onFrame = std::move(onFrame);
    }

    bool WaitOpened(int count) { return WaitUntil([&] { return m_opened >= count; }); }
    bool WaitClosed(int count) { return WaitUntil([&] { return m_closed >= count; }); }
    void Seal()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sealed = true;
    }

    int Opened() const { return Read(m_opened); }
    int Closed() const { return Read(m_closed); }
    int CallsAfterSeal() const { return Read(m_callsAfterSeal); }
    std::vector<std::string> Frames() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    std::vector<int> CloseReasons() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_closeReasons;
    }

private:
    template <class Change>
    void Note(Change change)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_sealed)
            ++m_callsAfterSeal;
        change();
        m_changed.notify_all();
    }
    template <class Condition>
    bool WaitUntil(Condition condition)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, c_wait, condition);
    }
    int Read(const int& value) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return value;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_opened = 0;
    int m_closed = 0;
    int m_callsAfterSeal = 0;
    bool m_sealed = false;
    std::vector<std::string> m_frames;
    std::vector<int> m_closeReasons;
    std::function<void(const std::string&)> m_onFrame;
    std::atomic<bool> m_replies{true};
};

// The Python websockets client (ws_client.py) in a child process, fed commands on stdin.
class PythonClient
{
public:
    PythonClient(unsigned short port, const std::string& path)
        : m_process({"/usr/bin/python3", VEK_WS_CLIENT, std::to_string(port), path})
    {
    }

    void Send(const std::string& command) { m_process.Send(command); }
    // The next line the client prints, or "(no answer)" when none comes before the deadline.
    std::string ReadLine() { return m_process.ReadLine(c_wait); }
    std::string Command(const std::string& command)
    {
        Send(command);
        return ReadLine();
    }
    // Sends a message and gives the client's next received message.
    std::string Exchange(const std::string& message)
    {
        Send(message);
        return Command("recv");
    }
    void CloseInput() { m_process.CloseInput(); }
    // Waits for the child to end on its own; false when it is still running at the deadline.
    bool Finish() { return m_process.Finish(c_wait); }

private:
    vektest::ClientProcess m_process;
};

// A plain TCP connection to 127.0.0.1, for exact bytes and for clients that stay silent.
class RawClient
{
public:
    explicit RawClient(unsigned short port)
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes)
    {
        return send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until the peer closes; nullopt when it has not closed by the deadline.
    std::optional<std::string> ReadUntilClosed()
    {
        std::string received;
        const auto deadline = Clock::now() + c_wait;
        for (;;)
        {
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0)
                return std::nullopt;
            char chunk[4096];
            const ssize_t got = recv(m_socket, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return received;
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    // Reads until the text appears; false at the deadline or when the peer closes first.
    bool ReadUntil(const std::string& text)
    {
        std::string received;
        const auto deadline = Clock::now() + c_wait;
        while (received.find(text) == std::string::npos)
        {
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = recv(m_socket, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return false;
            received.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }
    // Drops the connection with a reset instead of an orderly close.
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(m_socket);
        m_socket = -1;
    }

private:
    int m_socket = -1;
    bool m_connected = false;
};

// A complete WebSocket upgrade request for a target.
inline std::string UpgradeRequestFor(const std::string& target)
{
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Runs a call that must end; a call still running at the deadline fails the test process.
template <class Call>
void FinishesWithin(const char* what, Call call)
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread runner([&] {
        call();
        std::lock_guard<std::mutex> guard(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> guard(mutex);
    if (!done.wait_for(guard, std::chrono::seconds(30), [&] { return finished; }))
    {
        std::fprintf(stderr, "%s did not finish in time\n", what);
        std::abort();
    }
    guard.unlock();
    runner.join();
}
} // namespace wstest
