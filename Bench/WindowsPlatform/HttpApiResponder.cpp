// The test responder of the Windows platform layer as a process, for wrk: it answers
// GET /hello through the layer's HTTP Server API until SIGINT or SIGTERM.
//   vekHttpApiResponder [--port N]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestResponder.h"

int main(int argc, char** argv)
{
    int port = 18082;
    for (int index = 1; index + 1 < argc; index += 2)
    {
        if (std::strcmp(argv[index], "--port") == 0)
            port = std::atoi(argv[index + 1]);
    }
    if (port <= 0 || port > 65535)
    {
        std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    responder::TestResponder responder;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const ULONG code = responder.Start({std::wstring(url.begin(), url.end())});
    if (code != NO_ERROR)
    {
        std::fprintf(stderr, "cannot serve %s [Error: %u]\n", url.c_str(), static_cast<unsigned>(code));
        return 1;
    }
    std::printf("serving %s\n", url.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    responder.Stop();
    return 0;
}
