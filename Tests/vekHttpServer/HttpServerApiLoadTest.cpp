// The secure server under many clients at once, over real TLS sockets: uploads that stall
// half-sent, clients that trickle or never read, and wrk's POST load.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <vekHttpServer/WebSocketServer.h>

#include "ClientProcess.h"
#include "SecureServerTestSupport.h"

namespace driver = WindowsPlatformDriver;
using vektest::LambdaListener;
using vektest::RespondText;

namespace
{
// Deadlines stretched for the sanitizers' slower code; each stays far below the 120 s wait a
// locked-out client would see.
#if defined(__SANITIZE_THREAD__)
constexpr int c_slowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int c_slowdown = 2;
#else
constexpr int c_slowdown = 1;
#endif
constexpr std::chrono::milliseconds c_setupDeadline{120000};
// More than the socket buffers of a loopback connection take.
constexpr size_t c_bigAnswer = 16 << 20;

std::string Seconds(int milliseconds)
{
    return std::to_string(milliseconds * c_slowdown / 1000.0);
}

// A secure server on 127.0.0.1 with an echo and a hello listener.
class LoadedServer
{
public:
    LoadedServer()
        : m_echo(L"/echo",
                 [](SmartPtr<HttpMessage>& message) { RespondText(message, message->AccessRequestBody()->ToString()); }),
          m_hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hello"); }),
          m_big(L"/big", [](SmartPtr<HttpMessage>& message) { RespondText(message, std::string(c_bigAnswer, 'b')); })
    {
        m_store.Add({"server", "5A5A"});
        for (int attempt = 0; attempt < 5 && !m_server; ++attempt)
        {
            m_port = vektest::FreeLoopbackPort();
            auto server = HttpServer::CreateOne(L"https://127.0.0.1", m_port, HttpServer::RestEnabled, 30, 10,
                                                &m_logger, nullptr, nullptr, 1);
            server->StartSecureServer(L"MY", L"5a5a", 2);
            if (server->IsRunning() && m_echo.Register(server) && m_hello.Register(server) &&
                m_big.Register(server))
                m_server = server;
            else
                server->StopServer();
        }
        if (!m_server)
            throw std::runtime_error("secure server did not start");
    }
    ~LoadedServer() { m_server->StopServer(); }

    const SmartPtr<HttpServer>& Server() const { return m_server; }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string CaFile() const { return m_store.CertificatePath("server"); }
    vektest::RecordingLogger& Logger() { return m_logger; }

    std::unique_ptr<vektest::ClientProcess> Clients() const
    {
        return std::make_unique<vektest::ClientProcess>(std::vector<std::string>{
            "/usr/bin/python3", VEK_TLS_CLIENTS, std::to_string(m_port), CaFile()});
    }

private:
    vektest::CertificateStore m_store;
    vektest::RecordingLogger m_logger;
    LambdaListener m_echo;
    LambdaListener m_hello;
    LambdaListener m_big;
    int m_port = 0;
    SmartPtr<HttpServer> m_server;
};

// Resident memory of this process, in bytes.
size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Polls until done() holds, at most the setup deadline.
template <class Done>
bool WaitUntil(Done done)
{
    const auto until = std::chrono::steady_clock::now() + c_setupDeadline;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until the layer knows at least that many requests and the server has taken each of
// them from its queue: one still waiting there is answered 503 by a stop, not cancelled.
bool WaitForRequests(size_t count)
{
    return WaitUntil([count] {
        const auto open = driver::CountOpenHandles();
        return open.requests >= count && open.waiting == 0;
    });
}

// Sockets among this process's descriptors.
size_t OpenSockets()
{
    size_t sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        sockets += !error && target.string().rfind("socket:", 0) == 0;
    }
    return sockets;
}

// Waits until this process holds at least that many sockets.
bool WaitForSockets(size_t count)
{
    return WaitUntil([count] { return OpenSockets() >= count; });
}

TEST(SecureLoad, UploadsHeldHalfSentTakeNoPoolThread)
{
    LoadedServer https;
    const size_t uploads = 2 * driver::PoolThreadCap();
    auto clients = https.Clients();
    ASSERT_EQ(clients->Ask("uploads " + std::to_string(uploads) + " 200000 70000", c_setupDeadline),
              "held " + std::to_string(uploads));
    ASSERT_TRUE(WaitForRequests(uploads));
    EXPECT_EQ(clients->Ask("get /hello " + Seconds(1000), c_setupDeadline), "get 200");
    EXPECT_EQ(clients->Ask("finish", c_setupDeadline),
              "echoed " + std::to_string(uploads) + " of " + std::to_string(uploads));
    EXPECT_EQ(clients->Ask("get /hello " + Seconds(1000), c_setupDeadline), "get 200");
}
TEST(SecureLoad, AStopEndsWithinSecondsWhateverTheClientsDo)
{
    LoadedServer https;
    const size_t uploads = 2 * driver::PoolThreadCap();
    auto clients = https.Clients();
    ASSERT_EQ(clients->Ask("uploads " + std::to_string(uploads) + " 200000 70000", c_setupDeadline),
              "held " + std::to_string(uploads));
    // One byte every half second, and an answer that is never read.
    ASSERT_EQ(clients->Ask("trickle 100000 0.5", c_setupDeadline), "trickling");
    ASSERT_EQ(clients->Ask("unread /big", c_setupDeadline), "unread");
    ASSERT_TRUE(WaitForRequests(uploads + 2));

    auto stopped = std::async(std::launch::async, [&] { https.Server()->StopServer(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(2000 * c_slowdown)), std::future_status::ready);
    stopped.wait();
    const auto open = driver::CountOpenHandles();
    EXPECT_EQ(open.threads, 0u);
    EXPECT_EQ(open.requests, 0u);
    EXPECT_EQ(open.queues, 0u);
    const std::string all = std::to_string(uploads + 2);
    EXPECT_EQ(clients->Ask("closed " + Seconds(5000), c_setupDeadline), "closed " + all + " of " + all);
    EXPECT_EQ(https.Logger().CountContaining("HTTP Server stopping: " + all + " requests still in flight are cancelled"),
              1u);
}

TEST(SecureLoad, ABodyOverOneMebibyteIsRefusedWithoutBeingHeld)
{
    LoadedServer https;
    auto clients = https.Clients();
    for (const char* chunked : {"0", "1"})
    {
        // Whole up to the bound.
        EXPECT_EQ(clients->Ask(std::string("post 1048576 ") + chunked, c_setupDeadline), "post 200 echoed") << chunked;
        const size_t before = ResidentBytes();
        const std::string refused = clients->Ask(std::string("post 67108864 ") + chunked, c_setupDeadline);
        EXPECT_TRUE(refused == "post 413" || refused == "post closed") << chunked << ": " << refused;
        // The bound and a piece, with room for the allocator's own keeping.
        EXPECT_LT(ResidentBytes(), before + (8u << 20)) << chunked;
        EXPECT_EQ(clients->Ask("get /hello " + Seconds(5000), c_setupDeadline), "get 200") << chunked;
    }
    EXPECT_TRUE(https.Logger().WaitForContaining("the request body is larger than 1048576 bytes", 2));
}

TEST(SecureLoad, IdleSocketsAndHalfHandshakesLockNoClientOut)
{
    LoadedServer https;
    auto clients = https.Clients();
    // Plain connections that send nothing, and three bytes of a ClientHello.
    ASSERT_EQ(clients->Ask("idle 2000", c_setupDeadline), "opened 2000");
    ASSERT_EQ(clients->Ask("hello 2000", c_setupDeadline), "opened 2000");
    EXPECT_EQ(clients->Ask("get /hello " + Seconds(1000), c_setupDeadline), "get 200");
    // Each handshake has a few seconds of its own, far below the header wait.
    EXPECT_EQ(clients->Ask("closed " + Seconds(8000), c_setupDeadline), "closed 4000 of 4000");
}

TEST(SecureLoad, AtTheConnectionBoundATlsClientSeesTheCloseNotPlainText)
{
    LoadedServer https;
    auto clients = https.Clients();
    driver::SetConnectionLimit(3);
    const size_t before = OpenSockets();
    EXPECT_EQ(clients->Ask("idle 3", c_setupDeadline), "opened 3");
    ASSERT_TRUE(WaitForSockets(before + 3));
    const std::string refused = clients->Ask("get /hello " + Seconds(5000), c_setupDeadline);
    driver::SetConnectionLimit(0);
    // A plain-text 503 on a TLS port reads as "wrong version number" (SSLError).
    // A close reads as one of these, depending on when it meets the handshake.
    const std::set<std::string> closes = {"get failed: SSLEOFError", "get failed: SSLZeroReturnError",
                                          "get failed: ConnectionResetError"};
    EXPECT_EQ(closes.count(refused), 1u) << refused;
    EXPECT_EQ(clients->Ask("get /hello " + Seconds(5000), c_setupDeadline), "get 200");
}

TEST(SecureLoad, ARequestThatCannotBeReceivedIsClosedAtOnce)
{
    LoadedServer https;
    auto clients = https.Clients();
    for (const auto when : {driver::FailWhen::AtOnce, driver::FailWhen::OnCompletion})
    {
        driver::FailNextCall(driver::CallKind::ReceiveRequestById, 87, when);
        // The connection closes without an answer long before the platform's own timeouts.
        EXPECT_EQ(clients->Ask("get /hello " + Seconds(5000), c_setupDeadline), "get failed: RemoteDisconnected");
        EXPECT_EQ(clients->Ask("get /hello " + Seconds(5000), c_setupDeadline), "get 200");
    }
}
// wrk's POST load: every request is answered or refused (never left to time out), and the
// server serves afterwards.
TEST(SecureLoad, WrkPostLoadIsAnsweredAndTheServerServesAfterwards)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a load run says nothing under ThreadSanitizer's slowdown";
#endif
    if (!std::filesystem::exists("/usr/bin/wrk"))
        GTEST_SKIP() << "wrk is not installed (apt-get install wrk)";
    LoadedServer https;
    vektest::TempFolder folder;
    std::ofstream(folder / "post.lua") << "wrk.method = \"POST\"\nwrk.body = string.rep(\"p\", 2000)\n";
    auto clients = https.Clients();
    for (const int connections : {400, 1024})
    {
        const std::string output =
            vektest::RunCommand("timeout 60 /usr/bin/wrk -t4 -c" + std::to_string(connections) + " -d3s -s '" +
                                (folder / "post.lua") + "' '" + https.Url("/echo") + "' 2>&1");
        std::smatch requests;
        ASSERT_TRUE(std::regex_search(output, requests, std::regex("([0-9]+) requests in"))) << output;
        EXPECT_GT(std::stoul(requests[1]), 0u) << output;
        std::smatch errors;
        if (std::regex_search(output, errors, std::regex("timeout ([0-9]+)")))
        {
            EXPECT_EQ(errors[1], "0") << output;
        }
        EXPECT_EQ(clients->Ask("get /hello " + Seconds(5000), c_setupDeadline), "get 200") << connections;
    }
}

TEST(ServerSockets, AChildProcessInheritsNoneOfThem)
{
    LoadedServer https;
    vektest::StartedServer plain;
    const int webSocketPort = vektest::FreeLoopbackPort();
    auto webSockets = WebSocketServer::CreateOne(nullptr, "127.0.0.1", std::to_string(webSocketPort).c_str(), 1.0f, 1);
    ASSERT_TRUE(webSockets->StartServer());
    const size_t before = OpenSockets();
    std::vector<std::unique_ptr<vektest::ClientProcess>> clients;
    for (const int port : {https.Port(), plain.Port(), webSocketPort})
    {
        clients.push_back(std::make_unique<vektest::ClientProcess>(
            std::vector<std::string>{"/usr/bin/python3", VEK_TLS_CLIENTS, std::to_string(port), https.CaFile()}));
        EXPECT_EQ(clients.back()->Ask("idle 3", c_setupDeadline), "opened 3") << port;
    }
    // Every connection accepted: listening and connected sockets are all open here.
    ASSERT_TRUE(WaitForSockets(before + 9));
    const std::string listing = vektest::RunCommand("/bin/sh -c 'ls -l /proc/self/fd'");
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    webSockets->StopServer();
}
} // namespace
