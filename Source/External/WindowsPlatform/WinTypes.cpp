#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "WinTypes.h"
#include "detail/Handles.h"
#include "detail/WinTypes.h"

using namespace WindowsPlatformDetail;

namespace
{
thread_local DWORD t_lastError = 0;

struct ThreadState
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    DWORD exitCode = 0;
    std::thread thread;
};

struct ThreadTable
{
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<ThreadState>> threads;
};

ThreadTable& Threads()
{
    static ThreadTable* s_table = new ThreadTable;  // outlives threads still running at exit
    return *s_table;
}

std::shared_ptr<ThreadState> FindThread(HANDLE handle)
{
    ThreadTable& table = Threads();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.threads.find(FromHandle(handle));
    return found == table.threads.end() ? nullptr : found->second;
}

std::atomic<size_t> s_heapBlocks{0};
// Any fixed non-null value; blocks come from malloc.
const HANDLE c_processHeap = ToHandle(0x0FF0);
}  // namespace

namespace WindowsPlatformDetail
{
size_t OpenThreadHandles()
{
    ThreadTable& table = Threads();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.threads.size();
}
size_t OpenHeapBlocks() { return s_heapBlocks.load(); }
}  // namespace WindowsPlatformDetail

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId)
{
    if (!startAddress || creationFlags != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    const uintptr_t value = NewHandleValue();
    try
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->thread = std::thread([state, startAddress, parameter] {
            const DWORD exitCode = startAddress(parameter);
            std::lock_guard<std::mutex> ended(state->lock);
            state->exitCode = exitCode;
            state->done = true;
            state->ended.notify_all();
        });
    }
    catch (const std::system_error&)
    {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    {
        ThreadTable& table = Threads();
        std::lock_guard<std::mutex> guard(table.lock);
        table.threads.emplace(value, state);
    }
    if (threadId)
        *threadId = static_cast<DWORD>(value);
    return ToHandle(value);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    std::shared_ptr<ThreadState> state = FindThread(handle);
    if (!state)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> guard(state->lock);
    if (milliseconds == INFINITE)
    {
        state->ended.wait(guard, [&] { return state->done; });
        return WAIT_OBJECT_0;
    }
    return state->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return state->done; })
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode)
{
    std::shared_ptr<ThreadState> state = FindThread(handle);
    if (!state || !exitCode)
    {
        SetLastError(state ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    constexpr DWORD c_stillActive = 259;
    std::lock_guard<std::mutex> guard(state->lock);
    *exitCode = state->done ? state->exitCode : c_stillActive;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<ThreadState> state;
    {
        ThreadTable& table = Threads();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.threads.find(FromHandle(handle));
        if (found == table.threads.end())
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        state = found->second;
        table.threads.erase(found);
    }
    // Closing the handle does not end the thread: one that still runs goes on detached.
    std::unique_lock<std::mutex> guard(state->lock);
    const bool done = state->done;
    guard.unlock();
    if (done && state->thread.get_id() != std::this_thread::get_id())
        state->thread.join();
    else
        state->thread.detach();
    return TRUE;
}

HANDLE GetProcessHeap() { return c_processHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (heap != c_processHeap)
        return nullptr;
    void* block = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (block)
        ++s_heapBlocks;
    return block;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block)
{
    if (heap != c_processHeap)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (block)
    {
        std::free(block);
        --s_heapBlocks;
    }
    return TRUE;
}

RPC_STATUS UuidCreate(UUID* uuid)
{
    constexpr RPC_STATUS c_rpcNoEntropy = 1739;  // RPC_S_OUT_OF_RESOURCES-like: no random bytes
    if (!uuid)
        return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return c_rpcNoEntropy;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    uuid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}

__time64_t _time64(__time64_t* destination)
{
    const __time64_t now = static_cast<__time64_t>(std::time(nullptr));
    if (destination)
        *destination = now;
    return now;
}

errno_t _gmtime64_s(struct tm* destination, const __time64_t* source)
{
    if (!destination || !source || *source < 0)
    {
        if (destination)
            *destination = tm{};
        return EINVAL;
    }
    const time_t seconds = static_cast<time_t>(*source);
    return gmtime_r(&seconds, destination) ? 0 : EINVAL;
}
