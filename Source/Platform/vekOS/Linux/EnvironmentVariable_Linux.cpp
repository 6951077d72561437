/*
 * Serves variables from the process environment and feeds it from a per-user file of NAME=value
 * lines. The file is read once at load; after that, lookups ask the environment alone, and a User
 * or System set changes the file's record before the variable. Array forms join and split text
 * around the string forms, and wide forms convert to UTF-8 and call the narrow ones, so the checks
 * on names and values sit in the narrow functions. The one static VEKEnvironmentFile is shared by
 * the persistent sets.
 */
#include "EnvironmentVariable_Linux.h"

#include <cstdlib>

#include <vekCore/Files.h>
#include <vekCore/StringConversion.h>

#include "RecordFile_Linux.h"

namespace
{
// Begins with a slash because it is appended directly to HOME: "/root" gives
// "/root/.kelmordesign/vekenvironment".
const char* const c_environmentFileName = "/.kelmordesign/vekenvironment";
// Bytes per read, not a limit on a line: an unfinished line is carried over to the next chunk.
constexpr size_t c_environmentChunkSize = 4096;
constexpr char c_nameValueDelim = '=';
constexpr char c_endOfRecord = '\n';
const char* const c_arrayDelim = ":";

// Needed for values as well: a std::string can carry a NUL, but setenv would store only what
// stands before it.
bool HoldsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// A name the C environment would read as another one is not looked up: a NUL cuts it,
// and getenv("A=B") would find the variable A whose value begins with "B=".
bool UsableName(const std::string& name)
{
    return !name.empty() && !HoldsNul(name) && name.find(c_nameValueDelim) == std::string::npos;
}

// A cast can put other numbers into a Scope, so the two persistent ones are named instead of
// taking whatever is not Process.
bool IsPersistentScope(EnvironmentVariable::Scope scope)
{
    return scope == EnvironmentVariable::User || scope == EnvironmentVariable::System;
}

std::string HomePrefix()
{
    // getenv answers null for an unset variable, and a std::string must not be built from null.
    const char* home = std::getenv("HOME");
    return home ? home : "";
}
} // namespace

// Made during the library's static initialisation, so the file is read once per process
// before any operation can run.
static const VEKEnvironmentFile s_environmentFile;

VEKEnvironmentFile::VEKEnvironmentFile() : m_path(HomePrefix() + c_environmentFileName)
{
    Load();
}

void VEKEnvironmentFile::Load() const
{
    // Even a reader takes the exclusive lock, and opening first rolls back a rewrite that a killed
    // process left behind, so no half-changed record is loaded.
    const vekOsDetail::LockedFile file(m_path, vekOsDetail::LockedFile::eReadOnly);
    // A failed read keeps the variables of the lines before it; nothing reaches the host.
    vekOsDetail::RunLocked(file, [&](int handle) {
        // Text not yet cut into lines. With the chunks "A=1\nB=" and "2\n", the first round sets A
        // and leaves "B=", so chunkStart is 2; the second finds the line feed at 3 and sets B to
        // "2".
        std::string pending;
        // ReadChunk adds up the bytes here and throws once the total passes its size limit, so the
        // count has to live across chunks.
        int64_t endPosition = 0;
        for (size_t chunkStart = 0; vekOsDetail::ReadChunk(handle, pending, c_environmentChunkSize, endPosition) > 0;
             chunkStart = pending.size())
        {
            // What was pending before this chunk holds no line feed: search only the chunk.
            size_t lineStart = 0;
            for (size_t lineEnd, searchFrom = chunkStart;
                 (lineEnd = pending.find(c_endOfRecord, searchFrom)) != std::string::npos;
                 lineStart = searchFrom = lineEnd + 1)
            {
                // The first "=" splits the line, so "A=B=C" gives the name A and the value "B=C".
                // The search is not bounded by the line, hence the comparison with lineEnd.
                const size_t delim = pending.find(c_nameValueDelim, lineStart);
                if (delim == std::string::npos || delim >= lineEnd || delim == lineStart)
                    continue;
                const std::string name = pending.substr(lineStart, delim - lineStart);
                // A NUL would make setenv take the record for another name.
                if (HoldsNul(name))
                    continue;
                const std::string value = pending.substr(delim + 1, lineEnd - delim - 1);
                // The final 0 keeps a variable that is already set. It also lets the first of two
                // records with one name win, which is the one SetRecord finds and rewrites.
                setenv(name.c_str(), value.c_str(), 0);
            }
            // Must come after the inner loop and before chunkStart is taken anew: what remains is
            // the unfinished line, and its length is where the next chunk begins.
            pending.erase(0, lineStart);
        }
        // A last line without a line feed is not a record.
        return true;
    });
}

bool VEKEnvironmentFile::SetFileVar(const std::string& name, const std::string& value) const
{
    // An empty name would take the first line that begins with "=", which every rewrite
    // keeps. The others would forge further records of a file that other processes load.
    if (name.empty() || name.find_first_of("=\n", 0, 2) != std::string::npos || HoldsNul(name) ||
        value.find(c_endOfRecord) != std::string::npos || HoldsNul(value))
        return false;

    vekOsDetail::LockedFile file;
    // Before the first persistent set there may be neither folder nor file; this makes both.
    file.OpenOrCreate(m_path);
    return vekOsDetail::RunLocked(file, [&](int) {
        // The key includes the "=", so setting PATH cannot hit a record PATHEXT=. Failed writes
        // throw, so the line after this is reached only when the record holds the value.
        vekOsDetail::SetRecord(file, name + c_nameValueDelim, value, c_environmentChunkSize);
        return true;
    });
}

bool EnvironmentVariableImpl::ExistsA(const std::string& name)
{
    // A variable set to empty text still exists; only a null answer means unset.
    return UsableName(name) && std::getenv(name.c_str()) != nullptr;
}

bool EnvironmentVariableImpl::GetStringA(const std::string& name, std::string* value)
{
    if (!UsableName(name) || !value)
        return false;
    // The pointer leads into the environment, where a later setenv may invalidate it, so the text
    // is copied out at once.
    const char* text = std::getenv(name.c_str());
    if (!text)
        return false;
    *value = text;
    return true;
}

bool EnvironmentVariableImpl::SetStringA(const std::string& name, const std::string& value, bool create)
{
    // An empty value is refused, so this cannot blank a variable; DeleteA removes one.
    if (!UsableName(name) || value.empty() || HoldsNul(value))
        return false;
    if (!create && std::getenv(name.c_str()) == nullptr)
        return false;
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool EnvironmentVariableImpl::SetStringA(const std::string& name, const std::string& value,
                                         EnvironmentVariable::Scope scope)
{
    if (scope == EnvironmentVariable::Process)
        return SetStringA(name, value, true);
    if (!IsPersistentScope(scope) || !s_environmentFile.SetFileVar(name, value))
        return false;
    return SetStringA(name, value, true);
}

// The running process keeps its old value; the new one shows in processes that load the file later
// and do not have the variable yet.
bool EnvironmentVariableImpl::SetStringPersistentA(const std::string& name, const std::string& value,
                                                   EnvironmentVariable::Scope scope)
{
    return IsPersistentScope(scope) && s_environmentFile.SetFileVar(name, value);
}

bool EnvironmentVariableImpl::SetArrayA(const std::string& name, const std::vector<std::string>& values, bool create)
{
    // front() below needs at least one element.
    if (name.empty() || values.empty())
        return false;
    std::string joined = values.front();
    for (size_t index = 1; index < values.size(); ++index)
    {
        joined += c_arrayDelim;
        joined += values[index];
    }
    return SetStringA(name, joined, create);
}

bool EnvironmentVariableImpl::GetArrayA(const std::string& name, std::vector<std::string>* values)
{
    std::string text;
    if (!values || !GetStringA(name, &text))
        return false;
    size_t start = 0;
    // Runs up to and including text.size(). For "a::b" the pieces are 0 to 1, an empty one at 2
    // that is skipped, and 3 to 4; start then becomes 5, which ends the loop.
    while (start <= text.size())
    {
        size_t end = text.find(c_arrayDelim, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            values->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool EnvironmentVariableImpl::DeleteA(const std::string& name)
{
    // unsetenv also succeeds for a variable that was not set, so true does not mean that there was
    // one.
    return UsableName(name) && unsetenv(name.c_str()) == 0;
}

std::string EnvironmentVariableImpl::ExpandEnvironmentStrings(const std::string& text)
{
    std::string expanded = text;
    ExpandEnvironmentStringsA(expanded);
    return expanded;
}

bool EnvironmentVariableImpl::ExistsW(const std::wstring& name)
{
    return ExistsA(ConvertString_WSTRING_to_UTF8(name));
}

bool EnvironmentVariableImpl::GetStringW(const std::wstring& name, std::wstring* value)
{
    if (name.empty() || !value)
        return false;
    // Read into a local first, so a conversion error leaves *value untouched.
    std::string text;
    if (!GetStringA(ConvertString_WSTRING_to_UTF8(name), &text))
        return false;
    *value = ConvertString_UTF8_to_WSTRING(text);
    return true;
}

bool EnvironmentVariableImpl::SetStringW(const std::wstring& name, const std::wstring& value, bool create)
{
    return SetStringA(ConvertString_WSTRING_to_UTF8(name), ConvertString_WSTRING_to_UTF8(value), create);
}

bool EnvironmentVariableImpl::SetArrayW(const std::wstring& name, const std::vector<std::wstring>& values, bool create)
{
    std::vector<std::string> narrow;
    narrow.reserve(values.size());
    for (const std::wstring& element : values)
        narrow.push_back(ConvertString_WSTRING_to_UTF8(element));
    return SetArrayA(ConvertString_WSTRING_to_UTF8(name), narrow, create);
}

bool EnvironmentVariableImpl::GetArrayW(const std::wstring& name, std::vector<std::wstring>* values)
{
    if (name.empty() || !values)
        return false;
    std::vector<std::string> pieces;
    if (!GetArrayA(ConvertString_WSTRING_to_UTF8(name), &pieces))
        return false;
    // Converted aside and swapped in last: if one piece fails to convert, *values still holds its
    // old content.
    std::vector<std::wstring> converted(pieces.size());
    for (size_t index = 0; index < pieces.size(); ++index)
        converted[index] = ConvertString_UTF8_to_WSTRING(pieces[index]);
    values->swap(converted);
    return true;
}

bool EnvironmentVariableImpl::DeleteW(const std::wstring& name)
{
    return DeleteA(ConvertString_WSTRING_to_UTF8(name));
}
