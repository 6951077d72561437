/*
 * Drives a WebSocketServer over loopback sockets and checks three things: what the peers receive,
 * which log lines appear, and what the registered processor is told. File-local helpers come
 * first, followed by creation and start tests that build their own servers, and registration tests
 * that need no connection. The connection tests share a fixture that starts one server with
 * "/echo" registered. Most servers ask for port "0", so a test must start the server before it can
 * ask for the port to connect to. Peers are either raw sockets, where the exact bytes matter, or a
 * client process that takes one command per line and answers with one line. Expected log texts are
 * compared word for word or by prefix, so rewording a server message breaks tests here.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include <vekHttpServer/WebSocketServer.h>

#include "AcceptBackOff.h"
#include "WebSocketTestSupport.h"

using namespace wstest;

namespace
{
// Expected in the Server field of the handshake response and, behind "open ", as the first line
// the client process prints. Tests read that line first, or it would be taken for the answer to a
// later command.
const std::string c_serverHeader = "Boost.Beast/266 websocket-server-async";
const std::string c_startLine = "debug [HTTP2] WebSocketServerImpl: starting the listener. Number of requested worker threads: 1";
const std::string c_startedTwice = "debug [HTTP2] WebSocketServerImpl: start() called more than once, m_isStarted is set";
// A path that is not registered logs this line and then the next one. A path registered with a
// null processor logs only the next one.
const std::string c_notFound = "error [HTTP2] WebSocketServerImpl: GetProcessor() processor not found.";
const std::string c_noProcessor = "error [HTTP2] listener:on_accept(): couldn't find processor for the specified URL.";

// A port that was free a moment ago, for tests that must name their port in the text.
unsigned short FreePort()
{
    // The address keeps port 0, so the bind makes the kernel choose a port, and getsockname reads
    // the choice back. Nothing ever listens or connects on the probe, so closing it leaves no old
    // connection behind on the port.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Must hold the buffer's size before getsockname, which reads it and then overwrites it.
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// This process's resident memory in KiB, or -1.
long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number follows the six characters of "VmRSS:". strtol skips the blanks before it and
    // stops at the unit, so "VmRSS:    5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    // Reached when the file cannot be opened or has no such line; the memory test checks for a
    // positive value before it relies on the difference.
    return -1;
}

// The status code of the first close frame in unmasked server frames, or -1.
int CloseCodeIn(const std::string& bytes)
{
    // Walks from frame header to frame header, so a payload byte that happens to look like a close
    // opcode is not mistaken for one. The bytes must start at a frame boundary, with any HTTP
    // response already taken off.
    size_t at = 0;
    while (at + 2 <= bytes.size())
    {
        // The low four bits are the opcode; the mask drops the final-fragment and reserved bits,
        // so 0x88 counts as opcode 8.
        const unsigned opcode = static_cast<unsigned char>(bytes[at]) & 0x0Fu;
        // The top bit would announce a mask. Server frames carry none, so there is no four-byte
        // key to skip after the length.
        uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7Fu;
        at += 2;
        // Lengths up to 125 stand in the header byte itself; 126 announces two more length bytes
        // and 127 eight more.
        const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra)
        {
            if (at + extra > bytes.size())
                return -1;
            // The marker 126 or 127 is not part of the length, so the sum starts again at zero.
            // The bytes come most significant first: 01 2C gives (1 << 8) | 44 = 300.
            length = 0;
            for (size_t index = 0; index < extra; ++index)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + index]);
            at += extra;
        }
        // The code is the first two payload bytes, most significant first: 03 F0 gives 3 * 256 +
        // 240 = 1008. A buffer that ends before both bytes gives -1.
        if (opcode == 0x8)
            return at + 2 <= bytes.size()
                       ? (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1])
                       : -1;
        // A payload cut off by the end of the buffer moves the position past the size, which ends
        // the loop and gives -1.
        at += static_cast<size_t>(length);
    }
    return -1;
}

// True when a listening socket could bind the loopback port now.
bool PortIsFree(unsigned short port)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Lets the bind succeed while old connections of the port linger in TIME_WAIT; on Linux a
    // socket that listens there still makes it fail.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return bound;
}

SmartPtr<WebSockFrame> Frame(const std::string& payload)
{
    return WebSockFrame::CreateOne(payload);
}

// Serves for log lines whose tail is an error text from Boost or the system, which may differ
// between machines. With start position 0, rfind tests the beginning only and does not search the
// rest of the line.
bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& start)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// Gives the first position of the line, or lines.size() when it is absent, so an absent line
// counts as later than every present one.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}
} // namespace

// ---- Creation and start -------------------------------------------------------------------

TEST(WebSocketServerCreate, PortTextWithoutNumberThrows)
{
    struct Case
    {
        const char* port;
        bool outOfRange;
    };
    // Blanks and a sign may come before the digits, but at least one digit must follow, so "-" and
    // " +x" are invalid. The range is that of a 32-bit int: -2147483649 is one below it and
    // 2147483648 one above, and the "/x" behind the digits does not hide the overflow.
    const Case cases[] = {{"abc", false},         {"", false},           {"-", false},
                          {" +x", false},         {"12345678901", true}, {"-2147483649", true},
                          {"2147483648/x", true}};
    for (const Case& item : cases)
    {
        try
        {
            // The text is parsed on creation, so the exception is due here and not at the start.
            // Reaching the next statement is itself the failure.
            WebSocketServer::CreateOne(nullptr, "127.0.0.1", item.port, 1.0f, 512);
            ADD_FAILURE() << "no exception for '" << item.port << "'";
        }
        catch (const std::out_of_range& failure)
        {
            EXPECT_TRUE(item.outOfRange) << item.port;
            EXPECT_STREQ("stoi argument out of range", failure.what()) << item.port;
        }
        catch (const std::invalid_argument& failure)
        {
            EXPECT_FALSE(item.outOfRange) << item.port;
            EXPECT_STREQ("invalid stoi argument", failure.what()) << item.port;
        }
    }
}

TEST(WebSocketServerCreate, PortTextIsReadLikeStoiAndCutToSixteenBits)
{
    const unsigned short port = FreePort();
    // Leading blanks and a plus sign are skipped and reading stops at the first character that is
    // no digit. The sum with 65536 loses its upper bits again: for port 40000 the text is
    // "105536", and 105536 - 65536 = 40000.
    const std::string number = std::to_string(port);
    const std::string texts[] = {" " + number, number + "abc", number + "/x", "+" + number,
                                 std::to_string(port + 65536), "\t" + number};
    for (const std::string& text : texts)
    {
        // The last two arguments have no effect, whatever they are.
        auto server = WebSocketServer::CreateOne(nullptr, "127.0.0.1", text.c_str(), 1000.0f, -5);
        EXPECT_TRUE(server->StartServer()) << "'" << text << "'";
        EXPECT_EQ(port, server->GetListeningPort()) << "'" << text << "'";
        // The next round binds the same port, so this server has to give it up first.
        server->StopServer();
    }
}

TEST(WebSocketServerCreate, NegativeAndLargePortTextsWrapToSixteenBits)
{
    struct Case
    {
        const char* text;
        unsigned short port;
    };
    // Only the low sixteen bits count: -1 has them all set, which is 65535, and 70000 - 65536 =
    // 4464.
    const Case cases[] = {{"-1", 65535}, {"70000", 4464}};
    for (const Case& item : cases)
    {
        // These ports follow from the texts and cannot be drawn anew. Checking first tells a port
        // held elsewhere from a wrong conversion, and the other case still runs.
        if (!PortIsFree(item.port))
        {
            ADD_FAILURE() << "port " << item.port << " is held by another program; cannot check '" << item.text << "'";
            continue;
        }
        auto server = WebSocketServer::CreateOne(nullptr, "127.0.0.1", item.text, 1.0f, 512);
        EXPECT_TRUE(server->StartServer()) << item.text;
        EXPECT_EQ(item.port, server->GetListeningPort()) << item.text;
        // Connecting proves that the server really listens on the port and does not merely report
        // it.
        RawClient client(item.port);
        EXPECT_TRUE(client.Connected()) << item.text;
        server->StopServer();
    }
}

TEST(WebSocketServerCreate, PortThatWrapsToZeroLetsTheSystemChoose)
{
    // All three are 0 in their low sixteen bits, and binding to port 0 leaves the choice to the
    // kernel. The number chosen is unknown, so the test can only require that it is not 0.
    for (const char* text : {"0", "65536", "-65536"})
    {
        auto server = WebSocketServer::CreateOne(nullptr, "127.0.0.1", text, 0.0f, 0);
        server->StartServer();
        EXPECT_NE(0, server->GetListeningPort()) << text;
        RawClient client(server->GetListeningPort());
        EXPECT_TRUE(client.Connected()) << text;
        server->StopServer();
    }
}

TEST(WebSocketServerStart, StartsOnceAndSecondStopIsHarmless)
{
    RecordingLogger logger;
    auto server = WebSocketServer::CreateOne(&logger, "127.0.0.1", "0", 1.0f, 512);
    EXPECT_TRUE(server->StartServer());
    // A repeated start changes nothing: it answers true and logs the call, and the start line
    // stays at one.
    EXPECT_TRUE(server->StartServer());
    EXPECT_EQ(1u, logger.Count(c_startLine));
    EXPECT_EQ(1u, logger.Count(c_startedTwice));

    server->StopServer();
    EXPECT_NO_THROW(server->StopServer());
    // Stopping does not clear the started mark. A start after a stop therefore answers true
    // without starting anything: the start line still counts one, while the line about repeated
    // calls now counts two.
    EXPECT_TRUE(server->StartServer());
    EXPECT_EQ(1u, logger.Count(c_startLine));
    EXPECT_EQ(2u, logger.Count(c_startedTwice));
}

TEST(WebSocketServerStart, StopWithoutStartReturns)
{
    auto server = WebSocketServer::CreateOne(nullptr, "127.0.0.1", "0", 1.0f, 512);
    EXPECT_NO_THROW(server->StopServer());
    // Without a listener the reported port is 0, which callers can use to see that nothing is
    // listening.
    EXPECT_EQ(0, server->GetListeningPort());
}

TEST(WebSocketServerStart, HostNameAddressThrowsAndTheServerStaysStarted)
{
    RecordingLogger logger;
    auto server = WebSocketServer::CreateOne(&logger, "localhost", "0", 1.0f, 512);
    // The address must be numeric, as host names are not looked up. The exception comes before the
    // start line is logged.
    EXPECT_THROW(server->StartServer(), boost::system::system_error);
    EXPECT_EQ(0u, logger.Count(c_startLine));
    // The failed start has already set the started mark, so trying again does not throw a second
    // time; it only logs the repeated call and answers true.
    EXPECT_TRUE(server->StartServer());
    EXPECT_EQ(1u, logger.Count(c_startedTwice));
    EXPECT_NO_THROW(server->StopServer());
}

TEST(WebSocketServerStart, ListensOnANumericIpv6Address)
{
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough, as a machine may know the protocol but have no ::1
    // address; only the bind shows that the address can be used.
    const bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
    if (probe >= 0)
        close(probe);
    if (!haveIpv6)
        GTEST_SKIP() << "no IPv6 loopback on this machine";

    auto server = WebSocketServer::CreateOne(nullptr, "::1", "0", 1.0f, 512);
    server->StartServer();
    ASSERT_NE(0, server->GetListeningPort());
    const int client = socket(AF_INET6, SOCK_STREAM, 0);
    // The structure from the probe already holds family and address, so only the port is missing.
    loopback.sin6_port = htons(server->GetListeningPort());
    EXPECT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)));
    close(client);
    server->StopServer();
}

TEST(WebSocketServerStart, BusyPortIsLoggedAndStartStillAnswersTrue)
{
    auto first = WebSocketServer::CreateOne(nullptr, "127.0.0.1", "0", 1.0f, 512);
    first->StartServer();
    const std::string port = std::to_string(first->GetListeningPort());

    RecordingLogger logger;
    auto second = WebSocketServer::CreateOne(&logger, "127.0.0.1", port.c_str(), 1.0f, 512);
    EXPECT_TRUE(second->StartServer());
    // The return value of the start does not tell of a failed bind. The port of 0 and the logged
    // error are the signs of it.
    EXPECT_EQ(0, second->GetListeningPort());
    EXPECT_TRUE(HasLineStartingWith(logger.Lines(),
                                    "error [HTTP2] listener: failed to bind to the specified endpoint. Boost error: "));
    second->StopServer();
    first->StopServer();
}

// Runs in a child process: fills the descriptor table up to a lowered limit, lets three
// connections wait in the backlog, and answers what went wrong (empty when all is well).
std::string AcceptAtTheDescriptorLimit(bool stopWhileBackingOff)
{
    const std::string acceptFailed = "error [HTTP2] listener:on_accept(): error has been reported by the boost layer.";
    // Begins with a blank because the number of unlogged failures stands right before it in the
    // log line; that number is read out further down.
    const std::string suppressed = " further accept failures for lack of resources were not logged.";
    RecordingLogger logger;
    RecordingProcessor echo;
    auto server = WebSocketServer::CreateOne(&logger, "127.0.0.1", "0", 1.0f, 512);
    server->RegisterWebSocketResource("/echo", &echo);
    server->StartServer();
    const unsigned short port = server->GetListeningPort();
    if (port == 0)
        return "the server does not listen";

    std::vector<int> clients;
    // The client sockets are made before the limit drops, since no descriptor will be left for
    // them afterwards. Connecting them later needs no new one.
    for (int index = 0; index < 3; ++index)
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit original{};
    getrlimit(RLIMIT_NOFILE, &original);
    // dup hands out the lowest free number, which shows where the descriptor table has room.
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit lowered = original;
    // The limit bounds descriptor numbers, not how many are open. With 20 as the lowest free
    // number it becomes 28, so at most the eight numbers 20 to 27 can still be handed out. Only
    // the soft limit changes, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return "setrlimit failed";
    std::vector<int> fillers;
    // 64 rounds are more than the eight free numbers can serve, so the loop ends when open fails
    // and the table is full.
    for (int index = 0; index < 64; ++index)
    {
        const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (filler < 0)
            break;
        fillers.push_back(filler);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No accept can fail before the first connection waits.
    const auto shortageStarted = Clock::now();
    // The kernel completes these connections in the listen backlog, so connect succeeds although
    // the server has no descriptor to accept them with.
    for (int client : clients)
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return "connect failed";

    // Leaves time for several failed retries; of all of them only the first may have been logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (logger.CountContaining(acceptFailed) != 1)
        return "accept failures logged " + std::to_string(logger.CountContaining(acceptFailed)) + " times, not once";

    if (stopWhileBackingOff)
    {
        // The server is between retries at this point, and the stop has to cut that pause short
        // instead of sitting it out.
        const auto started = Clock::now();
        server->StopServer();
        if (Clock::now() - started > std::chrono::milliseconds(500))
            return "the stop waited on the back-off";
        return "";
    }

    for (int filler : fillers)
        close(filler);
    // Measured after the fillers are closed, so it covers the whole time in which an accept could
    // fail. The number of retries allowed below is computed from it.
    const auto shortage = Clock::now() - shortageStarted;
    setrlimit(RLIMIT_NOFILE, &original);
    const std::string request = UpgradeRequestFor("/echo");
    // The connection may still be waiting in the backlog; the kernel keeps the bytes until the
    // server accepts it and reads.
    if (send(clients[0], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "the upgrade request was not sent";
    std::string answer;
    // One deadline covers the whole answer, so an answer that trickles in cannot extend the wait
    // with each piece.
    const auto deadline = Clock::now() + c_wait;
    while (answer.find("\r\n\r\n") == std::string::npos)
    {
        pollfd ready{clients[0], POLLIN, 0};
        char chunk[1024];
        if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0)
            return "no handshake answer after the descriptors were freed";
        const ssize_t got = recv(clients[0], chunk, sizeof(chunk), 0);
        if (got <= 0)
            return "the connection closed without a handshake answer";
        answer.append(chunk, static_cast<size_t>(got));
    }
    if (answer.rfind("HTTP/1.1 101 ", 0) != 0)
        return "unexpected answer: " + answer;
    if (!logger.WaitForContaining(suppressed))
        return "no line with the count of suppressed failures";
    // A log line without a readable number fails as well. With a pause of constant length the
    // retries would exceed what MostRetriesWithin allows for the measured time.
    const auto retries = vektest::CountBefore(logger.Lines(), suppressed);
    if (!retries || *retries > vektest::MostRetriesWithin(shortage))
        return "the pause between retries did not grow: " + std::to_string(retries.value_or(0)) + " retries in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(shortage).count()) + " ms";
    // Bounds the whole log, so a flood of lines with some other wording fails too.
    if (logger.Lines().size() > 20)
        return std::to_string(logger.Lines().size()) + " log lines";
    for (int client : clients)
        close(client);
    server->StopServer();
    return "";
}

TEST(WebSocketServerStart, AcceptBacksOffAtTheDescriptorLimitAndResumes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address and undefined-behaviour checks open descriptors of their own, "
                    "so they cannot run with none left; the release and thread-checked runs cover this";
#endif
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which matters because threads do not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool stopWhileBackingOff : {false, true})
    {
        // The lowered descriptor limit stays in the child. The failure text goes to stderr, which
        // gtest shows when the exit code is not 0, and _exit ends the child without running exit
        // handlers or static destructors.
        EXPECT_EXIT(
            {
                const std::string failure = AcceptAtTheDescriptorLimit(stopWhileBackingOff);
                std::fprintf(stderr, "%s\n", failure.c_str());
                _exit(failure.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (stopWhileBackingOff ? "stop while backing off" : "descriptors freed again");
    }
}

// ---- Resources ----------------------------------------------------------------------------

TEST(WebSocketServerResources, NamesMatchInAnyLetterCase)
{
    RecordingLogger logger;
    RecordingProcessor feed;
    RecordingProcessor other;
    auto server = WebSocketServer::CreateOne(&logger, "127.0.0.1", "0", 1.0f, 512);
    // Registering works before the server is started, and the processor stays owned by the test.
    EXPECT_TRUE(server->RegisterWebSocketResource("/Feed", &feed));
    // Names that differ only in case are one resource. The first registration stays, and the log
    // line repeats the name as the second caller wrote it.
    EXPECT_FALSE(server->RegisterWebSocketResource("/feed", &other));
    EXPECT_EQ(1u, logger.Count("error [HTTP2] Web Socket Server resource '/feed' already registered with a processor"));
    EXPECT_TRUE(server->RegisterWebSocketResource("/null", nullptr)) << "a null processor is accepted";
}

TEST(WebSocketServerResources, ReleaseIgnoresTheProcessorArgumentAndUnknownNamesAreSilent)
{
    RecordingLogger logger;
    RecordingProcessor feed;
    RecordingProcessor stranger;
    auto server = WebSocketServer::CreateOne(&logger, "127.0.0.1", "0", 1.0f, 512);
    server->RegisterWebSocketResource("/feed", &feed);
    // The name alone decides, in any case; the processor passed is not the registered one. That
    // the next registration succeeds proves that the name was freed.
    server->ReleaseWebSocketResource("/FEED", &stranger);
    EXPECT_TRUE(server->RegisterWebSocketResource("/feed", &feed));

    server->PushNotification("/never", Frame("x"));
    server->ReleaseWebSocketResource("/never", &feed);
    // An empty frame pointer is ignored even for a registered name.
    server->PushNotification("/feed", SmartPtr<WebSockFrame>());
    // The log must be empty altogether, so the release and the second registration are shown to be
    // silent too.
    EXPECT_TRUE(logger.Lines().empty());
}

// ---- Connections --------------------------------------------------------------------------

class WebSocketConnections : public ::testing::Test
{
protected:
    // A fatal failure in here makes gtest skip the test body but still run TearDown, so the server
    // is created before the first check that can fail.
    void SetUp() override
    {
        m_server = WebSocketServer::CreateOne(&m_logger, "127.0.0.1", "0", 1.0f, 512);
        ASSERT_TRUE(m_server->RegisterWebSocketResource("/echo", &m_echo));
        ASSERT_TRUE(m_server->StartServer());
        m_port = m_server->GetListeningPort();
        ASSERT_NE(0, m_port);
    }
    void TearDown() override
    {
        // Some tests have stopped the server themselves, so this relies on a second stop being
        // harmless.
        FinishesWithin("StopServer", [&] { m_server->StopServer(); });
    }

    // The processors outlive the server: connections may close until it has stopped.
    RecordingLogger m_logger;
    RecordingProcessor m_echo;
    RecordingProcessor m_other;
    // Members are destroyed in reverse order, so the server goes before the logger and the
    // processors it points to. Keep it declared after them.
    SmartPtr<WebSocketServer> m_server;
    unsigned short m_port = 0;
};

TEST_F(WebSocketConnections, HandshakeNamesTheServerAndPathMatchesInAnyCase)
{
    PythonClient client(m_port, "/ECHO");
    EXPECT_EQ("open " + c_serverHeader, client.ReadLine());
    EXPECT_EQ("text hello", client.Exchange("text hello")) << "echo over /ECHO";
    ASSERT_TRUE(m_echo.WaitOpened(1));
}

TEST_F(WebSocketConnections, HandshakeResponseBytesCarryTheServerField)
{
    RawClient client(m_port);
    ASSERT_TRUE(client.Send(UpgradeRequestFor("/echo")));
    EXPECT_TRUE(client.ReadUntil("HTTP/1.1 101 Switching Protocols\r\n"));
    // A connection of its own for each check, so that the second does not depend on what the first
    // read has already consumed.
    RawClient second(m_port);
    ASSERT_TRUE(second.Send(UpgradeRequestFor("/echo")));
    EXPECT_TRUE(second.ReadUntil("Server: " + c_serverHeader + "\r\n"));
}

TEST_F(WebSocketConnections, RefusedRequestsAreClosedWithoutAnswer)
{
    ASSERT_TRUE(m_server->RegisterWebSocketResource("/null", nullptr));
    struct Case
    {
        const char* name;
        std::string request;
        std::vector<std::string> lines;
    };
    // The lines are in the order in which they must be logged. A query is not cut off the path, so
    // "/echo?x=1" is looked up as it stands and not found. "/null" is found but has no processor
    // to serve it, hence only one line.
    const Case cases[] = {
        {"plain GET", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {"error [HTTP2] listener:on_accept(): got unexpected GET request to /echo."}},
        {"upgrade by POST", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Content-Length: 0\r\n\r\n",
         {"error [HTTP2] listener:on_accept(): got unexpected POST request to /echo."}},
        {"unknown path", UpgradeRequestFor("/nowhere"), {c_notFound, c_noProcessor}},
        {"query part", UpgradeRequestFor("/echo?x=1"), {c_notFound, c_noProcessor}},
        {"null processor", UpgradeRequestFor("/null"), {c_noProcessor}},
    };
    // All cases write to one logger, so each compares its counts with those left by the case
    // before.
    size_t notFoundBefore = 0;
    size_t noProcessorBefore = 0;
    for (const Case& item : cases)
    {
        RawClient client(m_port);
        ASSERT_TRUE(client.Send(item.request)) << item.name;
        // No value means that the connection stayed open until the deadline; an empty string means
        // that it was closed without a single byte sent.
        const auto answer = client.ReadUntilClosed();
        ASSERT_TRUE(answer.has_value()) << item.name << ": connection not closed";
        EXPECT_EQ("", *answer) << item.name;

        const bool expectsNotFound = std::count(item.lines.begin(), item.lines.end(), c_notFound) > 0;
        const bool expectsNoProcessor = std::count(item.lines.begin(), item.lines.end(), c_noProcessor) > 0;
        // The client may see the close before the line is in the log, so the line is waited for.
        // c_noProcessor comes last of its pair, so once it is there the count of c_notFound is
        // final too.
        const bool logged = expectsNoProcessor ? m_logger.WaitFor(c_noProcessor, noProcessorBefore + 1)
                                               : m_logger.WaitFor(item.lines.front());
        EXPECT_TRUE(logged) << item.name;
        const auto lines = m_logger.Lines();
        EXPECT_EQ(notFoundBefore + (expectsNotFound ? 1 : 0), m_logger.Count(c_notFound)) << item.name;
        if (expectsNotFound)
        {
            EXPECT_LT(IndexOf(lines, c_notFound), IndexOf(lines, c_noProcessor)) << item.name;
        }
        notFoundBefore = m_logger.Count(c_notFound);
        noProcessorBefore = m_logger.Count(c_noProcessor);
    }
    EXPECT_EQ(0, m_echo.Opened());
}

TEST_F(WebSocketConnections, RepliesAndPushesFollowTheKindOfTheLastMessage)
{
    struct Step
    {
        std::string action; // a client command, or "push <text>" from the host
        std::string expected;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    // Each connection remembers the kind of the last message it received, text until there is one,
    // and pushes are sent as that kind. 6e6f7465 is "note" in hexadecimal, so a push after a
    // binary message carries the same bytes in a binary frame.
    const Case cases[] = {
        {"text in, text out", {{"text hello", "text hello"}}},
        {"binary in, binary out", {{"binary 00ff10", "binary 00ff10"}}},
        {"push before any message", {{"push note", "text note"}}},
        {"push after binary", {{"binary 01", "binary 01"}, {"push note", "binary 6e6f7465"}}},
        {"text after binary", {{"binary 01", "binary 01"}, {"text a", "text a"}, {"push note", "text note"}}},
        {"push after text", {{"text a", "text a"}, {"push b", "text b"}}},
    };
    // The processor counts over all cases, so the number waited for grows by one with each
    // connection.
    int connections = 0;
    for (const Case& item : cases)
    {
        PythonClient client(m_port, "/echo");
        ASSERT_EQ("open " + c_serverHeader, client.ReadLine()) << item.name;
        ASSERT_TRUE(m_echo.WaitOpened(++connections)) << item.name;
        for (const Step& step : item.steps)
        {
            if (step.action.rfind("push ", 0) == 0)
            {
                client.Send("recv");
                m_server->PushNotification("/echo", Frame(step.action.substr(5)));
            }
            else
            {
                client.Send(step.action);
                client.Send("recv");
            }
            EXPECT_EQ(step.expected, client.ReadLine()) << item.name << ", step " << step.action;
        }
        // The client must be gone before the next case starts, as a push goes to every connection
        // of the resource.
        client.CloseInput();
        EXPECT_TRUE(client.Finish()) << item.name;
        EXPECT_TRUE(m_echo.WaitClosed(connections)) << item.name;
    }
}

TEST_F(WebSocketConnections, EmptyMessageGetsNoReplyAndReachesNoProcessor)
{
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    // Nothing follows the blank, so the message sent is empty. Messages on one connection keep
    // their order, so the reply to "after" being the first one proves that the two empty messages
    // got none, without a wait for silence.
    client.Send("text ");
    client.Send("binary ");
    EXPECT_EQ("text after", client.Exchange("text after"));
    EXPECT_EQ(std::vector<std::string>{"after"}, m_echo.Frames());
}

TEST_F(WebSocketConnections, QuickPushesArriveOnceEachAndInOrder)
{
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    ASSERT_TRUE(m_echo.WaitOpened(1));
    for (const char* text : {"first", "second", "third"})
        m_server->PushNotification("/echo", Frame(text));
    for (const char* text : {"first", "second", "third"})
        EXPECT_EQ(std::string("text ") + text, client.Command("recv"));
    // Works as an end mark: a second copy of an earlier push would arrive ahead of it and be read
    // in its place.
    m_server->PushNotification("/echo", Frame("end"));
    EXPECT_EQ("text end", client.Command("recv")) << "a push arrived twice";
}

TEST_F(WebSocketConnections, EachQuickPushBehindTheFirstLogsWriteInProgress)
{
    const std::string inProgress = "debug [HTTP2] WebSocket session: WriteAsync() could not continue, write in progress.";
    // Pushed from the processor's call on the worker, so that no write can finish in between.
    m_echo.SetReplies(false);
    // The first push starts a write and the other two find it under way, which makes two log lines
    // for three pushes.
    m_echo.SetOnFrame([&](const std::string&) {
        for (const char* text : {"first", "second", "third"})
            m_server->PushNotification("/echo", Frame(text));
    });
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    client.Send("text go");
    for (const char* text : {"first", "second", "third"})
        EXPECT_EQ(std::string("text ") + text, client.Command("recv"));
    // No wait is needed: the lines are logged when the pushes are queued, before the last text can
    // reach the client.
    EXPECT_EQ(2u, m_logger.Count(inProgress));
}

TEST_F(WebSocketConnections, PushReachesEveryConnectionOfItsResourceAndNoOther)
{
    ASSERT_TRUE(m_server->RegisterWebSocketResource("/other", &m_other));
    PythonClient first(m_port, "/echo");
    // Another spelling of the same resource, so this connection must get the push to "/ECHO" as
    // well.
    PythonClient second(m_port, "/Echo");
    PythonClient other(m_port, "/other");
    for (PythonClient* client : {&first, &second, &other})
        ASSERT_EQ("open " + c_serverHeader, client->ReadLine());

    m_server->PushNotification("/ECHO", Frame("to echo"));
    EXPECT_EQ("text to echo", first.Command("recv"));
    EXPECT_EQ("text to echo", second.Command("recv"));
    m_server->PushNotification("/other", Frame("to other"));
    // The first message this client reads is its own, so the earlier push to the echo resource did
    // not reach it.
    EXPECT_EQ("text to other", other.Command("recv"));
}

TEST_F(WebSocketConnections, ProcessorMayPushFromItsOwnCall)
{
    // The push goes back into the server from within a call that the server is making, so the
    // server must not hold a lock across that call that the push needs.
    m_echo.SetOnFrame([&](const std::string& payload) { m_server->PushNotification("/echo", Frame("all: " + payload)); });
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    client.Send("text hi");
    // The push comes first because it is queued during the call, while the reply is sent only
    // after the call returns.
    EXPECT_EQ("text all: hi", client.Command("recv"));
    EXPECT_EQ("text hi", client.Command("recv"));
}

// Release and stop end the same way: close code 1000, one report per opened connection,
// given before the call returns, and no processor call after it.
class WebSocketClosing : public WebSocketConnections, public ::testing::WithParamInterface<std::string>
{
};

TEST_P(WebSocketClosing, ClosesWith1000AndReportsEachConnectionOnceBeforeReturning)
{
    PythonClient first(m_port, "/echo");
    PythonClient second(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, first.ReadLine());
    ASSERT_EQ("open " + c_serverHeader, second.ReadLine());
    ASSERT_TRUE(m_echo.WaitOpened(2));
    // A message on its way to the processor must not reach it after the call has returned.
    first.Send("text late");

    if (GetParam() == "release")
        FinishesWithin("ReleaseWebSocketResource", [&] { m_server->ReleaseWebSocketResource("/echo", &m_echo); });
    else
        FinishesWithin("StopServer", [&] { m_server->StopServer(); });
    // From here on the processor counts each call made to it; a late report or message shows up in
    // CallsAfterSeal.
    m_echo.Seal();
    // Read without a wait, since both reports are due before the release or stop returns.
    EXPECT_EQ(2, m_echo.Closed());
    EXPECT_EQ((std::vector<int>{0, 0}), m_echo.CloseReasons());
    EXPECT_EQ("closed 1000", second.Command("recv"));
    // Whether the echo of "late" still goes out before the close depends on timing, so both
    // outcomes are right. What matters is that the processor is not called later.
    const std::string firstLine = first.Command("recv");
    EXPECT_TRUE(firstLine == "closed 1000" || firstLine == "text late") << firstLine;

    // A push to a resource that is gone and a further stop must both be harmless, and neither may
    // report a connection a second time.
    m_server->PushNotification("/echo", Frame("gone"));
    FinishesWithin("StopServer", [&] { m_server->StopServer(); });
    EXPECT_EQ(0, m_echo.CallsAfterSeal());
}

INSTANTIATE_TEST_SUITE_P(ReleaseAndStop, WebSocketClosing, ::testing::Values("release", "stop"));

TEST_F(WebSocketConnections, PeerCloseIsReportedOnceAndReleaseAddsNothing)
{
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    EXPECT_EQ("closed 1000", client.Command("close"));
    // The client can learn of the close before the processor does, so the report is waited for
    // before the log and the counts are read.
    ASSERT_TRUE(m_echo.WaitClosed(1));
    EXPECT_TRUE(HasLineStartingWith(m_logger.Lines(),
                                    "debug [HTTP2] WebSocket session: on_read(): socket has been closed. Boost error: "));
    m_server->ReleaseWebSocketResource("/echo", &m_echo);
    EXPECT_EQ(1, m_echo.Opened());
    EXPECT_EQ(1, m_echo.Closed());
}

TEST_F(WebSocketConnections, FailedHandshakeIsLoggedAndNeverReachesTheProcessor)
{
    RawClient client(m_port);
    // An upgrade request for a known path, so the listener passes it on, but Sec-WebSocket-Key is
    // missing and the handshake fails. Unlike the requests the listener refuses, it gets an HTTP
    // answer before the close.
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    const auto answer = client.ReadUntilClosed();
    ASSERT_TRUE(answer.has_value()) << "connection not closed";
    EXPECT_EQ(0u, answer->find("HTTP/1.1 400")) << *answer;
    const std::string failed =
        "debug [HTTP2] WebSocket session: on_accept(): error has been reported by the boost layer. Boost error: ";
    EXPECT_TRUE(HasLineStartingWith(m_logger.Lines(), failed));
    // The failed session must not count as a connection of the resource: neither this push nor the
    // stop may lead to a report.
    m_server->PushNotification("/echo", Frame("nobody listens"));
    FinishesWithin("StopServer", [&] { m_server->StopServer(); });
    EXPECT_EQ(0, m_echo.Opened());
    EXPECT_EQ(0, m_echo.Closed());
}

TEST_F(WebSocketConnections, DroppedConnectionIsReportedAtOnce)
{
    RawClient client(m_port);
    ASSERT_TRUE(client.Send(UpgradeRequestFor("/echo")));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    ASSERT_TRUE(m_echo.WaitOpened(1));
    // Ends the connection without a close frame, so the server learns of it from the socket alone.
    client.Reset();
    EXPECT_TRUE(m_echo.WaitClosed(1));
    // Pushes to what is left of the resource find nothing to write to.
    m_server->PushNotification("/echo", Frame("nobody"));
    m_server->ReleaseWebSocketResource("/echo", &m_echo);
    EXPECT_EQ(1, m_echo.Closed());
}

TEST_F(WebSocketConnections, EndlessChunkExtensionInAnUpgradeRequestIsDroppedWithBoundedMemory)
{
    // The server runs inside this process, so whatever it buffers shows in this figure.
    const long before = ResidentKilobytes();
    ASSERT_GT(before, 0) << "no VmRSS in /proc/self/status";
    RawClient client(m_port);
    // The chunk's size line is opened with an extension but never ended, so a parser that waits
    // for the end of the line would have to keep all that follows.
    ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n1;ext="));
    // Up to 256 MiB of extension, until the server drops the connection.
    const std::string extension(64 * 1024, 'x');
    bool dropped = false;
    // 4096 sends of 64 KiB make the 256 MiB; the loop ends early at the first send that fails.
    for (int sent = 0; sent < 4096 && !dropped; ++sent)
        dropped = !client.Send(extension);
    // The last sends may have gone into socket buffers before the drop became visible, so a read
    // settles whether the server closed.
    if (!dropped)
        dropped = client.ReadUntilClosed().has_value();
    EXPECT_TRUE(dropped) << "the connection is still open after 256 MiB";
    // Both figures are in KiB, so the bound is 64 MiB, a quarter of what may be sent.
    EXPECT_LT(ResidentKilobytes() - before, 64 * 1024) << "the server's memory grew with the request";

    PythonClient other(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, other.ReadLine());
    EXPECT_EQ("text still served", other.Exchange("text still served"));
    // Only the second client counts; the request with the endless extension never reached the
    // processor.
    EXPECT_EQ(1, m_echo.Opened());
}

TEST_F(WebSocketConnections, PeerThatNeverReadsIsClosedWith1008AndOthersAreStillServed)
{
    // The child process first, so that it inherits no socket of the server's.
    PythonClient reader(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, reader.ReadLine());
    RawClient stalled(m_port);
    ASSERT_TRUE(stalled.Send(UpgradeRequestFor("/echo")));
    ASSERT_TRUE(stalled.ReadUntil("\r\n\r\n"));
    ASSERT_TRUE(m_echo.WaitOpened(2));

    // The reader takes each push; the stalled peer's queue fills up behind the socket buffers.
    const std::string block(64 * 1024, 'p');
    int pushes = 0;
    // At most 2048 pushes of 64 KiB, or 128 MiB. The loop normally ends once the processor is told
    // that a connection has closed.
    for (; pushes < 2048 && m_echo.Closed() == 0; ++pushes)
    {
        m_server->PushNotification("/echo", Frame(block));
        // Reading each push before the next is made keeps this client's queue short, so only the
        // stalled peer's queue can grow.
        const std::string line = reader.Command("recv");
        ASSERT_TRUE(line == "text " + block) << "push " << pushes << ": " << line.substr(0, 40);
    }
    ASSERT_TRUE(m_echo.WaitClosed(1)) << "not closed after " << pushes << " pushes of 64 KiB";

    // Reading at last, the peer gets the message in flight, then the close frame.
    const auto rest = stalled.ReadUntilClosed();
    ASSERT_TRUE(rest.has_value()) << "the stalled connection was not dropped";
    // 1008 is the WebSocket code for a policy violation, which sets this close apart from the
    // ordinary 1000.
    EXPECT_EQ(1008, CloseCodeIn(*rest));

    m_server->PushNotification("/echo", Frame("after"));
    EXPECT_EQ("text after", reader.Command("recv"));
    EXPECT_EQ("text still served", reader.Exchange("text still served"));
    EXPECT_EQ(1, m_echo.Closed());
    EXPECT_EQ(std::vector<int>{0}, m_echo.CloseReasons());
}

// The queue's byte count goes down as messages leave: bursts that each wait well under the
// limit behind a write, but together pass it, never close a client that reads them all.
TEST_F(WebSocketConnections, BurstsThatTogetherPassTheQueueLimitNeverCloseAReadingClient)
{
    // Each burst leaves up to 7 MiB waiting behind the first block, and the four bursts add up to
    // 32 MiB. A byte count that only grew would go on adding up from burst to burst.
    constexpr int c_bursts = 4;
    constexpr int c_pushesPerBurst = 8;
    const std::string block(1024 * 1024, 'b');
    // Pushed from the processor's call, so that all but the first wait behind a write. The
    // call holds its own copy of the block: the test learns that the call is over only through
    // the client process.
    m_echo.SetReplies(false);
    m_echo.SetOnFrame([this, block](const std::string&) {
        for (int push = 0; push < c_pushesPerBurst; ++push)
            m_server->PushNotification("/echo", Frame(block));
    });
    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    for (int burst = 0; burst < c_bursts; ++burst)
    {
        // The next burst is asked for only after all eight blocks of the last one were read, so
        // the queue has had the chance to empty in between.
        client.Send("text go");
        for (int push = 0; push < c_pushesPerBurst; ++push)
        {
            const std::string line = client.Command("recv");
            ASSERT_TRUE(line == "text " + block) << "burst " << burst << ", push " << push << ": " << line.substr(0, 40);
        }
    }
    EXPECT_EQ(0, m_echo.Closed());
    // Goes back to plain echoing, or the last message would set off another burst instead of one
    // reply.
    m_echo.SetOnFrame(nullptr);
    m_echo.SetReplies(true);
    EXPECT_EQ("text still served", client.Exchange("text still served"));
}

TEST_F(WebSocketConnections, SilentAndHalfClientsDelayNeitherOthersNorStop)
{
    RawClient silent(m_port);
    RawClient half(m_port);
    ASSERT_TRUE(silent.Connected());
    // The request breaks off in the middle of a header field, so the server is left waiting for
    // the rest.
    ASSERT_TRUE(half.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: webs"));

    PythonClient client(m_port, "/echo");
    ASSERT_EQ("open " + c_serverHeader, client.ReadLine());
    EXPECT_EQ("text still served", client.Exchange("text still served"));

    // The stop has to end the reads still pending for the silent and the half client instead of
    // waiting for their bytes.
    FinishesWithin("StopServer", [&] { m_server->StopServer(); });
    EXPECT_EQ("closed 1000", client.Command("recv"));
    // Only the client that finished its handshake was reported as opened, so only one close is
    // reported.
    EXPECT_EQ(1, m_echo.Closed());
}
