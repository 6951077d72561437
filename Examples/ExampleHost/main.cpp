// vekExampleHost: serves a few HTTP resources and a WebSocket echo on 127.0.0.1 until Ctrl-C.
//
//   vekExampleHost [--port N] [--ws-port N] [--workers N] [--header-wait SECONDS]
//                  [--idle-timeout SECONDS] [--secure-store NAME] [--debug] [--help]
//
// QXCRT-encrypted requests need the key material file named by VEK_QXCRT_KEY_FILE.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>

#include <vekHttpServer/HttpServer.h>

#include "ConsoleLogger.h"
#include "EchoListener.h"
#include "HelloListener.h"
#include "ItemsListener.h"
#include "JsonListener.h"
#include "WebSocketEcho.h"

namespace
{
struct Options
{
    int port = 8080;
    int webSocketPort = 8081;
    int workers = 4;
    int headerWaitSeconds = 120;
    int idleTimeoutSeconds = 120;
    std::string secureStore;
    bool debug = false;
    bool help = false;
};

constexpr const char* c_usage =
    "usage: %s [--port N] [--ws-port N] [--workers N] [--header-wait SECONDS] [--idle-timeout SECONDS]\n"
    "          [--secure-store NAME] [--debug] [--help]\n"
    "  --port N                HTTP port on 127.0.0.1 (default 8080)\n"
    "  --ws-port N             WebSocket port on 127.0.0.1 (default 8081; 0 lets the system choose)\n"
    "  --workers N             worker threads of the HTTP server (default 4)\n"
    "  --header-wait SECONDS   time a client has to send a request's whole header (default 120)\n"
    "  --idle-timeout SECONDS  time a connection may stay silent between requests (default 120)\n"
    "  --secure-store NAME     serve HTTPS through the HTTP Server API back-end with the first\n"
    "                          version 3 certificate of that store (VEK_CERTIFICATE_STORE_ROOT)\n"
    "  --debug                 also print the server's routine debug lines\n"
    "  --help                  print this text and exit\n"
    "QXCRT-encrypted requests need the key material file named by VEK_QXCRT_KEY_FILE.\n";

// Accepts a decimal number only when it fills the text to its end and lies from lowest to highest,
// both included; otherwise value keeps what it had. "8080" passes, "8080x" leaves end at the x and
// is refused, and an empty text fails the first test. A number too large for long comes back as
// LONG_MAX, which the callers' upper limits refuse.
bool ParseNumber(const char* text, int lowest, int highest, int& value)
{
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (!*text || *end || number < lowest || number > highest)
        return false;
    value = static_cast<int>(number);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int index = 1; index < argc; ++index)
    {
        const std::string option = argv[index];
        const bool hasValue = index + 1 < argc;
        if (option == "--debug")
            options.debug = true;
        else if (option == "--help" || option == "-h")
            options.help = true;
        else if (option == "--secure-store" && hasValue && *argv[index + 1])
            options.secureStore = argv[++index];
        else if (option == "--port" && hasValue && ParseNumber(argv[index + 1], 1, 65535, options.port))
            ++index;
        else if (option == "--ws-port" && hasValue && ParseNumber(argv[index + 1], 0, 65535, options.webSocketPort))
            ++index;
        else if (option == "--workers" && hasValue && ParseNumber(argv[index + 1], 1, 256, options.workers))
            ++index;
        else if (option == "--header-wait" && hasValue &&
                 ParseNumber(argv[index + 1], 1, 86400, options.headerWaitSeconds))
            ++index;
        else if (option == "--idle-timeout" && hasValue &&
                 ParseNumber(argv[index + 1], 1, 86400, options.idleTimeoutSeconds))
            ++index;
        else
            return false;
    }
    return true;
}

// After a secure start that failed: where the store was looked for, which the server's own
// lines do not say.
void LogStoreLookup(ConsoleLogger& logger, const std::string& store)
{
    const char* root = std::getenv("VEK_CERTIFICATE_STORE_ROOT");
    if (!root || !*root)
    {
        logger.LogError("VEK_CERTIFICATE_STORE_ROOT is not set: the store '%s' is looked for as the folder '%s' "
                        "under the folder it names (store names are case-sensitive)",
                        store.c_str(), store.c_str());
        return;
    }
    const std::string folder = std::string(root) + "/" + store;
    struct stat status{};
    const bool found = stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    logger.LogError("VEK_CERTIFICATE_STORE_ROOT is '%s': the store '%s' is looked for as the folder '%s', which %s "
                    "(store names are case-sensitive)",
                    root, store.c_str(), folder.c_str(), found ? "exists" : "does not exist");
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, c_usage, argv[0]);
        return 2;
    }
    if (options.help)
    {
        std::printf(c_usage, argv[0]);
        return 0;
    }

    // Ctrl-C and SIGTERM are taken by sigwait below: block them before the workers exist,
    // so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ConsoleLogger logger(options.debug);
    const bool secure = !options.secureStore.empty();
    const char* scheme = secure ? "https" : "http";
    SmartPtr<HttpServer> server = HttpServer::CreateOne(secure ? L"https://127.0.0.1" : L"http://127.0.0.1",
                                                        options.port, HttpServer::RestEnabled,
                                                        options.idleTimeoutSeconds, options.headerWaitSeconds,
                                                        &logger, nullptr, nullptr, options.workers);
    if (secure)
        server->StartSecureServer(std::wstring(options.secureStore.begin(), options.secureStore.end()), L"", 2);
    else
        server->StartServer();
    if (!server->IsRunning())
    {
        if (!secure)
        {
            logger.LogError("The server could not listen on 127.0.0.1:%d", options.port);
            return 1;
        }
        // This back-end opens its port only when the first listener registers: what failed
        // is the store or its certificate.
        logger.LogError("The secure server could not start on 127.0.0.1:%d", options.port);
        LogStoreLookup(logger, options.secureStore);
        return 1;
    }

    // The WebSocket side: /echo answers every message, POST /notify pushes to it.
    // The processor must outlive the server's use of it.
    const std::string webSocketResource = "/echo";
    EchoProcessor echoProcessor;
    const std::string webSocketPort = std::to_string(options.webSocketPort);
    SmartPtr<WebSocketServer> webSockets =
        WebSocketServer::CreateOne(&logger, "127.0.0.1", webSocketPort.c_str(), 1.0f, 0);
    webSockets->RegisterWebSocketResource(webSocketResource, &echoProcessor);
    // StartServer answers true even when the listener failed: the port tells.
    webSockets->StartServer();
    const int webSocketListeningPort = webSockets->GetListeningPort();
    if (webSocketListeningPort == 0)
    {
        logger.LogError("The WebSocket server could not listen on 127.0.0.1:%d", options.webSocketPort);
        webSockets->ReleaseWebSocketResource(webSocketResource, &echoProcessor);
        webSockets->StopServer();
        server->StopServer();
        return 1;
    }

    // The resources of this host: add a listener here.
    std::vector<std::unique_ptr<HttpListener>> listeners;
    listeners.push_back(std::make_unique<HelloListener>());
    listeners.push_back(std::make_unique<EchoListener>());
    listeners.push_back(std::make_unique<ItemsListener>());
    listeners.push_back(std::make_unique<JsonListener>());
    listeners.push_back(std::make_unique<NotifyListener>(webSockets, webSocketResource));

    // On the secure back-end the first registration opens the port: a port taken by another
    // program shows here, and a host serving nothing must not go on.
    for (size_t index = 0; index < listeners.size(); ++index)
    {
        if (listeners[index]->Register(server))
            continue;
        logger.LogError("Could not register %ls on %s://127.0.0.1:%d (the line before says why)",
                        listeners[index]->GetOperation().c_str(), scheme, options.port);
        while (index > 0)
            listeners[--index]->Remove(server);
        server->StopServer();
        webSockets->ReleaseWebSocketResource(webSocketResource, &echoProcessor);
        webSockets->StopServer();
        return 1;
    }

    // Only the plain back-end has worker threads of its own.
    const std::string workers = secure ? "" : " with " + std::to_string(options.workers) + " workers";
    logger.LogInfo("Serving on %s://127.0.0.1:%d%s and ws://127.0.0.1:%d%s (Ctrl-C stops)", scheme, options.port,
                   workers.c_str(), webSocketListeningPort, webSocketResource.c_str());
    int received = 0;
    sigwait(&stopSignals, &received);
    logger.LogInfo("Stopping (%s)", received == SIGINT ? "Ctrl-C" : "SIGTERM");

    for (const auto& listener : listeners)
        listener->Remove(server);
    server->StopServer();
    webSockets->ReleaseWebSocketResource(webSocketResource, &echoProcessor);
    webSockets->StopServer();
    logger.LogInfo("Stopped");
    return 0;
}
