#pragma once

// Files that are not what their names promise: a FIFO, a link to an endless device, a file
// one byte over a bound; and a guard that keeps a FIFO from blocking a test whose code
// under test wrongly waits on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vektest
{
inline void MakeFifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

inline void LinkToDevZero(const std::string& path)
{
    ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
}

// While it lives, any reader that opens the FIFO is given a writer that leaves at once, so
// a blocking open returns and the read sees the end: code that waits on the FIFO reads an
// empty text instead of hanging the test. Opening for writing without blocking succeeds
// only while a reader has the FIFO open, so a code that never opens it is never disturbed.
class FifoReleaser
{
public:
    explicit FifoReleaser(std::string path) : m_path(std::move(path)), m_thread([this] { _Run(); }) {}
    ~FifoReleaser()
    {
        m_stop = true;
        m_thread.join();
    }
    FifoReleaser(const FifoReleaser&) = delete;
    FifoReleaser& operator=(const FifoReleaser&) = delete;

private:
    void _Run()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < deadline)
        {
            const int writer = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
} // namespace vektest
