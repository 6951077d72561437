// WebSocket echo of 32-byte text messages: vekHttpServer's WebSocketServer against a bare
// Boost.Beast asynchronous echo server with the same single worker thread, both in this
// process on loopback. A Beast client keeps N connections, each sending one message and
// awaiting its echo before the next. Rounds alternate the two servers; the table gives the
// median messages per second, p99 round trip and server CPU per message of each, and the
// median ratio of each with its spread (lowest-highest over the rounds).
//
//   vekWebSocketBench [--rounds N] [--seconds S] [--connections 1,64] [--client-threads N] [--only vek|beast]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <vekHttpServer/WebSocketServer.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace
{
// ---- The anchor: a bare Beast echo server, one thread, a strand per connection ----------

class BareSession : public std::enable_shared_from_this<BareSession>
{
public:
    // The socket brings its strand from BareServer::Accept, and all handlers of the session run
    // there.
    explicit BareSession(tcp::socket&& socket) : m_ws(std::move(socket)) {}

    void Run()
    {
        // The session lives only through the shared_ptr in its pending handler. Any handler that
        // returns without starting another operation, as on an error, thereby ends the session and
        // closes its socket.
        net::dispatch(m_ws.get_executor(), beast::bind_front_handler(&BareSession::Accept, shared_from_this()));
    }

private:
    void Accept()
    {
        // Must precede async_accept, because the suggested server settings also bound the time the
        // handshake may take.
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.async_accept(beast::bind_front_handler(&BareSession::OnAccept, shared_from_this()));
    }
    void OnAccept(beast::error_code error)
    {
        if (!error)
            Read();
    }
    void Read() { m_ws.async_read(m_buffer, beast::bind_front_handler(&BareSession::OnRead, shared_from_this())); }
    void OnRead(beast::error_code error, std::size_t)
    {
        if (error)
            return;
        // Answers in the type that arrived, text for text and binary for binary; the stream would
        // otherwise use its own current setting.
        m_ws.text(m_ws.got_text());
        // The echo is sent straight from the read buffer without a copy, so the buffer must stay
        // untouched until OnWrite.
        m_ws.async_write(m_buffer.data(), beast::bind_front_handler(&BareSession::OnWrite, shared_from_this()));
    }
    void OnWrite(beast::error_code error, std::size_t)
    {
        if (error)
            return;
        // async_read appends to the buffer. Without this the second echo would carry the first
        // message as well, 64 bytes instead of 32.
        m_buffer.consume(m_buffer.size());
        Read();
    }

    websocket::stream<beast::tcp_stream> m_ws;
    beast::flat_buffer m_buffer;
};

// Member order matters here: m_io is declared first and so destroyed last, after the acceptor that
// uses it. Its destructor drops the handlers still pending, and with them the sessions they own.
class BareServer
{
public:
    // Port 0 lets the system pick a free port, which Port() then reports to the client side.
    BareServer() : m_acceptor(m_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
    {
        // Queued before the thread starts, since run() returns at once when the context has no
        // work.
        Accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~BareServer()
    {
        m_io.stop();
        // Joined before the members go, because the accept handler uses this object through a
        // plain pointer.
        m_thread.join();
    }
    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Accept()
    {
        // The acceptor itself needs no strand: a single thread runs m_io. The sessions still get
        // one each, which keeps the per-connection cost of a usual Beast server in the comparison.
        m_acceptor.async_accept(net::make_strand(m_io), [this](beast::error_code error, tcp::socket socket) {
            if (!error)
                std::make_shared<BareSession>(std::move(socket))->Run();
            Accept();
        });
    }

    net::io_context m_io{1};
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// ---- The measured server's processor -----------------------------------------------------

class EchoProcessor : public IWebSocketFrameProcessor
{
public:
    void OnConnectionOpened() override {}
    void OnConnectionClosed(int) override {}
    SmartPtr<WebSockFrame> ProcessFrame(SmartPtr<WebSockFrame> frame) override
    {
        return WebSockFrame::CreateOne(frame->GetPayload());
    }
};

// ---- The client ----------------------------------------------------------------------------

const std::string c_message(32, 'm');

// Keeps one message in flight: Send writes, the nested handlers read the echo, record the round
// trip and call Send again. Everything after Start runs on the connection's strand, and RunRound
// reads the results only after joining the client threads, so latencies and the failure flag need
// no lock.
class ClientConnection : public std::enable_shared_from_this<ClientConnection>
{
public:
    ClientConnection(net::io_context& io, std::atomic<bool>& running)
        : m_ws(net::make_strand(io)), m_running(running)
    {
        // Room for 1,048,576 round trips, about 8 MB per connection, so that the vector does not
        // regrow and copy itself while latencies are being taken.
        m_latencies.reserve(1 << 20);
    }

    // Synchronous connect and handshake before the round starts.
    bool Open(unsigned short port)
    {
        beast::error_code error;
        beast::get_lowest_layer(m_ws).socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                       error);
        if (error)
            return false;
        // Turns off Nagle's algorithm, which could hold back a small message until earlier data is
        // acknowledged and so put waiting time into the round trips.
        beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), error);
        // /echo is the resource main registers with the WebSocketServer; the bare server accepts
        // whatever target is asked for.
        m_ws.handshake("127.0.0.1", "/echo", error);
        return !error;
    }
    void Start()
    {
        net::dispatch(m_ws.get_executor(), [self = shared_from_this()] { self->Send(); });
    }
    void Close()
    {
        // Posted to the strand because the main thread calls this while a read may be pending on
        // the same stream. Closing the socket makes that read complete with an error, which Fail
        // ignores since the round is over by then.
        net::post(m_ws.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->m_ws).socket().close(ignored);
        });
    }
    const std::vector<double>& Latencies() const { return m_latencies; }
    bool Failed() const { return m_failed; }

private:
    void Send()
    {
        // The one place where a connection stops by itself: a message already sent still gets its
        // echo read and recorded, then no new one follows. Relaxed order is enough, as no other
        // data is passed through the flag.
        if (!m_running.load(std::memory_order_relaxed))
            return;
        m_sent = Clock::now();
        // The buffer refers to c_message, which lives as long as the program, so nothing is copied
        // per message. The clock was read just before, so the round trip includes the client's own
        // write.
        m_ws.async_write(net::buffer(c_message), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                return self->Fail();
            self->m_ws.async_read(self->m_buffer, [self](beast::error_code readError, std::size_t) {
                if (readError)
                    return self->Fail();
                self->m_latencies.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - self->m_sent).count());
                self->m_buffer.consume(self->m_buffer.size());
                self->Send();
            });
        });
    }
    void Fail()
    {
        // Only an error during the round counts. After running is cleared, errors are the expected
        // result of Close.
        if (m_running.load())
            m_failed = true;
    }

    websocket::stream<beast::tcp_stream> m_ws;
    std::atomic<bool>& m_running;
    beast::flat_buffer m_buffer;
    Clock::time_point m_sent;
    std::vector<double> m_latencies;
    bool m_failed = false;
};

// The default, with ok false, is what RunRound returns on failure. Field order matters: main fills
// a skipped side by position.
struct RoundResult
{
    double messagesPerSecond = 0;
    double p99Microseconds = 0;
    double cpuMicroseconds = 0;
    bool ok = false;
};

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Works only while the thread has not been joined, so RunRound takes its last reading before the
// joins.
double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Connects all clients, lets them run for the given time and derives the figures from their
// latencies. A result with ok false means that a connection did not open, that one failed during
// the round, or that no echo came back.
RoundResult RunRound(unsigned short port, int connections, double seconds, int clientThreads)
{
    // One io_context per client thread, so that the client threads never contend for a scheduler.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int index = 0; index < clientThreads; ++index)
        contexts.push_back(std::make_unique<net::io_context>(1));
    // Declared before the clients, which hold a reference to it, and so destroyed after them.
    std::atomic<bool> running{true};
    std::vector<std::shared_ptr<ClientConnection>> clients;
    for (int index = 0; index < connections; ++index)
    {
        // Spreads the connections evenly: 64 over 4 threads gives 16 to each context.
        clients.push_back(std::make_shared<ClientConnection>(*contexts[index % clientThreads], running));
        // No client thread has started yet, so returning here leaves nothing to join.
        if (!clients.back()->Open(port))
            return {};
    }
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    for (auto& io : contexts)
    {
        // Without a guard run() would return at once, as no client has work before Start. The
        // guards also keep the threads alive, and their CPU clocks readable, until the second CPU
        // reading.
        work.push_back(net::make_work_guard(*io));
        threads.emplace_back([&io] { io->run(); });
    }

    // The server's CPU: the process's less the client threads' (the main thread sleeps).
    const auto serverCpu = [&threads] {
        double client = 0;
        for (auto& thread : threads)
            client += ThreadCpuSeconds(thread);
        // Both servers share this process, so CPU used by the other one would count too; it has no
        // clients from this round.
        return ProcessCpuSeconds() - client;
    };
    const double cpuBefore = serverCpu();
    size_t messagesBefore = 0;
    for (auto& client : clients)
        client->Start();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Let the messages in flight finish before the sockets close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read after the pause so that the work for the last messages is included, and before the
    // sockets close so that the teardown is not.
    const double cpuAfter = serverCpu();
    for (auto& client : clients)
        client->Close();
    // With the sockets closed and the guards gone, each context runs out of work and its thread
    // ends.
    for (auto& guard : work)
        guard.reset();
    for (auto& thread : threads)
        thread.join();

    std::vector<double> latencies;
    bool failed = false;
    for (auto& client : clients)
    {
        latencies.insert(latencies.end(), client->Latencies().begin(), client->Latencies().end());
        failed = failed || client->Failed();
    }
    if (failed || latencies.empty())
        return {};
    RoundResult result;
    result.messagesPerSecond = static_cast<double>(latencies.size()) / elapsed;
    // Half a CPU second over 100,000 messages gives 5 microseconds per message.
    result.cpuMicroseconds = (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(latencies.size() - messagesBefore);
    // For 1000 round trips this is index 990, the 991st smallest.
    const size_t at = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
    // Puts just that one element in its sorted place, which is cheaper than sorting what may be
    // millions of latencies.
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(at), latencies.end());
    result.p99Microseconds = latencies[at];
    result.ok = true;
    return result;
}

// Sorts its own copy. The list must not be empty; main sees to that with at least one round.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<int> ParseList(const char* text)
{
    std::vector<int> values;
    for (const char* cursor = text; *cursor;)
    {
        // atoi stops at the comma: "1,64" yields 1, then the cursor moves past the comma and
        // yields 64. A trailing comma adds nothing.
        values.push_back(std::atoi(cursor));
        const char* comma = std::strchr(cursor, ',');
        if (!comma)
            break;
        cursor = comma + 1;
    }
    return values;
}
} // namespace

int main(int argc, char** argv)
{
    int rounds = 7;
    double seconds = 2.0;
    std::vector<int> connectionCounts = {1, 64};
    int clientThreads = 0;
    // For profiling one side: "vek" or "beast" runs only that server's rounds.
    std::string only;
    // Options come in pairs, so a last option without a value is ignored, while an unknown name
    // prints the usage.
    for (int index = 1; index + 1 < argc; index += 2)
    {
        const std::string option = argv[index];
        if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[index + 1]));
        else if (option == "--seconds")
            seconds = std::max(0.2, std::atof(argv[index + 1]));
        else if (option == "--connections")
            connectionCounts = ParseList(argv[index + 1]);
        else if (option == "--client-threads")
            clientThreads = std::atoi(argv[index + 1]);
        else if (option == "--only")
            only = argv[index + 1];
        else
        {
            std::fprintf(stderr, "usage: %s [--rounds N] [--seconds S] [--connections 1,64] [--client-threads N] [--only vek|beast]\n",
                         argv[0]);
            return 2;
        }
    }
    // The server writes every received payload to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    // Declared before the server that is given its address, so it outlives it.
    EchoProcessor processor;
    auto server = WebSocketServer::CreateOne(nullptr, "127.0.0.1", "0", 1.0f, 512);
    server->RegisterWebSocketResource("/echo", &processor);
    server->StartServer();
    BareServer bare;
    // Index 0 is vekHttpServer and 1 is Beast, here and in results, rates, p99s and cpus; each
    // ratio is 0 over 1.
    const unsigned short ports[2] = {server->GetListeningPort(), bare.Port()};

    // The tables go to standard error because standard output now leads to /dev/null.
    std::fprintf(stderr, "%-5s %11s %12s %6s %11s | %9s %9s %6s %11s | %10s %10s %6s %11s\n", "conns", "vek msg/s",
                 "beast msg/s", "ratio", "spread", "vek p99us", "beast p99", "ratio", "spread", "vek cpu us",
                 "beast cpu", "ratio", "spread");
    for (const int connections : connectionCounts)
    {
        // One connection has at most one message in flight, so further client threads would have
        // nothing to do; more connections get four unless the option says otherwise.
        const int threads = clientThreads > 0 ? clientThreads : (connections > 1 ? 4 : 1);
        std::vector<double> rates[2], p99s[2], cpus[2], rateRatios, p99Ratios, cpuRatios;
        for (int round = 0; round < rounds; ++round)
        {
            RoundResult results[2];
            // Alternate which server goes first.
            for (int turn = 0; turn < 2; ++turn)
            {
                // Round 0 runs 0 then 1, round 1 runs 1 then 0, so neither server always gets the
                // warmer or the quieter half.
                const int which = (round + turn) % 2;
                if (!only.empty() && only != (which == 0 ? "vek" : "beast"))
                {
                    // Ones keep the divisions below valid, so the skipped side shows 1 and with
                    // --only vek the ratio columns repeat vek's own figures.
                    results[which] = {1, 1, 1, true};
                    continue;
                }
                results[which] = RunRound(ports[which], connections, seconds, threads);
            }
            if (!results[0].ok || !results[1].ok)
            {
                std::fprintf(stderr, "round %d at %d connections failed\n", round, connections);
                return 1;
            }
            for (int which = 0; which < 2; ++which)
            {
                rates[which].push_back(results[which].messagesPerSecond);
                p99s[which].push_back(results[which].p99Microseconds);
                cpus[which].push_back(results[which].cpuMicroseconds);
            }
            // Each ratio is taken within a round, where both servers met similar conditions,
            // before the median is formed.
            rateRatios.push_back(results[0].messagesPerSecond / results[1].messagesPerSecond);
            p99Ratios.push_back(results[0].p99Microseconds / results[1].p99Microseconds);
            cpuRatios.push_back(results[0].cpuMicroseconds / results[1].cpuMicroseconds);
        }
        const auto spread = [](const std::vector<double>& ratios) {
            const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
            char text[32];
            std::snprintf(text, sizeof text, "%.2f-%.2f", *lowest, *highest);
            return std::string(text);
        };
        std::fprintf(stderr, "%-5d %11.0f %12.0f %5.2fx %11s | %9.1f %9.1f %5.2fx %11s | %10.2f %10.2f %5.2fx %11s\n",
                     connections, Median(rates[0]), Median(rates[1]), Median(rateRatios), spread(rateRatios).c_str(),
                     Median(p99s[0]), Median(p99s[1]), Median(p99Ratios), spread(p99Ratios).c_str(), Median(cpus[0]),
                     Median(cpus[1]), Median(cpuRatios), spread(cpuRatios).c_str());
    }
    server->StopServer();
    return 0;
}
