// Real clients over loopback against the test responder, through the layer's network front end.

#include <gtest/gtest.h>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <WindowsPlatform/WindowsPlatform.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "CertificateFactory.h"
#include "SslBinding.h"
#include "TestResponder.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
// Absolute because SetUp looks for it with fs::exists, which does not search PATH. curl, in
// contrast, is found by the shell that popen starts.
constexpr const char* c_python = "/usr/bin/python3";

// Binds a probe socket to port 0, which makes the kernel pick an unused loopback port, reads the
// choice back with getsockname and closes the probe so that the responder can bind the port
// itself. The probe never listens or connects, so no connection state lingers on the port.
// sin_port is in network byte order, hence the ntohs.
USHORT FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// The defaults stand for a command that could not be started: RunCommand returns them untouched
// when popen fails, so -1 with empty output matches no expected result.
struct Outcome
{
    int exitCode = -1;
    std::string output;
};

// Runs a command with a time limit; stdout and stderr together.
Outcome RunCommand(const std::string& command, int seconds = 30)
{
    Outcome outcome;
    const std::string limited = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE* pipe = popen(limited.c_str(), "r");
    if (!pipe)
        return outcome;
    std::array<char, 4096> buffer{};
    size_t read = 0;
    // Reads to the end of the pipe before pclose, so that a command with much output can finish
    // writing and its exit code is its own, not that of a write to a closed pipe.
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        outcome.output.append(buffer.data(), read);
    const int status = pclose(pipe);
    // An exit status exists only after a normal exit; a shell ended by a signal is reported as -1.
    // When the time limit strikes, timeout itself exits with 124.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Two lowercase digits a byte, with the leading zero kept: 0x0a gives "0a". This is the form of
// Python's hexdigest, which the TLS test compares with it.
std::string Hex(const std::vector<unsigned char>& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

class NetworkFixture : public ::testing::Test
{
protected:
    // The certificate store root is the test's own temporary folder, so the "My" folder that Bind
    // creates is found there and goes with the fixture. Each test gets its own folder and port.
    NetworkFixture() : m_root("VEK_CERTIFICATE_STORE_ROOT", m_folder.Path().string()), m_port(FreePort()) {}

    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body. Listening is switched
    // on here, before a test calls Start on its responder.
    void SetUp() override
    {
        if (!fs::exists(c_python))
            GTEST_SKIP() << c_python << " is missing";
        WindowsPlatformDriver::SetListening(true);
    }

    std::wstring Url(const char* scheme, const char* path = "/api/") const
    {
        const std::string text = std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + path;
        return std::wstring(text.begin(), text.end());
    }

    // Runs a Python script with the port as its first argument.
    Outcome Python(const std::string& script, const std::string& arguments = "", int seconds = 30)
    {
        // The counter gives each script of a test its own name, so several calls, as in a loop
        // over cases, do not overwrite one another's file.
        const std::string file = m_folder / ("script" + std::to_string(m_scripts++) + ".py");
        // The stream is a temporary, destroyed at the end of this statement, so the script is
        // flushed and closed before Python opens it.
        std::ofstream(file) << script;
        // "-W ignore" keeps Python's warnings, such as those on old TLS versions, out of the
        // merged output that tests compare exactly. The arguments are split by the shell: "/a /b"
        // arrives as sys.argv[2] and sys.argv[3], after the port in sys.argv[1].
        return RunCommand(std::string(c_python) + " -W ignore " + file + " " + std::to_string(m_port) + " " + arguments, seconds);
    }

    // Callers set the timeout before they start the responder. The ASSERT needs a function
    // returning void and on failure leaves only this function, not the calling test.
    static void SetTimeout(HTTP_SERVICE_CONFIG_TIMEOUT_KEY key, USHORT seconds)
    {
        HTTP_SERVICE_CONFIG_TIMEOUT_SET set{key, seconds};
        // Clears an earlier value first, so that the set below creates the entry anew. The result
        // is ignored because having nothing to delete is no failure.
        HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &set, sizeof set, nullptr);
        ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &set, sizeof set, nullptr), NO_ERROR);
    }

    // A store "My" with a server certificate, bound to 0.0.0.0 and the port.
    std::vector<unsigned char> Bind()
    {
        // The folder must exist before MakeCertificate writes into it.
        fs::create_directories(m_folder.Path() / "My");
        certtest::CertificateSpec spec;
        spec.usages = std::vector<std::string>{"1.3.6.1.5.5.7.3.1"};
        std::vector<unsigned char> hash = certtest::MakeCertificate(m_folder / "My", "server", spec);
        certtest::BindingSet binding(m_port, hash);
        // EXPECT rather than ASSERT, since a function that returns a value cannot use gtest's
        // fatal checks. The hash is returned even if the binding failed; the failure is still
        // recorded.
        EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &binding.set, sizeof binding.set,
                                              nullptr),
                  NO_ERROR);
        return hash;
    }

    // The order of these members matters. m_root is initialised from m_folder, so the folder comes
    // first. Destruction runs backwards: the responder goes while the environment variable and the
    // folder are still in place.
    vektest::TempFolder m_folder;
    vektest::ScopedEnv m_root;
    USHORT m_port;
    int m_scripts = 0;
    responder::TestResponder m_responder;
};

// Requests each path given after the port over one HTTPConnection. http.client drops its socket
// when the server is going to close, so "sock is not None" after a complete read shows that the
// connection was kept alive.
const char* const c_getScript = R"(
import http.client, sys
port = int(sys.argv[1])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for path in sys.argv[2:]:
    connection.request("GET", path)
    response = connection.getresponse()
    print(response.status, response.read().decode())
    print("same connection" if connection.sock is not None else "closed")
)";
}  // namespace

TEST_F(NetworkFixture, PlainHttpClientsReachTheQueue)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    const Outcome curl = RunCommand("curl -s http://127.0.0.1:" + std::to_string(m_port) + "/api/hello");
    EXPECT_EQ(curl.output, "Hello World!");

    // The second path differs from the registered "/api/" in case and still reaches the queue,
    // with its spelling preserved in the answer. The third lies outside the prefix and gets a 404;
    // the expected text stops there, so the body of that answer is not checked.
    const Outcome python = Python(c_getScript, "/api/hello /API/Other /elsewhere");
    EXPECT_EQ(python.exitCode, 0) << python.output;
    EXPECT_NE(python.output.find("200 Hello World!\nsame connection\n200 path /API/Other\nsame connection\n404"),
              std::string::npos)
        << python.output;
}

TEST_F(NetworkFixture, KeepAliveAndPipelinedRequestsAreAnsweredInOrder)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    // Both requests leave in one send, so the second is already waiting while the first is served.
    // The loop ends once two 200 answers are in and the data ends with the second path. Were the
    // answers swapped, it would go on reading until the server closes or the 10 second limit
    // raises an error, and neither prints "in order".
    const Outcome outcome = Python(R"(
import socket, sys
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
client.sendall(b"GET /api/first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
data = b""
while data.count(b"HTTP/1.1 200") < 2 or not data.endswith(b"path /api/second"):
    chunk = client.recv(65536)
    if not chunk:
        break
    data += chunk
first, second = data.find(b"path /api/first"), data.find(b"path /api/second")
print("in order" if 0 <= first < second else data)
)");
    EXPECT_EQ(outcome.output, "in order\n");
}

TEST_F(NetworkFixture, AOneMebibyteBodyIsReadInPieces)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    const std::string file = m_folder / "body.bin";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'x');
    const Outcome curl = RunCommand("curl -s --data-binary @" + file + " http://127.0.0.1:" + std::to_string(m_port) +
                             "/api/echo");
    // 1 << 20 is 1048576 bytes, and 16 pieces make 65536 bytes a piece. The count therefore
    // depends on the size of the responder's reads: a change there changes this text.
    EXPECT_EQ(curl.output, "received 1048576 bytes in 16 pieces");
}

TEST_F(NetworkFixture, AClientSendingItsHeadersSlowlyIsDroppedAfterTheHeaderWait)
{
    // Set before Start, so that the one second limit is in force when the client connects.
    SetTimeout(HeaderWaitTimeout, 1);
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    // The request never gets its closing blank line, so the headers stay incomplete. select waits
    // up to a second after each byte but returns at once when the server closes. The 42 bytes
    // would take about 42 seconds on a connection that is kept, beyond the 30 second limit of
    // RunCommand, so "dropped" is not printed in that case. Six seconds leave slack above the one
    // second wait.
    const Outcome outcome = Python(R"(
import select, socket, sys, time
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
start = time.monotonic()
for byte in b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n":
    try:
        client.send(bytes([byte]))
    except OSError:
        break
    readable, _, _ = select.select([client], [], [], 1.0)
    try:
        if readable and client.recv(4096) == b"":
            break
    except OSError:  # closed with our bytes unread: a reset
        break
print("dropped" if time.monotonic() - start < 6 else "kept")
)");
    EXPECT_EQ(outcome.output, "dropped\n");
}

TEST_F(NetworkFixture, AnIdleKeepAliveConnectionIsDroppedAfterTheIdleTime)
{
    SetTimeout(IdleConnectionTimeout, 1);
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    // The clock starts after the whole answer has been read, so the blocking recv measures idle
    // time alone. The lower bound of 0.5 seconds rejects a server that closes right after
    // answering, the upper bound one that ignores the one second setting. A connection kept past
    // 10 seconds raises a timeout, whose traceback fails the comparison.
    const Outcome outcome = Python(R"(
import socket, sys, time
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
client.sendall(b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
data = b""
while not data.endswith(b"Hello World!"):
    data += client.recv(4096)
start = time.monotonic()
closed = client.recv(4096) == b""
elapsed = time.monotonic() - start
print("dropped" if closed and 0.5 < elapsed < 6 else ("kept", elapsed))
)");
    EXPECT_EQ(outcome.output, "dropped\n");
}

TEST_F(NetworkFixture, WhatExceedsTheBoundsIsAnsweredWithItsStatus)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    struct Case
    {
        const char* name;
        // A Python expression, not the raw bytes: it is pasted between "client.sendall(" and ")"
        // in the script. The doubled backslashes leave \r\n for Python to interpret, and long
        // input is produced there, as in b'v' * 20000.
        const char* request;
        const char* status;
    } cases[] = {
        {"headers too large", "b'GET /api/hello HTTP/1.1\\r\\nHost: a\\r\\nX-Big: ' + b'v' * 20000 + b'\\r\\n\\r\\n'",
         "431"},
        {"URL too long", "b'GET /api/' + b'u' * 10000 + b' HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n'", "414"},
        {"not HTTP", "b'HELLO THERE\\r\\n\\r\\n'", "400"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Python(std::string(R"(
import socket, sys
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
client.sendall()") + c.request + R"()
print(client.recv(4096).split(b"\r\n")[0].decode())
)");
        // Compares the version and status code only; the reason phrase is left open. The output is
        // attached because a script that fails prints its traceback there.
        EXPECT_NE(outcome.output.find(std::string("HTTP/1.1 ") + c.status), std::string::npos) << outcome.output;
    }
}

TEST_F(NetworkFixture, RequestLinesAndFramingAreAnsweredAsHttpOneOneAsks)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    struct Case
    {
        const char* name;
        // A std::string that owns its text, as the absolute-form requests are put together with
        // the port at run time.
        std::string request;
        const char* answer;  // status line, then the body's last line
    };
    const std::string port = std::to_string(m_port);
    const Case cases[] = {
        {"version 1.2", "GET /api/hello HTTP/1.2\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"version 2.0", "GET /api/hello HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"version 0.9", "GET /api/hello HTTP/0.9\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"version 9.9", "GET /api/hello HTTP/9.9\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"no version", "GET /api/hello HTTP/1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Without the CR the header never ends as the layer reads it: refused at once, not waited on.
        {"bare line feeds", "GET /api/hello HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400 Bad Request"},
        {"bare line feed after the request line", "GET /api/hello HTTP/1.1\nHost: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // The target's authority is the host: the Host header is not looked at.
        {"absolute form", "GET http://127.0.0.1:" + port + "/api/other?x=1 HTTP/1.1\r\nHost: elsewhere\r\n\r\n",
         "HTTP/1.1 200 OK\npath /api/other"},
        {"absolute form of another host", "GET http://elsewhere:" + port + "/api/other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"unknown final coding", "POST /api/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked not last", "POST /api/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked last", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\nreceived 3 bytes in 1 pieces"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A copy, since the header is added to it. The first "\r\n\r\n" is the end of the headers,
        // also in the chunked case whose body ends with the same bytes. The requests with a bare
        // line feed do not contain "HTTP/1.1\r\n" and are left alone; the first of them has no
        // "\r\n\r\n" at all, so insert would throw there. Requests with other versions also go out
        // unchanged, so for these the server must close of its own accord.
        std::string request = c.request;
        // Each answer ends its connection, so that reading to the end takes the whole of it.
        if (request.find("HTTP/1.1\r\n") != std::string::npos)
            request.insert(request.find("\r\n\r\n"), "\r\nConnection: close");
        // The bytes travel in a file, so neither the shell nor Python's string syntax can alter
        // the line ends under test. Each case overwrites it, which is fine as the previous script
        // has ended.
        const std::string file = m_folder / "request.bin";
        std::ofstream(file, std::ios::binary) << request;
        // A socket time limit far below the header wait: an answer that waits for it fails.
        const Outcome outcome = Python(R"(
import socket, sys
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
client.sendall(open(sys.argv[2], "rb").read())
data = b""
while True:
    chunk = client.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode())
if head.startswith(b"HTTP/1.1 200"):
    print(body.decode().splitlines()[-1])
)", file);
        // The script prints the body's last line for a 200 only, so the expected answers of
        // refusals are the status line alone.
        EXPECT_EQ(outcome.output, std::string(c.answer) + "\n");
    }
}

TEST_F(NetworkFixture, AConnectionBeyondTheBoundIsAnsweredServiceUnavailable)
{
    WindowsPlatformDriver::SetConnectionLimit(1);
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    // The second client sends nothing: the 503 must come from being connected alone. The last
    // request on the first connection shows that turning the second away did not disturb it.
    const Outcome outcome = Python(R"(
import socket, sys
port = int(sys.argv[1])
request = b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
first = socket.create_connection(("127.0.0.1", port), timeout=10)
# An answer on the first connection shows that the layer has taken it.
first.sendall(request)
print(first.recv(4096).split(b"\r\n")[0].decode())
second = socket.create_connection(("127.0.0.1", port), timeout=10)
print(second.recv(4096).split(b"\r\n")[0].decode())
first.sendall(request)
print(first.recv(4096).split(b"\r\n")[0].decode())
)");
    // Put back before the check, so that the limit of 1 does not carry over into later tests.
    WindowsPlatformDriver::SetConnectionLimit(0);
    EXPECT_EQ(outcome.output, "HTTP/1.1 200 OK\nHTTP/1.1 503 Service Unavailable\nHTTP/1.1 200 OK\n");
}

TEST_F(NetworkFixture, TlsServesTheCertificateOfTheBinding)
{
    const std::vector<unsigned char> hash = Bind();
    ASSERT_EQ(m_responder.Start({Url("https")}), NO_ERROR);
    // check_hostname is cleared first because Python refuses CERT_NONE while it is set.
    // Verification is off as the test certificate has no trusted issuer; the identity is checked
    // through the SHA-1 of the DER certificate, which must equal the hash that Bind registered.
    // getpeercert with binary_form returns the certificate even without verification.
    const Outcome outcome = Python(R"(
import hashlib, http.client, socket, ssl, sys
port = int(sys.argv[1])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
connection.request("GET", "/api/hello")
response = connection.getresponse()
print(response.status, response.read().decode())
print(hashlib.sha1(connection.sock.getpeercert(binary_form=True)).hexdigest())
print(connection.sock.version())
old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
old.check_hostname = False
old.verify_mode = ssl.CERT_NONE
old.minimum_version = ssl.TLSVersion.TLSv1
old.maximum_version = ssl.TLSVersion.TLSv1_1
try:
    old.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)).close()
    print("TLS 1.1 accepted")
except (ssl.SSLError, OSError):
    print("TLS 1.1 refused")
)");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("200 Hello World!\n" + Hex(hash) + "\nTLSv1.3\nTLS 1.1 refused"),
              std::string::npos)
        << outcome.output;
    const Outcome curl = RunCommand("curl -sk https://127.0.0.1:" + std::to_string(m_port) + "/api/hello");
    EXPECT_EQ(curl.output, "Hello World!");
}

TEST_F(NetworkFixture, WithoutABindingTheHandshakeIsRefused)
{
    // Start succeeds although no certificate is bound to the port; the lack of one shows only when
    // a client begins its handshake.
    ASSERT_EQ(m_responder.Start({Url("https")}), NO_ERROR);
    const Outcome outcome = Python(R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
try:
    context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)).close()
    print("accepted")
except (ssl.SSLError, OSError):
    print("refused")
)");
    EXPECT_EQ(outcome.output, "refused\n");
}

// A send may be written at once on the thread that makes it, where TLS must not need to read:
// the layer refuses to renegotiate, which only TLS 1.2 offers.
TEST_F(NetworkFixture, ATls12ClientAskingToRenegotiateIsRefused)
{
    Bind();
    ASSERT_EQ(m_responder.Start({Url("https")}), NO_ERROR);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // TLS 1.3 has no renegotiation, so without this cap the two sides would agree on it and the
    // request below could not be made.
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    BIO* socketBio = BIO_new_socket(descriptor, BIO_CLOSE);  // the session closes the socket
    // The same BIO serves reading and writing. The session takes it over, so from here on an
    // ASSERT that leaves the test also closes the socket.
    SSL_set_bio(tls.get(), socketBio, socketBio);
    // The socket is blocking, so these limits keep a silent server from hanging the test. They are
    // set before connect to cover the whole exchange.
    const timeval deadline{10, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(SSL_connect(tls.get()), 1);
    // The error queue belongs to the thread and may hold older entries; ERR_peek_error below
    // returns the oldest, which must come from the renegotiation.
    ERR_clear_error();
    // Only marks the session for renegotiation. SSL_do_handshake then sends the new hello and
    // reads the server's refusal, so success here says nothing yet about the server.
    ASSERT_EQ(SSL_renegotiate(tls.get()), 1);
    EXPECT_LE(SSL_do_handshake(tls.get()), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
}

TEST_F(NetworkFixture, TheLastUrlOnAPortClosesItAndABusyPortIsRefused)
{
    // Two URLs share one port, so the listening socket must outlive the removal of the first and
    // close with the second.
    ASSERT_EQ(m_responder.Start({Url("http", "/api/"), Url("http", "/other/")}), NO_ERROR);
    const char* const connect = R"(
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5).close()
    print("open")
except ConnectionRefusedError:
    print("closed")
)";
    ASSERT_EQ(m_responder.RemoveUrl(Url("http", "/api/")), NO_ERROR);
    EXPECT_EQ(Python(connect).output, "open\n");
    ASSERT_EQ(m_responder.RemoveUrl(Url("http", "/other/")), NO_ERROR);
    EXPECT_EQ(Python(connect).output, "closed\n");

    // A plain listening socket outside the layer holds a port picked by the kernel. The second
    // responder must then report the clash from Start itself, as a sharing violation.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    responder::TestResponder second;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    EXPECT_EQ(second.Start({std::wstring(url.begin(), url.end())}), ERROR_SHARING_VIOLATION);
    close(busy);
}

TEST_F(NetworkFixture, AClientThatResetsMidBodyCancelsItsRequest)
{
    ASSERT_EQ(m_responder.Start({Url("http")}), NO_ERROR);
    // Only 100000 of the announced 1048576 bytes are sent, so the request cannot be complete.
    // SO_LINGER switched on with a time of zero makes close send a reset instead of an orderly
    // end. sys.exit with a text writes it to stderr, so a missing interim answer appears in the
    // compared output.
    const Outcome outcome = Python(R"(
import socket, struct, sys
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
client.sendall(b"POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n")
# The interim answer comes once the request is in the layer and its body is asked for.
if not client.recv(4096).startswith(b"HTTP/1.1 100 Continue"):
    sys.exit("no interim answer")
client.sendall(b"x" * 100000)
client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
client.close()
print("reset")
)");
    EXPECT_EQ(outcome.output, "reset\n");
    // The script's end does not mean that the layer has seen the reset, so the failure is waited
    // for. Completed is read afterwards, once the outcome of the request is settled.
    EXPECT_TRUE(m_responder.WaitForFailures(1, 10s));
    EXPECT_EQ(m_responder.Completed(), 0u);
}
