#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "NoCopy.h"
#include "vekCoreExport.h"

// An event that stays set until it is reset; usable from any thread.
class VEKCORE_API SignalledObject : private NoCopy
{
public:
    void Set();
    void Reset();
    // Returns at once while set, else when set.
    void WaitFor();
    // Waits at most the given milliseconds; returns whether the event is set.
    bool WaitFor(int timeoutMs);
    bool IsSet() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};
