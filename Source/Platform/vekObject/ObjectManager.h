#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include <vekCore/Locks.h>

#include "vekObjectExport.h"

class Object;

// Moves objects through their lifecycle. Every constructed object sits in one of the
// lifecycle sets; Advance, on one thread, enacts deactivation requests and runs the
// phases. Each set has its own lock; a move between two takes both in a fixed order:
// customizing/toDelete, awaitingInit/shuttingDown, initialized/shuttingDown,
// live/deactivating, deactivating/shuttingDown, toDelete/shuttingDown,
// awaitingInit/initialized, live/initialized (first, second).
class VEKOBJECT_API ObjectManager
{
public:
    struct ObjectSet
    {
        std::unordered_set<Object*> m_objects;
        CriticalToken m_lock;
    };

    static void StaticInit();
    // Objects still in the sets are neither told nor deleted.
    static void StaticShutdown();
    static uint64_t AllocateObjectID();

    static ObjectManager* s_this;
    static uint64_t S_OBJECT_ID;
    static AtomicLock S_ID_LOCK;

    ObjectManager();
    ~ObjectManager();
    ObjectManager(const ObjectManager&) = delete;
    ObjectManager& operator=(const ObjectManager&) = delete;

    uint64_t NumObjectsLeft() const noexcept { return m_objectsLeft; }
    // One pass over every phase; answers the objects left in the sets, pending
    // deactivation requests not counted.
    uint64_t Advance();

    void ObjectReadyToCustomize(Object* object);
    // False when the object was no longer waiting for its customisation.
    bool ObjectReadyToInit(Object* object);
    void ObjectForDeactivation(Object* object);

    void Enact_ObjectForDeactivation(Object* object);
    void AdvanceDeactivations();
    void AdvanceShutdowns();
    void AdvanceInitialise();
    void AdvanceActivations();
    void AdvanceDeletions();

    // Whether the object still waits for its customisation (decided under the set's lock).
    bool IsCustomizing(Object* object);

private:
    ObjectSet pendingDeactivation;
    ObjectSet customizing;
    ObjectSet awaitingInit;
    ObjectSet initialized;
    ObjectSet live;
    ObjectSet deactivating;
    ObjectSet shuttingDown;
    ObjectSet toDelete;
    uint64_t m_objectsLeft = 0;

    // Scratch of Advance, kept so that a pass allocates nothing: the requests being
    // enacted, the objects enacted before they went live, and those whose enactment
    // waits for the next pass.
    std::unordered_set<Object*> m_enacting;
    std::vector<Object*> m_enactedBeforeLive;
    std::vector<Object*> m_deferred;
};
