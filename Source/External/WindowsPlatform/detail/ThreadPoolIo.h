#pragma once

// The pool that runs completions, and the thread-pool I/O object behind PTP_IO.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "../ThreadPoolIo.h"

struct TP_IO
{
    PTP_WIN32_IO_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    std::atomic<long> started{0};  // StartThreadpoolIo calls not yet matched by a completion or cancel
    std::atomic<bool> closed{false};
    ~TP_IO();  // reports starts that no completion or cancel will ever match
};

namespace WindowsPlatformDetail
{
// Up to c_poolThreadsKept threads start as soon as work waits for one. Beyond that the pool
// grows by one thread whenever work has waited c_poolStallMilliseconds while no thread took
// any (every thread busy or blocked), up to c_poolThreadCap; threads above c_poolThreadsKept
// retire after c_poolIdleRetireSeconds without work. The first task a pool thread's task
// posts waits in that thread's lane and runs there once the posting task returns (up to 16
// in a row, then the queue has its turn); a further one, when no other thread is on its way
// to it, is left to that thread as well. Should the posting task block instead, the same
// watch moves the lane's task to the queue, and wakes a sleeping thread for it or adds one.
// Tasks are completions of calls that are outstanding, so the queue is bounded by them.
constexpr size_t c_poolThreadCap = 256;
constexpr size_t c_poolThreadsKept = 8;
constexpr int c_poolStallMilliseconds = 10;
constexpr int c_poolIdleRetireSeconds = 30;

void PostToPool(std::function<void()> task);
size_t PoolThreadCount();
size_t PoolThreadHighWater();

size_t OpenThreadpoolIos();

// A completion about to run for io: it matches one StartThreadpoolIo.
void EndIoStart(TP_IO& io);
// Since the process began: completions and cancels that met no start, and starts still
// unmatched when their I/O object went away.
size_t IoEndsWithoutStart();
size_t IoStartsLeftOpen();
}  // namespace WindowsPlatformDetail
