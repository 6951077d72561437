#pragma once

// Loopback servers and raw clients for the server tests: a started HttpServer on a free
// port of 127.0.0.1, a listener whose handlers are lambdas, a logger that keeps its lines,
// and a socket client with a deadline on every wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <algorithm>
#include <random>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/HttpServer.h>

#include "RecordingLogger.h"

namespace vektest
{
constexpr int c_waitMs = 10000;

// A port of 127.0.0.1 that nobody held a moment ago. It is drawn below the kernel's
// ephemeral range, so the client sockets of tests running beside this one cannot take it
// between the probe and the server's bind.
inline int FreeLoopbackPort()
{
    constexpr int c_lowest = 20000;
    constexpr int c_highest = 32000;
    static std::mt19937 draw(std::random_device{}());
    std::uniform_int_distribution<int> range(c_lowest, c_highest);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int port = range(draw);
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        if (probe < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (free)
            return port;
    }
    throw std::runtime_error("no free loopback port");
}

// An HttpServer started on 127.0.0.1 and stopped when the object goes.
class StartedServer
{
public:
    explicit StartedServer(int workers = 2, HttpServer::PreHandleCrossOriginIF* crossOrigin = nullptr,
                           ICoreLogging* logger = nullptr, int idleSeconds = 30, int headerWaitSeconds = 30)
    {
        // A port taken between the probe and the bind is tried again with another.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            m_port = FreeLoopbackPort();
            m_server = HttpServer::CreateOne(L"http://127.0.0.1", m_port, HttpServer::RestDisabled, idleSeconds,
                                             headerWaitSeconds, logger, crossOrigin, nullptr, workers);
            m_server->StartServer();
            if (!m_server->HasError())
                return;
            m_server->StopServer();
        }
        throw std::runtime_error("server did not start");
    }
    ~StartedServer() { m_server->StopServer(); }
    StartedServer(const StartedServer&) = delete;
    StartedServer& operator=(const StartedServer&) = delete;

    const SmartPtr<HttpServer>& Server() const { return m_server; }
    int Port() const { return m_port; }

private:
    SmartPtr<HttpServer> m_server;
    int m_port = 0;
};

// Every verb of the table goes to one handler.
class LambdaListener : public HttpListener
{
public:
    using Handler = std::function<void(SmartPtr<HttpMessage>&)>;

    LambdaListener(const std::wstring& operation, Handler handler, RestPolicy rest = RestDisabled,
                   IBuildAPI* parent = nullptr)
        : HttpListener(AllowInsecureAccess, rest, operation, parent), m_handler(std::move(handler))
    {
    }

    void HandleVerb_GET(SmartPtr<HttpMessage> message) override { m_handler(message); }
    void HandleVerb_HEAD(SmartPtr<HttpMessage> message) override { m_handler(message); }
    void HandleVerb_POST(SmartPtr<HttpMessage> message) override { m_handler(message); }
    void HandleVerb_PUT(SmartPtr<HttpMessage> message) override { m_handler(message); }
    void HandleVerb_VEKMAP(SmartPtr<HttpMessage> message) override { m_handler(message); }

private:
    Handler m_handler;
};

// Answers 200 with the text as the body.
inline void RespondText(SmartPtr<HttpMessage>& message, const std::string& text)
{
    message->Respond(eHttpStatusCode_OK);
    message->SetResponseType(eHttpMimeType_TextPlain);
    message->AccessResponseBody()->SetMessage(text);
    message->AccessResponseBody()->ReadyEvent().Set();
}

struct RawResponse
{
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    int Status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
    std::string Header(const std::string& name) const
    {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0)
                return value;
        return std::string();
    }
    size_t HeaderCount(const std::string& name) const
    {
        size_t count = 0;
        for (const auto& header : headers)
            count += strcasecmp(header.first.c_str(), name.c_str()) == 0;
        return count;
    }
};

// A blocking TCP client whose every wait ends after c_waitMs.
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket < 0 || connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        // A send into a peer that stops reading fails after the deadline.
        timeval limit{c_waitMs / 1000, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~RawConnection()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False when the peer is gone (a reset on a large body counts as gone).
    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const ssize_t count = send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            sent += static_cast<size_t>(count);
        }
        return true;
    }

    // One response with a Content-Length (whose body is not sent when bodyless, as for
    // HEAD); false on close or deadline before it is whole.
    bool ReadResponse(RawResponse& response, bool bodyless = false)
    {
        size_t headerEnd;
        while ((headerEnd = m_pending.find("\r\n\r\n")) == std::string::npos)
            if (!Receive())
                return false;
        const std::string head = m_pending.substr(0, headerEnd);
        response = RawResponse();
        size_t lineStart = 0;
        size_t lineEnd = head.find("\r\n");
        response.statusLine = head.substr(0, lineEnd);
        size_t contentLength = 0;
        while (lineEnd != std::string::npos)
        {
            lineStart = lineEnd + 2;
            lineEnd = head.find("\r\n", lineStart);
            const std::string line = head.substr(lineStart, lineEnd == std::string::npos ? lineEnd : lineEnd - lineStart);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers.emplace_back(line.substr(0, colon), value);
            if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0)
                contentLength = std::stoul(value);
        }
        const size_t total = headerEnd + 4 + (bodyless ? 0 : contentLength);
        while (m_pending.size() < total)
            if (!Receive())
                return false;
        response.raw = m_pending.substr(0, total);
        response.body = m_pending.substr(headerEnd + 4, total - headerEnd - 4);
        m_pending.erase(0, total);
        return true;
    }

    // True when the peer closes (or resets) before the deadline with nothing more to read.
    bool WaitForClose()
    {
        while (Receive())
        {
        }
        return m_closed;
    }

    // Waits until at least that many bytes have arrived; false on close or deadline.
    bool WaitForBytes(size_t count, int waitMs = c_waitMs)
    {
        while (m_pending.size() < count)
            if (!Receive(waitMs))
                return false;
        return true;
    }

    // Sends the bytes in pieces of the given size with a pause between them; the number of
    // bytes that went out before the peer closed or the deadline passed.
    size_t SendInPieces(const std::string& bytes, size_t piece, std::chrono::milliseconds pause)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const size_t length = std::min(piece, bytes.size() - sent);
            if (!Send(bytes.substr(sent, length)))
                break;
            sent += length;
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
        return sent;
    }

    const std::string& Pending() const { return m_pending; }
    void DropPending(size_t count) { m_pending.erase(0, count); }

private:
    bool Receive(int waitMs = c_waitMs)
    {
        pollfd ready{m_socket, POLLIN, 0};
        if (poll(&ready, 1, waitMs) <= 0)
            return false;
        char chunk[65536];
        const ssize_t count = recv(m_socket, chunk, sizeof chunk, 0);
        if (count <= 0)
        {
            m_closed = true;
            return false;
        }
        m_pending.append(chunk, static_cast<size_t>(count));
        return true;
    }

    int m_socket = -1;
    std::string m_pending;
    bool m_closed = false;
};

// Sends one request on a new connection and reads its response.
inline RawResponse Exchange(int port, const std::string& request)
{
    RawConnection connection(port);
    RawResponse response;
    if (!connection.Send(request) || !connection.ReadResponse(response))
        response.statusLine = "no response";
    return response;
}

inline std::string Get(const std::string& target, const std::string& extraHeaders = std::string())
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// Runs a command and gives its standard output; the command bounds its own time.
inline std::string RunCommand(const std::string& command, int* exitCode = nullptr)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    const int status = pclose(pipe);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}
} // namespace vektest
