/*
 * Keeps a static map from names to component factories. A factory's constructor adds its entry,
 * its destructor erases it, and FindFactory answers null for an unknown name.
 */
#include "ComponentFactory.h"

#include <cstring>

std::unordered_map<std::string, ComponentFactoryBase*> ComponentFactoryBaseImpl::m_factories;

ComponentFactoryBase::ComponentFactoryBase(const char* name)
{
    const size_t length = name ? std::strlen(name) : 0;
    // The copy frees the caller from keeping its buffer alive; a null name becomes an empty one.
    m_name.reset(new char[length + 1]);
    if (length)
        std::memcpy(m_name.get(), name, length);
    m_name[length] = '\0';
    ComponentFactoryBaseImpl::m_factories.emplace(m_name.get(), this);
}

ComponentFactoryBase::~ComponentFactoryBase()
{
    ComponentFactoryBaseImpl::m_factories.erase(m_name.get());
}

ComponentFactoryBase* ComponentFactoryBase::FindFactory(const char* name)
{
    const auto found = ComponentFactoryBaseImpl::m_factories.find(name ? name : "");
    return found == ComponentFactoryBaseImpl::m_factories.end() ? nullptr : found->second;
}
