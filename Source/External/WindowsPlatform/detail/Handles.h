#pragma once

// Handle values of the layer: small numbers that are never reused, so that a closed handle is
// recognised instead of naming freed memory.

#include <atomic>
#include <cstdint>

#include "../WinTypes.h"

namespace WindowsPlatformDetail
{
inline uintptr_t NewHandleValue()
{
    static std::atomic<uintptr_t> s_next{0x1000};
    return s_next.fetch_add(4);
}
inline HANDLE ToHandle(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
inline uintptr_t FromHandle(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
}  // namespace WindowsPlatformDetail
