#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <vekObject/ObjectManager.h>

#include "RecordingComponent.h"

using objtest::AddRecording;
using objtest::HookLog;
using objtest::ManagerScope;
using objtest::NewObject;
using Log = std::vector<std::string>;

namespace
{
std::atomic<int> g_deleted{0};

class CountedObject : public Object
{
public:
    using Object::Object;
    ~CountedObject() override { ++g_deleted; }
};

// Returns the log's size when the entry is missing, which is greater than the index of any real
// entry. A "less than" check can thus pass when its right-hand entry never happened, so presence
// has to be checked separately.
size_t IndexOf(const Log& log, const std::string& entry)
{
    return size_t(std::find(log.begin(), log.end(), entry) - log.begin());
}

// Completes construction and customisation, as a host does, and returns the host's handle.
ObjectHandle Customised(Object* object)
{
    object->ConstructionComplete();
    // The handle is returned to the caller, so the claim never falls to zero here. Letting it go
    // inside this function would queue the object for deactivation.
    ObjectHandle handle(object);
    handle.CustomizationComplete();
    return handle;
}

// The same, then one advance: live unless a component's scripted answers hold it back.
ObjectHandle Live(Object* object)
{
    ObjectHandle handle = Customised(object);
    ObjectManager::s_this->Advance();
    return handle;
}

// A parent and its child, each with a recording component where a label is given, both
// constructed and held by the host but not yet customised.
struct Family
{
    // A null label means no component, and the log is then not used, so it may be null as well.
    // The handles stay empty until both objects have completed construction, the parent first.
    Family(HookLog* log, const char* parentLabel, const char* childLabel)
        : parent(NewObject("parent")), child(NewObject("child", parent))
    {
        if (parentLabel)
            AddRecording(parent, parentLabel, log);
        if (childLabel)
            AddRecording(child, childLabel, log);
        parent->ConstructionComplete();
        child->ConstructionComplete();
        parentHandle = ObjectHandle(parent);
        childHandle = ObjectHandle(child);
    }

    // The parent must stay declared ahead of the child, because members are initialised in this
    // order and the child's initialiser reads it. Both pointers dangle once the manager has
    // deleted their objects, so a test may follow them only while it knows the object still
    // exists.
    Object* parent;
    Object* child;
    ObjectHandle parentHandle;
    ObjectHandle childHandle;
};

TEST(Lifecycle, AnObjectWithoutComponentsIsLiveAfterOneAdvanceAndDeletedAfterItsLastHandle)
{
    ManagerScope manager;
    // The counter is shared by the whole file, so it is cleared before the object under test is
    // made.
    g_deleted = 0;
    Object* object = new CountedObject("p", 0, nullptr);
    object->ConstructionComplete();
    ObjectHandle handle(object);
    EXPECT_EQ(Object::eCustomizing, object->GetState());
    handle.CustomizationComplete();
    EXPECT_EQ(Object::eCustomized, object->GetState());
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_TRUE(handle.IsLive());
    // Releasing the last claim queues the object and deletes nothing yet. With no component to
    // hold it back, the next Advance deactivates, shuts down and deletes it in one go, hence the
    // count of 0 before that call and 1 after it.
    handle = ObjectHandle();
    EXPECT_EQ(0, g_deleted.load());
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ(1, g_deleted.load());
}

// Also notes the framework's question before each OnDeactivate, where a developer's
// breakpoint would go.
class BreakAskedComponent : public objtest::RecordingComponent
{
public:
    BreakAskedComponent(IComponentOwner* owner, const std::string& label, HookLog* log)
        : RecordingComponent(owner, label, log), m_label(label), m_log(log)
    {
    }
    bool PleaseBreakBeforeDeactivate() const override
    {
        m_log->Add(m_label + ":BreakBeforeDeactivate?");
        return RecordingComponent::PleaseBreakBeforeDeactivate();
    }

private:
    std::string m_label;
    HookLog* m_log;
};

TEST(Lifecycle, HooksRunInOrderThroughEveryState)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    AddRecording(object, "a", &log);
    object->ProvideComponent(new BreakAskedComponent(object, "b", &log));
    ObjectHandle handle = Customised(object);
    EXPECT_EQ((Log{"a:Provided", "b:Provided", "a:ConstructionComplete", "b:ConstructionComplete",
                   "a:CustomizationComplete", "b:CustomizationComplete"}),
              log.Take());
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"a:Initialize", "b:Initialize", "a:Activate", "b:Activate"}), log.Take());
    handle = ObjectHandle();
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((Log{"a:Deactivate", "b:BreakBeforeDeactivate?", "b:Deactivate", "a:Shutdown", "b:Shutdown", "a:~",
                   "b:~"}),
              log.Take());
}

// Deactivation and shutdown come before initialisation and activation in one Advance, so
// that what leaves is gone before what arrives starts.
TEST(Lifecycle, OneAdvanceEndsTheLeavingObjectBeforeTheArrivingOneStarts)
{
    HookLog log;
    ManagerScope manager;
    Object* leaving = NewObject("leaving");
    AddRecording(leaving, "old", &log);
    ObjectHandle leavingHandle = Live(leaving);
    Object* arriving = NewObject("arriving");
    AddRecording(arriving, "new", &log);
    ObjectHandle arrivingHandle = Customised(arriving);
    leavingHandle = ObjectHandle();
    log.Take();
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"old:Deactivate", "old:Shutdown", "new:Initialize", "new:Activate", "old:~"}), log.Take());
}

// An object customised but not yet initialised never went live: it shuts down without
// OnDeactivate and without being initialised.
TEST(Lifecycle, ACustomisedObjectEnactedBeforeInitialisationShutsDownWithoutOnDeactivate)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    AddRecording(object, "c", &log);
    ObjectHandle handle = Customised(object);
    ASSERT_EQ(Object::eCustomized, object->GetState());
    handle.RequestDeactivation();
    log.Take();
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((Log{"c:Shutdown", "c:~"}), log.Take());
}

// A component may end its own object; the host's handle then keeps the shut-down object,
// which has no parent and so stays in eShuttingDown until the handle goes.
TEST(Lifecycle, AComponentsRequestEndsItsObjectWhileTheHostHoldsIt)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    objtest::RecordingComponent* component = AddRecording(object, "c", &log);
    ObjectHandle handle = Live(object);
    log.Take();
    component->RequestMyObjectDeactivate();
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"c:Deactivate", "c:Shutdown"}), log.Take());
    EXPECT_EQ(Object::eShuttingDown, object->GetState());
    handle = ObjectHandle();
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((Log{"c:~"}), log.Take());
}

// A child made under a parent that is already shut down (held only by the host) must not
// stay live: it is asked to leave, so that parent and child can both be deleted.
TEST(Lifecycle, AChildMadeUnderAShutDownParentIsAskedToLeave)
{
    HookLog log;
    ManagerScope manager;
    Object* parent = NewObject("parent");
    AddRecording(parent, "p", &log);
    ObjectHandle parentHandle = Live(parent);
    parent->RequestDeactivation();
    manager->Advance();
    ASSERT_EQ(Object::eShuttingDown, parent->GetState());
    Object* child = NewObject("child", parent);
    AddRecording(child, "c", &log);
    ObjectHandle childHandle = Customised(child);
    log.Take();
    manager->Advance();
    EXPECT_EQ((Log{"c:Initialize", "c:Activate"}), log.Take());
    manager->Advance();
    EXPECT_EQ((Log{"c:Deactivate", "c:Shutdown"}), log.Take());
    EXPECT_EQ(Object::eDead, child->GetState());
    parentHandle = ObjectHandle();
    childHandle = ObjectHandle();
    for (int round = 0; round < 5 && manager->Advance() != 0; ++round)
    {
    }
    EXPECT_EQ(0u, manager->NumObjectsLeft());
    EXPECT_EQ((Log{"c:~", "p:~"}), log.Take());
}

TEST(Lifecycle, InitialiseRunsEveryComponentAndRetriesOnlyThoseNotDone)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    // The script makes "a" answer 0, then 2, then 1 once it is empty, so it is asked in three
    // advances. "b" answers 1 the first time and is not asked again. No component is activated,
    // and the object stays eCustomized, until both are done.
    AddRecording(object, "a", &log)->m_initAnswers = {0, 2};
    AddRecording(object, "b", &log);
    ObjectHandle handle = Customised(object);
    log.Take();
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"a:Initialize", "b:Initialize"}), log.Take());
    EXPECT_EQ(Object::eCustomized, object->GetState());
    manager->Advance();
    EXPECT_EQ((Log{"a:Initialize"}), log.Take());
    manager->Advance();
    EXPECT_EQ((Log{"a:Initialize", "a:Activate", "b:Activate"}), log.Take());
    EXPECT_TRUE(handle.IsLive());
}

TEST(Lifecycle, AChildGoesLiveOneAdvanceAfterItsParent)
{
    ManagerScope manager;
    Family family(nullptr, nullptr, nullptr);
    EXPECT_TRUE(family.parent->HasChildren());
    // The child completes first here, while the next test completes the parent first. In both, the
    // child gets no further than eInitialized during the advance that makes its parent live.
    family.childHandle.CustomizationComplete();
    family.parentHandle.CustomizationComplete();
    EXPECT_EQ(2u, manager->Advance());
    EXPECT_TRUE(family.parentHandle.IsLive());
    EXPECT_EQ(Object::eInitialized, family.child->GetState());
    EXPECT_EQ(2u, manager->Advance());
    EXPECT_TRUE(family.childHandle.IsLive());
}

TEST(Lifecycle, AWaitingChildIsDeactivatedWithoutOnDeactivate)
{
    HookLog log;
    ManagerScope manager;
    Family family(&log, nullptr, "c");
    family.parentHandle.CustomizationComplete();
    family.childHandle.CustomizationComplete();
    manager->Advance();
    ASSERT_EQ(Object::eInitialized, family.child->GetState());
    log.Take();
    // This also empties the handle, so no claim is left and a single advance can both enact the
    // request and delete the child.
    family.childHandle.RequestDeactivation();
    EXPECT_EQ(1u, manager->Advance());
    // OnDeactivate pairs with OnActivate, which never ran for this child. Shutdown pairs with
    // Initialize, which did run, so it is still called.
    EXPECT_EQ((Log{"c:Shutdown", "c:~"}), log.Take());
    EXPECT_FALSE(family.parent->HasChildren());
    // The child's claim on its parent must be gone once the child is deleted, or the parent would
    // be kept for good.
    EXPECT_EQ(0, family.parent->GetSysClaims());
}

TEST(Lifecycle, DroppingTheLastHandleWhileCustomisingDeletesWithoutHooksAndDetachesAtOnce)
{
    HookLog log;
    ManagerScope manager;
    Object* parent = NewObject("parent");
    ObjectHandle parentHandle = Live(parent);
    Object* child = NewObject("child", parent);
    AddRecording(child, "c", &log);
    child->ConstructionComplete();
    {
        // This is the only claim on the child, and it ends with the block. The release just queues
        // the child, which is why the parent still has it until the next advance.
        ObjectHandle childHandle(child);
    }
    EXPECT_TRUE(parent->HasChildren());
    EXPECT_EQ(1u, manager->Advance());
    // Customisation never completed, so neither Initialize nor Shutdown has run and the destructor
    // is all that follows. The one object left is the parent.
    EXPECT_EQ((Log{"c:Provided", "c:ConstructionComplete", "c:~"}), log.Take());
    EXPECT_FALSE(parent->HasChildren());
}

TEST(Lifecycle, AParentWaitsForItsChildAndIsDeletedAfterIt)
{
    HookLog log;
    ManagerScope manager;
    Family family(&log, "p", "c");
    family.parentHandle.CustomizationComplete();
    family.childHandle.CustomizationComplete();
    manager->Advance();
    manager->Advance();
    ASSERT_TRUE(family.childHandle.IsLive());
    family.parentHandle.RequestDeactivation();
    log.Take();
    // The parent runs its Deactivate hook and moves to eShuttingDown, but its Shutdown hook has to
    // wait for the child, so both objects are still counted.
    EXPECT_EQ(2u, manager->Advance());
    EXPECT_EQ((Log{"p:Deactivate"}), log.Take());
    EXPECT_EQ(Object::eShuttingDown, family.parent->GetState());
    // The child cannot be deleted while the host holds it, and the parent waits for the child, so
    // this handle would keep both.
    family.childHandle = ObjectHandle();
    // The number of rounds is bounded so that an object that never leaves fails the check below
    // instead of hanging the test.
    for (int round = 0; round < 5 && manager->Advance() != 0; ++round)
    {
    }
    EXPECT_EQ(0u, manager->NumObjectsLeft());
    const Log rest = log.Take();
    EXPECT_LT(IndexOf(rest, "c:Deactivate"), IndexOf(rest, "c:Shutdown"));
    EXPECT_LT(IndexOf(rest, "c:Shutdown"), IndexOf(rest, "p:Shutdown"));
    EXPECT_LT(IndexOf(rest, "c:~"), IndexOf(rest, "p:~"));
    // An index equal to the size means the entry is absent: the parent's Deactivate ran once,
    // earlier, and must not run again.
    EXPECT_EQ(rest.size(), IndexOf(rest, "p:Deactivate"));
    // Proves that the parent's destructor entry is really there. Without this check, the
    // comparison above would pass even if the parent had never been deleted.
    EXPECT_GT(rest.size(), IndexOf(rest, "p:~"));
}

TEST(Lifecycle, AShutdownHookAnsweringZeroKeepsTheObjectForThatManyAdvances)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    // Three zeros and then the default answer of 1 make four Shutdown calls. The first three
    // advances each leave one object and the fourth leaves none. Deactivate is not part of the
    // retry and is logged once.
    AddRecording(object, "c", &log)->m_shutdownAnswers = {0, 0, 0};
    ObjectHandle handle = Live(object);
    handle = ObjectHandle();
    log.Take();
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((Log{"c:Deactivate", "c:Shutdown", "c:Shutdown", "c:Shutdown", "c:Shutdown", "c:~"}), log.Take());
}

TEST(Lifecycle, DoubleRequestsAreEnactedOnce)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    AddRecording(object, "c", &log);
    ObjectHandle handle = Live(object);
    // The same deactivation is asked for three times, twice on the object and once through the
    // handle. Only one may be queued, so the log shows a single Deactivate. The handle's request
    // also gives up the last claim, which lets the next advance delete the object.
    object->RequestDeactivation();
    object->RequestMyObjectDeactivate();
    handle.RequestDeactivation();
    log.Take();
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((Log{"c:Deactivate", "c:Shutdown", "c:~"}), log.Take());
}

TEST(Lifecycle, CustomizationCompleteActsOnlyOnAnObjectStillCustomising)
{
    HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    AddRecording(object, "c", &log);
    ObjectHandle handle = Customised(object);
    // The object is already eCustomized here, and live at the later repeat. Both calls must leave
    // its state alone and must not run the hook again, so the count below is 1.
    handle.CustomizationComplete();
    EXPECT_EQ(1u, manager->Advance());
    handle.CustomizationComplete();
    EXPECT_TRUE(handle.IsLive());
    EXPECT_EQ(1u, manager->Advance());
    const Log entries = log.Take();
    EXPECT_EQ(1, std::count(entries.begin(), entries.end(), "c:CustomizationComplete"));

    // Once its deactivation is enacted, a late completion changes nothing.
    Object* late = NewObject("late");
    AddRecording(late, "l", &log);
    late->ConstructionComplete();
    ObjectHandle lateHandle(late);
    // The object is still customising, so enacting the request takes it straight to eDead without
    // Initialize or Shutdown. The handle keeps it from being deleted, which makes its state
    // readable after the advance.
    late->RequestDeactivation();
    manager->Advance();
    EXPECT_EQ(Object::eDead, late->GetState());
    lateHandle.CustomizationComplete();
    EXPECT_EQ(Object::eDead, late->GetState());
    // Two objects remain: the live one and the dead one that its handle still holds. That is also
    // why "l:~" is missing from the log.
    EXPECT_EQ(2u, manager->Advance());
    EXPECT_EQ((Log{"l:Provided", "l:ConstructionComplete"}), log.Take());
}

// A parent that dies before going live keeps its attached children safe: they are asked to
// leave, and it is deleted only after they have.
TEST(Lifecycle, AParentEnactedBeforeGoingLiveWaitsForItsAttachedChildren)
{
    HookLog log;
    ManagerScope manager;
    Object* parent = NewObject("parent");
    AddRecording(parent, "p", &log);
    parent->ConstructionComplete();
    ObjectHandle parentHandle(parent);
    Object* child = NewObject("child", parent);
    AddRecording(child, "c", &log);
    child->ConstructionComplete();
    ObjectHandle childHandle(child);
    // Only the child completes customisation, so it can go on to initialise while its parent
    // cannot.
    childHandle.CustomizationComplete();
    parentHandle = ObjectHandle(); // the parent is still customising
    log.Take();
    manager->Advance();
    EXPECT_EQ(Object::eDead, parent->GetState());
    EXPECT_TRUE(parent->HasChildren());
    // The child finds its parent dying: it goes live and is asked to leave.
    EXPECT_EQ((Log{"c:Initialize", "c:Activate"}), log.Take());
    manager->Advance(); // the child shuts down and holds a claim on its parent
    EXPECT_EQ((Log{"c:Deactivate", "c:Shutdown"}), log.Take());
    EXPECT_EQ(Object::eDead, child->GetState());
    // The child is dead but held by this handle, and the parent waits for the child, so neither
    // can be deleted before it is dropped. After that the child goes first.
    childHandle = ObjectHandle();
    for (int round = 0; round < 5 && manager->Advance() != 0; ++round)
    {
    }
    EXPECT_EQ((Log{"c:~", "p:~"}), log.Take());
}

// A component that takes and drops a handle on its object as soon as it is provided: the
// object's one deactivation is used up before the host holds it.
class EarlyHandleComponent : public objtest::RecordingComponent
{
public:
    using RecordingComponent::RecordingComponent;
    void OnProvided() override
    {
        RecordingComponent::OnProvided();
        // The claim count goes from 0 to 1 and back to 0 at the closing brace, and that release
        // queues the object while its construction is still incomplete.
        ObjectHandle handle = GetMyObjectHandle();
    }
};

TEST(Lifecycle, AnObjectDeletedBeforeItJoinedItsParentLeavesTheParentsClaimsAlone)
{
    HookLog log;
    ManagerScope manager;
    Object* parent = NewObject("parent");
    ObjectHandle parentHandle = Live(parent);
    Object* child = NewObject("child", parent);
    // ConstructionComplete is never called on this child, so it has not joined its parent and
    // there is nothing to undo there. Taking off a claim that was never added would bring the
    // parent's count below zero. The child pointer must not be used after the advance below.
    child->ProvideComponent(new EarlyHandleComponent(child, "c", &log));
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"c:Provided", "c:~"}), log.Take());
    EXPECT_EQ(0, parent->GetSysClaims());
    EXPECT_FALSE(parent->HasChildren());
}

TEST(Lifecycle, AnObjectDeadBeforeConstructionCompletedStaysOutOfTheSetsAndLeavesItsParent)
{
    HookLog log;
    ManagerScope manager;
    Object* parent = NewObject("parent");
    ObjectHandle parentHandle = Live(parent);
    Object* child = NewObject("child", parent);
    AddRecording(child, "c", &log);
    // The host drops its handle and takes another before construction completes.
    ObjectHandle hostHandle(child);
    // Dropping the first handle uses up the object's one deactivation. The second handle, taken
    // before the advance, keeps the dead object in memory for the calls that follow.
    hostHandle = ObjectHandle();
    hostHandle = ObjectHandle(child);
    manager->Advance();
    EXPECT_EQ(Object::eDead, child->GetState());
    // The construction hook still runs and is logged, but the object must stay eDead and must not
    // be listed as a child.
    child->ConstructionComplete();
    EXPECT_EQ(Object::eDead, child->GetState());
    EXPECT_FALSE(parent->HasChildren());
    hostHandle.CustomizationComplete();
    EXPECT_EQ(Object::eDead, child->GetState());
    // Deactivation has already been enacted, so this release has to lead to deletion without a new
    // request. The one object then left is the parent.
    hostHandle = ObjectHandle();
    EXPECT_EQ(1u, manager->Advance());
    EXPECT_EQ((Log{"c:Provided", "c:ConstructionComplete", "c:~"}), log.Take());
}

class HelperRecorder : public IInterfaceHelperObject
{
public:
    explicit HelperRecorder(HookLog* log) : m_log(log) {}
    // Logs differently for a null owner, so the test also proves that a helper is given a real
    // one.
    void Resolve(IComponentOwner* owner) override { m_log->Add(owner ? "resolve" : "resolve null"); }

private:
    HookLog* m_log;
};

TEST(Lifecycle, EveryHelperIsResolvedBeforeAnyConstructionHook)
{
    HookLog log;
    ManagerScope manager;
    HelperRecorder helper(&log);
    Object* object = NewObject("p");
    // One helper is registered with both components, which gives two "resolve" entries. Both come
    // before the first construction hook, so a hook can count on the helpers of every component in
    // the object being resolved, not just its own.
    AddRecording(object, "a", &log)->AddInterfaceHelper(&helper);
    AddRecording(object, "b", &log)->AddInterfaceHelper(&helper);
    log.Take();
    object->ConstructionComplete();
    EXPECT_EQ((Log{"resolve", "resolve", "a:ConstructionComplete", "b:ConstructionComplete"}), log.Take());
    // Nothing has claimed the object so far. Taking a handle and dropping it at the end of the
    // test queues the object while the manager still exists.
    ObjectHandle handle(object);
}
} // namespace
