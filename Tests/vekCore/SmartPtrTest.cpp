/*
 * Checks ownership in the shared and the single-owner pointer by counting destructor calls.
 * Counted adds one to an outside counter when it dies, so a leak or a double delete shows as a
 * wrong total.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <vekCore/SmartPtr.h>

namespace
{
// Holds only a reference to the counter, so the counter must outlive every object; the tests
// declare it first for that reason.
struct Counted : SmartPtrTarget_ts
{
    explicit Counted(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++m_destroyed; }
    std::atomic<int>& m_destroyed;
};

struct Derived : Counted
{
    using Counted::Counted;
};

TEST(SmartPtr, ClaimsOncePerPointerAndDeletesAtTheLastRelease)
{
    std::atomic<int> destroyed{0};
    SmartPtr<Counted> first(new Counted(destroyed));
    EXPECT_EQ(first->ReferenceCount(), 1);
    {
        SmartPtr<Counted> copy = first;
        // The move hands over copy's claim and empties it, so three pointers make a count of 2.
        SmartPtr<Counted> moved = std::move(copy);
        EXPECT_TRUE(copy.IsNull());
        EXPECT_EQ(first->ReferenceCount(), 2);
    }
    EXPECT_EQ(first->ReferenceCount(), 1);
    first.Release();
    EXPECT_TRUE(first.IsNull());
    EXPECT_EQ(destroyed, 1);
    first.Release(); // releasing an empty pointer does nothing
    EXPECT_EQ(destroyed, 1);

    // The converted temporary is gone after this line, so exactly one claim must remain.
    SmartPtr<Counted> base = SmartPtr<Derived>(new Derived(destroyed));
    EXPECT_EQ(base->ReferenceCount(), 1);
    base = nullptr;
    EXPECT_EQ(destroyed, 2);
}

TEST(SmartPtr, CountsStayExactAcrossThreads)
{
    std::atomic<int> destroyed{0};
    SmartPtr<Counted> shared(new Counted(destroyed));
    std::vector<std::thread> threads;
    // Captured by value: each thread holds its own claim while it copies and releases.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i)
            {
                SmartPtr<Counted> local = shared;
                SmartPtr<Counted> other(local);
                other.Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shared->ReferenceCount(), 1);
    EXPECT_EQ(destroyed, 0);
    shared.Release();
    EXPECT_EQ(destroyed, 1);
}
} // namespace

#include <vekCore/UniquePtr.h>

namespace
{
TEST(UniquePtr, CopyingMovesOwnershipAndSwapExchanges)
{
    std::atomic<int> destroyed{0};
    // Const on purpose: copying from it still empties it.
    const UniquePtr<Counted> source(new Counted(destroyed));
    Counted* const raw = source.Get();
    UniquePtr<Counted> target(source); // from a const reference: ownership moves
    EXPECT_EQ(source.Get(), nullptr);
    EXPECT_EQ(target.Get(), raw);

    UniquePtr<Counted> other(new Counted(destroyed));
    target.Swap(other);
    EXPECT_EQ(other.Get(), raw);
    // other held the first object, which dies here, and takes the second from target, which ends
    // up empty.
    other = target; // the object other owned is destroyed first
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(target);
    EXPECT_TRUE(other);
    other = UniquePtr<Counted>();
    EXPECT_EQ(destroyed, 2);

    // Held through the base type, so deletion depends on its virtual destructor.
    UniquePtr<SmartPtrTarget_ts> base = UniquePtr<Derived>(new Derived(destroyed));
    EXPECT_TRUE(base);
}
} // namespace
