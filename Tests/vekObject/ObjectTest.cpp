/*
 * Checks the basic rules of objects, handles and the manager one at a time: what each state
 * answers, how claims are counted, how parents and children are linked, and how the manager starts
 * and stops. Several tests use stack objects with no manager running, so dropping a handle queues
 * nothing and the scope ends the object. Tests of real deactivation make the object with NewObject
 * under a ManagerScope and leave its deletion to Advance.
 */
#include <gtest/gtest.h>

#include <vekObject/ObjectManager.h>

#include "RecordingComponent.h"

using objtest::ManagerScope;
using objtest::NewObject;

namespace
{
struct StateCase
{
    Object::eLifecycleState state;
    bool goingLive, live, dying, initialized;
};

// Exactly one of going live, live and dying holds in each row. Initialized is separate: it turns
// true at eInitialized and stays true through every later state, eDead included.
const StateCase c_stateCases[] = {
    {Object::eConstructing, true, false, false, false},  {Object::eConstructed, true, false, false, false},
    {Object::eCustomizing, true, false, false, false},   {Object::eCustomized, true, false, false, false},
    {Object::eInitialized, true, false, false, true},    {Object::eLive, false, true, false, true},
    {Object::eDeactivating, false, false, true, true},   {Object::eDeactivated, false, false, true, true},
    {Object::eShuttingDown, false, false, true, true},   {Object::eDead, false, false, true, true},
};

TEST(ObjectStates, EachStateAnswersTheFourQueries)
{
    for (const StateCase& stateCase : c_stateCases)
    {
        Object object("p", 0, nullptr);
        object.SetState(stateCase.state);
        // Declared after the object, so it gives up its claim before the object is destroyed at
        // the end of each pass.
        ObjectHandle handle(&object);
        EXPECT_EQ(stateCase.goingLive, handle.IsGoingLive()) << stateCase.state;
        EXPECT_EQ(stateCase.live, handle.IsLive()) << stateCase.state;
        EXPECT_EQ(stateCase.dying, handle.IsDying()) << stateCase.state;
        EXPECT_EQ(stateCase.initialized, handle.IsInitialized()) << stateCase.state;
        EXPECT_EQ(int(stateCase.state), int(object.GetState()));
    }
}

// Pins the numbers because the order carries meaning: 0 to 4 are going live, 5 is live and 6 to 9
// are dying.
TEST(ObjectStates, StateValuesRunFromZeroToNine)
{
    EXPECT_EQ(0, int(Object::eConstructing));
    EXPECT_EQ(5, int(Object::eLive));
    EXPECT_EQ(9, int(Object::eDead));
}

TEST(ObjectHandleTest, EmptyHandleAnswersFalseAndDoesNothing)
{
    ObjectHandle handle;
    EXPECT_FALSE(handle.Exists());
    EXPECT_FALSE(handle.IsGoingLive());
    EXPECT_FALSE(handle.IsLive());
    EXPECT_FALSE(handle.IsDying());
    EXPECT_FALSE(handle.IsInitialized());
    // With no object behind the handle, both calls must simply return.
    handle.CustomizationComplete();
    handle.RequestDeactivation();
    EXPECT_FALSE(handle.Exists());
}

TEST(ObjectHandleTest, CopiesClaimAndTheLastReleaseQueuesOnce)
{
    ManagerScope manager;
    Object* object = NewObject("p");
    object->ConstructionComplete();
    {
        ObjectHandle handle(object);
        {
            ObjectHandle first = handle;
            ObjectHandle second = first;
            // One claim each for the handle, its copy and the copy of that copy. Leaving the inner
            // block takes two away.
            EXPECT_EQ(3, object->GetClaims());
        }
        EXPECT_EQ(1, object->GetClaims());
    }
    EXPECT_EQ(0, object->GetClaims());
    // The release queued it; the enactment deletes it (it was never customised).
    EXPECT_EQ(0u, manager->Advance());
}

TEST(ObjectHandleTest, RequestDeactivationEmptiesTheHandleAndQueuesOnce)
{
    objtest::HookLog log;
    ManagerScope manager;
    Object* object = NewObject("p");
    objtest::AddRecording(object, "c", &log);
    object->ConstructionComplete();
    ObjectHandle keep(object);
    keep.CustomizationComplete();
    EXPECT_EQ(1u, manager->Advance());
    ObjectHandle handle = keep;
    handle.RequestDeactivation();
    EXPECT_FALSE(handle.Exists());
    // The request gave up the claim of its own handle only, so the one still counted belongs to
    // the other handle and the object stays valid.
    EXPECT_EQ(1, object->GetClaims());
    keep = ObjectHandle(); // the last claim: already queued, not queued again
    log.Take();
    EXPECT_EQ(0u, manager->Advance());
    EXPECT_EQ((std::vector<std::string>{"c:Deactivate", "c:Shutdown", "c:~"}), log.Take());
}

TEST(ObjectTest, GetParentAnswersTheParentElseTheOwnerElseNull)
{
    Object parent("parent", 0, nullptr);
    Object child("child", 1, &parent);
    // This constructor takes an owner in place of a parent object, and GetParent falls back to
    // that owner when there is no parent.
    Object owned(static_cast<IComponentOwner*>(&parent), "owned", 2);
    EXPECT_EQ(static_cast<IComponentOwner*>(&parent), child.GetParent());
    EXPECT_EQ(static_cast<IComponentOwner*>(&parent), owned.GetParent());
    EXPECT_EQ(nullptr, parent.GetParent());
    EXPECT_EQ("owned", owned.GetPrototypeName());
    EXPECT_EQ(2u, owned.GetID());
}

TEST(ObjectTest, RemoveChildDetachesOnceAndDropsTheParentsClaim)
{
    Object parent("parent", 0, nullptr);
    Object child("child", 1, nullptr);
    // Adding the child by hand puts a system claim on it, which is counted apart from the claims
    // of handles.
    parent.AddChild(&child);
    EXPECT_EQ(&parent, child.GetParentObject());
    EXPECT_EQ(1, child.GetSysClaims());
    parent.RemoveChild(&child);
    EXPECT_EQ(nullptr, child.GetParentObject());
    EXPECT_EQ(0, child.GetSysClaims());
    EXPECT_FALSE(parent.HasChildren());
    // The child is no longer attached, so a second removal must change nothing. Otherwise its
    // claim count would drop to -1.
    parent.RemoveChild(&child);
    EXPECT_EQ(0, child.GetSysClaims());
}

TEST(ObjectTest, ASecondRegistrationOfAnIdKeepsTheFirst)
{
    Object object("p", 0, nullptr);
    // These addresses are made up to tell the two registrations apart. They are only compared and
    // must never be dereferenced.
    auto* first = reinterpret_cast<IInterface*>(0x10);
    auto* second = reinterpret_cast<IInterface*>(0x20);
    object.RegisterInterface(7, first);
    object.RegisterInterface(7, second);
    EXPECT_EQ(first, object.FetchInterfaceForID(7));
    EXPECT_EQ(nullptr, object.FetchInterfaceForID(8));
    EXPECT_EQ(static_cast<IInterfaceProvider*>(&object), object.GetInterfaceProvider());
}

TEST(ObjectManagerTest, IdsCountFromZeroAcrossShutdowns)
{
    // Ids need no manager, and the counter belongs to the process and is not reset by a shutdown.
    // The expected 0 therefore holds only if nothing in the same run has allocated an id before
    // this test.
    EXPECT_EQ(0u, ObjectManager::AllocateObjectID());
    ObjectManager::StaticInit();
    EXPECT_EQ(1u, ObjectManager::AllocateObjectID());
    ObjectManager::StaticShutdown();
    // A repeated shutdown finds no manager and must do nothing.
    ObjectManager::StaticShutdown();
    ObjectManager::StaticInit();
    EXPECT_EQ(2u, ObjectManager::AllocateObjectID());
    ObjectManager::StaticShutdown();
}

TEST(ObjectManagerTest, StaticInitKeepsTheManagerThatExists)
{
    ObjectManager::StaticInit();
    ObjectManager* first = ObjectManager::s_this;
    ObjectManager::StaticInit();
    EXPECT_EQ(first, ObjectManager::s_this);
    EXPECT_EQ(0u, first->NumObjectsLeft());
    EXPECT_EQ(0u, first->Advance());
    // Starts are not counted: one shutdown ends the manager even after two calls to StaticInit.
    ObjectManager::StaticShutdown();
    EXPECT_EQ(nullptr, ObjectManager::s_this);
}

TEST(ObjectManagerTest, CallsThatNeedTheManagerSkipItWhenNoneExists)
{
    objtest::HookLog log;
    Object* object = new Object("p", 0, nullptr);
    objtest::AddRecording(object, "c", &log);
    object->ConstructionComplete();
    // With no manager to take the object on, it stays in eConstructed, and the customisation and
    // deactivation calls below leave it there.
    EXPECT_EQ(Object::eConstructed, object->GetState());
    {
        ObjectHandle handle(object);
        handle.CustomizationComplete();
        ObjectHandle other = handle;
        other.RequestDeactivation();
    }
    object->RequestMyObjectDeactivate();
    EXPECT_EQ(Object::eConstructed, object->GetState());
    // Nothing was queued, so the test has to delete the object itself. It may do so only after the
    // block above has released both handles. The component is deleted with it, which gives the
    // final "c:~".
    delete object;
    EXPECT_EQ((std::vector<std::string>{"c:Provided", "c:ConstructionComplete", "c:~"}), log.Take());
}
} // namespace
