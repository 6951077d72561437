#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "vekObjectExport.h"

class IComponent;
class IComponentOwner;
class ComponentFactoryBase;

// The registry of component factories by exact name; the factories are not owned.
// Factories are made and destroyed while no object is created from a prototype.
class VEKOBJECT_API ComponentFactoryBaseImpl
{
public:
    static std::unordered_map<std::string, ComponentFactoryBase*> m_factories;
};

// A host's factory registers itself under its name when it is made; the first factory
// of a name keeps it. Destroying a factory removes the entry under its name, whichever
// factory it names.
class VEKOBJECT_API ComponentFactoryBase
{
public:
    explicit ComponentFactoryBase(const char* name);
    virtual ~ComponentFactoryBase();
    ComponentFactoryBase(const ComponentFactoryBase&) = delete;
    ComponentFactoryBase& operator=(const ComponentFactoryBase&) = delete;

    // Makes a component for the owner. When it returns, the component has been provided
    // to the owner, its GetTypeName answers the factory's name, and the result is it.
    virtual IComponent* CreateComponent(IComponentOwner* owner) = 0;

    const char* GetName() const noexcept { return m_name.get(); }

    static ComponentFactoryBase* FindFactory(const char* name);

private:
    std::unique_ptr<char[]> m_name;
};
