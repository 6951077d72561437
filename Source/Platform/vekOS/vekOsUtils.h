#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vekOSExport.h"

// System queries, process lookup and launch. All run on the caller's thread and keep no
// state. Wide forms convert to UTF-8 (conversion errors reach the caller) and give a
// text result only when the narrow form answered true.

struct ProcessScanResult
{
    uint64_t m_mainWindow = 0; // the process's main window where there is one; never set on Linux
    uint64_t m_processId = 0;
};

struct FileNameFilterA
{
    std::string m_description;
    std::string m_pattern;
};

struct FileNameFilterW
{
    std::wstring m_description;
    std::wstring m_pattern;
};

struct EnvVarW
{
    std::wstring m_name;
    std::wstring m_value;
};

VEKOS_API bool GetLoggedInUserA(std::string* user);
VEKOS_API bool GetLoggedInUserW(std::wstring* user);
// "<system> <version> (release <release>), <machine>" from uname.
VEKOS_API bool GetOsVersionDescriptionA(std::string* description);
VEKOS_API bool GetOsVersionDescriptionW(std::wstring* description);
// "{00-1A-2B-3C-4D-5E}" for the first non-loopback interface, "{}" without one. Always
// true: a failed query gives "{ERROR: <errno>}".
VEKOS_API bool GetMACAddresA(std::string* address);
VEKOS_API bool GetMACAddresW(std::wstring* address);
VEKOS_API bool GetPID(int* pid);
VEKOS_API bool GetDoubleClickTime(unsigned int* ms);
VEKOS_API unsigned int ProcScanDefaultOptions();

// The first process whose executable's file name is name, exactly. options has no effect
// on Linux.
VEKOS_API bool FindProcessInformationA(const std::string& name, unsigned int options, ProcessScanResult* result);
VEKOS_API bool FindProcessInformationW(const std::wstring& name, unsigned int options, ProcessScanResult* result);

// Runs the program whose path is the whole line (no shell, no search path, no splitting
// into arguments) and does not wait for it. True with the child's id once it is made; a
// program that cannot be run shows as a child that ended with status 1.
VEKOS_API bool LaunchProcessFromCommandLineA(const std::string& line, bool flag, unsigned long* pid);

// Left empty on Linux: each answers false or does nothing, and touches no argument.
VEKOS_API bool ToOsClipboard(const std::string& text);
VEKOS_API bool LaunchProcessFromCommandLineA(const std::wstring& line, bool flag, unsigned long* pid);
VEKOS_API bool LaunchProcessFromCommandLineW(const std::wstring& line, const std::vector<EnvVarW>& env, bool flag,
                                             unsigned long* pid);
VEKOS_API bool FindProcessInformationByPID(int pid, unsigned int options, ProcessScanResult* result);
VEKOS_API bool BringWindowToFront(const ProcessScanResult& process);
VEKOS_API bool GetSaveFileNameA(const std::string& title, const std::vector<FileNameFilterA>& filters,
                                unsigned long& filterIndex, const std::string& folder, std::string& fileName,
                                void* owner);
VEKOS_API bool GetSaveFileNameW(const std::wstring& title, const std::vector<FileNameFilterW>& filters,
                                unsigned long& filterIndex, const std::wstring& folder, std::wstring& fileName,
                                void* owner);
VEKOS_API bool GetOpenFileNameA(const std::string& title, const std::vector<FileNameFilterA>& filters,
                                unsigned long& filterIndex, const std::string& folder, std::string& fileName,
                                void* owner);
VEKOS_API bool GetOpenFileNameW(const std::wstring& title, const std::vector<FileNameFilterW>& filters,
                                unsigned long& filterIndex, const std::wstring& folder, std::wstring& fileName,
                                void* owner);
VEKOS_API void AppendApplicationPathA(const std::vector<std::string>& folders, const std::vector<std::string>& names);
VEKOS_API void AppendApplicationPathW(const std::vector<std::wstring>& folders,
                                      const std::vector<std::wstring>& names);
VEKOS_API void ShowErrorBoxA(const std::string& title, const std::string& text);
VEKOS_API void ShowErrorBoxW(const std::wstring& title, const std::wstring& text);
