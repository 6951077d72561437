#pragma once

#include <string>
#include <vector>

#include "../EnvironmentVariable.h"

// The per-user environment file: read once when the library is loaded, single records
// rewritten in place by persistent sets.
class VEKEnvironmentFile
{
public:
    // Reads the file of the HOME the process has now; the path stays fixed afterwards.
    VEKEnvironmentFile();

    // Makes the file's record of name hold value; true when it does (written or already so).
    bool SetFileVar(const std::string& name, const std::string& value) const;

    const std::string& Path() const { return m_path; }

private:
    void Load() const;

    std::string m_path;
};

// The Linux side of EnvironmentVariable.
class EnvironmentVariableImpl
{
public:
    static bool ExistsA(const std::string& name);
    static bool GetStringA(const std::string& name, std::string* value);
    static bool SetStringA(const std::string& name, const std::string& value, bool create);
    static bool SetStringA(const std::string& name, const std::string& value, EnvironmentVariable::Scope scope);
    static bool SetArrayA(const std::string& name, const std::vector<std::string>& values, bool create);
    static bool GetArrayA(const std::string& name, std::vector<std::string>* values);
    static bool DeleteA(const std::string& name);
    static std::string ExpandEnvironmentStrings(const std::string& text);

    static bool ExistsW(const std::wstring& name);
    static bool GetStringW(const std::wstring& name, std::wstring* value);
    static bool SetStringW(const std::wstring& name, const std::wstring& value, bool create);
    static bool SetArrayW(const std::wstring& name, const std::vector<std::wstring>& values, bool create);
    static bool GetArrayW(const std::wstring& name, std::vector<std::wstring>* values);
    static bool DeleteW(const std::wstring& name);

    // The environment file alone.
    static bool SetStringPersistentA(const std::string& name, const std::string& value,
                                     EnvironmentVariable::Scope scope);
};
