// The HTTP Server API back-end serving the example host's /hello, for the wrk comparison:
// the certificate comes from a store (VEK_CERTIFICATE_STORE_ROOT), the scheme of the
// registered URL decides whether the platform layer speaks HTTP or HTTPS on the port.
//
//   vekSecureHelloServer [--port N] [--scheme http|https] [--store NAME]

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/HttpServer.h>

namespace
{
// Failures to standard error; the per-request records are dropped.
class ErrorLogger : public ICoreLogging
{
public:
    void LogDebug(const char*, ...) override {}
    void LogInfo(const char*, ...) override {}
    void LogError(const char* format, ...) override
    {
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(stderr, format, arguments);
        va_end(arguments);
        std::fputc('\n', stderr);
    }
    void LogTiming(const char*, ...) override {}
};

class HelloListener : public HttpListener
{
public:
    HelloListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/hello", nullptr) {}
    void HandleVerb_GET(SmartPtr<HttpMessage> message) override
    {
        message->Respond(eHttpStatusCode_OK);
        message->SetResponseType(eHttpMimeType_TextPlain);
        message->AccessResponseBody()->SetMessage(std::string("Hello from vekHttpServer\n"));
    }
};
} // namespace

int main(int argc, char** argv)
{
    int port = 18082;
    std::string scheme = "http";
    std::string store = "MY";
    for (int index = 1; index + 1 < argc; index += 2)
    {
        const std::string option = argv[index];
        if (option == "--port")
            port = std::atoi(argv[index + 1]);
        else if (option == "--scheme")
            scheme = argv[index + 1];
        else if (option == "--store")
            store = argv[index + 1];
        else
        {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ErrorLogger logger;
    auto server = HttpServer::CreateOne(std::wstring(scheme.begin(), scheme.end()) + L"://127.0.0.1", port,
                                        HttpServer::RestEnabled, 120, 30, &logger, nullptr, nullptr, 0);
    server->StartSecureServer(std::wstring(store.begin(), store.end()), L"", 2);
    HelloListener hello;
    if (!server->IsRunning() || !hello.Register(server))
    {
        std::cerr << "the secure server did not start\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    hello.Remove(server);
    server->StopServer();
    return 0;
}
