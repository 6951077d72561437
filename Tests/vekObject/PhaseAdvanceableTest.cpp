/*
 * Fills the static lists of PhaseAdvanceable with named test objects, runs passes over them and
 * compares the order of the calls, which Tick logs in one shared vector. An activated object waits
 * in s_newAdvanceables and is called out of s_advanceables from the next pass on. The answer 1
 * keeps its entry there and 0 drops it. Both lists outlive a test, so the objects take themselves
 * out when destroyed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vekObject/PhaseAdvanceable.h>

namespace
{
std::vector<std::string> g_calls;

class Tickable : public PhaseAdvanceable
{
public:
    // With no answers Tick returns 1 each time; {0} drops the object at its first call, and later
    // calls get 1 again.
    explicit Tickable(std::string name, std::deque<int> answers = {}) : m_name(std::move(name)), m_answers(answers) {}
    int Tick(float timeStep) override
    {
        g_calls.push_back(m_name);
        m_lastStep = timeStep;
        // Runs before the answer is taken, so the hook acts while the entry of this call is not
        // yet dropped.
        if (m_onTick)
            m_onTick();
        if (m_answers.empty())
            return 1;
        const int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }
    // Without this the static lists would keep a pointer to a dead object for the next test's pass
    // to call.
    ~Tickable() { Deactivate(); }

    std::string m_name;
    std::deque<int> m_answers;
    float m_lastStep = 0;
    std::function<void()> m_onTick;
};

std::vector<std::string> Pass(float step = 0.5f)
{
    g_calls.clear();
    PhaseAdvanceable::AdvanceAll(step);
    return g_calls;
}

using Calls = std::vector<std::string>;

TEST(Tickables, NothingIsCalledWhenBothListsAreEmpty)
{
    EXPECT_EQ(Calls{}, Pass());
}

TEST(Tickables, ADropMovesTheLastEntryInAndCallsItNext)
{
    Tickable a("A"), b("B", {0}), c("C"), d("D");
    for (Tickable* each : {&a, &b, &c, &d})
        each->Activate();
    // B answers 0 in slot 1, so D moves from the end into that slot and is called there, before C
    // in slot 2.
    EXPECT_EQ((Calls{"A", "B", "D", "C"}), Pass(0.25f));
    EXPECT_EQ(0.25f, d.m_lastStep);
    EXPECT_EQ((std::vector<PhaseAdvanceable*>{&a, &d, &c}), PhaseAdvanceable::s_advanceables);
    EXPECT_EQ((Calls{"A", "D", "C"}), Pass());
}

TEST(Tickables, TwoActivationsCallOncePerPassAndOneDeactivationLeavesOne)
{
    Tickable a("A");
    a.Activate();
    a.Activate();
    EXPECT_EQ((Calls{"A"}), Pass());
    Tickable b("B");
    b.Activate();
    b.Activate();
    // Both activations of b are still waiting here; one is removed, and the other is enough for B
    // to join.
    b.Deactivate();
    EXPECT_EQ((Calls{"A", "B"}), Pass());
    EXPECT_EQ((Calls{"A", "B"}), Pass());
}

// Unlike a drop by Tick, a deactivation keeps the order of the rest, in both lists.
TEST(Tickables, DeactivationKeepsTheOthersInOrder)
{
    Tickable a("A"), b("B"), c("C"), d("D");
    for (Tickable* each : {&a, &b, &c, &d})
        each->Activate();
    Pass();
    b.Deactivate();
    EXPECT_EQ((Calls{"A", "C", "D"}), Pass());
    EXPECT_EQ((std::vector<PhaseAdvanceable*>{&a, &c, &d}), PhaseAdvanceable::s_advanceables);
    a.Deactivate();
    c.Deactivate();
    d.Deactivate();

    for (Tickable* each : {&a, &b, &c, &d})
        each->Activate();
    // No pass has run since the activations, so this removes a waiting entry.
    a.Deactivate();
    EXPECT_EQ((std::vector<PhaseAdvanceable*>{&b, &c, &d}), PhaseAdvanceable::s_newAdvanceables);
    EXPECT_EQ((Calls{"B", "C", "D"}), Pass());
}

TEST(Tickables, ADroppedTickableReturnsOnlyWhenActivatedAgainFromTheNextPass)
{
    Tickable a("A", {0});
    Tickable b("B");
    a.Activate();
    b.Activate();
    a.m_onTick = [&] { a.Activate(); };
    // A activates itself during its call, then the answer 0 drops the old entry; the new one joins
    // behind B.
    EXPECT_EQ((Calls{"A", "B"}), Pass());
    a.m_onTick = nullptr;
    EXPECT_EQ((Calls{"B", "A"}), Pass());
}

TEST(Tickables, TheLastEntryDroppingEndsThePassOneShorter)
{
    Tickable a("A"), b("B", {0});
    a.Activate();
    b.Activate();
    EXPECT_EQ((Calls{"A", "B"}), Pass());
    EXPECT_EQ(1u, PhaseAdvanceable::s_advanceables.size());
}

TEST(Tickables, WhenEveryEntryDropsEachIsCalledOnceAndTheListEndsEmpty)
{
    Tickable a("A", {0}), b("B", {0}), c("C", {0});
    for (Tickable* each : {&a, &b, &c})
        each->Activate();
    // A drops and C takes slot 0, C drops and B takes it, then B drops.
    EXPECT_EQ((Calls{"A", "C", "B"}), Pass());
    EXPECT_TRUE(PhaseAdvanceable::s_advanceables.empty());
    EXPECT_EQ(Calls{}, Pass());
}

TEST(Tickables, ATickMayRegisterAnotherThatJoinsAtTheNextPass)
{
    Tickable a("A"), late("Late");
    a.m_onTick = [&] {
        late.Activate();
        a.m_onTick = nullptr;
    };
    a.Activate();
    EXPECT_EQ((Calls{"A"}), Pass());
    EXPECT_EQ((Calls{"A", "Late"}), Pass());
}
} // namespace

namespace
{
TEST(Tickables, ManyJoiningAtOnceKeepTheirOrderAndJoinOnce)
{
    std::vector<std::unique_ptr<Tickable>> many;
    Calls expected;
    for (int index = 0; index < 40; ++index)
    {
        many.push_back(std::make_unique<Tickable>(std::to_string(index)));
        expected.push_back(std::to_string(index));
    }
    many[0]->Activate();
    EXPECT_EQ((Calls{"0"}), Pass());
    for (auto& each : many)
        each->Activate();
    // Entry 0 is already running and entry 5 now waits twice, yet each name is expected once, from
    // 0 to 39.
    many[5]->Activate();
    EXPECT_EQ(expected, Pass());
}
} // namespace
