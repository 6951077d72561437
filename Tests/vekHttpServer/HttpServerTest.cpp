/*
 * Checks how an HTTP server object reads its address and what it answers before, during and after
 * a start. The first tests compare the stored full URI with the text a server was created from, as
 * one string or as base and port. One test starts a real plain server to show which port it
 * listens on. The others look at the state flags without a back-end and after a secure start that
 * fails, where a stop must come before another start has an effect.
 */
#include <gtest/gtest.h>


#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/HttpServer.h>

#include "ServerTestSupport.h"

namespace
{
SmartPtr<HttpServer> ServerFor(const std::wstring& fullUri)
{
    return HttpServer::CreateOne(fullUri, HttpServer::RestDisabled, 30, 30, nullptr, nullptr, nullptr, 1);
}

TEST(HttpServerUri, FullUriGivesPortAndKeepsPortText)
{
    struct Case
    {
        std::wstring uri;
        int port;
        std::wstring fullUri;
    };
    const Case cases[] = {
        {L"http://host:8080", 8080, L"http://host:8080"},
        {L"https://host", 443, L"https://host:443"},
        {L"HTTPS://host:abc", 443, L"HTTPS://host:443"},
        {L"http://host:abc", 80, L"http://host:80"},
        {L"http://host: 8080", 8080, L"http://host: 8080"},
        {L"http://host:+8080", 8080, L"http://host:+8080"},
        {L"http://host:08080", 8080, L"http://host:08080"},
        {L"http://host:8080/api", 8080, L"http://host:8080/api"},
        {L"http://host:99999", 99999, L"http://host:99999"},
        {L"http://host:-5", -5, L"http://host:-5"},
        {L"http://host:0", 0, L"http://host:0"},
        {L"http://host:3000000000", 80, L"http://host:80"},
        {L"https://host:3000000000", 443, L"https://host:443"},
        {L"http://[::1]:8080", 80, L"http://[:80"},
        {L"abc:8080", 80, L"abc:8080:80"},
        {L"", 80, L":80"},
        {L"http://host:", 80, L"http://host:80"},
        {L"http:///host:81", 81, L"http:///host:81"},
    };
    for (const auto& c : cases)
    {
        auto server = ServerFor(c.uri);
        const std::string name(c.uri.begin(), c.uri.end());
        EXPECT_EQ(server->GetFullUriForServer(), c.fullUri) << name;
    }
}

TEST(HttpServerUri, PlainBackEndListensOnTheLow16BitsOfThePort)
{
    auto server = HttpServer::CreateOne(L"http://127.0.0.1:99999", HttpServer::RestDisabled, 30, 30, nullptr, nullptr,
                                        nullptr, 1);
    EXPECT_EQ(server->GetFullUriForServer(), L"http://127.0.0.1:99999");
    server->StartServer();
    if (server->HasError())
        GTEST_SKIP() << "port 34463 is held by another socket";
    // A socket address has 16 bits for the port: 99999 - 65536 = 34463.
    const vektest::RawResponse response = vektest::Exchange(34463, vektest::Get("/nothing"));
    EXPECT_EQ(response.Status(), 404) << response.raw;
    EXPECT_EQ(response.Header("Server"), "Tessaly Http System Server 1.1");
    server->StopServer();
}

TEST(HttpServerUri, BaseAndPortFormWritesThePortInDecimal)
{
    struct Case
    {
        std::wstring base;
        int port;
        std::wstring fullUri;
    };
    const Case cases[] = {
        {L"http://127.0.0.1", 8080, L"http://127.0.0.1:8080"},
        {L"http://host", -1, L"http://host:-1"},
        {L"", 0, L":0"},
    };
    for (const auto& c : cases)
    {
        auto server = HttpServer::CreateOne(c.base, c.port, HttpServer::RestEnabled, 30, 30, nullptr, nullptr,
                                            nullptr, 2);
        EXPECT_EQ(server->GetFullUriForServer(), c.fullUri) << c.port;
    }
}

// Removing answers true although the registration before it was refused, and a stop without a
// start has no effect on the flags.
TEST(HttpServerState, ServerWithoutBackEndAnswersFalseAndRemovesFreely)
{
    auto server = ServerFor(L"http://127.0.0.1:0");
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
    EXPECT_FALSE(server->IsRunning());
    EXPECT_FALSE(server->IsSecureServer());
    EXPECT_FALSE(server->HasError());
    EXPECT_FALSE(server->RegisterListener(&listener));
    EXPECT_TRUE(server->RemoveListener(&listener));
    server->StopServer();
    EXPECT_FALSE(server->IsRunning());
}
} // namespace

namespace
{
TEST(HttpServerState, SecureStartWithoutSecureBackEndStaysDown)
{
    vektest::RecordingLogger logger;
    auto server = HttpServer::CreateOne(L"https://127.0.0.1:0", HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                        nullptr, 1);
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
    server->StartSecureServer(L"MY", L"", 3);
    EXPECT_FALSE(server->IsRunning());
    EXPECT_FALSE(server->IsSecureServer());
    EXPECT_FALSE(server->HasError());
    EXPECT_FALSE(listener.Register(server));
    EXPECT_TRUE(listener.Remove(server));
    // The failed start writes one line and leaves HasError() false, so the log is the only trace
    // of it here.
    ASSERT_EQ(logger.Lines().size(), 1u);
    // A second start while the failed back-end is present does nothing.
    server->StartSecureServer(L"MY", L"", 3);
    server->StartServer();
    EXPECT_EQ(logger.Lines().size(), 1u);
    EXPECT_FALSE(server->IsRunning());
    server->StopServer();
    // The stop dropped the failed back-end, so this start tries anew and logs its own failure as
    // the second line.
    server->StartSecureServer(L"MY", L"", 3);
    EXPECT_EQ(logger.Lines().size(), 2u);
}
} // namespace
