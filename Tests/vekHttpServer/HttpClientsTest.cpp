// QXCRT bodies and real clients (Python's http.client, curl) against the plain back-end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>

#include "QxcrtTestSupport.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace
{
using vektest::Exchange;
using vektest::Get;
using vektest::KeyFile;
using vektest::LambdaListener;
using vektest::RawResponse;
using vektest::RespondText;
using vektest::StartedServer;
using vektest::TestKeyMaterial;

// Echoes the request body, decrypted by the server, with a marker in front.
void EchoBody(SmartPtr<HttpMessage>& message)
{
    // The marker shows that the listener produced the answer. It also means that an empty request
    // still gets a body, "seen:", which the test without a key relies on.
    RespondText(message, "seen:" + message->AccessRequestBody()->ToString());
}

std::string Post(const std::string& target, const std::string& body, const std::string& extraHeaders)
{
    // Each line in extraHeaders must bring its own "\r\n", as the blank line that ends the headers
    // follows directly. Content-Length counts the body as sent, so an encrypted body must be
    // encrypted before the call. Post("/echo", "plain", "") gives a length of 5.
    return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

TEST(Qxcrt, EncryptedRoundTripAndPlainNotFound)
{
    // Declared before the server, so the key file is there when the server starts and goes away
    // only after it, locals being destroyed in reverse order.
    KeyFile key(TestKeyMaterial());
    StartedServer started;
    LambdaListener echo(L"/echo", EchoBody);
    LambdaListener empty(L"/empty", [](SmartPtr<HttpMessage>& message) { message->Respond(eHttpStatusCode_OK); });
    ASSERT_TRUE(echo.Register(started.Server()));
    ASSERT_TRUE(empty.Register(started.Server()));
    Crypt_AES_256 cipher(TestKeyMaterial());

    // The request value is matched without regard to case, while the answer carries "AES256" in
    // capitals whichever spelling came in.
    for (const char* value : {"aes256", "AES256", "AeS256"})
    {
        std::string body = "secret payload";
        cipher.EncryptInPlace(body, 0);
        const RawResponse response = Exchange(started.Port(), Post("/echo", body, std::string("QXCRT: ") + value + "\r\n"));
        // Stops the test on another status, since the text of a refusal would make DecryptInPlace
        // below throw.
        ASSERT_EQ(response.Status(), 200) << value << response.body;
        EXPECT_EQ(response.Header("QXCRT"), "AES256") << value;
        std::string answer = response.body;
        cipher.DecryptInPlace(answer, 0);
        EXPECT_EQ(answer, "seen:secret payload") << value;
    }

    // Empty bodies stay empty in both directions, with no nonce or tag, unlike the qxcrt tool,
    // which seals empty input. The header still confirms the encryption.
    RawResponse response = Exchange(started.Port(), Post("/empty", "", "QXCRT: aes256\r\n"));
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("QXCRT"), "AES256");
    EXPECT_EQ(response.body, "");

    // A path without a listener is answered in plain text, so the answer must not carry the header
    // even though the request asked for encryption.
    response = Exchange(started.Port(), Post("/nowhere", "", "QXCRT: aes256\r\n"));
    EXPECT_EQ(response.Status(), 404);
    EXPECT_EQ(response.HeaderCount("QXCRT"), 0u);

    // Another value, or the header twice: both bodies stay as they are.
    for (const char* headers : {"QXCRT: aes128\r\n", "QXCRT: aes256\r\nQXCRT: aes256\r\n", ""})
    {
        response = Exchange(started.Port(), Post("/echo", "plain", headers));
        EXPECT_EQ(response.body, "seen:plain") << headers;
        EXPECT_EQ(response.HeaderCount("QXCRT"), 0u) << headers;
    }
    // Removed while the server still runs, so that no registration outlasts its listener; the
    // listeners are destroyed before the server.
    EXPECT_TRUE(echo.Remove(started.Server()));
    EXPECT_TRUE(empty.Remove(started.Server()));
}

TEST(Qxcrt, UndecryptableBodyIsAnsweredWithoutReachingTheListener)
{
    KeyFile key(TestKeyMaterial());
    // The server is given a pointer to the logger, so the logger is declared first and outlives
    // it.
    vektest::RecordingLogger logger;
    StartedServer started(1, nullptr, &logger);
    int calls = 0;
    LambdaListener echo(L"/echo", [&](SmartPtr<HttpMessage>& message) {
        ++calls;
        EchoBody(message);
    });
    ASSERT_TRUE(echo.Register(started.Server()));
    Crypt_AES_256 cipher(TestKeyMaterial());
    std::string tampered = "secret payload";
    cipher.EncryptInPlace(tampered, 0);
    tampered[tampered.size() / 2] ^= 0x01;
    std::string wrongKey = "secret payload";
    // The key has the right length but other bytes, so the body is well formed and fails on its
    // tag alone.
    Crypt_AES_256(std::string(c_bodyEncryptionKeyMaterialSize, 'k')).EncryptInPlace(wrongKey, 0);

    // Three ways to fail: an altered byte, another key, and a body too short to hold nonce and
    // tag. Each must give one log line, hence the count of 3 below.
    for (const std::string& body : {tampered, wrongKey, std::string("short")})
    {
        const RawResponse response = Exchange(started.Port(), Post("/echo", body, "QXCRT: aes256\r\n"));
        EXPECT_EQ(response.Status(), 500) << body.size();
        EXPECT_FALSE(response.body.empty());
        EXPECT_EQ(response.HeaderCount("QXCRT"), 0u);
    }
    // Must come before the plain request below, which does reach the listener and raises the count
    // to 1.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logger.CountContaining("[HTTP2] QXCRT request body could not be decrypted: "), 3u);
    // The worker is still there.
    EXPECT_EQ(Exchange(started.Port(), Post("/echo", "plain", "")).body, "seen:plain");
    EXPECT_TRUE(echo.Remove(started.Server()));
}

TEST(Qxcrt, MissingOrWrongSizedKeyMaterialRefusesEncryptedRequests)
{
    const std::string material = TestKeyMaterial();
    vektest::TempFolder folder;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a server can look at it.
    std::ofstream(folder / "short.key", std::ios::binary) << material.substr(0, 257);
    struct Case
    {
        const char* name;
        // Without a value the environment variable is unset, which is a different failure from
        // naming an unusable file.
        std::optional<std::string> keyFile;
        const char* expectedText;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "VEK_QXCRT_KEY_FILE is not set"},
        {"missing", folder / "missing.key", "QXCRT body encryption is not available: "},
        {"wrong size", folder / "short.key", "QXCRT body encryption is not available: "},
    };
    for (const auto& c : cases)
    {
        // Set anew for each case and before that case's server starts, so no server sees the key
        // file of another case.
        vektest::ScopedEnv variable(c_bodyEncryptionKeyFileVariable, c.keyFile);
        vektest::RecordingLogger logger;
        StartedServer started(1, nullptr, &logger);
        LambdaListener echo(L"/echo", EchoBody);
        LambdaListener emptyAnswer(L"/empty", [](SmartPtr<HttpMessage>& message) { message->Respond(eHttpStatusCode_OK); });
        ASSERT_TRUE(echo.Register(started.Server()));
        ASSERT_TRUE(emptyAnswer.Register(started.Server()));
        const RawResponse response = Exchange(started.Port(), Post("/echo", "x", "QXCRT: aes256\r\n"));
        EXPECT_EQ(response.Status(), 500) << c.name;
        // The client learns that encryption is unavailable, the log says why.
        EXPECT_EQ(response.body, "QXCRT body encryption is not available on this server") << c.name;
        // Looked at after the first refusal and before the next requests, which may add log lines
        // of their own.
        EXPECT_EQ(logger.CountContaining(c.expectedText), 1u) << c.name;
        // An encrypted request whose bodies are empty needs no key; an answer with a body
        // is refused rather than sent in the clear.
        const RawResponse empty = Exchange(started.Port(), Post("/empty", "", "QXCRT: aes256\r\n"));
        EXPECT_EQ(empty.Status(), 200) << c.name;
        EXPECT_EQ(empty.HeaderCount("QXCRT"), 1u) << c.name;
        // The request body is empty and needs no decryption, but EchoBody answers "seen:", so
        // there is a body to encrypt and no key for it.
        const RawResponse answered = Exchange(started.Port(), Post("/echo", "", "QXCRT: aes256\r\n"));
        EXPECT_EQ(answered.Status(), 500) << c.name;
        EXPECT_EQ(answered.body, "QXCRT body encryption is not available on this server") << c.name;
        // Both refusals are logged in the plain back-end's style.
        EXPECT_EQ(logger.CountContaining("[HTTP2] QXCRT request refused: "), 2u) << c.name;
        // A plain-text refusal does not claim to be encrypted.
        EXPECT_EQ(answered.HeaderCount("QXCRT"), 0u) << c.name;
        EXPECT_EQ(response.HeaderCount("QXCRT"), 0u) << c.name;
        // Requests that do not ask for encryption are served as usual without a key.
        EXPECT_EQ(Exchange(started.Port(), Post("/echo", "x", "")).body, "seen:x") << c.name;
        // Nothing of the key reaches the log.
        for (const auto& line : logger.Lines())
            EXPECT_EQ(line.find(material.substr(0, 16)), std::string::npos) << c.name;
        EXPECT_TRUE(echo.Remove(started.Server()));
        EXPECT_TRUE(emptyAnswer.Remove(started.Server()));
    }
}

std::string Quoted(const std::string& text)
{
    // Single quotes keep the shell from expanding anything inside. The text must not contain a
    // single quote itself, as that would end the quoting early.
    return "'" + text + "'";
}

TEST(RealClients, CurlSpeaksQxcrtThroughTheTool)
{
    KeyFile key(TestKeyMaterial());
    StartedServer started;
    LambdaListener echo(L"/echo", EchoBody);
    ASSERT_TRUE(echo.Register(started.Server()));
    const std::string url = "http://127.0.0.1:" + std::to_string(started.Port()) + "/echo";
    // The body passes through four programs: printf writes it, the tool encrypts it, curl posts it
    // and writes the encrypted answer, and the tool decrypts that. --data-binary matters because
    // curl's plain --data drops line ends from what it reads, which would damage encrypted bytes.
    const std::string command = "printf 'from curl' | " + Quoted(VEK_QXCRT_TOOL) + " encrypt --key " +
                                Quoted(key.path) + " | curl -s --max-time 10 -H 'QXCRT: aes256' --data-binary @- " +
                                Quoted(url) + " | " + Quoted(VEK_QXCRT_TOOL) + " decrypt --key " + Quoted(key.path);
    int exitCode = -1;
    EXPECT_EQ(vektest::RunCommand(command, &exitCode), "seen:from curl");
    // A shell pipeline reports the status of its last command, here the decryption. If curl fails
    // and writes nothing, the tool finds its input too short and exits with 1, so that shows here
    // as well.
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(echo.Remove(started.Server()));
}

TEST(RealClients, CurlSeesHeadersAndStatus)
{
    StartedServer started;
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, "hello");
        // Headers added after the text was set still go out. The two cookies must stay separate
        // lines in this order, since Set-Cookie values cannot be joined into one header.
        message->AddResponseHeader("Set-Cookie", "a=1");
        message->AddResponseHeader("Set-Cookie", "b=2");
    });
    ASSERT_TRUE(hello.Register(started.Server()));
    const std::string base = "http://127.0.0.1:" + std::to_string(started.Port());
    // One curl call fetches both addresses, and -i puts the status line and headers before each
    // body, so both answers stand in one output.
    const std::string output =
        vektest::RunCommand("curl -s -i --max-time 10 " + Quoted(base + "/hello") + " " + Quoted(base + "/missing"));
    // Pins the order of the first header lines as well as their text; the match ends before the
    // date, which changes from run to run.
    EXPECT_NE(output.find("HTTP/1.1 200 OK\r\nServer: Tessaly Http System Server 1.1\r\nDate: "), std::string::npos)
        << output;
    EXPECT_NE(output.find("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello"), std::string::npos) << output;
    EXPECT_NE(output.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << output;
    EXPECT_TRUE(hello.Remove(started.Server()));
}

// The first part sends three requests over one HTTPConnection object; each answer must be read in
// full before http.client allows the next request. The second part sets http.client's internal
// version fields so that its request line says HTTP/1.0. http.client reports the version of an
// answer as a number, 10 for HTTP/1.0.
constexpr const char* c_pythonClient = R"PY(
import http.client, sys
port = int(sys.argv[1])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for method, path, body in [("GET", "/py?name=a%20b", None), ("POST", "/py/deep", b"data"), ("VEKMAP", "/py", None)]:
    connection.request(method, path, body=body)
    response = connection.getresponse()
    print(response.status, response.getheader("Server"), response.read().decode())
connection.close()
old = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
old._http_vsn, old._http_vsn_str = 10, "HTTP/1.0"
old.request("GET", "/py")
response = old.getresponse()
print(response.version, response.read().decode(), response.getheader("Connection"))
)PY";

TEST(RealClients, PythonHttpClientKeepsOneConnectionAndSpeaksHttp10)
{
    vektest::TempFolder folder;
    std::ofstream(folder / "client.py") << c_pythonClient;
    StartedServer started;
    LambdaListener py(L"/py", [](SmartPtr<HttpMessage>& message) {
        // Puts all that the server parsed into one line: verb, resource, arguments, body.
        // Separators are written even when a part is empty, which explains the runs of spaces in
        // the expected output.
        std::string text = message->GetRequestVerbAsString() + " " + message->GetRequestedResource();
        for (const auto& [name, value] : message->GetRequestArguments())
            text += " " + name + "=" + value;
        text += " " + message->AccessRequestBody()->ToString();
        RespondText(message, text);
    }, HttpListener::RestEnabled);
    // Registered for "/py" with RestEnabled, the listener also gets "/py/deep" and sees only the
    // rest, "/deep", as its resource. For "/py" itself the resource is empty.
    ASSERT_TRUE(py.Register(started.Server()));
    int exitCode = -1;
    const std::string output = vektest::RunCommand(
        "/usr/bin/python3 " + Quoted(folder / "client.py") + " " + std::to_string(started.Port()), &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    // For "/py?name=a%20b" the verb is followed by an empty resource, the decoded argument and an
    // empty body, which gives "GET  name=a b " with two spaces inside and one at the end. In the
    // last line the third space comes from Python's print, and None means that the answer had no
    // Connection header.
    EXPECT_EQ(output, "200 Tessaly Http System Server 1.1 GET  name=a b \n"
                      "200 Tessaly Http System Server 1.1 POST /deep data\n"
                      "200 Tessaly Http System Server 1.1 VEKMAP  \n"
                      "10 GET   None\n");
    EXPECT_TRUE(py.Remove(started.Server()));
}
} // namespace
