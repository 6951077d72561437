#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ThreadPoolIo.h"
#include "detail/DriverHooks.h"
#include "detail/HttpServerApi.h"
#include "detail/ThreadPoolIo.h"

namespace WindowsPlatformDetail
{
namespace
{
// A sleeping pool thread, woken through its own futex word: a post wakes exactly the thread
// it picked, without a condition variable's shared state for the posters and the sleepers
// to contend for.
struct Sleeper
{
    std::atomic<uint32_t> woken{0};
};

// Sleeps until the word is no longer 0 or the deadline passes (or a spurious return).
void SleepOn(std::atomic<uint32_t>& word, const std::chrono::steady_clock::time_point* deadline)
{
    timespec relative{};
    if (deadline)
    {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        relative.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
        relative.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0u, deadline ? &relative : nullptr,
            nullptr, 0);
}

void Wake(std::atomic<uint32_t>& word)
{
    word.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A pool thread's own next task: the first one its running task posts, run as soon as that
// task returns, without the pool's lock or a wake-up. The watch moves a task that has waited
// here a whole watch period to the queue, for another thread (the task that posted it blocks).
struct Lane
{
    std::mutex lock;
    std::function<void()> next;
    bool occupied = false;
    uint64_t serial = 0;  // tasks put here so far
};

// Set while a pool thread runs a task; t_promised once a post of that task has counted on
// the thread to take it when the task returns.
thread_local bool t_inTask = false;
thread_local bool t_promised = false;
thread_local Lane* t_lane = nullptr;
// Lane tasks run one after another since this thread last took one from the queue; past
// c_laneRun the next post is queued, so that a chain of tasks cannot keep the queue waiting.
thread_local size_t t_laneRun = 0;
constexpr size_t c_laneRun = 16;

class Pool
{
public:
    Pool()
    {
        std::thread([this] { Watch(); }).detach();
    }

    // A task posted by a pool thread goes to that thread's lane when it is free. Otherwise a
    // queued task is claimed by a thread woken for it, or by the pool thread that posted it,
    // once its running task returns (one such task per task run; the watch wakes another
    // thread should that task block). A post wakes the most recently sleeping thread only
    // when the task has no claimant yet, and outside the lock, so that the woken thread does
    // not block on it at once.
    void Post(std::function<void()> task)
    {
        if (t_inTask && t_lane && t_laneRun < c_laneRun && ToLane(*t_lane, task))
            return;
        Sleeper* wake = nullptr;
        bool watch = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tasks.push_back(std::move(task));
            if (m_tasks.size() > Claimants())
            {
                if (t_inTask && !t_promised)
                {
                    t_promised = true;
                    ++m_promised;
                    watch = !m_watching;
                }
                else if (!m_sleepers.empty())
                {
                    wake = m_sleepers.back();
                    m_sleepers.pop_back();
                    ++m_waking;
                }
                else if (m_threads < c_poolThreadsKept)
                    Spawn();
                else if (!m_watching)
                    m_stalled.notify_one();
            }
        }
        if (wake)
            Wake(wake->woken);
        if (watch)
            m_stalled.notify_one();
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
    bool ToLane(Lane& lane, std::function<void()>& task)
    {
        bool first = false;
        {
            std::lock_guard<std::mutex> own(lane.lock);
            if (lane.occupied)
                return false;
            lane.next = std::move(task);
            lane.occupied = true;
            ++lane.serial;
            first = m_laned.fetch_add(1) == 0;
        }
        // The watch must see it: told under the lock unless it is already watching.
        if (first && !m_watching.load())
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stalled.notify_one();
        }
        return true;
    }

    // Under the lane's lock: empties the occupied lane.
    std::function<void()> TakeLaned(Lane& lane)
    {
        std::function<void()> next = std::move(lane.next);
        lane.next = nullptr;
        lane.occupied = false;
        --m_laned;
        return next;
    }

    // The task in the lane, if any.
    std::function<void()> FromLane(Lane& lane)
    {
        std::lock_guard<std::mutex> own(lane.lock);
        return lane.occupied ? TakeLaned(lane) : nullptr;
    }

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

    // Under m_lock: the threads on their way to a queued task without a further wake-up.
    size_t Claimants() const { return m_waking + m_promised; }

    // While work waits and no thread has taken any for a while: wakes a sleeping thread,
    // else adds one (every thread is busy or blocked). A lane's task that waited the whole
    // while goes to the queue first.
    void Watch()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::vector<std::pair<Lane*, uint64_t>> seen;
        for (;;)
        {
            m_stalled.wait(guard, [this] {
                return m_tasks.size() > Claimants() + m_sleepers.size() || m_promised || m_laned.load() > 0;
            });
            const uint64_t started = m_started.load();
            seen.clear();
            for (Lane* lane : m_lanes)
            {
                std::lock_guard<std::mutex> own(lane->lock);
                if (lane->occupied)
                    seen.emplace_back(lane, lane->serial);
            }
            m_watching = true;
            m_stalled.wait_for(guard, std::chrono::milliseconds(c_poolStallMilliseconds));
            m_watching = false;
            size_t moved = 0;
            for (const auto& [lane, serial] : seen)
            {
                // A lane is listed while its thread lives, which retires under this lock.
                if (std::find(m_lanes.begin(), m_lanes.end(), lane) == m_lanes.end())
                    continue;
                std::lock_guard<std::mutex> own(lane->lock);
                if (!lane->occupied || lane->serial != serial)
                    continue;
                m_tasks.push_back(TakeLaned(*lane));
                ++moved;
            }
            if (m_tasks.empty() || (m_started.load() != started && moved == 0))
                continue;
            if (!m_sleepers.empty())
            {
                Sleeper* wake = m_sleepers.back();
                m_sleepers.pop_back();
                ++m_waking;
                Wake(wake->woken);
            }
            else if (m_threads < c_poolThreadCap)
                Spawn();
        }
    }

    // Under guard: sleeps until a post wakes this thread or the retirement time passes;
    // false on the latter.
    bool Sleep(std::unique_lock<std::mutex>& guard, Sleeper& self)
    {
        self.woken.store(0, std::memory_order_relaxed);
        m_sleepers.push_back(&self);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c_poolIdleRetireSeconds);
        guard.unlock();
        while (self.woken.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < deadline)
            SleepOn(self.woken, &deadline);
        guard.lock();
        auto listed = std::find(m_sleepers.begin(), m_sleepers.end(), &self);
        if (listed != m_sleepers.end())
        {
            m_sleepers.erase(listed);
            return false;
        }
        // Picked by a post, which stores the word after letting go of the lock: it must be
        // seen before this thread may go on and, perhaps, end.
        guard.unlock();
        while (self.woken.load(std::memory_order_acquire) == 0)
            SleepOn(self.woken, nullptr);
        guard.lock();
        --m_waking;
        return true;
    }

    static void Run(std::function<void()>& task) noexcept
    {
        try
        {
            task();
        }
        catch (...)
        {
            // A completion routine that throws must not end the pool thread.
        }
        task = nullptr;
    }

    void Work()
    {
        Sleeper self;
        Lane lane;
        t_lane = &lane;
        std::unique_lock<std::mutex> guard(m_lock);
        m_lanes.push_back(&lane);
        for (;;)
        {
            if (m_tasks.empty() && !Sleep(guard, self) && m_tasks.empty())
            {
                if (m_threads > c_poolThreadsKept)
                {
                    --m_threads;
                    m_lanes.erase(std::find(m_lanes.begin(), m_lanes.end(), &lane));
                    t_lane = nullptr;
                    return;
                }
                continue;
            }
            if (m_tasks.empty())
                continue;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            ++m_started;
            guard.unlock();
            t_inTask = true;
            t_laneRun = 0;
            Run(task);
            // What the task left in the lane runs next, and what that one leaves after it.
            for (task = FromLane(lane); task; task = FromLane(lane))
            {
                ++m_started;
                ++t_laneRun;
                Run(task);
            }
            t_inTask = false;
            guard.lock();
            if (t_promised)
            {
                t_promised = false;
                --m_promised;
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_stalled;
    std::atomic<uint64_t> m_started{0};
    std::atomic<bool> m_watching{false};
    std::atomic<size_t> m_laned{0};    // lanes holding a task
    std::vector<Lane*> m_lanes;        // of the living threads
    size_t m_waking = 0;               // threads a post has picked that have not yet taken the lock again
    size_t m_promised = 0;             // busy threads that a post counts on to take its task
    std::vector<Sleeper*> m_sleepers;  // most recent last
    std::deque<std::function<void()>> m_tasks;
    size_t m_threads = 0;
    size_t m_highWater = 0;
};

Pool& ThePool()
{
    static Pool* s_pool = new Pool;  // its detached threads may outlive static destruction
    return *s_pool;
}

// Read on every call of every request (StartThreadpoolIo), changed only when an io opens or
// closes.
struct IoTable
{
    std::shared_mutex lock;
    std::map<TP_IO*, std::shared_ptr<TP_IO>> open;
};

IoTable& Ios()
{
    static IoTable* s_table = new IoTable;
    return *s_table;
}

// Runs action on the io while it is open; no count of its owner changes on the way.
template <class Action>
void WithOpenIo(PTP_IO io, Action action)
{
    IoTable& table = Ios();
    std::shared_lock<std::shared_mutex> guard(table.lock);
    auto found = table.open.find(io);
    if (found != table.open.end())
        action(*found->second);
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
    std::lock_guard<std::shared_mutex> guard(table.lock);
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
    std::lock_guard<std::shared_mutex> guard(table.lock);
    table.open.emplace(io.get(), io);
    return io.get();
}

VOID StartThreadpoolIo(PTP_IO io)
{
    WithOpenIo(io, [](TP_IO& open) { ++open.started; });
}

VOID CancelThreadpoolIo(PTP_IO io)
{
    WithOpenIo(io, [](TP_IO& open) { EndIoStart(open); });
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
        std::lock_guard<std::shared_mutex> guard(table.lock);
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
