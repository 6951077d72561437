/*
 * Reads the steady clock, which wall-clock changes do not move, and puts the calling thread to
 * sleep.
 */
#include "Time.h"

#include <chrono>
#include <thread>

namespace Time
{
uint64_t GetPerformanceTime() noexcept
{
    const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}

float PerformanceTimeToSeconds(uint64_t ticks) noexcept
{
    // Divides in double and narrows last: 1500000000 ticks give 1.5.
    return static_cast<float>(static_cast<double>(ticks) / 1e9);
}
}

void vekSleep(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
