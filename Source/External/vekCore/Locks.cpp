#include "Locks.h"

#include <thread>

void Atomic_Lock(AtomicLock* lock) noexcept
{
    for (unsigned spins = 0;; ++spins)
    {
        int expected = 0;
        if (lock->compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // Holders keep the word briefly; after a short spin let them run.
        if (spins > 64)
            std::this_thread::yield();
    }
}
