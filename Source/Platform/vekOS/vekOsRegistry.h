/*
 * Gives callers one static call for opening a registry key; the returned pointer is empty when the
 * path was refused.
 */
#pragma once

#include <string>

#include <vekCore/SmartPtr.h>

#include "vekOSExport.h"
#include "vekOsRegistryKey.h"

class VEKOS_API vekOsRegistry
{
public:
    // The same as vekOsRegistryKey::CreateOne.
    static SmartPtr<vekOsRegistryKey> AccessKey(const std::string& path, bool create);
};
