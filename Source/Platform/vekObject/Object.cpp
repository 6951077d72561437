#include "Object.h"

#include "ComponentBase.h"
#include "ObjectManager.h"

IInterface* InterfaceStore::FetchInterfaceForID(uint32_t id) const
{
    const auto found = m_interfaces.find(id);
    return found == m_interfaces.end() ? nullptr : found->second;
}

InterfaceStore::~InterfaceStore()
{
    m_interfaces.clear();
}

Object::Object(const std::string& prototypeName, unsigned long id, Object* parent)
    : m_prototypeName(prototypeName), m_id(id), m_parent(parent)
{
}

Object::Object(IComponentOwner* owner, const std::string& prototypeName, unsigned long id)
    : m_prototypeName(prototypeName), m_id(id), m_owner(owner)
{
}

Object::~Object()
{
    if (Object* parent = m_parent)
    {
        if (!m_detachedFromParent)
            parent->RemoveChild(this);
        // Only the link that Shutdown restored after detaching carries a claim on the
        // parent; an object that never joined its parent holds none.
        if (m_detachedFromParent && m_parent)
            m_parent->SysRelease();
        m_parent = nullptr;
    }
    for (IComponent* component : m_components)
        delete component;
    m_components.clear();
    m_children.clear();
    m_interfaces.clear();
}

bool Object::IsGoingLive() const
{
    return m_state.load() < eLive;
}

bool Object::IsLive() const
{
    return m_state.load() == eLive;
}

bool Object::IsDying() const
{
    return m_state.load() > eLive;
}

bool Object::IsInitialized() const
{
    return m_state.load() > eCustomized;
}

void Object::ProvideComponent(IComponent* component)
{
    m_components.push_back(component);
    if (component)
        component->OnProvided();
}

void Object::RegisterInterface(unsigned id, IInterface* provided)
{
    m_interfaces.emplace(id, provided);
}

IInterfaceProvider* Object::GetInterfaceProvider()
{
    return this;
}

ObjectHandle Object::GetMyObjectHandle()
{
    return GetHandle();
}

ObjectHandle Object::GetHandle()
{
    return ObjectHandle(this);
}

IComponentOwner* Object::GetParent()
{
    if (m_parent)
        return m_parent;
    return m_owner;
}

void Object::RequestMyObjectDeactivate()
{
    RequestDeactivation();
}

std::string Object::GetPrototypeName() const
{
    return m_prototypeName;
}

void Object::Claim() noexcept
{
    m_claims.fetch_add(1);
}

void Object::Release()
{
    // The last claim is dropped only after the object has been queued: until then the
    // claim keeps the manager from deleting the object under this thread.
    int64_t claims = m_claims.load();
    while (claims > 1)
        if (m_claims.compare_exchange_weak(claims, claims - 1))
            return;
    if (claims == 1)
        if (ObjectManager* manager = ObjectManager::s_this)
            manager->ObjectForDeactivation(this);
    m_claims.fetch_sub(1);
}

void Object::SysClaim() noexcept
{
    m_sysClaims.fetch_add(1);
}

void Object::SysRelease() noexcept
{
    m_sysClaims.fetch_sub(1);
}

void Object::SetState(eLifecycleState state) noexcept
{
    m_state.exchange(state);
}

Object::eLifecycleState Object::GetState() const noexcept
{
    return static_cast<eLifecycleState>(m_state.load());
}

bool Object::_AdvanceState(eLifecycleState from, eLifecycleState to) noexcept
{
    int64_t expected = from;
    return m_state.compare_exchange_strong(expected, to);
}

void Object::RequestDeactivation()
{
    if (ObjectManager* manager = ObjectManager::s_this)
        manager->ObjectForDeactivation(this);
}

void Object::AddChild(Object* child)
{
    AtomicScopeLock lock(m_childLock);
    child->SysClaim();
    m_children.insert(child);
    child->m_parent = this;
}

void Object::RemoveChild(Object* child)
{
    AtomicScopeLock lock(m_childLock);
    const auto found = m_children.find(child);
    if (found == m_children.end())
        return;
    child->m_parent = nullptr;
    child->m_detachedFromParent = true;
    child->SysRelease();
    m_children.erase(found);
}

bool Object::HasChildren()
{
    AtomicScopeLock lock(m_childLock);
    return !m_children.empty();
}

void Object::ConstructionComplete()
{
    // A parent's deactivation may reach this object as soon as it has joined; the
    // claim keeps the manager from deleting it before this call returns. It is dropped
    // without queueing anything, as no handle was released.
    m_claims.fetch_add(1);
    if (m_parent)
        m_parent->AddChild(this);
    for (IComponent* component : m_components)
        if (component)
            component->ResolveInterfaceHelpers();
    for (IComponent* component : m_components)
        if (component)
            component->OnConstructionComplete();
    // An object whose deactivation was enacted meanwhile is dead already and stays so.
    _AdvanceState(eConstructing, eConstructed);
    if (ObjectManager* manager = ObjectManager::s_this)
        manager->ObjectReadyToCustomize(this);
    m_claims.fetch_sub(1);
}

void Object::CustomizationComplete()
{
    ObjectManager* manager = ObjectManager::s_this;
    // Only an object that still waits for its customisation is customised, once.
    if (!manager || !manager->IsCustomizing(this))
        return;
    for (IComponent* component : m_components)
        if (component)
            component->OnCustomizationComplete();
    manager->ObjectReadyToInit(this);
}

bool Object::Initialize()
{
    if (GetState() == eInitialized)
        return true;
    bool allDone = true;
    for (IComponent* component : m_components)
        if (component && component->_ExecInitialize() != 1)
            allDone = false;
    if (!allDone)
        return false;
    SetState(eInitialized);
    return true;
}

void Object::Activate()
{
    for (IComponent* component : m_components)
        if (component)
            component->OnActivate();
    SetState(eLive);
}

bool Object::Deactivate()
{
    _ForEachChild([](Object* child) { child->RequestDeactivation(); });
    for (IComponent* component : m_components)
    {
        if (!component)
            continue;
        (void)component->PleaseBreakBeforeDeactivate();
        component->OnDeactivate();
    }
    SetState(eDeactivated);
    return true;
}

bool Object::Shutdown()
{
    if (GetState() != eShuttingDown)
        SetState(eShuttingDown);
    if (HasChildren())
        return false;
    bool allDone = true;
    for (IComponent* component : m_components)
        if (component && component->_ExecShutdown() != 1)
            allDone = false;
    if (!allDone)
        return false;
    if (Object* parent = m_parent)
    {
        parent->RemoveChild(this);
        // From here this object holds a claim on its parent until its destructor.
        m_parent = parent;
        parent->SysClaim();
        SetState(eDead);
    }
    return true;
}
