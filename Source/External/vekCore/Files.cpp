/*
 * Turns Windows-style paths into POSIX ones, creates the folders they name and lists folders.
 * EnsureFilePath expands references before it looks for separators, because a replaced value
 * brings separators of its own. FileFindA works apart from that: Search hands results to its
 * receiver during the call, in the order readdir yields them.
 */
#include "Files.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StringKeys.h"

namespace
{
std::string HomeFolder()
{
    // An empty HOME counts as unset; the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/tmp";
}

// The XDG base folder named by the variable, else the fallback under the home folder.
std::string XdgFolder(const char* variable, const char* fallbackUnderHome)
{
    // A relative value is ignored: XDG_CONFIG_HOME=conf still gives the fallback under the home
    // folder.
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    return HomeFolder() + fallbackUnderHome;
}

bool ResolveReference(const std::string& name, std::string& value)
{
    const StringACompareI equal;
    if (equal(name, "appdata"))
    {
        value = XdgFolder("XDG_CONFIG_HOME", "/.config");
        return true;
    }
    if (equal(name, "localappdata"))
    {
        value = XdgFolder("XDG_DATA_HOME", "/.local/share");
        return true;
    }
    // Other names keep their letter case. A variable set to an empty text counts as found, so its
    // reference disappears.
    if (const char* variable = std::getenv(name.c_str()))
    {
        value = variable;
        return true;
    }
    return false;
}
} // namespace

bool ExpandEnvironmentStringsA(std::string& path)
{
    std::string result;
    bool allReplaced = true;
    size_t position = 0;
    while (position < path.size())
    {
        const size_t open = path.find('%', position);
        const size_t close = open == std::string::npos ? open : path.find('%', open + 1);
        // A '%' without a partner is plain text: "100%" stays as it is and does not make the
        // result false.
        if (close == std::string::npos)
        {
            result.append(path, position, std::string::npos);
            break;
        }
        result.append(path, position, open - position);
        std::string value;
        const std::string name = path.substr(open + 1, close - open - 1);
        if (!name.empty() && ResolveReference(name, value))
            result += value;
        else
        {
            // Scanning resumes behind the closing '%', so with A unset "%A%B%" keeps "%A%" and
            // then sees only "B%"; B is never looked up. Inserted values are not scanned again
            // either.
            result.append(path, open, close - open + 1);
            allReplaced = false;
        }
        position = close + 1;
    }
    path.swap(result);
    return allReplaced;
}

bool EnsureFilePath(std::string& path)
{
    ExpandEnvironmentStringsA(path);
    for (char& character : path)
        if (character == '\\')
            character = '/';
    const size_t lastSeparator = path.rfind('/');
    if (lastSeparator == std::string::npos || lastSeparator == 0)
        return true;
    // Folders of traffic dumps and settings are private to the user.
    for (size_t separator = path.find('/', 1); separator != std::string::npos && separator <= lastSeparator;
         separator = path.find('/', separator + 1))
    {
        // For "/a/b/f.txt" this makes "/a", then "/a/b"; starting the search at 1 skips the root.
        const std::string folder = path.substr(0, separator);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir also reports EEXIST for a plain file of that name, so the last folder is checked to be
    // a directory.
    struct stat info;
    return stat(path.substr(0, lastSeparator).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileFindA::FileFindA(IFoundFileReceiverA* receiver, const std::string& folder, const std::string& pattern, int flags)
    : m_receiver(receiver), m_folder(folder), m_pattern(pattern), m_flags(flags)
{
    // Leaves one separator when Search joins folder and name; a lone "/" is kept.
    while (m_folder.size() > 1 && (m_folder.back() == '/' || m_folder.back() == '\\'))
        m_folder.pop_back();
}

bool FileFindA::Search()
{
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(m_folder.c_str()), closedir);
    if (!folder)
        return false;
    while (const dirent* entry = readdir(folder.get()))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string fullPath = m_folder + "/" + name;
        struct stat info;
        // stat follows links, so a link counts as its target; a dangling one is skipped.
        if (stat(fullPath.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
        {
            // Folders are reported whatever the pattern and are not entered. Stopping here still
            // makes Search return true.
            if (m_receiver && !m_receiver->GotDir(fullPath, name))
                break;
        }
        else if (S_ISREG(info.st_mode) && fnmatch(m_pattern.c_str(), name.c_str(), 0) == 0 && m_receiver)
            m_receiver->GotFile(fullPath, name);
    }
    (void)m_flags;
    return true;
}

std::string FileFindA::WorkingDir()
{
    // With a null buffer getcwd allocates the text itself, hence the release through free.
    std::unique_ptr<char, void (*)(void*)> folder(getcwd(nullptr, 0), std::free);
    if (!folder)
        return ".";
    std::string result = folder.get();
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}
