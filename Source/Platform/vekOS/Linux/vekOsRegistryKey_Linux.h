#pragma once

#include <string>

#include "RecordFile_Linux.h"

// The Linux side of vekOsRegistryKey: maps the key path to its values file and reads,
// rewrites and deletes records in it.
class vekOsRegistryKeyImpl
{
public:
    vekOsRegistryKeyImpl(const std::string& path, bool create);

    bool IsOk() const { return m_ok; }

    // Searches the open file from its start for the record whose key (the lower-cased
    // name and a tab) is given. A read failure raises "Unable to read file" rather than
    // passing for an absent record.
    vekOsDetail::RecordSearch FindValue(int file, const std::string& recordKey) const;

    bool GetStringValue(const std::string& name, std::string* value) const;
    bool SetStringValue(const std::string& name, const std::string& value) const;
    bool DeleteValue(const std::string& name) const;

private:
    std::string ValuesFilePath() const;

    std::string m_path;
    bool m_writable;
    bool m_ok;
};
