#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vekOSExport.h"

// The process environment under platform-neutral names, with a persistent scope: a
// variable set persistently is also written to the per-user environment file
// "$HOME/.kelmordesign/vekenvironment", which every process reads when it loads vekOS
// (without overriding variables it already has). Out-parameters are left unchanged
// whenever an operation answers false.
class VEKOS_API EnvironmentVariable
{
public:
    // Where a scoped set takes effect. User and System both write the per-user file on
    // Linux; any other value is refused.
    enum Scope : int32_t
    {
        Process = 0,
        User = 1,
        System = 2,
    };

    static bool ExistsA(const std::string& name);
    static bool GetStringA(const std::string& name, std::string* value);
    // Process environment only; with create false an unset variable is not made.
    static bool SetStringA(const std::string& name, const std::string& value, bool create);
    // User and System write the environment file first; a refused or failed file write
    // answers false and leaves the process variable as it was.
    static bool SetStringA(const std::string& name, const std::string& value, Scope scope);
    // Joined with ":" (elements are not escaped).
    static bool SetArrayA(const std::string& name, const std::vector<std::string>& values, bool create);
    // Appends the non-empty ":"-separated pieces to *values.
    static bool GetArrayA(const std::string& name, std::vector<std::string>* values);
    // Process environment only: a persistent variable is back in the next process.
    static bool DeleteA(const std::string& name);
    static std::string ExpandEnvironmentStrings(const std::string& text);

    // Wide twins: UTF-8 conversion errors of the core library reach the caller.
    static bool ExistsW(const std::wstring& name);
    static bool GetStringW(const std::wstring& name, std::wstring* value);
    static bool SetStringW(const std::wstring& name, const std::wstring& value, bool create);
    static bool SetArrayW(const std::wstring& name, const std::vector<std::wstring>& values, bool create);
    // Unlike GetArrayA, replaces what *values held.
    static bool GetArrayW(const std::wstring& name, std::vector<std::wstring>* values);
    static bool DeleteW(const std::wstring& name);
};
