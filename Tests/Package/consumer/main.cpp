// Answers one HTTP request, parses one JSON text and reads one registry value, each
// through the installed libraries. Usage: consumer PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/HttpServer.h>
#include <vekJSON/JSONValue.h>
#include <vekOS/vekOsRegistryKey.h>

namespace
{
class PingListener : public HttpListener
{
public:
    PingListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/ping", nullptr) {}

    // The body has to end the answer with exactly these four characters, because main compares the
    // tail of the raw response with them.
    void HandleVerb_GET(SmartPtr<HttpMessage> message) override
    {
        message->Respond(eHttpStatusCode_OK);
        message->SetResponseType(eHttpMimeType_TextPlain);
        message->AccessResponseBody()->SetMessage(std::string("pong"));
    }
};

// One GET over loopback, bounded by a receive deadline; the whole answer, or "" on failure.
std::string Get(int port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds and no microseconds, applied to each recv separately. A timeout makes recv
    // return -1, which ends the read loop just as a closed connection does.
    timeval deadline{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        // Asking the server to close the connection lets the reader take the end of the stream as
        // the end of the answer, without parsing a length.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request.data(), request.size(), 0) == ssize_t(request.size()))
        {
            char piece[4096];
            // The size is tested before each read, so the last piece can pass the limit: 65535
            // bytes held plus a full piece gives 69631.
            for (ssize_t got; answer.size() < 65536 && (got = recv(fd, piece, sizeof piece, 0)) > 0;)
                answer.append(piece, size_t(got));
        }
    }
    close(fd);
    return answer;
}

// Hands the result back so that main can combine it with &=, which does not short-circuit: a
// failed check still lets the later ones run and print.
bool Check(bool good, const char* what)
{
    std::printf("%s: %s\n", what, good ? "ok" : "FAILED");
    return good;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const int port = std::atoi(argv[1]);
    bool good = true;

    SmartPtr<HttpServer> server =
        HttpServer::CreateOne(L"http://127.0.0.1", port, HttpServer::RestDisabled, 0, 0, nullptr, nullptr, nullptr, 1);
    server->StartServer();
    PingListener ping;
    // Registration is attempted only if the server reports that it is running.
    good &= Check(server->IsRunning() && ping.Register(server), "server");
    const std::string answer = Get(port, "/ping");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check must come before the subtraction, which would wrap for an answer shorter than
    // four characters.
    good &= Check(answer.rfind("HTTP/1.1 200", 0) == 0 && answer.size() >= 4 &&
                      answer.compare(answer.size() - 4, 4, "pong") == 0,
                  "http");
    ping.Remove(server);
    server->StopServer();

    std::error_code error;
    const JsonValue document = JsonValue::Parse(std::string(R"({"greeting": ["hello", 1]})"), error);
    good &= Check(!error && document.At("greeting").At(0).AsString() == "hello", "json");

    // The program does not write this value: the key must already hold "greeting" set to "hello"
    // for the check to pass.
    SmartPtr<vekOsRegistryKey> key = vekOsRegistryKey::CreateOne("HKEY_CURRENT_USER\\Software\\vekConsumer", false);
    std::string value;
    good &= Check(key && key->IsOk() && key->GetStringValue("greeting", &value) && value == "hello", "registry");
    return good ? 0 : 1;
}
