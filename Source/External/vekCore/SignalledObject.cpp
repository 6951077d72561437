/*
 * Keeps a flag under a mutex and pairs it with a condition variable; Set wakes every waiter.
 */
#include "SignalledObject.h"

void SignalledObject::Set()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

void SignalledObject::Reset()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_set = false;
}

void SignalledObject::WaitFor()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    // The flag is tested before sleeping and after each wake-up, so an earlier Set is not missed.
    m_changed.wait(guard, [this] { return m_set; });
}

bool SignalledObject::WaitFor(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_set; });
}

bool SignalledObject::IsSet() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_set;
}
