/*
 * Puts a key class in front of the Linux implementation object, which each key creates in its
 * constructor and deletes in its destructor. CreateOne builds a key, asks IsOk and hands out only
 * one that passed. The value calls go straight through to the implementation.
 */
#include "vekOsRegistryKey.h"

#include <memory>

#include "Linux/vekOsRegistryKey_Linux.h"

SmartPtr<vekOsRegistryKey> vekOsRegistryKey::CreateOne(const std::string& path, bool create)
{
    auto key = std::make_unique<vekOsRegistryKey>(path, create);
    // The unique_ptr still owns a refused key, so returning here destroys it.
    if (!key->IsOk())
        return SmartPtr<vekOsRegistryKey>();
    return SmartPtr<vekOsRegistryKey>(key.release());
}

vekOsRegistryKey::vekOsRegistryKey(const std::string& path, bool create)
    : m_impl(new vekOsRegistryKeyImpl(path, create))
{
}

vekOsRegistryKey::~vekOsRegistryKey()
{
    delete m_impl;
}

bool vekOsRegistryKey::IsOk() const
{
    return m_impl->IsOk();
}

bool vekOsRegistryKey::GetStringValue(const std::string& name, std::string* value) const
{
    return m_impl->GetStringValue(name, value);
}

bool vekOsRegistryKey::SetStringValue(const std::string& name, const std::string& value)
{
    return m_impl->SetStringValue(name, value);
}

bool vekOsRegistryKey::DeleteValue(const std::string& name)
{
    return m_impl->DeleteValue(name);
}
