#pragma once

#include <cstddef>

// Counts of what the base calls hold open, for the test driver.
namespace WindowsPlatformDetail
{
size_t OpenThreadHandles();
size_t OpenHeapBlocks();
}  // namespace WindowsPlatformDetail
