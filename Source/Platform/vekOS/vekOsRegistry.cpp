/*
 * Forwards key requests to vekOsRegistryKey and keeps no state itself.
 */
#include "vekOsRegistry.h"

SmartPtr<vekOsRegistryKey> vekOsRegistry::AccessKey(const std::string& path, bool create)
{
    return vekOsRegistryKey::CreateOne(path, create);
}
