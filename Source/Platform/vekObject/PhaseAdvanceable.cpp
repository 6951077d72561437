#include "PhaseAdvanceable.h"

#include <algorithm>
#include <unordered_set>

std::vector<PhaseAdvanceable*> PhaseAdvanceable::s_advanceables;
std::vector<PhaseAdvanceable*> PhaseAdvanceable::s_newAdvanceables;
AtomicLock PhaseAdvanceable::s_lock{0};
AtomicLock PhaseAdvanceable::s_newAdvanceablesLock{0};

namespace
{
// Up to this many joining tickables are each looked up in the list.
constexpr size_t c_linearJoins = 16;

void EraseFirst(std::vector<PhaseAdvanceable*>& list, PhaseAdvanceable* entry)
{
    const auto found = std::find(list.begin(), list.end(), entry);
    if (found != list.end())
        list.erase(found);
}
} // namespace

void PhaseAdvanceable::Activate()
{
    AtomicScopeLock lock(s_newAdvanceablesLock);
    s_newAdvanceables.push_back(this);
}

void PhaseAdvanceable::Deactivate()
{
    AtomicScopeLock listLock(s_lock);
    AtomicScopeLock newLock(s_newAdvanceablesLock);
    EraseFirst(s_advanceables, this);
    EraseFirst(s_newAdvanceables, this);
}

void PhaseAdvanceable::AdvanceAll(float timeStep)
{
    AtomicScopeLock listLock(s_lock);
    {
        // Released before the first Tick, so that a Tick may register another tickable.
        AtomicScopeLock newLock(s_newAdvanceablesLock);
        if (s_newAdvanceables.size() <= c_linearJoins)
        {
            for (PhaseAdvanceable* joining : s_newAdvanceables)
                if (std::find(s_advanceables.begin(), s_advanceables.end(), joining) == s_advanceables.end())
                    s_advanceables.push_back(joining);
        }
        else
        {
            // Many joining at once: one pass over the list instead of one search each.
            std::unordered_set<PhaseAdvanceable*> present(s_advanceables.begin(), s_advanceables.end());
            for (PhaseAdvanceable* joining : s_newAdvanceables)
                if (present.insert(joining).second)
                    s_advanceables.push_back(joining);
        }
        s_newAdvanceables.clear();
    }
    // No Tick can change the list while the pass holds its lock, so its storage is read once.
    PhaseAdvanceable** const entries = s_advanceables.data();
    size_t count = s_advanceables.size();
    size_t position = 0;
    while (position < count)
    {
        if (entries[position]->Tick(timeStep) == 0)
        {
            // The last entry within the count moves in and is called next.
            entries[position] = entries[count - 1];
            --count;
        }
        else
            ++position;
    }
    s_advanceables.resize(count);
}
