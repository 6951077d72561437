#pragma once

#include <string>

#include <vekCore/SmartPtr.h>

#include "vekOSExport.h"

class vekOsRegistryKeyImpl;

// A key of the registry that vekOS keeps in files: "HKEY_CURRENT_USER\<rest>" names the
// folder <rest> (lower-cased, backslashes as slashes) under "%appdata%/vekkeyvalues/",
// whose file "values" holds one "<name>\t<value>\n" record per value. Values live in
// the file alone; every operation opens, locks and closes it, so processes may share keys.
class VEKOS_API vekOsRegistryKey : public SmartPtrTarget_ts
{
public:
    // Empty for a refused key path. create opens the key for writing.
    static SmartPtr<vekOsRegistryKey> CreateOne(const std::string& path, bool create);

    vekOsRegistryKey(const std::string& path, bool create);
    ~vekOsRegistryKey() override;

    bool IsOk() const;
    // Value names are matched without regard to letter case.
    bool GetStringValue(const std::string& name, std::string* value) const;
    bool SetStringValue(const std::string& name, const std::string& value);
    bool DeleteValue(const std::string& name);

private:
    vekOsRegistryKeyImpl* m_impl;
};
