#pragma once

#include <atomic>
#include <mutex>

#include "NoCopy.h"
#include "vekCoreExport.h"

// Re-entrant lock: its holder may take it again; each Lock() needs one Release().
class VEKCORE_API CriticalSection : private NoCopy
{
public:
    void Lock() { m_mutex.lock(); }
    bool TryLock() { return m_mutex.try_lock(); }
    void Release() noexcept { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Plain lock; taking it again from its holder is not allowed.
class VEKCORE_API CriticalToken : private NoCopy
{
public:
    void Lock() { m_mutex.lock(); }
    void Release() noexcept { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// Holds a CriticalSection for the life of the scope.
class ScopeLock : private NoCopy
{
public:
    explicit ScopeLock(CriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~ScopeLock() { m_section.Release(); }

private:
    CriticalSection& m_section;
};

// A spin-lock word: 0 when free, 1 when held. Not re-entrant.
using AtomicLock = std::atomic<int>;

// Returns once it has changed the word from 0 to 1.
VEKCORE_API void Atomic_Lock(AtomicLock* lock) noexcept;

// Compare-and-swap from 1 to 0; a word that is not held stays 0.
inline void Atomic_Unlock(AtomicLock* lock) noexcept
{
    int held = 1;
    lock->compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
}

// Holds an AtomicLock for the life of the scope.
class AtomicScopeLock : private NoCopy
{
public:
    explicit AtomicScopeLock(AtomicLock& lock) : m_lock(lock) { Atomic_Lock(&m_lock); }
    ~AtomicScopeLock() { Atomic_Unlock(&m_lock); }

private:
    AtomicLock& m_lock;
};
