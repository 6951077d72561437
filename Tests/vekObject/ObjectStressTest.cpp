// Objects made, customised, handed about and released from several threads while one
// thread runs Advance; every object must be deleted exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <vekObject/ObjectManager.h>

#include "RecordingComponent.h"

namespace
{
// The counters are atomic because workers create objects while the thread running Advance deletes
// them.
std::atomic<int> g_created{0};
std::atomic<int> g_deleted{0};

class CountedObject : public Object
{
public:
    CountedObject(const std::string& name, Object* parent)
        : Object(name, static_cast<unsigned long>(ObjectManager::AllocateObjectID()), parent)
    {
        ++g_created;
    }
    ~CountedObject() override
    {
        // Deleted twice would count twice and, under the sanitizers, fail at once.
        ++g_deleted;
    }
};

// Takes and drops a handle on its object while it initialises and shuts down.
class BusyComponent : public objtest::RecordingComponent
{
public:
    // Each zero holds the object back for one more advance during shutdown, so the 0 to 2 rounds
    // chosen by the workers spread deletions over several advances.
    BusyComponent(IComponentOwner* owner, int shutdownRounds) : RecordingComponent(owner, "busy", nullptr)
    {
        for (int round = 0; round < shutdownRounds; ++round)
            m_shutdownAnswers.push_back(0);
    }
    int OnInitialize() override
    {
        // Changes the claim count from inside a hook while a worker may be releasing its own
        // handle to the same object.
        ObjectHandle handle = GetMyObjectHandle();
        return RecordingComponent::OnInitialize();
    }
};

void Worker(unsigned seed, int objects)
{
    // The seed is fixed for each thread, so its choices repeat from run to run, though the way the
    // threads interleave does not.
    std::mt19937 random(seed);
    ObjectHandle parent;
    std::vector<ObjectHandle> kept;
    for (int index = 0; index < objects; ++index)
    {
        // The raw pointer stays valid because the parent handle holds a claim throughout the
        // iteration, even if that parent is already dying.
        Object* parentObject = (parent.Exists() && random() % 3 == 0) ? parent.Get() : nullptr;
        Object* object = new CountedObject("stress", parentObject);
        object->ProvideComponent(new BusyComponent(object, int(random() % 3)));
        ObjectHandle handle(object);
        object->ConstructionComplete();
        ObjectHandle copy = handle;
        switch (random() % 5)
        {
        case 0: // dropped while customising
            break;
        case 1:
            copy.CustomizationComplete();
            // Empties the copy only. The other handle keeps its claim to the end of the iteration,
            // so the request and the last release come at different moments.
            copy.RequestDeactivation();
            break;
        case 2:
            handle.CustomizationComplete();
            kept.push_back(copy);
            break;
        default:
            handle.CustomizationComplete();
            if (!parent.Exists() || random() % 4 == 0)
                parent = handle;
            break;
        }
        if (kept.size() > 16)
        {
            // At 17 handles the oldest 8 are dropped and 9 stay, so some objects are released long
            // after they were made.
            kept.erase(kept.begin(), kept.begin() + 8);
        }
        if (random() % 50 == 0)
            parent = ObjectHandle();
    }
}

TEST(ObjectStress, EveryObjectIsDeletedExactlyOnceWhileAdvanceRuns)
{
    ObjectManager::StaticInit();
    constexpr int c_threads = 4;
    constexpr int c_objectsPerThread = 10000;
    std::atomic<int> running{c_threads};
    std::vector<std::thread> workers;
    for (int index = 0; index < c_threads; ++index)
        workers.emplace_back([index, &running] {
            Worker(1000u + unsigned(index), c_objectsPerThread);
            --running;
        });
    // Past the deadline this thread stops advancing but still joins the workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline)
        ObjectManager::s_this->Advance();
    for (std::thread& worker : workers)
        worker.join();
    // Starts above zero so that the loop runs at least once. The workers' handles ended with their
    // functions, so repeated advances can now empty the manager, within a bounded number of
    // rounds.
    uint64_t left = 1;
    for (int round = 0; round < 1000 && left != 0; ++round)
        left = ObjectManager::s_this->Advance();
    EXPECT_EQ(0u, left);
    EXPECT_EQ(c_threads * c_objectsPerThread, g_created.load());
    // All 40000 objects must be matched by one deletion each: a lost object makes the count too
    // low and a repeated deletion makes it too high.
    EXPECT_EQ(g_created.load(), g_deleted.load());
    ObjectManager::StaticShutdown();
}
} // namespace
