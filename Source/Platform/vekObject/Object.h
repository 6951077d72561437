#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <vekCore/Locks.h>
#include <vekCore/NoCopy.h>

#include "ObjectHandle.h"
#include "vekObjectExport.h"

class IInterface; // the host's; only stored and handed back
class IComponent;
class ObjectManager;

class IInterfaceProvider
{
public:
    virtual IInterface* FetchInterfaceForID(uint32_t id) const = 0;

protected:
    ~IInterfaceProvider() = default;
};

// The interfaces an object's components publish, by id; they are not owned.
class VEKOBJECT_API InterfaceStore : public IInterfaceProvider
{
public:
    IInterface* FetchInterfaceForID(uint32_t id) const override;
    virtual ~InterfaceStore();

protected:
    std::unordered_map<uint32_t, IInterface*> m_interfaces;
};

// What an object offers its components. Nobody deletes an object through it.
class IComponentOwner
{
public:
    virtual void ProvideComponent(IComponent* component) = 0;
    virtual void RegisterInterface(unsigned id, IInterface* provided) = 0;
    virtual IInterfaceProvider* GetInterfaceProvider() = 0;
    virtual ObjectHandle GetMyObjectHandle() = 0;
    virtual IComponentOwner* GetParent() = 0;
    virtual void RequestMyObjectDeactivate() = 0;
    virtual bool IsGoingLive() const = 0;
    virtual bool IsLive() const = 0;
    virtual bool IsDying() const = 0;
    virtual std::string GetPrototypeName() const = 0;

protected:
    ~IComponentOwner() = default;
};

// An empty shell filled with components. It owns them, keeps their interfaces and its
// children, and counts two kinds of claims: handle claims and the framework's claims for
// links between parent and child. Only the object manager deletes objects, once both
// counts are zero and no child is attached.
class VEKOBJECT_API Object : public InterfaceStore, public IComponentOwner, private NoCopy
{
public:
    enum eLifecycleState : int64_t
    {
        eConstructing = 0,
        eConstructed = 1,
        eCustomizing = 2,
        eCustomized = 3,
        eInitialized = 4,
        eLive = 5,
        eDeactivating = 6,
        eDeactivated = 7,
        eShuttingDown = 8,
        eDead = 9,
    };

    Object(const std::string& prototypeName, unsigned long id, Object* parent);
    Object(IComponentOwner* owner, const std::string& prototypeName, unsigned long id);
    ~Object() override;

    bool IsGoingLive() const override;
    bool IsLive() const override;
    bool IsDying() const override;
    virtual bool IsInitialized() const;
    void ProvideComponent(IComponent* component) override;
    // A second registration of an id is refused; the first interface stays.
    void RegisterInterface(unsigned id, IInterface* provided) override;
    IInterfaceProvider* GetInterfaceProvider() override;
    ObjectHandle GetMyObjectHandle() override;
    IComponentOwner* GetParent() override;
    void RequestMyObjectDeactivate() override;
    std::string GetPrototypeName() const override;

    ObjectHandle GetHandle();
    void Claim() noexcept;
    void Release();
    void SysClaim() noexcept;
    void SysRelease() noexcept;
    void SetState(eLifecycleState state) noexcept;
    eLifecycleState GetState() const noexcept;
    void RequestDeactivation();

    void AddChild(Object* child);
    void RemoveChild(Object* child);

    // Lifecycle steps; the object manager runs all but the first two.
    void ConstructionComplete();
    void CustomizationComplete();
    bool Initialize();
    void Activate();
    bool Deactivate();
    bool Shutdown();

    unsigned long GetID() const noexcept { return static_cast<unsigned long>(m_id); }
    Object* GetParentObject() const noexcept { return m_parent; }
    const std::vector<IComponent*>& GetComponents() const noexcept { return m_components; }
    int64_t GetClaims() const noexcept { return m_claims.load(); }
    int64_t GetSysClaims() const noexcept { return m_sysClaims.load(); }
    bool HasChildren();

private:
    friend class ObjectManager;

    // Moves the state from one value to the next only when it still holds the first.
    bool _AdvanceState(eLifecycleState from, eLifecycleState to) noexcept;
    // Runs fn for every child while the child lock is held.
    template <class Fn>
    void _ForEachChild(Fn fn);

    std::vector<IComponent*> m_components;
    std::atomic<int64_t> m_claims{0};
    std::atomic<int64_t> m_sysClaims{0};
    std::string m_prototypeName;
    uint64_t m_id;
    IComponentOwner* m_owner = nullptr;
    Object* m_parent = nullptr;
    AtomicLock m_childLock{0};
    std::unordered_set<Object*> m_children;
    std::atomic<int64_t> m_state{eConstructing};
    bool m_detachedFromParent = false;
    bool m_deactivationQueued = false;
};

template <class Fn>
void Object::_ForEachChild(Fn fn)
{
    AtomicScopeLock lock(m_childLock);
    for (Object* child : m_children)
        fn(child);
}
