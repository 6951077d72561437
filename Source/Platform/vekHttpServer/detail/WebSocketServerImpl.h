#pragma once

// Private to the library: the WebSocket server's resource table and its worker.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <vekCore/Locks.h>
#include <vekCore/SmartPtr.h>
#include <vekHttp/WebSockFrame.h>
#include <vekCore/StringKeys.h>

#include "../Logging.h"

class IWebSocketFrameProcessor;

namespace vekwebsocket
{
class session;
}

struct WebSocketResource
{
    IWebSocketFrameProcessor* m_processor = nullptr;
    // In the order the sessions were added; the list keeps each session alive.
    std::vector<std::shared_ptr<vekwebsocket::session>> m_sessions;
};

// The port text read like std::stoi in base 10; throws std::invalid_argument or std::out_of_range.
int ParseWebSocketPortText(const char* text);

class WebSocketServerImpl
{
public:
    WebSocketServerImpl(ILogging* logger, const char* address, const char* port);
    ~WebSocketServerImpl();

    void start();
    void stop();
    bool IsRunning() const { return !m_workers.empty(); }

    bool RegisterWebSocketResource(const std::string& resource, IWebSocketFrameProcessor* processor);
    void ReleaseWebSocketResource(const std::string& resource);
    // Every session of the resource sends the frame's payload; the frame is shared, not copied.
    void PushNotification(const std::string& resource, const SmartPtr<WebSockFrame>& frame);

    // Called by the listener and the sessions on the worker thread.
    IWebSocketFrameProcessor* GetProcessor(const std::string& resource);
    // False when the resource is gone or the server is stopping: the session is not listed.
    bool AddSession(const std::string& resource, const std::shared_ptr<vekwebsocket::session>& session);
    void RemoveSession(IWebSocketFrameProcessor* processor, vekwebsocket::session* session);

    // Guards the table and every session list; the sessions also hold it around every call
    // of a processor, so that no call overlaps or follows a release of its resource.
    CriticalSection& SessionLock() { return m_lock; }

    // Network closes posted to sessions and not finished yet; stop waits for them.
    void NoteCloseStarted() { ++m_pendingCloses; }
    void NoteCloseFinished() { --m_pendingCloses; }

    unsigned short ListeningPort() const { return m_listeningPort.load(); }

    void runWorker();

private:
    bool AnySessionListed();

    ILogging* m_logger;
    std::string m_address;
    int m_port;
    int m_threadCount = 1;
    boost::asio::io_context m_ioContext{1};
    boost::asio::ip::address m_listenAddress;
    std::vector<std::thread> m_workers;
    CriticalSection m_lock;
    std::unordered_map<std::string, WebSocketResource, StringAHashI, StringACompareI> m_resources;
    bool m_isStarted = false;
    // Set by stop: no new session is listed from then on.
    bool m_isStopping = false;
    std::atomic<int> m_pendingCloses{0};
    std::atomic<unsigned short> m_listeningPort{0};
};
