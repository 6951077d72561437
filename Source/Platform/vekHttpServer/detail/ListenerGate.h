#pragma once

// The hold of the HTTP Server API back-end on a registered listener: its removal waits until
// the listener's requests in flight are over. Private to the library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class HttpListener;

// Counts a listener's requests in flight. The first and the last of them may run on different
// threads, so the count and its wait change together under one mutex.
class ListenerGate
{
public:
    explicit ListenerGate(HttpListener* listener) : m_listener(listener) {}
    ListenerGate(const ListenerGate&) = delete;
    ListenerGate& operator=(const ListenerGate&) = delete;

    // Called while the back-end's table lock is held.
    void Enter()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_inFlight.fetch_add(1);
    }
    // Once per Enter, on any thread. Notified under the lock: a removal that wakes may
    // destroy the gate at once.
    void Leave()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        if (m_inFlight.fetch_sub(1) == 1)
            m_opened.notify_all();
    }
    // Returns once no request is in flight.
    void WaitUntilOpen()
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        m_opened.wait(hold, [this] { return m_inFlight.load() == 0; });
    }
    // Waits at most the milliseconds; true when open.
    bool WaitUntilOpen(int timeoutMs)
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        return m_opened.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_inFlight.load() == 0; });
    }

    HttpListener* Listener() const { return m_listener; }

private:
    HttpListener* m_listener;
    // The gate is closed while m_inFlight is above 0; m_opened tells the waiters.
    std::mutex m_gateLock;
    std::condition_variable m_opened;
    std::atomic<uint32_t> m_inFlight{0};
};
