#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <vekCore/Locks.h>
#include <vekCore/SmartPtr.h>
#include <vekCore/StringKeys.h>
#include <vekHttp/HttpMessage.h>

#include "../HttpServer.h"
#include "../Logging.h"
#include "../vekHttpServerExport.h"
#include "IHttpServerImpl.h"

namespace vekhttpsimple
{
class ServerContext;
}

// The plain-HTTP back-end on Boost.Asio and Boost.Beast: one event loop, one acceptor,
// a pool of worker threads and the tables of registered listeners. HttpServer creates it
// in StartServer; hosts normally never touch it directly.
class VEKHTTPSERVER_API HttpSimpleServerImpl : public IHttpServerImpl
{
public:
    // The default of both connection time limits, in seconds.
    static constexpr int c_defaultTimeoutSeconds = 120;

    // host is the server's base URI, scheme included. Opens nothing and starts no thread.
    // Both connection time limits are c_defaultTimeoutSeconds.
    HttpSimpleServerImpl(const std::string& host, unsigned short port, ICoreLogging* logger,
                         HttpServer::PreHandleCrossOriginIF* crossOriginHandler, int threadCount);
    // The same with the connection time limits in seconds; 0 or less gives the default.
    // The idle time runs between requests of a connection and, as a limit on inactivity,
    // while a body arrives or an answer is written; the header wait is one deadline from
    // the first byte of a request until its header is complete.
    HttpSimpleServerImpl(const std::string& host, unsigned short port, ICoreLogging* logger,
                         HttpServer::PreHandleCrossOriginIF* crossOriginHandler, int threadCount,
                         int idleConnectionTimeout, int headerWaitTimeout);
    // Stops and joins workers that stop() has not joined, then closes every socket.
    ~HttpSimpleServerImpl() override;

    // Resolves, listens and starts the workers. A host that does not resolve makes it
    // listen on every IPv4 address on a port the system chooses.
    void start() override;
    // Stops the event loop and joins the workers; call once, not from a worker.
    void stop() override;
    bool isRunning() const override;
    bool HasError() const override;
    bool isSecureServer() const override;
    // Registration does not depend on the server running; the last one of a URI wins.
    bool registerListener(HttpListener* listener) override;
    // False while a request is inside the listener.
    bool removeListener(HttpListener* listener) override;

    // Finds the listener for the request and lets it answer; returns with a complete answer.
    void Dispatch(SmartPtr<HttpMessage> message);

    // The time limits in force, in seconds.
    int GetIdleConnectionTimeout() const;
    int GetHeaderWaitTimeout() const;

    void _DieDueToError();
    void _SetIsRunning();

    // Splits a query at "&" and "=" without percent-decoding; a part without a value adds
    // the name with an empty value, an empty part adds nothing.
    static void ParseRequestArgs(const std::string& query, SmartPtr<HttpMessage>& message);

private:
    // The worker body: runs the event loop until it is stopped.
    void runWorker();
    void DispatchRequestToListener(HttpListener* listener, SmartPtr<HttpMessage> message);
    bool _resolveHost(const std::string& host, unsigned short port);

    int32_t m_threadCount;
    vekhttpsimple::ServerContext* m_context;
    std::atomic<uint32_t> m_activeWorkers{0};
    std::vector<std::thread> m_workers;
    std::string m_host;
    unsigned short m_port;
    HttpServer::PreHandleCrossOriginIF* m_crossOriginHandler;
    ICoreLogging* m_logger;
    CriticalSection m_lock;
    // Readers do not serialise on these (unlike Boost.Thread's shared_mutex, whose every
    // shared lock takes an inner mutex). Shared ownership: a request that still holds a
    // lock replaced by a later registration keeps it alive until it is done.
    std::unordered_map<HttpListener*, std::shared_ptr<std::shared_mutex>> m_listenerLocks;
    std::unordered_map<std::string, HttpListener*, StringAHashI, StringACompareI> m_listenersByUri;
    bool m_fallbackToParent = true;
    // Written by the accept loop on a worker while the host reads them.
    std::atomic<bool> m_hasError{false};
    std::atomic<bool> m_isRunning{false};
    int32_t m_idleConnectionTimeout = c_defaultTimeoutSeconds;
    int32_t m_headerWaitTimeout = c_defaultTimeoutSeconds;
};
