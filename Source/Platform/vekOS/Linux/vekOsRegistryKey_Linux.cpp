/*
 * Keeps named string values for a registry key path as lines of one values file per key. The
 * constructor checks and converts the path once; if it refuses, every later read, write or delete
 * returns false. Each of these opens the file under its own lock and works inside RunLocked, so no
 * descriptor outlives a call and errors come back as false.
 */
#include "vekOsRegistryKey_Linux.h"

#include <cctype>

#include <vekCore/Files.h>

namespace
{
const char* const c_rootKeyName = "HKEY_CURRENT_USER";
const char* const c_baseKeyPath = "%appdata%/vekkeyvalues/";
const char* const c_valuesFileName = "/values";
constexpr char c_keyValueDelim = '\t';
constexpr char c_endOfValueDelim = '\n';
constexpr size_t c_valuesChunkSize = 2048;

std::string Lowered(const std::string& text)
{
    std::string lowered = text;
    for (char& character : lowered)
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return lowered;
}

// A ".." segment would name a folder outside the registry root, a NUL would cut the path
// short, and a "%" reference would be replaced by the environment when the path is expanded.
bool StaysUnderRoot(const std::string& folder)
{
    // The length 2 is needed because the set begins with a NUL, at which a plain C string would
    // end.
    if (folder.find_first_of(std::string("\0%", 2)) != std::string::npos)
        return false;
    size_t start = 0;
    // Whole segments are compared, so a/../b is refused while a..b passes.
    while (start <= folder.size())
    {
        size_t end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        if (folder.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// A tab or line feed in a name would match across records; a line feed in a value would
// end its record early and forge the next one.
bool UsableName(const std::string& name)
{
    return name.find_first_of("\t\n", 0, 2) == std::string::npos;
}

// The tab closes the name, so Width becomes width plus a tab and cannot match a line that begins
// with widthmax.
std::string RecordKey(const std::string& name)
{
    return Lowered(name) + c_keyValueDelim;
}
} // namespace

vekOsRegistryKeyImpl::vekOsRegistryKeyImpl(const std::string& path, bool create) : m_writable(create), m_ok(false)
{
    // HKEY_CURRENT_USER\Soft\App splits at index 17 and leaves soft/app as the folder. The root
    // name must match in exact case.
    const size_t separator = path.find('\\');
    if (separator == std::string::npos || separator + 1 == path.size() ||
        path.compare(0, separator, c_rootKeyName) != 0)
        return;
    std::string folder = Lowered(path.substr(separator + 1));
    for (char& character : folder)
        if (character == '\\')
            character = '/';
    if (!StaysUnderRoot(folder))
        return;
    m_path = std::move(folder);
    m_ok = true;
}

std::string vekOsRegistryKeyImpl::ValuesFilePath() const
{
    std::string path = c_baseKeyPath + m_path + c_valuesFileName;
    ExpandEnvironmentStringsA(path);
    return path;
}

vekOsDetail::RecordSearch vekOsRegistryKeyImpl::FindValue(int file, const std::string& recordKey) const
{
    return vekOsDetail::FindRecord(file, recordKey, c_valuesChunkSize);
}

bool vekOsRegistryKeyImpl::GetStringValue(const std::string& name, std::string* value) const
{
    if (!m_ok || !value || !UsableName(name))
        return false;
    const vekOsDetail::LockedFile file(ValuesFilePath(), vekOsDetail::LockedFile::eReadOnly);
    // A failed open leaves the file unlocked, and RunLocked then returns false without searching;
    // the caller's string changes only when the record is found.
    return vekOsDetail::RunLocked(file, [&](int handle) {
        vekOsDetail::RecordSearch search = FindValue(handle, RecordKey(name));
        if (search.valuePosition < 0)
            return false;
        value->swap(search.value);
        return true;
    });
}

bool vekOsRegistryKeyImpl::SetStringValue(const std::string& name, const std::string& value) const
{
    if (!m_ok || !m_writable || !UsableName(name) || value.find(c_endOfValueDelim) != std::string::npos)
        return false;
    vekOsDetail::LockedFile file;
    file.OpenOrCreate(ValuesFilePath());
    return vekOsDetail::RunLocked(file, [&](int) {
        vekOsDetail::SetRecord(file, RecordKey(name), value, c_valuesChunkSize);
        return true;
    });
}

bool vekOsRegistryKeyImpl::DeleteValue(const std::string& name) const
{
    if (!m_ok || !m_writable || !UsableName(name))
        return false;
    // This mode does not create the file, so deleting from a key never written makes nothing on
    // disk.
    const vekOsDetail::LockedFile file(ValuesFilePath(), vekOsDetail::LockedFile::eReadWrite);
    return vekOsDetail::RunLocked(file, [&](int handle) {
        const std::string recordKey = RecordKey(name);
        // Search and erase share one lock hold, so the positions found still fit the file when it
        // is rewritten.
        vekOsDetail::RecordSearch search = FindValue(handle, recordKey);
        if (search.valuePosition < 0)
            return false;
        vekOsDetail::EraseRecord(file, recordKey, search, c_valuesChunkSize);
        return true;
    });
}
