#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "ThreadPoolIo.h"
#include "detail/DriverHooks.h"
#include "detail/HttpServerApi.h"
#include "detail/ThreadPoolIo.h"

namespace WindowsPlatformDetail
{
namespace
{
class Pool
{
public:
    Pool()
    {
        std::thread([this] { Watch(); }).detach();
    }

    void Post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tasks.push_back(std::move(task));
        if (m_tasks.size() > m_idle)
        {
            if (m_threads < c_poolThreadsKept)
                Spawn();
            else if (!m_watching)
                m_stalled.notify_one();
        }
        m_wake.notify_one();
    }

    size_t Threads()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads;
    }
    size_t HighWater()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_highWater;
    }

private:
    // Under m_lock.
    void Spawn()
    {
        try
        {
            std::thread([this] { Work(); }).detach();
            ++m_threads;
            if (m_threads > m_highWater)
                m_highWater = m_threads;
        }
        catch (const std::system_error&)
        {
            // The threads there are take the task in turn.
        }
    }

    // Adds a thread while work waits and no thread has taken any for a while.
    void Watch()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;)
        {
            m_stalled.wait(guard, [this] { return m_tasks.size() > m_idle; });
            const uint64_t started = m_started;
            m_watching = true;
            m_stalled.wait_for(guard, std::chrono::milliseconds(c_poolStallMilliseconds));
            m_watching = false;
            if (m_tasks.size() > m_idle && m_started == started && m_threads < c_poolThreadCap)
                Spawn();
        }
    }

    void Work()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;)
        {
            ++m_idle;
            const bool hasWork = m_wake.wait_for(guard, std::chrono::seconds(c_poolIdleRetireSeconds),
                                                 [this] { return !m_tasks.empty(); });
            --m_idle;
            if (!hasWork)
            {
                if (m_threads > c_poolThreadsKept)
                {
                    --m_threads;
                    return;
                }
                continue;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            ++m_started;
            guard.unlock();
            try
            {
                task();
            }
            catch (...)
            {
                // A completion routine that throws must not end the pool thread.
            }
            task = nullptr;
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_stalled;
    uint64_t m_started = 0;
    bool m_watching = false;
    std::deque<std::function<void()>> m_tasks;
    size_t m_threads = 0;
    size_t m_idle = 0;
    size_t m_highWater = 0;
};

Pool& ThePool()
{
    static Pool* s_pool = new Pool;  // its detached threads may outlive static destruction
    return *s_pool;
}

struct IoTable
{
    std::mutex lock;
    std::map<TP_IO*, std::shared_ptr<TP_IO>> open;
};

IoTable& Ios()
{
    static IoTable* s_table = new IoTable;
    return *s_table;
}

std::shared_ptr<TP_IO> FindIo(PTP_IO io)
{
    IoTable& table = Ios();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.open.find(io);
    return found == table.open.end() ? nullptr : found->second;
}
}  // namespace

void PostToPool(std::function<void()> task) { ThePool().Post(std::move(task)); }
size_t PoolThreadCount() { return ThePool().Threads(); }
size_t PoolThreadHighWater() { return ThePool().HighWater(); }

namespace
{
std::atomic<size_t> s_endsWithoutStart{0};
std::atomic<size_t> s_startsLeftOpen{0};
}  // namespace

void EndIoStart(TP_IO& io)
{
    if (io.started.fetch_sub(1) <= 0)
        ++s_endsWithoutStart;
}

size_t IoEndsWithoutStart() { return s_endsWithoutStart; }
size_t IoStartsLeftOpen() { return s_startsLeftOpen; }

size_t OpenThreadpoolIos()
{
    IoTable& table = Ios();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.open.size();
}
}  // namespace WindowsPlatformDetail

using namespace WindowsPlatformDetail;

PTP_IO CreateThreadpoolIo(HANDLE handle, PTP_WIN32_IO_CALLBACK callback, PVOID context,
                          PTP_CALLBACK_ENVIRON environment)
{
    if (!callback || environment)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const ULONG injected = TakeInjectedFailure(eCallCreateThreadpoolIo))
    {
        SetLastError(injected);
        return nullptr;
    }
    auto io = std::make_shared<TP_IO>();
    io->callback = callback;
    io->context = context;
    if (const ULONG code = AttachQueueIo(handle, io))
    {
        SetLastError(code);
        return nullptr;
    }
    IoTable& table = Ios();
    std::lock_guard<std::mutex> guard(table.lock);
    table.open.emplace(io.get(), io);
    return io.get();
}

VOID StartThreadpoolIo(PTP_IO io)
{
    if (std::shared_ptr<TP_IO> found = FindIo(io))
        ++found->started;
}

VOID CancelThreadpoolIo(PTP_IO io)
{
    if (std::shared_ptr<TP_IO> found = FindIo(io))
        EndIoStart(*found);
}

TP_IO::~TP_IO()
{
    const long open = started;
    if (open > 0)
        WindowsPlatformDetail::s_startsLeftOpen += static_cast<size_t>(open);
}

VOID CloseThreadpoolIo(PTP_IO io)
{
    std::shared_ptr<TP_IO> closing;
    {
        IoTable& table = Ios();
        std::lock_guard<std::mutex> guard(table.lock);
        auto found = table.open.find(io);
        if (found == table.open.end())
            return;
        closing = found->second;
        table.open.erase(found);
    }
    closing->closed = true;
    // Completions still due hold their own reference; the queue lets go of its one here.
    DetachQueueIo(closing);
}
