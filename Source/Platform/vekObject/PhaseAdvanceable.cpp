#include "PhaseAdvanceable.h"

#include <algorithm>

std::vector<PhaseAdvanceable*> PhaseAdvanceable::s_advanceables;
std::vector<PhaseAdvanceable*> PhaseAdvanceable::s_newAdvanceables;
AtomicLock PhaseAdvanceable::s_lock{0};
AtomicLock PhaseAdvanceable::s_newAdvanceablesLock{0};

namespace
{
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
        for (PhaseAdvanceable* joining : s_newAdvanceables)
            if (std::find(s_advanceables.begin(), s_advanceables.end(), joining) == s_advanceables.end())
                s_advanceables.push_back(joining);
        s_newAdvanceables.clear();
    }
    size_t count = s_advanceables.size();
    size_t position = 0;
    while (position < count)
    {
        if (s_advanceables[position]->Tick(timeStep) == 0)
        {
            // The last entry within the count moves in and is called next.
            s_advanceables[position] = s_advanceables[count - 1];
            --count;
        }
        else
            ++position;
    }
    s_advanceables.resize(count);
}
