// The secure server against real HTTPS clients on loopback: the Python ssl and http.client
// modules and curl, with the test store's certificate as their trust anchor.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iomanip>
#include <sstream>

#include <vekCore/TextHelpers.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>

#include "QxcrtTestSupport.h"
#include "SecureServerTestSupport.h"

namespace
{
using vektest::LambdaListener;
using vektest::RespondText;

// Bounds the waits that are expected to succeed, so a hung server fails the test instead of
// blocking it. The one wait expected to run out uses 100 ms instead.
constexpr std::chrono::milliseconds c_deadline{10000};

// Lets the shell take a path or URL as one word with nothing in it expanded. The text must not
// hold a single quote itself, as that would end the quoting early.
std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::ostringstream text;
    // The cast makes the stream print a number, since a uint8_t would go out as a character. The
    // width lasts for one output only, so it is set again for each byte: 0x0A and 0xFF give
    // "0aff", in lower case like Python's hexdigest.
    for (uint8_t byte : bytes)
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    return text.str();
}

// Runs a Python client script with the port and the PEM file it trusts; its output, and its
// exit code in exitCode.
std::string RunPythonClient(const char* script, int port, const std::string& caFile, int& exitCode)
{
    vektest::TempFolder folder;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(folder / "client.py") << script;
    // Past 60 seconds the timeout command kills the client and exits with 124, which the callers'
    // check for 0 catches. The folder lives until the return, so the script outlasts the run.
    return vektest::RunCommand("timeout 60 /usr/bin/python3 " + Quoted(folder / "client.py") + " " +
                                   std::to_string(port) + " " + Quoted(caFile),
                               &exitCode);
}

// A secure server on 127.0.0.1 with one certificate, whose PEM file clients trust.
class HttpsServer
{
public:
    HttpsServer()
    {
        // The store holds the serial as 5A5A while the start below asks for 5a:5a; letter case and
        // separators do not count in the match.
        m_hash = m_store.Add({"server", "5A5A"});
        // A port found free is only a number until the server takes it, and another process may
        // get there first, so up to five ports are tried.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            m_port = vektest::FreeLoopbackPort();
            m_server = HttpServer::CreateOne(L"https://127.0.0.1", m_port, HttpServer::RestEnabled, 30, 10, &m_logger,
                                             nullptr, nullptr, 1);
            m_server->StartSecureServer(L"MY", L"5a:5a", 2);
            if (m_server->IsRunning())
                return;
            // A server that did not start is stopped here, before the next round overwrites
            // m_server.
            m_server->StopServer();
        }
        // The destructor does not run when the constructor throws; by then each server tried has
        // been stopped in the loop.
        throw std::runtime_error("secure server did not start");
    }
    ~HttpsServer() { m_server->StopServer(); }

    const SmartPtr<HttpServer>& Server() const { return m_server; }
    int Port() const { return m_port; }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::string CaFile() const { return m_store.CertificatePath("server"); }
    const std::vector<uint8_t>& Hash() const { return m_hash; }
    vektest::RecordingLogger& Logger() { return m_logger; }

private:
    // Members are destroyed in reverse order, so m_server has to stay below m_logger, whose
    // address it was given.
    vektest::CertificateStore m_store;
    vektest::RecordingLogger m_logger;
    std::vector<uint8_t> m_hash;
    int m_port = 0;
    SmartPtr<HttpServer> m_server;
};

// Echoes verb, resource and body length, so that large bodies stay out of the output.
void Describe(SmartPtr<HttpMessage>& message)
{
    // The resource comes without the listener's own path: for a listener at /py, GET /py/a gives
    // "GET /a 0", while a POST to /py itself has an empty resource and so two spaces, "POST
    // 1048576".
    RespondText(message, message->GetRequestVerbAsString() + " " + message->GetRequestedResource() + " " +
                             std::to_string(message->AccessRequestBody()->GetSize()));
}

constexpr const char* c_pythonClient = R"PY(
import hashlib, http.client, socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)

# The certificate the server shows.
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        print("sha1", hashlib.sha1(tls.getpeercert(binary_form=True)).hexdigest())

# Keep-alive: three requests on one connection, one of them with a large body.
connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
for method, path, body in [("GET", "/py/a", None), ("POST", "/py", b"x" * (1 << 20)), ("VEKMAP", "/py", None)]:
    connection.request(method, path, body=body)
    response = connection.getresponse()
    print(response.status, response.getheader("Server"), response.read().decode())
connection.close()

# Two requests written at once on one connection.
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="localhost") as tls:
        host = "Host: 127.0.0.1:%d\r\n\r\n" % port
        request = "GET /py/one HTTP/1.1\r\n" + host + "GET /py/two HTTP/1.1\r\n" + host
        tls.sendall(request.encode())
        received = b""
        while received.count(b"GET /") < 2:
            chunk = tls.recv(65536)
            if not chunk:
                break
            received += chunk
        bodies = [part.split(b"\r\n\r\n", 1)[1].split(b"HTTP/1.1")[0].decode() for part in received.split(b"HTTP/1.1 200")[1:]]
        print("pipelined", bodies)
)PY";

TEST(SecureClients, PythonSeesTheBoundCertificateKeepsAliveAndPipelines)
{
    HttpsServer https;
    LambdaListener py(L"/py", Describe, HttpListener::RestEnabled);
    ASSERT_TRUE(py.Register(https.Server()));
    // Starts at -1 so that an exit code that was never written cannot pass for success.
    int exitCode = -1;
    const std::string output = RunPythonClient(c_pythonClient, https.Port(), https.CaFile(), exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    // The whole output is compared, so an extra or missing line fails too. The hash ties the
    // certificate seen by the client to the one put in the store, and 1048576 is the script's 1 <<
    // 20 bytes, counted by the listener.
    EXPECT_EQ(output, "sha1 " + Hex(https.Hash()) +
                          "\n"
                          "200 Tessaly Http System Server 1.1 GET /a 0\n"
                          "200 Tessaly Http System Server 1.1 POST  1048576\n"
                          "200 Tessaly Http System Server 1.1 VEKMAP  0\n"
                          "pipelined ['GET /one 0', 'GET /two 0']\n");
    // The listener is declared after the server and so destroyed before it; it has to leave the
    // server while both exist.
    EXPECT_TRUE(py.Remove(https.Server()));
}

TEST(SecureClients, CurlTrustsTheStoreCertificateAndSpeaksQxcrt)
{
    const vektest::KeyFile key(vektest::TestKeyMaterial());
    // Refers into the key file object, which has to live until the last command has run.
    const std::string& keyPath = key.path;
    HttpsServer https;
    LambdaListener echo(L"/echo", [](SmartPtr<HttpMessage>& message) {
        // The prefix proves that the answer comes from this handler and shows the body as the
        // handler saw it.
        RespondText(message, "seen:" + message->AccessRequestBody()->ToString());
    });
    ASSERT_TRUE(echo.Register(https.Server()));
    // With --cacert an exit code of 0 also means that the certificate was verified against this
    // file; -s keeps progress output out of the compared text.
    const std::string curl = "curl -s --max-time 10 --cacert " + Quoted(https.CaFile()) + " ";

    int exitCode = -1;
    const std::string head = vektest::RunCommand(curl + "-i --data plain " + Quoted(https.Base() + "/echo"), &exitCode);
    EXPECT_EQ(exitCode, 0) << head;
    // A search from the end limited to position 0 is a test for how the text starts.
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Server: Tessaly Http System Server 1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n\r\nseen:plain"), std::string::npos) << head;

    // The tool encrypts the text, curl posts it under the QXCRT header and the tool decrypts the
    // answer. The encrypted bytes need --data-binary, as --data would strip line ends from its
    // input.
    const std::string command = "printf 'from curl' | " + Quoted(VEK_QXCRT_TOOL) + " encrypt --key " +
                                Quoted(keyPath) + " | " + curl + "-H 'QXCRT: aes256' --data-binary @- " +
                                Quoted(https.Base() + "/echo") + " | " + Quoted(VEK_QXCRT_TOOL) + " decrypt --key " +
                                Quoted(keyPath);
    // The exit code of a pipeline is that of its last command, here the decryption; a failure
    // further up shows in the text. Plain text after "seen:" means the handler got the body
    // already decrypted.
    EXPECT_EQ(vektest::RunCommand(command, &exitCode), "seen:from curl");
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(echo.Remove(https.Server()));
}

TEST(SecureClients, StopReturnsOnlyAfterTheRequestInFlightIsAnswered)
{
    HttpsServer https;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The handler reports its entry and then holds the request open. A promise can be set only
    // once, so this listener serves a single request.
    LambdaListener slow(L"/slow", [&](SmartPtr<HttpMessage>& message) {
        entered.set_value();
        // The wait is bounded so that a test that fails early does not hold the handler for good.
        // Curl's limit of 20 seconds outlasts it.
        released.wait_for(c_deadline);
        RespondText(message, "finished");
    });
    ASSERT_TRUE(slow.Register(https.Server()));
    // The future of std::async waits in its destructor, so even an early return lets curl end
    // before the listener and the promises it uses are gone.
    auto client = std::async(std::launch::async, [&] {
        return vektest::RunCommand("curl -s --max-time 20 --cacert " + Quoted(https.CaFile()) + " " +
                                   Quoted(https.Base() + "/slow"));
    });
    // The stop may begin only once the handler is inside; an earlier one could find no request to
    // wait for.
    ASSERT_EQ(entered.get_future().wait_for(c_deadline), std::future_status::ready);
    auto stopped = std::async(std::launch::async, [&] { https.Server()->StopServer(); });
    // Running out of time is the expected result: the stop has to be still waiting while the
    // handler holds the request.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(stopped.wait_for(c_deadline), std::future_status::ready);
    // The complete body shows that the stop let the answer out rather than cutting the connection.
    EXPECT_EQ(client.get(), "finished");
}
// A client with a small receive window reads a large answer slowly, so that the socket takes
// only part of each piece at once; then the same connection asks again.
constexpr const char* c_slowReader = R"PY(
import socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
raw.settimeout(20)
raw.connect(("127.0.0.1", port))
tls = context.wrap_socket(raw, server_hostname="localhost")
pending = b""
def answer(size):
    global pending
    tls.sendall(b"GET /big/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % size)
    while b"\r\n\r\n" not in pending:
        pending += tls.recv(4096)
    head, pending = pending.split(b"\r\n\r\n", 1)
    length = int([line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")][0])
    while len(pending) < length:
        chunk = tls.recv(4096)
        if not chunk:
            break
        pending += chunk
    body, pending = pending[:length], pending[length:]
    return body == (bytes(range(256)) * (size // 256 + 1))[:size]
print(answer(8 << 20), answer(300))
)PY";

TEST(SecureClients, ALargeAnswerReadSlowlyArrivesWholeAndTheConnectionGoesOn)
{
    HttpsServer https;
    LambdaListener big(L"/big", [](SmartPtr<HttpMessage>& message) {
        const std::string resource = message->GetRequestedResource();
        // The size is the last part of the path: /big/8388608 asks for 8 MiB.
        const size_t size = std::stoul(resource.substr(resource.rfind('/') + 1));
        // The client builds the same repeating pattern of 0 to 255, so a lost or misplaced piece
        // shows unless it is shifted by a multiple of 256 bytes.
        std::string body(size, '\0');
        for (size_t at = 0; at < size; ++at)
            body[at] = static_cast<char>(at % 256);
        RespondText(message, body);
    }, HttpListener::RestEnabled);
    ASSERT_TRUE(big.Register(https.Server()));
    int exitCode = -1;
    const std::string output = RunPythonClient(c_slowReader, https.Port(), https.CaFile(), exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    // The second True is for 300 bytes on the same connection: bytes left over from the large
    // answer would spoil that one.
    EXPECT_EQ(output, "True True\n");
    EXPECT_TRUE(big.Remove(https.Server()));
}

// A wildcard server over IPv6: its binding is made for 0.0.0.0, which the platform also uses
// for a connection to [::].

constexpr const char* c_ipv6Client = R"PY(
import hashlib, http.client, socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
connection = http.client.HTTPSConnection("::1", port, timeout=10, context=context)
connection.connect()
print(connection.sock.family == socket.AF_INET6, hashlib.sha1(connection.sock.getpeercert(binary_form=True)).hexdigest())
connection.request("GET", "/v6/x")
response = connection.getresponse()
print(response.status, response.read().decode())
connection.close()
)PY";

TEST(SecureClients, AWildcardServerServesAnIpv6ClientWithTheBoundCertificate)
{
    vektest::CertificateStore store;
    const auto hash = store.Add({"server", "66"});
    for (const wchar_t* host : {L"https://0.0.0.0", L"https://+"})
    {
        const std::string name = ToUtf8(host);
        // Declared before the server, as is the listener, so that both outlive it on an early
        // return.
        vektest::RecordingLogger logger;
        LambdaListener listener(L"/v6", Describe, HttpListener::RestEnabled);
        SmartPtr<HttpServer> server;
        int port = 0;
        // The port must be free on both families.
        for (int attempt = 0; attempt < 5 && !server; ++attempt)
        {
            port = vektest::FreeLoopbackPort();
            server = HttpServer::CreateOne(host, port, HttpServer::RestEnabled, 30, 10, &logger, nullptr, nullptr, 1);
            server->StartSecureServer(L"MY", L"66", 2);
            // A server counts only when the listener is registered too; otherwise it is stopped
            // and the pointer emptied, since the loop condition and the assertion after it both
            // read the pointer.
            if (server->IsRunning() && listener.Register(server))
                break;
            server->StopServer();
            server = SmartPtr<HttpServer>();
        }
        ASSERT_TRUE(server) << name;
        int exitCode = -1;
        const std::string output =
            RunPythonClient(c_ipv6Client, port, store.CertificatePath("server"), exitCode);
        EXPECT_EQ(exitCode, 0) << name << "\n" << output;
        // "True" says that the socket is an IPv6 one. The client verifies the certificate for
        // "::1", so that address has to be covered as well.
        EXPECT_EQ(output, "True " + Hex(hash) + "\n200 GET /x 0\n") << name;
        EXPECT_TRUE(listener.Remove(server)) << name;
        server->StopServer();
    }
}
} // namespace
