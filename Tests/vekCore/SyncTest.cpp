/*
 * Exercises the event, the two locks and the clock against real threads or real time. Worker
 * threads are joined before the final checks, so those read settled values.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <vekCore/Locks.h>
#include <vekCore/SignalledObject.h>
#include <vekCore/Time.h>

namespace
{
TEST(SignalledObject, StaysSetUntilResetAndWakesWaiters)
{
    SignalledObject event;
    EXPECT_FALSE(event.WaitFor(0));
    std::thread setter([&] { event.Set(); });
    // Either order of the two threads works: if Set runs first, the event is already set and the
    // wait returns.
    event.WaitFor();
    setter.join();
    EXPECT_TRUE(event.IsSet());
    event.WaitFor(); // returns at once while set
    event.Reset();
    EXPECT_FALSE(event.WaitFor(10));
}

TEST(CriticalSection, IsReentrantForItsHolder)
{
    CriticalSection section;
    ScopeLock outer(section);
    ScopeLock inner(section);
    std::atomic<bool> otherGotIt{false};
    // The attempt needs a second thread, because the holder itself would be let in again.
    std::thread other([&] { otherGotIt = section.TryLock(); if (otherGotIt) section.Release(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
}

TEST(AtomicLock, ExcludesOtherThreadsAndUnlockOfAFreeWordKeepsZero)
{
    AtomicLock word{0};
    Atomic_Unlock(&word);
    EXPECT_EQ(word.load(), 0);

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
            {
                AtomicScopeLock hold(word);
                ++counter;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 4 threads times 20000 steps; an increment lost to broken exclusion would leave less.
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(word.load(), 0);
}

TEST(Time, PerformanceTimeIsMonotonicAndConvertsToSeconds)
{
    const uint64_t start = Time::GetPerformanceTime();
    vekSleep(20);
    const uint64_t elapsed = Time::GetPerformanceTime() - start;
    EXPECT_GE(Time::PerformanceTimeToSeconds(elapsed), 0.019f);
    EXPECT_FLOAT_EQ(Time::PerformanceTimeToSeconds(1500000000ull), 1.5f);
}
} // namespace
