// The release of an object's last handle queues the object while the handle's claim still
// counts: once the count is zero, the thread running Advance may delete an object that
// waits for deletion, and the queueing would then touch freed memory.
//
// The moment is caught where queueing stores the object: the manager's set allocates a
// node, and this program's own allocation functions, which the library's calls reach, note
// the object's claims at the first allocation of the releasing thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <vekObject/ObjectManager.h>

#include "RecordingComponent.h"

namespace
{
// Set on the releasing thread only, around the release.
thread_local bool t_watching = false;
Object* g_watched = nullptr;
std::atomic<int64_t> g_claimsWhenQueued{-1};

void* Allocate(std::size_t size)
{
    if (t_watching)
    {
        t_watching = false;
        g_claimsWhenQueued = g_watched->GetClaims();
    }
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return Allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

namespace
{
TEST(ObjectRelease, TheLastHandlesClaimStillCountsWhileTheObjectIsQueued)
{
    objtest::ManagerScope manager;
    Object* object = objtest::NewObject("p");
    object->ConstructionComplete();
    ObjectHandle handle(object);
    handle.CustomizationComplete();
    ASSERT_EQ(1u, manager->Advance());
    ASSERT_TRUE(handle.IsLive());

    g_watched = object;
    g_claimsWhenQueued = -1;
    t_watching = true;
    handle = ObjectHandle();
    t_watching = false;
    ASSERT_NE(-1, g_claimsWhenQueued.load()) << "the release allocated nothing: the moment was not caught";
    EXPECT_EQ(1, g_claimsWhenQueued.load()) << "the last claim was dropped before the object was queued";
    EXPECT_EQ(0, object->GetClaims());
    EXPECT_EQ(0u, manager->Advance());
}
} // namespace
