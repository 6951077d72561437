#pragma once

#include <string>

#include "vekCoreExport.h"

// Replaces environment references ("%NAME%") in place. On Linux "%appdata%" names the
// per-user configuration folder ($XDG_CONFIG_HOME, else $HOME/.config) and
// "%localappdata%" the per-user data folder ($XDG_DATA_HOME, else $HOME/.local/share),
// both in any letter case; any other reference takes the variable's value and stays as
// written when the variable is not set. Returns whether every reference was replaced.
VEKCORE_API bool ExpandEnvironmentStringsA(std::string& path);

// Rewrites the file path in place (references expanded, backslashes turned into
// slashes) and makes every folder of it exist. Returns whether the folders exist.
VEKCORE_API bool EnsureFilePath(std::string& path);

// Receivers are never deleted through this interface, so GotFile keeps the first slot.
class IFoundFileReceiverA
{
public:
    // A matching file, with its full path and its name. The answer does not steer the
    // search: every matching file of the folder is reported.
    virtual bool GotFile(const std::string& fullPath, const std::string& fileName) = 0;
    // A sub-folder of the searched folder; false stops the search.
    virtual bool GotDir(const std::string& fullPath, const std::string& dirName)
    {
        (void)fullPath;
        (void)dirName;
        return true;
    }

protected:
    ~IFoundFileReceiverA() = default;
};

// Lists the regular files of one folder whose names match a shell pattern ("*.proto").
class VEKCORE_API FileFindA
{
public:
    FileFindA(IFoundFileReceiverA* receiver, const std::string& folder, const std::string& pattern, int flags);

    // Reports every match to the receiver; returns false when the folder cannot be read.
    bool Search();

    // The process working folder, without a trailing separator.
    static std::string WorkingDir();

private:
    IFoundFileReceiverA* m_receiver;
    std::string m_folder;
    std::string m_pattern;
    int m_flags;
};
