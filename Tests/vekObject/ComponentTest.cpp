#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <vekObject/ComponentFactory.h>
#include <vekXMLReader/XMLDocument.h>

#include "RecordingComponent.h"

using objtest::HookLog;
using objtest::RecordingComponent;

namespace
{
// An owner whose answers a test sets.
class FakeOwner : public Object
{
public:
    FakeOwner() : Object("owner", 0, nullptr) {}
};

struct BreakCase
{
    const char* value;
    bool initialize, shutdown, deactivate;
};

// The list is split at commas, each word is trimmed of blanks, tabs and newlines, and letter case
// is ignored. In the first row the empty word and "bogus" set nothing, yet the words around them
// still count. "Initialize Shutdown" has no comma, so it is one unknown word and sets no flag.
const BreakCase c_breakCases[] = {
    {" initialize , SHUTDOWN,,bogus , ", true, true, false},
    {"Deactivate", false, false, true},
    {"", false, false, false},
    {",,", false, false, false},
    {"\tShutdown\n", false, true, false},
    {"Initialize Shutdown", false, false, false},
};

TEST(ComponentBreaks, BreakOnSetsTheNamedFlags)
{
    for (const BreakCase& breakCase : c_breakCases)
    {
        FakeOwner owner;
        RecordingComponent component(&owner, "c", nullptr);
        component.SetAttribute("break_on", breakCase.value);
        EXPECT_EQ(breakCase.initialize, component.BreaksOnInitialize()) << breakCase.value;
        EXPECT_EQ(breakCase.shutdown, component.BreaksOnShutdown()) << breakCase.value;
        EXPECT_EQ(breakCase.deactivate, component.PleaseBreakBeforeDeactivate()) << breakCase.value;
    }
}

TEST(ComponentBreaks, TheAttributeNameIsTakenInAnyLetterCaseAndFlagsOnlyAdd)
{
    FakeOwner owner;
    RecordingComponent component(&owner, "c", nullptr);
    component.SetAttribute("BREAK_ON", "Deactivate");
    // This second list adds to the first one, so the deactivate flag set above must survive it.
    component.SetAttribute("Break_On", "Initialize");
    // Without its underscore this is a different attribute, so its value must not reach the
    // shutdown flag.
    component.SetAttribute("breakon", "Shutdown");
    EXPECT_TRUE(component.PleaseBreakBeforeDeactivate());
    EXPECT_TRUE(component.BreaksOnInitialize());
    EXPECT_FALSE(component.BreaksOnShutdown());
}

TEST(ComponentHooks, ExecInitializeAsksUntilOneAndNotWhileTheOwnerIsDying)
{
    HookLog log;
    FakeOwner owner;
    RecordingComponent component(&owner, "c", &log);
    // Only an answer of exactly 1 ends the asking: 0 and 2 are handed back to the caller, and the
    // hook runs again on the next call.
    component.m_initAnswers = {0, 2, 1};
    EXPECT_EQ(0, component._ExecInitialize());
    EXPECT_EQ(2, component._ExecInitialize());
    // A dying owner makes the call return 0 without running the hook, so the scripted 1 is still
    // unused when the state goes back to eCustomized.
    owner.SetState(Object::eDeactivating);
    EXPECT_EQ(0, component._ExecInitialize());
    owner.SetState(Object::eCustomized);
    EXPECT_EQ(1, component._ExecInitialize());
    // The hook has already answered 1 and that result is kept, so even a dead owner gets 1 with no
    // further hook call. Five calls therefore log three entries.
    owner.SetState(Object::eDead);
    EXPECT_EQ(1, component._ExecInitialize());
    EXPECT_EQ((std::vector<std::string>{"c:Initialize", "c:Initialize", "c:Initialize"}), log.Take());
}

TEST(ComponentHooks, ExecShutdownAsksUntilOneAlsoWhileDying)
{
    HookLog log;
    FakeOwner owner;
    owner.SetState(Object::eShuttingDown);
    RecordingComponent component(&owner, "c", &log);
    // Unlike initialising, shutdown must go on while the owner dies. The hook answers 0, then 3,
    // then 1 once the script has run out. The fourth call returns 1 without asking, which leaves
    // three log entries.
    component.m_shutdownAnswers = {0, 3};
    EXPECT_EQ(0, component._ExecShutdown());
    EXPECT_EQ(3, component._ExecShutdown());
    EXPECT_EQ(1, component._ExecShutdown());
    EXPECT_EQ(1, component._ExecShutdown());
    EXPECT_EQ(3u, log.Take().size());
}

TEST(ComponentHooks, OwnerQueriesReachTheOwner)
{
    FakeOwner owner;
    RecordingComponent component(&owner, "c", nullptr);
    EXPECT_EQ(static_cast<IComponentOwner*>(&owner), component.GetOwner());
    EXPECT_TRUE(component.MyObjectIsGoingLive());
    owner.SetState(Object::eLive);
    EXPECT_TRUE(component.MyObjectIsLive());
    owner.SetState(Object::eDead);
    EXPECT_TRUE(component.MyObjectIsDying());
    // The handle adds the single claim counted below. Being declared last, it is released before
    // the component and the owner are destroyed.
    ObjectHandle handle = component.GetMyObjectHandle();
    EXPECT_EQ(&owner, handle.Get());
    EXPECT_EQ(1, owner.GetClaims());
}

class TextProperty : public IPropertyBase
{
public:
    void ReadFromNode(XmlNode<char>* node) override
    {
        // Builds the string from pointer and length, so it does not depend on a terminator, and
        // the copy stays valid after the document is gone.
        m_text = std::string(node->Value(), node->ValueLen());
        ++m_reads;
    }
    std::string m_text;
    int m_reads = 0;
};

TEST(ComponentProperties, SetPropertyReachesTheLaterRegistrationOfAName)
{
    FakeOwner owner;
    RecordingComponent component(&owner, "c", nullptr);
    TextProperty first, second;
    component.Register("speed", &first);
    component.Register("speed", &second);
    char text[] = "<speed>12</speed>";
    XmlDocument<char> document;
    document.Parse<0>(text);
    // Property names are matched by exact letter case, unlike the break attribute. "Speed" and
    // "other" find no registration and are ignored, so one read in total reaches the second
    // property.
    component.SetProperty("speed", document.FirstNode());
    component.SetProperty("Speed", document.FirstNode());
    component.SetProperty("other", document.FirstNode());
    EXPECT_EQ(0, first.m_reads);
    EXPECT_EQ(1, second.m_reads);
    EXPECT_EQ("12", second.m_text);
}

class RecordingFactory : public ComponentFactoryBase
{
public:
    explicit RecordingFactory(const char* name) : ComponentFactoryBase(name) {}
    IComponent* CreateComponent(IComponentOwner* owner) override
    {
        auto* component = new RecordingComponent(owner, "made", nullptr, GetName());
        // The owner takes the component here and deletes it along with itself, so the returned
        // pointer is for use and not for deleting.
        owner->ProvideComponent(component);
        return component;
    }
};

// The registry is keyed by name alone. A second factory of the same name does not replace the
// first, but its destructor erases the name, after which the first is still alive and can no
// longer be found.
TEST(ComponentFactories, TheFirstFactoryOfANameWinsAndDestroyingTheSecondRemovesTheName)
{
    EXPECT_EQ(nullptr, ComponentFactoryBase::FindFactory("Mover"));
    auto first = std::make_unique<RecordingFactory>("Mover");
    EXPECT_EQ(first.get(), ComponentFactoryBase::FindFactory("Mover"));
    EXPECT_EQ(nullptr, ComponentFactoryBase::FindFactory("mover"));
    {
        RecordingFactory second("Mover");
        EXPECT_EQ(first.get(), ComponentFactoryBase::FindFactory("Mover"));
    }
    EXPECT_EQ(nullptr, ComponentFactoryBase::FindFactory("Mover"));
    // The name is already gone when the first factory is destroyed. That must do no harm and must
    // leave the name free for a new factory.
    first.reset();
    RecordingFactory again("Mover");
    EXPECT_EQ(&again, ComponentFactoryBase::FindFactory("Mover"));
}

// Notes, when it is provided, whether its object already lists it.
class JoinCheckingComponent : public RecordingComponent
{
public:
    using RecordingComponent::RecordingComponent;
    void OnProvided() override
    {
        const auto& listed = dynamic_cast<Object&>(*GetOwner()).GetComponents();
        m_listedWhenProvided = std::find(listed.begin(), listed.end(), this) != listed.end();
    }
    bool m_listedWhenProvided = false;
};

TEST(ComponentHooks, AComponentIsListedByItsObjectWhenItHearsOnProvided)
{
    Object object("p", 0, nullptr);
    auto* component = new JoinCheckingComponent(&object, "c", nullptr);
    object.ProvideComponent(component);
    EXPECT_TRUE(component->m_listedWhenProvided);
}

TEST(ComponentFactories, AFactorysComponentJoinsItsOwnerUnderTheFactorysName)
{
    RecordingFactory factory("Sensor");
    Object object("p", 0, nullptr);
    IComponent* component = factory.CreateComponent(&object);
    ASSERT_EQ(1u, object.GetComponents().size());
    EXPECT_EQ(component, object.GetComponents()[0]);
    EXPECT_STREQ("Sensor", component->GetTypeName());
}
} // namespace
