// The HTTP Server API back-end's lifecycle, certificate choice, binding and listener
// registration, through the platform layer's test driver.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <vekHttpServer/detail/HttpServerImpl.h>

#include "SecureServerTestSupport.h"

namespace driver = WindowsPlatformDriver;
using vektest::CertificateSpec;

namespace
{
// Bounds the waits that should succeed. Waits that should run out use 50 or 100 ms, so a passing
// test stays quick.
constexpr std::chrono::milliseconds c_deadline{10000};

// Nothing of the layer is left open once every server is gone.
void ExpectNothingOpen(const std::string& name)
{
    // Counts what is open at this moment, so the servers have to be stopped before the call. Many
    // tests put theirs in an inner block for that reason.
    const driver::OpenHandles open = driver::CountOpenHandles();
    EXPECT_EQ(open.sessions, 0u) << name;
    EXPECT_EQ(open.queues, 0u) << name;
    EXPECT_EQ(open.threadpoolIos, 0u) << name;
    EXPECT_EQ(open.threads, 0u) << name;
    EXPECT_EQ(open.stores, 0u) << name;
    EXPECT_EQ(open.certificates, 0u) << name;
    EXPECT_EQ(open.keys, 0u) << name;
    EXPECT_EQ(open.heapBlocks, 0u) << name;
    EXPECT_TRUE(driver::Bindings().empty()) << name;
    // Each start of a thread-pool I/O has to be matched by one end, be it the completion callback
    // or a cancel. A surplus on either side means that a path through a failing call missed its
    // counterpart or ran it twice.
    const driver::ThreadpoolIoPairing pairing = driver::ThreadpoolIoBalance();
    EXPECT_EQ(pairing.endsWithoutStart, 0u) << name;
    EXPECT_EQ(pairing.startsLeftOpen, 0u) << name;
}

// A secure server on https://127.0.0.1 and a free port, over a store with one good certificate.
class SecureServer
{
public:
    // Only creates the server. Each test starts it itself, so that it can arm a failure in
    // between. The audit probe comes before the cross-origin handler here, but CreateOne takes
    // them the other way round.
    explicit SecureServer(vektest::RecordingLogger& logger, const std::wstring& host = L"https://127.0.0.1",
                          HttpServer::RestPolicy rest = HttpServer::RestEnabled,
                          HttpServer::ServerAuditProbeIF* audit = nullptr,
                          HttpServer::PreHandleCrossOriginIF* crossOrigin = nullptr)
        : m_port(vektest::FreeLoopbackPort())
    {
        m_server = HttpServer::CreateOne(host, m_port, rest, 120, 30, &logger, crossOrigin, audit, 1);
    }
    // Also runs after tests that have already stopped the server, so a repeated StopServer has to
    // be harmless.
    ~SecureServer() { m_server->StopServer(); }

    const SmartPtr<HttpServer>& Server() const { return m_server; }
    int Port() const { return m_port; }
    std::string Url(const std::string& target) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + target;
    }

private:
    int m_port;
    SmartPtr<HttpServer> m_server;
};

TEST(SecureServerStart, RunsWithTheChosenCertificateBoundToItsPort)
{
    vektest::CertificateStore store;
    const auto hash = store.Add({"a"});
    vektest::RecordingLogger logger;
    {
        SecureServer secure(logger);
        // An empty serial lets the minimum version, 2, decide which certificate is taken.
        secure.Server()->StartSecureServer(L"MY", L"", 2);
        ASSERT_TRUE(secure.Server()->IsRunning());
        // Both answers stay false on this back-end, also with its binding in place.
        EXPECT_FALSE(secure.Server()->IsSecureServer());
        EXPECT_FALSE(secure.Server()->HasError());
        // The line comes from the receive thread, so it is waited for instead of looked up at
        // once.
        EXPECT_TRUE(logger.WaitFor("info HTTP Server now listening for traffic"));

        const auto bindings = driver::Bindings();
        ASSERT_EQ(bindings.size(), 1u);
        // The binding stands for the port on all addresses, although the server's own host is
        // 127.0.0.1.
        EXPECT_EQ(bindings[0].address, "0.0.0.0");
        EXPECT_EQ(bindings[0].port, secure.Port());
        EXPECT_EQ(bindings[0].hash, hash);
        EXPECT_EQ(bindings[0].storeName, L"MY");
        EXPECT_EQ(bindings[0].flags, 2u);
        // The chosen certificate's key was only looked at.
        EXPECT_EQ(driver::CountOpenHandles().keys, 0u);
    }
    // Counted after the inner block, because the stop happens in the destructor of the
    // SecureServer.
    EXPECT_EQ(logger.Count("info HTTP Server now stopping"), 1u);
    ExpectNothingOpen("after stop");
}

TEST(SecureServerStart, SetsBothTimeoutsToTheirLow16Bits)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    // 70000 does not fit into 16 bits: 70000 - 65536 leaves 4464, the value expected below. 45
    // fits and stays as it is.
    auto server = HttpServer::CreateOne(L"https://127.0.0.1", vektest::FreeLoopbackPort(), HttpServer::RestEnabled,
                                        70000, 45, &logger, nullptr, nullptr, 1);
    server->StartSecureServer(L"MY", L"", 2);
    ASSERT_TRUE(server->IsRunning());
    auto timeouts = driver::Timeouts();
    // Sorted by the timeout's number, so that the comparison does not depend on the order in which
    // the driver lists them.
    std::sort(timeouts.begin(), timeouts.end());
    const std::vector<std::pair<int, USHORT>> expected{{0, static_cast<USHORT>(70000 & 0xFFFF)}, {1, 45}};
    EXPECT_EQ(timeouts, expected);
    server->StopServer();
    // The timeouts belong to the machine: stop leaves them, a later start replaces them
    // (the layer answers 183, the back-end deletes and sets again) without a line.
    EXPECT_EQ(driver::Timeouts().size(), 2u);
    // This second start finds both timeouts already set and has to replace them silently; a line
    // containing "Timeout" would mean that the replacement failed.
    server->StartSecureServer(L"MY", L"", 2);
    EXPECT_TRUE(server->IsRunning());
    EXPECT_EQ(logger.CountContaining("Timeout"), 0u);
    server->StopServer();
}

TEST(SecureServerStart, ATimeoutThatCannotBeSetIsOnlyLogged)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    SecureServer secure(logger);
    // Without a configuration kind the failure hits the next SetConfiguration call of all. That is
    // the idle timeout, set before the certificate binding; were the order changed, the binding
    // would fail and the server would stay down.
    driver::FailNextCall(driver::CallKind::SetConfiguration, 5, driver::FailWhen::AtOnce);
    secure.Server()->StartSecureServer(L"MY", L"", 2);
    EXPECT_TRUE(secure.Server()->IsRunning());
    EXPECT_EQ(logger.Count("error Failed to set Idle Connection Timeout [Error: 5]"), 1u);
}

// One failing platform call and the log line it must cause. The code is both what the driver
// answers and the number within that line, which is compared whole, level included.
struct StartFailureCase
{
    const char* name;
    driver::CallKind kind;
    ULONG code;
    const char* line;
};

TEST(SecureServerStart, EachFailingStageLeavesNothingOpenAndTheServerDown)
{
    // The stages stand in the order session, queue, thread-pool I/O, so a later case also checks
    // that what the earlier stages opened is closed again.
    const StartFailureCase cases[] = {
        {"session", driver::CallKind::CreateSession, 8, "error Failed to initialize HTTP Server session [Error: 8]"},
        {"queue", driver::CallKind::CreateQueue, 8, "error Failed create HTTP Request Queue [Error: 8]"},
        {"thread-pool I/O", driver::CallKind::CreateThreadpoolIo, 8,
         "error Failed to create HTTP i/o thread pool processor [Error: 8]"},
    };
    for (const auto& c : cases)
    {
        vektest::CertificateStore store;
        store.Add({"a"});
        vektest::RecordingLogger logger;
        {
            // The block ends the server before the handles are counted.
            SecureServer secure(logger);
            driver::FailNextCall(c.kind, c.code, driver::FailWhen::AtOnce);
            secure.Server()->StartSecureServer(L"MY", L"", 2);
            // The start itself is not expected to throw here; the caller learns of the failure
            // from IsRunning and the log.
            EXPECT_FALSE(secure.Server()->IsRunning()) << c.name;
            EXPECT_EQ(logger.Count(c.line), 1u) << c.name;
            EXPECT_EQ(logger.Count("info HTTP Server now listening for traffic"), 0u) << c.name;
            // A failed start leaves the back-end in place, refusing listeners.
            HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
            EXPECT_FALSE(listener.Register(secure.Server())) << c.name;
            EXPECT_EQ(logger.CountContaining("failed to register listener '/x': The server is not running"), 1u)
                << c.name;
            EXPECT_TRUE(driver::Bindings().empty()) << c.name;
        }
        ExpectNothingOpen(c.name);
    }
}

TEST(SecureServerStart, ABindingThatCannotBeSetLeavesTheServerDown)
{
    // The code 1312 has a line of its own, which blames the certificate; other codes share the
    // general line.
    const StartFailureCase cases[] = {
        {"certificate refused", driver::CallKind::SetConfiguration, 1312,
         "error The SSL server certificate is invalid in the SSL Configuration: [Error: 1312]"},
        {"other code", driver::CallKind::SetConfiguration, 5, "error Failed to set SSL Configuration: [Error: 5]"},
    };
    for (const auto& c : cases)
    {
        vektest::CertificateStore store;
        store.Add({"a"});
        vektest::RecordingLogger logger;
        {
            SecureServer secure(logger);
            // Timeouts are set through the same platform call, so the failure is aimed at the
            // certificate binding. Without that last argument it would hit a timeout, which is
            // only logged, and the server would run.
            driver::FailNextCall(c.kind, c.code, driver::FailWhen::AtOnce, HttpServiceConfigSSLCertInfo);
            secure.Server()->StartSecureServer(L"MY", L"", 2);
            EXPECT_FALSE(secure.Server()->IsRunning()) << c.name;
            EXPECT_EQ(logger.Count(c.line), 1u) << c.name;
            EXPECT_EQ(logger.Count("info HTTP Server now listening for traffic"), 0u) << c.name;
            EXPECT_TRUE(driver::Bindings().empty()) << c.name;
        }
        ExpectNothingOpen(c.name);
    }
}

TEST(SecureServerStart, APriorBindingThatCannotBeDeletedFailsTheStart)
{
    vektest::CertificateStore store;
    const auto first = store.Add({"a"});
    vektest::RecordingLogger logger;
    // Both servers use the same port on purpose, so that the second start meets the binding of the
    // first.
    const int port = vektest::FreeLoopbackPort();
    auto owner = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                       nullptr, 1);
    auto other = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                       nullptr, 1);
    owner->StartSecureServer(L"MY", L"", 2);
    ASSERT_TRUE(owner->IsRunning());
    // The owner's start has left the timeouts in place, so the other server deletes and replaces
    // those too. Naming the configuration kind keeps the failure for the deletion of the binding.
    driver::FailNextCall(driver::CallKind::DeleteConfiguration, 5, driver::FailWhen::AtOnce,
                         HttpServiceConfigSSLCertInfo);
    other->StartSecureServer(L"MY", L"", 2);
    EXPECT_FALSE(other->IsRunning());
    // The failed deletion does not end the attempt. The set is tried once more and answered 183,
    // so one start leaves two error lines.
    EXPECT_EQ(logger.Count("error Failed to delete prior SSL Configuration [Error: 5]"), 1u);
    // The binding still stands, so setting it again meets it.
    EXPECT_EQ(logger.Count("error Failed to set SSL Configuration: [Error: 183]"), 1u);
    // A server that failed to bind must not take down the binding of another on its way out. The
    // hash compared next is still the owner's.
    other->StopServer();
    const auto bindings = driver::Bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].hash, first);
    // The stop of the server that made the binding does remove it.
    owner->StopServer();
    EXPECT_TRUE(driver::Bindings().empty());
}

TEST(SecureServerStart, AStoreWithoutAnAcceptableCertificateLeavesNothingOpen)
{
    vektest::RecordingLogger logger;
    {
        vektest::CertificateStore store;
        // Serial 01 matches, but the usage list allows client authentication only, so even the
        // start that names this serial has to turn the certificate down.
        store.Add({"a", "01", 2, std::string("clientAuth")});
        SecureServer secure(logger);
        // Two failures on one server: first the store does not open, then the store opens but
        // holds nothing acceptable. Each logs its own cause, followed by the general line with the
        // store and serial asked for.
        secure.Server()->StartSecureServer(L"OTHER", L"01", 2);
        EXPECT_FALSE(secure.Server()->IsRunning());
        EXPECT_EQ(logger.Count("error Failed to open SSL certificate store with name 'OTHER'"), 1u);
        EXPECT_EQ(logger.Count("error Failed to initialize the SSL Context from store 'OTHER' with serialNo '01'"), 1u);
        secure.Server()->StopServer();
        // The same object is started again, which shows that the first failure has not blocked it.
        secure.Server()->StartSecureServer(L"MY", L"01", 2);
        EXPECT_FALSE(secure.Server()->IsRunning());
        EXPECT_EQ(logger.Count("error SSL Certificate not found"), 1u);
        EXPECT_EQ(logger.Count("error Failed to initialize the SSL Context from store 'MY' with serialNo '01'"), 1u);
        EXPECT_EQ(logger.Count("info HTTP Server now listening for traffic"), 0u);
    }
    ExpectNothingOpen("no certificate");
}

TEST(SecureServerStart, AStartThatThrowsLeavesNoSessionBindingOrQueueOpen)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    {
        SecureServer secure(logger);
        // A character beyond Unicode does not convert to UTF-8.
        const std::wstring serial(1, static_cast<wchar_t>(0x110000));
        EXPECT_THROW(secure.Server()->StartSecureServer(L"MY", serial, 2), std::exception);
        EXPECT_FALSE(secure.Server()->IsRunning());
        // The back-end went with the exception: the server can start again.
        secure.Server()->StartSecureServer(L"MY", L"", 2);
        EXPECT_TRUE(secure.Server()->IsRunning());
    }
    // Covers both starts: whatever the one that threw had opened must be closed as well.
    ExpectNothingOpen("after the throw");
}

TEST(SecureServerStart, EveryStartBindsWithANewApplicationId)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    SecureServer secure(logger);
    std::vector<std::vector<uint8_t>> ids;
    for (int round = 0; round < 2; ++round)
    {
        secure.Server()->StartSecureServer(L"MY", L"", 2);
        ASSERT_TRUE(secure.Server()->IsRunning()) << round;
        const auto bindings = driver::Bindings();
        ASSERT_EQ(bindings.size(), 1u);
        // Copies the identifier as raw bytes, because the vector it points into is gone when the
        // round ends.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&bindings[0].appId);
        ids.emplace_back(bytes, bytes + sizeof(GUID));
        secure.Server()->StopServer();
        // With nothing bound between the rounds, the second identifier belongs to a new binding
        // and is not the first one read again.
        EXPECT_TRUE(driver::Bindings().empty()) << round;
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(logger.Count("info HTTP Server now listening for traffic"), 2u);
}

TEST(SecureServerStart, ABindingOfAnotherServerOnThePortIsReplaced)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    // A second certificate with its own serial makes the hash tell whose binding stands on the
    // port.
    const auto second = store.Add({"b", "02"});
    vektest::RecordingLogger logger;
    const int port = vektest::FreeLoopbackPort();
    auto first = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                       nullptr, 1);
    auto other = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                       nullptr, 1);
    first->StartSecureServer(L"MY", L"01", 2);
    ASSERT_TRUE(first->IsRunning());
    // The set meets the first server's binding, deletes it and sets its own. Unlike the case with
    // a failing deletion, this leaves no line about the SSL configuration.
    other->StartSecureServer(L"MY", L"02", 2);
    EXPECT_TRUE(other->IsRunning());
    const auto bindings = driver::Bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].hash, second);
    EXPECT_EQ(logger.CountContaining("SSL Configuration"), 0u);
    // The server that holds the binding now stops first; the other one then stops with its binding
    // already gone.
    other->StopServer();
    first->StopServer();
}

// One store with the certificate asked for and the expected choice. The order of the certificates
// matters, since the first acceptable one wins.
struct CertificateCase
{
    const char* name;
    std::vector<CertificateSpec> certificates;
    // Left empty, or without a valid even run of hexadecimal digits, it leaves the choice to the
    // minimum version.
    std::wstring serial;
    int minimumVersion;
    int chosen; // index into certificates, -1 for none
    // Expected error lines in order, without those the test filters out.
    std::vector<std::string> lines;
};

TEST(SecureServerCertificate, TheFirstAcceptedCertificateInStoreOrderIsChosen)
{
    using Spec = CertificateSpec;
    // Stands for a certificate without the usage extension. It differs from an empty string, which
    // stands for an extension that lists nothing; both are accepted.
    const std::optional<std::string> noUsage;
    const std::optional<std::string> clientOnly = std::string("clientAuth");
    // A certificate's fields are name, serial, version, usage list and key state. Serials are
    // compared by their digits: "01 ab:CD" becomes 01abCD and matches 01ABCD. Versions count from
    // zero, so 2 is X.509 version 3. By version a rejected certificate gives way to the next in
    // the store. The key is checked before the usage, so a certificate lacking both logs one line
    // only.
    const CertificateCase cases[] = {
        {"by serial, later in the store", {{"a", "0A"}, {"b", "0B"}}, L"0b", 2, 1, {}},
        {"serial digits among blanks and colons", {{"a", "0A"}, {"b", "01ABCD"}}, L"01 ab:CD", 2, 1, {}},
        {"a wrong serial", {{"a", "0A"}}, L"0C", 2, -1, {"error SSL Certificate not found"}},
        {"by serial, the version is not checked", {{"a", "0A", 0, noUsage}}, L"0A", 2, 0, {}},
        {"by version, below the minimum skipped", {{"a", "0A", 0, noUsage}, {"b", "0B"}}, L"", 2, 1, {}},
        {"a minimum of 3 matches none", {{"a", "0A"}}, L"", 3, -1, {"error SSL Certificate not found"}},
        {"a negative minimum matches none", {{"a", "0A"}}, L"", -1, -1, {"error SSL Certificate not found"}},
        {"an odd serial chooses by version",
         {{"a", "0A"}},
         L"abc",
         2,
         0,
         {"error Certificate Serial number 'abc' is not valid (a-z 0-9 chars only in pairs)"}},
        {"a serial without digits chooses by version", {{"a", "0A"}}, L"xyz", 2, 0, {}},
        {"no usage extension is accepted", {{"a", "0A", 2, noUsage}}, L"", 2, 0, {}},
        {"a usage list without any usage is accepted", {{"a", "0A", 2, std::string()}}, L"", 2, 0, {}},
        {"a usage list without server authentication",
         {{"a", "0A", 2, clientOnly}, {"b", "0B"}},
         L"",
         2,
         1,
         {"error Certificate 'MY\\CN=localhost' is not enabled for Server Authentication"}},
        {"server authentication among others", {{"a", "0A", 2, std::string("clientAuth,serverAuth")}}, L"", 2, 0, {}},
        {"no key",
         {{"a", "0A", 2, std::string(vektest::c_serverAuthUsage), Spec::NoKey}, {"b", "0B"}},
         L"",
         2,
         1,
         {"error Certificate 'MY\\CN=localhost' REJECTED: private key not available"}},
        {"a key of another certificate",
         {{"a", "0A", 2, std::string(vektest::c_serverAuthUsage), Spec::MismatchedKey}},
         L"0A",
         2,
         -1,
         {"error Certificate 'MY\\CN=localhost' REJECTED: private key not available",
          "error SSL Certificate not found"}},
        {"failing key and usage logs the key only",
         {{"a", "0A", 2, clientOnly, Spec::NoKey}, {"b", "0B"}},
         L"",
         2,
         1,
         {"error Certificate 'MY\\CN=localhost' REJECTED: private key not available"}},
    };
    for (const auto& c : cases)
    {
        vektest::CertificateStore store;
        // Filled in the order of the certificates, so that the expected index also finds the hash.
        std::vector<std::vector<uint8_t>> hashes;
        for (const auto& spec : c.certificates)
            hashes.push_back(store.Add(spec));
        vektest::RecordingLogger logger;
        {
            SecureServer secure(logger);
            secure.Server()->StartSecureServer(L"MY", c.serial, c.minimumVersion);
            // An index of 0 is a valid choice; only -1 means that the server must stay down.
            EXPECT_EQ(secure.Server()->IsRunning(), c.chosen >= 0) << c.name;
            const auto bindings = driver::Bindings();
            if (c.chosen >= 0)
            {
                ASSERT_EQ(bindings.size(), 1u) << c.name;
                EXPECT_EQ(bindings[0].hash, hashes[static_cast<size_t>(c.chosen)]) << c.name;
            }
            else
                EXPECT_TRUE(bindings.empty()) << c.name;
            // Keeps the error lines about the choice itself. The "SSL Context" line follows a
            // failed choice in general, and lines about incoming requests belong to the receive
            // thread, so both are left out.
            std::vector<std::string> errors;
            for (const auto& line : logger.Lines())
                if (line.rfind("error ", 0) == 0 && line.find("SSL Context") == std::string::npos &&
                    line.find("incoming HTTP request") == std::string::npos)
                    errors.push_back(line);
            // Comparing whole vectors also checks the number of lines and their order.
            EXPECT_EQ(errors, c.lines) << c.name;
        }
        ExpectNothingOpen(c.name);
    }
}

TEST(SecureServerCertificate, ValidHexDigitsKeepsOnlyHexadecimalDigitsInOrder)
{
    // Blanks, colon, dash, underscore and both letters g are dropped, while 0, 1, a, b, C, D and 9
    // stay. Letter case is kept, so ignoring it is left to the comparison.
    EXPECT_EQ(HttpServerImpl::ValidHexDigits("0 1:a-b C_D gG9"), "01abCD9");
    EXPECT_EQ(HttpServerImpl::ValidHexDigits(""), "");
}

// Listener registration.

class RegistrationTest : public ::testing::Test
{
protected:
    // A failed assertion here makes googletest skip the test body, so the tests can rely on a
    // running server.
    void SetUp() override
    {
        m_store.Add({"a"});
        m_secure = std::make_unique<SecureServer>(m_logger);
        m_secure->Server()->StartSecureServer(L"MY", L"", 2);
        ASSERT_TRUE(m_secure->Server()->IsRunning());
    }
    void TearDown() override
    {
        m_secure.reset();
        // Armed failures are kept by the driver, not by the fixture. One left over, such as a
        // removal that was never asked for, would hit the next test.
        driver::ClearFailures();
    }

    std::wstring Url(const std::wstring& operation) const
    {
        return L"https://127.0.0.1:" + std::to_wstring(m_secure->Port()) + operation;
    }
    static bool HasUrl(const std::wstring& url)
    {
        // Compares the whole URL exactly, letter case included.
        const auto urls = driver::Urls();
        return std::find(urls.begin(), urls.end(), url) != urls.end();
    }

    vektest::CertificateStore m_store;
    vektest::RecordingLogger m_logger;
    // Declared last and therefore destroyed first, while the logger it was given still exists.
    std::unique_ptr<SecureServer> m_secure;
};

TEST_F(RegistrationTest, AListenerIsAddedAsTheFullUriWithItsOperationAndRemovedAgain)
{
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/api", nullptr);
    ASSERT_TRUE(listener.Register(m_secure->Server()));
    // The listener's operation is part of the URL given to the platform, not just the server's
    // address.
    EXPECT_TRUE(HasUrl(Url(L"/api")));
    EXPECT_TRUE(listener.Remove(m_secure->Server()));
    EXPECT_FALSE(HasUrl(Url(L"/api")));
    // A second removal, like one of a listener never added, touches nothing.
    driver::FailNextCall(driver::CallKind::RemoveUrl, 87, driver::FailWhen::AtOnce);
    // The armed failure works as a detector: had the platform been asked to remove the URL again,
    // a "failed to remove listener" line would appear. TearDown clears what is left of it.
    EXPECT_TRUE(listener.Remove(m_secure->Server()));
    EXPECT_EQ(m_logger.CountContaining("failed to remove listener"), 0u);
}

TEST_F(RegistrationTest, TheAddressZeroRegistersTheWildcardHost)
{
    vektest::RecordingLogger logger;
    const int port = vektest::FreeLoopbackPort();
    auto server = HttpServer::CreateOne(L"https://0.0.0.0", port, HttpServer::RestEnabled, 30, 30, &logger, nullptr,
                                        nullptr, 1);
    // Stops the fixture's server, which this test does not use. TearDown copes with the empty
    // pointer.
    m_secure.reset();
    server->StartSecureServer(L"MY", L"", 2);
    ASSERT_TRUE(server->IsRunning());
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/api/v1", nullptr);
    ASSERT_TRUE(listener.Register(server));
    const std::wstring wildcard = L"https://*:" + std::to_wstring(port) + L"/api/v1";
    EXPECT_TRUE(HasUrl(wildcard));
    EXPECT_TRUE(listener.Remove(server));
    EXPECT_FALSE(HasUrl(wildcard));
    EXPECT_EQ(logger.CountContaining("failed to remove listener"), 0u);
    server->StopServer();
}

// The line is a printf format whose %s takes the server's address, because the port is known only
// at run time.
struct AddUrlFailureCase
{
    ULONG code;
    const char* line;
};

TEST_F(RegistrationTest, AFailedAdditionLogsTheLineOfItsCodeAndLeavesNoUrl)
{
    // Codes 5 and 32 are logged with their symbolic names and 87 with the number alone. The text
    // for 5 says "HTTP listener", and as lines are compared whole, that difference counts.
    const AddUrlFailureCase cases[] = {
        {5, "error HTTP server '%s': failed to register HTTP listener '/x' [Error: 5 'ERROR_ACCESS_DENIED']"},
        {32, "error HTTP server '%s': failed to register listener '/x' [Error: 32 'ERROR_SHARING_VIOLATION']"},
        {87, "error HTTP server '%s': failed to register listener '/x' [Error: 87]"},
    };
    // The address without the listener's operation, which is how the log lines name the server.
    const std::string fullUri = "https://127.0.0.1:" + std::to_string(m_secure->Port());
    for (const auto& c : cases)
    {
        HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
        driver::FailNextCall(driver::CallKind::AddUrl, c.code, driver::FailWhen::AtOnce);
        EXPECT_FALSE(listener.Register(m_secure->Server())) << c.code;
        char line[512];
        // The size passed is that of the local array, so a line that is too long would be cut and
        // then not be found in the log.
        std::snprintf(line, sizeof line, c.line, fullUri.c_str());
        EXPECT_EQ(m_logger.Count(line), 1u) << c.code;
        EXPECT_FALSE(HasUrl(Url(L"/x"))) << c.code;
        // Nothing entered the tables: removal has nothing to remove.
        EXPECT_TRUE(listener.Remove(m_secure->Server()));
    }
    EXPECT_EQ(m_logger.CountContaining("failed to remove listener"), 0u);
}

TEST_F(RegistrationTest, AUrlThatExistsIsRefusedWithoutCuttingOffItsOwner)
{
    HttpListener first(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/same", nullptr);
    HttpListener second(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/same", nullptr);
    ASSERT_TRUE(first.Register(m_secure->Server()));
    // The platform answers 183 because the URL exists. The refused listener must not enter the
    // back-end's tables, or its removal would take away the URL of the first.
    EXPECT_FALSE(second.Register(m_secure->Server()));
    const std::string fullUri = "https://127.0.0.1:" + std::to_string(m_secure->Port());
    EXPECT_EQ(m_logger.Count("error HTTP server '" + fullUri +
                             "': failed to register listener '/same' [Error: 183 'ERROR_ALREADY_EXISTS']"),
              1u);
    EXPECT_TRUE(HasUrl(Url(L"/same")));
    // Succeeds with nothing to remove, and the check after it shows that the owner's URL survived.
    EXPECT_TRUE(second.Remove(m_secure->Server()));
    EXPECT_TRUE(HasUrl(Url(L"/same")));
    EXPECT_TRUE(first.Remove(m_secure->Server()));
}

TEST_F(RegistrationTest, ListenersDifferingOnlyInLetterCaseBothAddTheirUrls)
{
    // The two paths count as different URLs, so the back-end has to track two listeners and remove
    // each under its own spelling.
    HttpListener lower(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/case", nullptr);
    HttpListener upper(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/CASE", nullptr);
    ASSERT_TRUE(lower.Register(m_secure->Server()));
    ASSERT_TRUE(upper.Register(m_secure->Server()));
    EXPECT_TRUE(HasUrl(Url(L"/case")));
    EXPECT_TRUE(HasUrl(Url(L"/CASE")));
    EXPECT_TRUE(lower.Remove(m_secure->Server()));
    EXPECT_TRUE(upper.Remove(m_secure->Server()));
    EXPECT_FALSE(HasUrl(Url(L"/case")));
    EXPECT_FALSE(HasUrl(Url(L"/CASE")));
}

TEST_F(RegistrationTest, ASecondRegistrationKeepsOrMovesTheListener)
{
    HttpListener first(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/one", nullptr);
    HttpListener second(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/two", nullptr);
    // A child's URL joins its parent's operation with its own, here /one/child. Neither parent is
    // registered itself.
    HttpListener child(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/child", &first);
    ASSERT_TRUE(child.Register(m_secure->Server()));
    EXPECT_TRUE(HasUrl(Url(L"/one/child")));
    // Unchanged: nothing is asked of the platform.
    driver::FailNextCall(driver::CallKind::AddUrl, 87, driver::FailWhen::AtOnce);
    // Succeeds although the next addition would fail, which proves that an unchanged listener does
    // not reach the platform.
    EXPECT_TRUE(child.Register(m_secure->Server()));
    EXPECT_EQ(m_logger.CountContaining("failed to register"), 0u);
    // Consume the failure still aimed at the next addition.
    HttpListener spare(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/spare", nullptr);
    // This refusal also confirms that the failure was still waiting, so the registration before it
    // cannot have used it up.
    EXPECT_FALSE(spare.Register(m_secure->Server()));

    // Under another parent its URL moves.
    child.RemoveFromParent();
    child.SetParent(&second);
    // The new parent changes the operation, so registering now adds /two/child and takes
    // /one/child away; leaving the old URL would keep the child reachable in two places.
    ASSERT_TRUE(child.Register(m_secure->Server()));
    EXPECT_TRUE(HasUrl(Url(L"/two/child")));
    EXPECT_FALSE(HasUrl(Url(L"/one/child")));
    EXPECT_TRUE(child.Remove(m_secure->Server()));
    EXPECT_FALSE(HasUrl(Url(L"/two/child")));
}

TEST(SecureServerRegistration, IsRefusedBeforeTheStart)
{
    vektest::RecordingLogger logger;
    // The back-end is used directly and not started, so registration meets its check for a running
    // server first.
    HttpServerImpl impl(true, 30, 30, &logger, nullptr, nullptr, L"https://127.0.0.1:8443");
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
    // Without a server the listener only computes its operation URI.
    EXPECT_FALSE(listener.Register(SmartPtr<HttpServer>()));
    EXPECT_FALSE(impl.registerListener(&listener));
    EXPECT_EQ(logger.Count("error HTTP server for 'https://127.0.0.1:8443': failed to register listener '/x': The "
                           "server is not running"),
              1u);
    // Removing a listener that is not in the tables counts as success, even on a back-end that was
    // never started.
    EXPECT_TRUE(impl.removeListener(&listener));
}

TEST(SecureServerRegistration, ThePlainStartTakesOnlyListenersThatAllowInsecureAccess)
{
    vektest::RecordingLogger logger;
    {
        const std::wstring fullUri = L"http://127.0.0.1:" + std::to_wstring(vektest::FreeLoopbackPort());
        HttpServerImpl impl(true, 30, 30, &logger, nullptr, nullptr, fullUri);
        // The plain start involves no certificate store, which is why no binding may appear.
        impl.start();
        ASSERT_TRUE(impl.isRunning());
        EXPECT_TRUE(driver::Bindings().empty());
        HttpListener open(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/open", nullptr);
        HttpListener guarded(HttpListener::RequireSecureAccess, HttpListener::RestDisabled, L"/guarded", nullptr);
        // Registering without a server returns false, but it works out the operation URI that
        // registerListener needs on the next lines. The result is therefore ignored.
        open.Register(SmartPtr<HttpServer>());
        guarded.Register(SmartPtr<HttpServer>());
        EXPECT_TRUE(impl.registerListener(&open));
        // A listener that requires secure access is refused on the plain server, and the log line
        // gives the reason.
        EXPECT_FALSE(impl.registerListener(&guarded));
        EXPECT_EQ(logger.CountContaining("failed to register listener '/guarded': Listener does not allow Insecure "
                                         "access and this server is not SSL enabled"),
                  1u);
        // Only the open listener was accepted, so it is the only one to take out before the stop.
        EXPECT_TRUE(impl.removeListener(&open));
        impl.stop();
        EXPECT_FALSE(impl.isRunning());
    }
    ExpectNothingOpen("plain start");
}

TEST(SecureServerGate, RemovalWaitsUntilTheLastRequestHasLeftOnAnotherThread)
{
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
    ListenerGate gate(&listener);
    // With nobody inside, the gate is open at once, even with no time to wait.
    EXPECT_TRUE(gate.WaitUntilOpen(0));
    gate.Enter();
    gate.Enter();
    // Started after both entries; an earlier start could find the gate open and return at once.
    auto removal = std::async(std::launch::async, [&] { gate.WaitUntilOpen(); });
    // The leaving thread is not the one that entered, so the gate has to count requests rather
    // than tie them to threads. The join makes sure the leave is done before the check.
    std::thread([&] { gate.Leave(); }).join();
    // Two entered and one left, so one is still inside and the removal has to wait.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::thread([&] { gate.Leave(); }).join();
    EXPECT_EQ(removal.wait_for(c_deadline), std::future_status::ready);
}

// Requests in flight at the stop.

TEST(SecureServerStop, WaitsForARequestContextThatIsStillAlive)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    SecureServer secure(logger);
    secure.Server()->StartSecureServer(L"MY", L"", 2);
    ASSERT_TRUE(secure.Server()->IsRunning());
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
    ASSERT_TRUE(listener.Register(secure.Server()));

    // Armed before the request is injected. The answer is sent, but its completion is kept back,
    // which keeps the request's context alive for as long as the test needs it.
    driver::HoldNextCompletion(driver::CallKind::SendResponse);
    driver::InjectedRequest request;
    request.url = secure.Url("/x");
    const uint64_t injected = driver::InjectRequest(request);
    ASSERT_NE(injected, 0u);
    ASSERT_TRUE(driver::WaitUntilHeld(driver::CallKind::SendResponse, c_deadline));
    // The listener can go at this point: removal waits for requests inside the listener, not for
    // the completion of their answers.
    EXPECT_TRUE(listener.Remove(secure.Server()));

    // Runs on another thread, because it blocks until this one releases the completion.
    auto stopped = std::async(std::launch::async, [&] { secure.Server()->StopServer(); });
    // The stop has to be still waiting here: ending with the completion outstanding would free
    // what that completion is going to use.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    driver::ReleaseHeld(driver::CallKind::SendResponse);
    ASSERT_EQ(stopped.wait_for(c_deadline), std::future_status::ready);
    ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline));
    // The listener has no handler for the verb.
    EXPECT_EQ(driver::Response(injected).statusCode, 405);
    ExpectNothingOpen("after stop");
}

TEST(SecureServerStop, AReceiveThatFailsStillEndsItsContext)
{
    // The receive can be refused by the call itself or fail later in its completion. The two take
    // different paths through the code, and each has to end the context exactly once.
    for (const auto when : {driver::FailWhen::AtOnce, driver::FailWhen::OnCompletion})
    {
        vektest::CertificateStore store;
        store.Add({"a"});
        vektest::RecordingLogger logger;
        {
            SecureServer secure(logger);
            secure.Server()->StartSecureServer(L"MY", L"", 2);
            ASSERT_TRUE(secure.Server()->IsRunning());
            HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/x", nullptr);
            ASSERT_TRUE(listener.Register(secure.Server()));
            // Only the next receive fails, so the first request is lost and the second one shows
            // that the server goes on serving.
            driver::FailNextCall(driver::CallKind::ReceiveRequestById, 1236, when);
            driver::InjectedRequest request;
            request.url = secure.Url("/x");
            ASSERT_NE(driver::InjectRequest(request), 0u);
            // A second request still gets through.
            const uint64_t next = driver::InjectRequest(request);
            ASSERT_TRUE(driver::WaitForResponse(next, c_deadline));
            EXPECT_EQ(driver::Response(next).statusCode, 405);
            EXPECT_TRUE(listener.Remove(secure.Server()));
            auto stopped = std::async(std::launch::async, [&] { secure.Server()->StopServer(); });
            // A context that was never ended would keep the stop waiting past this deadline.
            EXPECT_EQ(stopped.wait_for(c_deadline), std::future_status::ready);
        }
        ExpectNothingOpen(when == driver::FailWhen::AtOnce ? "at once" : "on completion");
    }
}
// The lines of the lifecycle that only a failing platform call reaches.

TEST(SecureServerLines, AProbeThatFailsEndsTheReceiveThreadWithItsErrorLine)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    {
        SecureServer secure(logger);
        // The stop's own ending of the probe can come before the probe is made, so a failure
        // of the probe itself shows the line.
        driver::FailNextCall(driver::CallKind::ReceiveRequest, 8, driver::FailWhen::AtOnce);
        secure.Server()->StartSecureServer(L"MY", L"", 2);
        // The failed probe ends the receive thread only. The server must still count as running,
        // however far that thread has got by now.
        ASSERT_TRUE(secure.Server()->IsRunning());
        // Nobody has called StopServer yet, so this line can only come from the receive thread
        // ending by itself.
        ASSERT_TRUE(logger.WaitFor("info HTTP Server now stopping"));
    }
    // All three come from the receive thread, so their order is its own.
    std::vector<std::string> lines;
    // Read after the server is gone, so a second "now stopping" line from the real stop would show
    // up here as well.
    for (const auto& line : logger.Lines())
        if (line.find("HTTP Server now") != std::string::npos || line.find("incoming HTTP request") != std::string::npos)
            lines.push_back(line);
    const std::vector<std::string> expected{"info HTTP Server now listening for traffic",
                                            "error Error handling an incoming HTTP request [Error: 8]",
                                            "info HTTP Server now stopping"};
    EXPECT_EQ(lines, expected);
    ExpectNothingOpen("after the probe failed");
}

TEST(SecureServerLines, ATimeoutThatCannotBeSetOrReplacedIsLoggedUnderItsName)
{
    struct Case
    {
        const char* name;
        bool startedBefore;  // the timeouts exist, so each set is answered 183 and replaced
        driver::CallKind kind;
        int failures;        // the next calls of the kind for a timeout that fail with 5
        std::vector<std::string> lines;
    };
    // A failed set gives one line for each timeout. A failed replacement gives two: 5 from the
    // deletion, then 183 from setting the timeout that still stands.
    const Case cases[] = {
        {"both sets fail", false, driver::CallKind::SetConfiguration, 2,
         {"error Failed to set Idle Connection Timeout [Error: 5]", "error Failed to set Header Wait Timeout [Error: 5]"}},
        {"both replacements fail", true, driver::CallKind::DeleteConfiguration, 2,
         {"error Failed to set Idle Connection Timeout [Error: 5]",
          "error Failed to set Idle Connection Timeout [Error: 183]", "error Failed to set Header Wait Timeout [Error: 5]",
          "error Failed to set Header Wait Timeout [Error: 183]"}},
    };
    for (const auto& c : cases)
    {
        vektest::CertificateStore store;
        store.Add({"a"});
        vektest::RecordingLogger logger;
        SecureServer secure(logger);
        if (c.startedBefore)
        {
            // The first run leaves its timeouts on the machine, which is what makes the second
            // start replace them.
            secure.Server()->StartSecureServer(L"MY", L"", 2);
            secure.Server()->StopServer();
        }
        // Failures add up, so two calls cover both timeouts. The configuration kind keeps them
        // away from the certificate binding.
        for (int failure = 0; failure < c.failures; ++failure)
            driver::FailNextCall(c.kind, 5, driver::FailWhen::AtOnce, HttpServiceConfigTimeout);
        secure.Server()->StartSecureServer(L"MY", L"", 2);
        // Only logged: the server runs.
        EXPECT_TRUE(secure.Server()->IsRunning()) << c.name;
        std::vector<std::string> lines;
        for (const auto& line : logger.Lines())
            if (line.find("Timeout") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
        secure.Server()->StopServer();
        // Removes a failure that was not used up, so that it cannot leak into the next case.
        driver::ClearFailures();
    }
}

TEST_F(RegistrationTest, AUrlThatCannotBeRemovedIsLoggedAndTheListenerIsGoneAllTheSame)
{
    HttpListener listener(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled, L"/stuck", nullptr);
    ASSERT_TRUE(listener.Register(m_secure->Server()));
    driver::FailNextCall(driver::CallKind::RemoveUrl, 87, driver::FailWhen::AtOnce);
    // Reports success although the platform refused, because what counts for the caller is that
    // the back-end has let go of the listener.
    EXPECT_TRUE(listener.Remove(m_secure->Server()));
    const std::string fullUri = "https://127.0.0.1:" + std::to_string(m_secure->Port());
    EXPECT_EQ(m_logger.Count("error HTTP server '" + fullUri + "': failed to remove listener '/stuck' [Error: 87]"), 1u);
    // The platform kept the URL; the back-end no longer knows the listener.
    EXPECT_TRUE(HasUrl(Url(L"/stuck")));
    driver::InjectedRequest request;
    request.url = m_secure->Url("/stuck");
    const uint64_t injected = driver::InjectRequest(request);
    ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline));
    // The request still reaches the server through the URL that was left behind. A 404 instead of
    // 405 shows that the listener is no longer found.
    EXPECT_EQ(driver::Response(injected).statusCode, 404);
}
} // namespace
