#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <vekXMLReader/XMLNode.h>

#include "Object.h"
#include "vekObjectExport.h"

// A host property object: it takes its value from the XML node of a prototype's property
// element. The node stays valid while its prototype exists.
class IPropertyBase
{
public:
    virtual void ReadFromNode(XmlNode<char>* node) = 0;

protected:
    ~IPropertyBase() = default;
};

// A host interface helper, resolved against the component's owner when construction
// completes.
class IInterfaceHelperObject
{
public:
    virtual void Resolve(IComponentOwner* owner) = 0;

protected:
    ~IInterfaceHelperObject() = default;
};

class IPropertyTable
{
public:
    virtual void Register(const char* name, IPropertyBase* property) = 0;

protected:
    ~IPropertyTable() = default;
};

// Named properties of a component; the property objects are not owned. Final, so that its
// public non-virtual destructor can never be reached through a derived object.
class VEKOBJECT_API PropertyTable final : public IPropertyTable
{
public:
    void Register(const char* name, IPropertyBase* property) override;
    IPropertyBase* Find(const std::string& name) const;

private:
    std::unordered_map<std::string, IPropertyBase*> m_entries;
};

// How the framework drives a component through its object's lifecycle and hands it a
// prototype's settings. The On... hooks are each concrete component's own.
class IComponent
{
public:
    virtual ~IComponent() = default;
    // The name of the factory that made the component.
    virtual const char* GetTypeName() const = 0;
    virtual void ReservedOperation() = 0;
    virtual void OnProvided() = 0;
    virtual void OnConstructionComplete() = 0;
    virtual void OnCustomizationComplete() = 0;
    // 1 when initialised; anything else is asked again at the next Advance.
    virtual int OnInitialize() = 0;
    virtual void OnActivate() = 0;
    virtual void OnDeactivate() = 0;
    // 1 when shut down; anything else is asked again at the next Advance.
    virtual int OnShutdown() = 0;
    virtual void SetProperty(const std::string& name, XmlNode<char>* node) = 0;
    virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
    virtual IComponentOwner* GetOwner() const = 0;
    virtual bool PleaseBreakBeforeDeactivate() const = 0;
    virtual void ResolveInterfaceHelpers() = 0;
    virtual int _ExecInitialize() = 0;
    virtual int _ExecShutdown() = 0;
    virtual void AddInterfaceHelper(IInterfaceHelperObject* helper) = 0;
};

// The base of concrete components: the owner, the property table, interface helpers, the
// stored answers of the initialisation and shutdown hooks, and the "break_on" markers.
class VEKOBJECT_API ComponentBase : public IComponent, public IPropertyTable
{
public:
    explicit ComponentBase(IComponentOwner* owner);
    ~ComponentBase() override;

    void SetProperty(const std::string& name, XmlNode<char>* node) override;
    // Takes "break_on" (in any letter case); components override it for their own
    // attributes.
    void SetAttribute(const std::string& name, const std::string& value) override;
    IComponentOwner* GetOwner() const override;
    bool PleaseBreakBeforeDeactivate() const override;
    void ResolveInterfaceHelpers() override;
    int _ExecInitialize() override;
    int _ExecShutdown() override;
    void AddInterfaceHelper(IInterfaceHelperObject* helper) override;
    void Register(const char* name, IPropertyBase* property) override;

    bool MyObjectIsGoingLive() const;
    bool MyObjectIsLive() const;
    bool MyObjectIsDying() const;
    ObjectHandle GetMyObjectHandle() const;
    void RequestMyObjectDeactivate() const;

    // Comma-separated names among Initialize, Shutdown and Deactivate; flags only ever set.
    void SetBreaks(const std::string& value);
    bool BreaksOnInitialize() const noexcept { return m_breakOnInitialize; }
    bool BreaksOnShutdown() const noexcept { return m_breakOnShutdown; }

private:
    IComponentOwner* m_owner;
    PropertyTable m_properties;
    int m_initResult = 0;
    int m_shutdownResult = 0;
    std::vector<IInterfaceHelperObject*> m_interfaceHelpers;
    bool m_breakOnInitialize = false;
    bool m_breakOnShutdown = false;
    bool m_breakOnDeactivate = false;
};
