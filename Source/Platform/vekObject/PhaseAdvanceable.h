#pragma once

#include <vector>

#include <vekCore/Locks.h>

#include "vekObjectExport.h"

// A host object called once per step of the host's loop. Activate registers it (from any
// thread, also from inside a Tick: it joins at the next pass); a Tick answering 0 leaves
// the list. Deactivate must not be called from inside a Tick (the pass holds the list
// lock). A tickable must be deactivated, or have answered 0, before it is destroyed.
class VEKOBJECT_API PhaseAdvanceable
{
public:
    PhaseAdvanceable() = default;

    // 0 asks to be dropped; any other answer stays.
    virtual int Tick(float timeStep) = 0;

    void Activate();
    void Deactivate();

    // One pass over every registered tickable, on one thread.
    static void AdvanceAll(float timeStep);

    static std::vector<PhaseAdvanceable*> s_advanceables;
    static std::vector<PhaseAdvanceable*> s_newAdvanceables;
    static AtomicLock s_lock;
    static AtomicLock s_newAdvanceablesLock;

protected:
    ~PhaseAdvanceable() = default;
};
