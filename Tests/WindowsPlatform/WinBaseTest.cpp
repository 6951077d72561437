/*
 * Checks the thread, heap, UUID and time calls of the platform layer against the Windows contract.
 * The thread and heap tests also read the driver's counts of open objects, so a leaked handle or
 * block shows up as a wrong number. Those counts go beyond the single test, which affects how each
 * one compares them.
 */
#include <gtest/gtest.h>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <WindowsPlatform/WindowsPlatform.h>

#include <atomic>
#include <cstring>

namespace
{
DWORD WINAPI Worker(LPVOID parameter)
{
    static_cast<std::atomic<int>*>(parameter)->store(7);
    return 42;
}
}  // namespace

TEST(WindowsThreads, AThreadHandleIsSignalledWhenTheThreadEndsAndClosedOnce)
{
    std::atomic<int> seen{0};
    HANDLE thread = CreateThread(nullptr, 0, Worker, &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), 7);
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_TRUE(CloseHandle(thread));
    // The second close must fail and set the error code, not succeed quietly.
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Has to fail at once: if the closed handle were still waited on, INFINITE could hang the run.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_FAILED);
    // An absolute zero, so a thread handle left open elsewhere in the process would fail this too.
    EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().threads, 0u);
}

TEST(WindowsProcessHeap, BlocksAreCountedUntilFreed)
{
    // Compared relative to a starting count, because other code may already hold heap blocks.
    const size_t before = WindowsPlatformDriver::CountOpenHandles().heapBlocks;
    auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[63], 0);
    EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().heapBlocks, before + 1);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().heapBlocks, before);
    EXPECT_EQ(HeapAlloc(nullptr, 0, 8), nullptr);
}

TEST(WindowsUuid, EveryUuidIsNewAndOfVersionFour)
{
    UUID first{}, second{};
    ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
    ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
    // The top four bits of Data3 hold the version, and the top two bits of Data4[0] must be binary
    // 10, which is 2.
    EXPECT_EQ(first.Data3 >> 12, 4);
    EXPECT_EQ(first.Data4[0] >> 6, 2);
}

TEST(WindowsTime, SixtyFourBitTimeBreaksDownInUtc)
{
    __time64_t now = 0;
    EXPECT_EQ(_time64(&now), now);
    // Two seconds of slack allow the clock to tick between the two readings.
    EXPECT_LE(std::llabs(static_cast<long long>(now - std::time(nullptr))), 2);
    const __time64_t moment = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    struct tm broken{};
    ASSERT_EQ(_gmtime64_s(&broken, &moment), 0);
    char text[256];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    EXPECT_STREQ(text, "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_NE(_gmtime64_s(&broken, nullptr), 0);
}
