#include "ObjectManager.h"

#include "Object.h"

ObjectManager* ObjectManager::s_this = nullptr;
uint64_t ObjectManager::S_OBJECT_ID = 0;
AtomicLock ObjectManager::S_ID_LOCK{0};

namespace
{
// Holds two set locks, taken first then second and released in reverse.
class PairLock
{
public:
    PairLock(CriticalToken& first, CriticalToken& second) : m_first(first), m_second(second)
    {
        m_first.Lock();
        m_second.Lock();
    }
    ~PairLock()
    {
        m_second.Release();
        m_first.Release();
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

private:
    CriticalToken& m_first;
    CriticalToken& m_second;
};

class SetLock
{
public:
    explicit SetLock(CriticalToken& token) : m_token(token) { m_token.Lock(); }
    ~SetLock() { m_token.Release(); }
    SetLock(const SetLock&) = delete;
    SetLock& operator=(const SetLock&) = delete;

private:
    CriticalToken& m_token;
};

size_t SizeOf(ObjectManager::ObjectSet& set)
{
    SetLock lock(set.m_lock);
    return set.m_objects.size();
}
} // namespace

void ObjectManager::StaticInit()
{
    if (!s_this)
        s_this = new ObjectManager();
}

void ObjectManager::StaticShutdown()
{
    delete s_this;
    s_this = nullptr;
}

uint64_t ObjectManager::AllocateObjectID()
{
    AtomicScopeLock lock(S_ID_LOCK);
    return S_OBJECT_ID++;
}

ObjectManager::ObjectManager() = default;
ObjectManager::~ObjectManager() = default;

void ObjectManager::ObjectReadyToCustomize(Object* object)
{
    bool entered = false;
    {
        SetLock lock(customizing.m_lock);
        // The state is decided under this lock, as the enactment of an early deactivation
        // decides it: an object enacted before it got here is dead and stays out.
        if (object->_AdvanceState(Object::eConstructed, Object::eCustomizing))
        {
            customizing.m_objects.insert(object);
            entered = true;
        }
    }
    // A dead object must not stay attached, or its parent would wait for it for ever.
    if (!entered)
        if (Object* parent = object->m_parent)
            parent->RemoveChild(object);
}

bool ObjectManager::IsCustomizing(Object* object)
{
    SetLock lock(customizing.m_lock);
    return object->GetState() == Object::eCustomizing && customizing.m_objects.count(object) != 0;
}

bool ObjectManager::ObjectReadyToInit(Object* object)
{
    {
        SetLock lock(customizing.m_lock);
        if (customizing.m_objects.erase(object) == 0)
            return false;
        object->SetState(Object::eCustomized);
    }
    // Between the two locks the object is in no set; an enactment that finds it so
    // defers itself to the next Advance.
    SetLock lock(awaitingInit.m_lock);
    awaitingInit.m_objects.insert(object);
    return true;
}

void ObjectManager::ObjectForDeactivation(Object* object)
{
    SetLock lock(pendingDeactivation.m_lock);
    if (object->m_deactivationQueued || pendingDeactivation.m_objects.count(object) != 0)
        return;
    object->m_deactivationQueued = true;
    pendingDeactivation.m_objects.insert(object);
}

void ObjectManager::Enact_ObjectForDeactivation(Object* object)
{
    for (;;)
    {
        const Object::eLifecycleState state = object->GetState();
        if (state <= Object::eCustomizing)
        {
            PairLock locks(customizing.m_lock, toDelete.m_lock);
            // Construction may still move the state on (to eConstructed, or into the set);
            // decide again under the lock.
            const Object::eLifecycleState current = object->GetState();
            if (current > Object::eCustomizing || !object->_AdvanceState(current, Object::eDead))
                continue;
            customizing.m_objects.erase(object);
            toDelete.m_objects.insert(object);
            if (Object* parent = object->m_parent)
                parent->RemoveChild(object);
            m_enactedBeforeLive.push_back(object);
            return;
        }
        if (state == Object::eCustomized)
        {
            PairLock locks(awaitingInit.m_lock, shuttingDown.m_lock);
            if (awaitingInit.m_objects.erase(object) == 0)
            {
                // Still on its way from customizing to awaitingInit on another thread.
                m_deferred.push_back(object);
                return;
            }
            shuttingDown.m_objects.insert(object);
            object->SetState(Object::eShuttingDown);
            m_enactedBeforeLive.push_back(object);
            return;
        }
        if (state == Object::eInitialized)
        {
            bool done = false;
            {
                PairLock locks(awaitingInit.m_lock, shuttingDown.m_lock);
                if (awaitingInit.m_objects.erase(object) != 0)
                {
                    shuttingDown.m_objects.insert(object);
                    done = true;
                }
            }
            if (!done)
            {
                PairLock locks(initialized.m_lock, shuttingDown.m_lock);
                initialized.m_objects.erase(object);
                shuttingDown.m_objects.insert(object);
            }
            object->SetState(Object::eShuttingDown);
            m_enactedBeforeLive.push_back(object);
            return;
        }
        if (state == Object::eLive)
        {
            PairLock locks(live.m_lock, deactivating.m_lock);
            if (live.m_objects.erase(object) != 0)
            {
                deactivating.m_objects.insert(object);
                object->SetState(Object::eDeactivating);
            }
        }
        return;
    }
}

uint64_t ObjectManager::Advance()
{
    m_enactedBeforeLive.clear();
    m_deferred.clear();
    // The requests are taken out under the lock and enacted after it is released: hooks
    // request deactivation while phases hold set locks, so no set lock may be taken while
    // this one is held.
    {
        SetLock lock(pendingDeactivation.m_lock);
        m_enacting.swap(pendingDeactivation.m_objects);
    }
    if (!m_enacting.empty())
    {
        for (auto each = m_enacting.begin(); each != m_enacting.end(); each = m_enacting.erase(each))
            Enact_ObjectForDeactivation(*each);
        if (!m_deferred.empty())
        {
            SetLock lock(pendingDeactivation.m_lock);
            for (Object* object : m_deferred)
                pendingDeactivation.m_objects.insert(object);
        }
    }
    // Objects that died before going live may still have children attached (made while
    // they were customised); those are asked to leave too.
    for (Object* object : m_enactedBeforeLive)
        object->_ForEachChild([](Object* child) { child->RequestDeactivation(); });

    AdvanceDeactivations();
    AdvanceShutdowns();
    AdvanceInitialise();
    AdvanceActivations();
    AdvanceDeletions();

    m_objectsLeft = SizeOf(customizing) + SizeOf(awaitingInit) + SizeOf(initialized) + SizeOf(live) +
                    SizeOf(deactivating) + SizeOf(shuttingDown) + SizeOf(toDelete);
    return m_objectsLeft;
}

void ObjectManager::AdvanceDeactivations()
{
    PairLock locks(deactivating.m_lock, shuttingDown.m_lock);
    auto& objects = deactivating.m_objects;
    for (auto each = objects.begin(); each != objects.end();)
    {
        Object* object = *each;
        if (object->Deactivate())
        {
            shuttingDown.m_objects.insert(object);
            each = objects.erase(each);
        }
        else
            ++each;
    }
}

void ObjectManager::AdvanceShutdowns()
{
    PairLock locks(toDelete.m_lock, shuttingDown.m_lock);
    auto& objects = shuttingDown.m_objects;
    for (auto each = objects.begin(); each != objects.end();)
    {
        Object* object = *each;
        if (object->Shutdown())
        {
            toDelete.m_objects.insert(object);
            each = objects.erase(each);
        }
        else
            ++each;
    }
}

void ObjectManager::AdvanceInitialise()
{
    PairLock locks(awaitingInit.m_lock, initialized.m_lock);
    auto& objects = awaitingInit.m_objects;
    for (auto each = objects.begin(); each != objects.end();)
    {
        Object* object = *each;
        if (!object->Initialize())
        {
            ++each;
            continue;
        }
        Object* parent = object->m_parent;
        if (parent && parent->IsGoingLive())
        {
            ++each;
            continue;
        }
        initialized.m_objects.insert(object);
        each = objects.erase(each);
        if (parent && !parent->IsLive())
            object->RequestDeactivation();
    }
}

void ObjectManager::AdvanceActivations()
{
    PairLock locks(live.m_lock, initialized.m_lock);
    // Erased one by one: clearing would wipe every bucket of the set, each call.
    auto& objects = initialized.m_objects;
    for (auto each = objects.begin(); each != objects.end();)
    {
        Object* object = *each;
        object->Activate();
        live.m_objects.insert(object);
        each = objects.erase(each);
    }
}

void ObjectManager::AdvanceDeletions()
{
    SetLock lock(toDelete.m_lock);
    auto& objects = toDelete.m_objects;
    for (auto each = objects.begin(); each != objects.end();)
    {
        Object* object = *each;
        if (object->m_claims.load() + object->m_sysClaims.load() == 0 && !object->HasChildren())
        {
            each = objects.erase(each);
            delete object;
        }
        else
            ++each;
    }
}
