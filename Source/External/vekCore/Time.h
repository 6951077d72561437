#pragma once

#include <cstdint>

#include "vekCoreExport.h"

namespace Time
{
// Ticks of a monotonic high-resolution clock (nanoseconds on Linux).
VEKCORE_API uint64_t GetPerformanceTime() noexcept;
// Seconds that a number of ticks stands for.
VEKCORE_API float PerformanceTimeToSeconds(uint64_t ticks) noexcept;
}

VEKCORE_API void vekSleep(int milliseconds);
