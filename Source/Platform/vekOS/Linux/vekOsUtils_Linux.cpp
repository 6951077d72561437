/*
 * Answers questions about the user, the system, the network hardware and running processes from C
 * library calls and the /proc folder, and starts programs by fork and exec. Results go out through
 * pointers, with the return value telling whether there was an answer. The wide query variants run
 * the narrow ones and convert the text, so the logic lives in one place. Clipboard, window, file
 * selection and error box calls do nothing here and, where they return a value, return false.
 */
#include "../vekOsUtils.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vekCore/Printf.h>
#include <vekCore/StringConversion.h>

namespace
{
constexpr unsigned int c_doubleClickTimeMs = 256;
constexpr unsigned int c_procScanDefaultOptions = 2;
constexpr long c_accountBufferFallback = 2048;
constexpr size_t c_accountBufferStep = 2048;
constexpr size_t c_accountBufferLimit = 16383;
constexpr size_t c_loginBufferFirst = 256;
constexpr size_t c_loginBufferStep = 256;
constexpr size_t c_loginBufferLast = 8192;
constexpr size_t c_exeLinkBufferSize = 4096;
const char* const c_procFolder = "/proc";

// Looks up the real user id in the account database, enlarging the buffer while the call reports
// ERANGE. With the fallback of 2048 the first try uses 4096 bytes and the last 16384, the first
// size above the limit.
bool UserFromAccount(std::string* user)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (suggested <= 0)
        suggested = c_accountBufferFallback;
    size_t size = static_cast<size_t>(suggested) + c_accountBufferStep;
    for (;;)
    {
        // The strings in entry point into this buffer, so the name must be copied out before the
        // buffer is freed at the end of the round.
        std::unique_ptr<char[]> buffer(new char[size]);
        passwd entry;
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.get(), size, &found);
        if (error == 0 && found)
        {
            *user = found->pw_name;
            return true;
        }
        // An id without an account gives error 0 and a null found, which also ends the search
        // here.
        if (error != ERANGE || size > c_accountBufferLimit)
            return false;
        size += c_accountBufferStep;
    }
}

// Tries 256 to 8192 bytes in steps of 256; only ERANGE leads to another round, as a larger buffer
// cures no other error.
bool UserFromLogin(std::string* user)
{
    for (size_t size = c_loginBufferFirst; size <= c_loginBufferLast; size += c_loginBufferStep)
    {
        std::unique_ptr<char[]> buffer(new char[size]);
        const int error = getlogin_r(buffer.get(), size);
        if (error == 0)
        {
            *user = buffer.get();
            return true;
        }
        if (error != ERANGE)
            return false;
    }
    return false;
}

bool IsProcessId(const char* name)
{
    // Without this check an empty name would pass the loop below and count as a number.
    if (!*name)
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

bool IsFolder(const dirent* entry)
{
    // Some file systems do not fill in d_type, and only then is the extra stat call needed.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info;
    const std::string path = std::string(c_procFolder) + "/" + entry->d_name;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Gives a wide result only when the narrow query answered true.
template <class Query>
bool WideResult(std::wstring* wide, Query query)
{
    // The query writes to a local string, so the caller's wide string stays unchanged when it
    // fails.
    std::string narrow;
    if (!wide || !query(&narrow))
        return false;
    *wide = ConvertString_UTF8_to_WSTRING(narrow);
    return true;
}
} // namespace

bool GetLoggedInUserA(std::string* user)
{
    if (!user)
        return false;
    // The login name is asked for only when the account lookup gives nothing.
    return UserFromAccount(user) || UserFromLogin(user);
}

bool GetLoggedInUserW(std::wstring* user)
{
    return WideResult(user, GetLoggedInUserA);
}

bool GetOsVersionDescriptionA(std::string* description)
{
    utsname system;
    if (!description || uname(&system) != 0)
        return false;
    *description = std::string(system.sysname) + " " + system.version + " (release " + system.release + "), " +
                   system.machine;
    return true;
}

bool GetOsVersionDescriptionW(std::wstring* description)
{
    return WideResult(description, GetOsVersionDescriptionA);
}

bool GetMACAddresA(std::string* address)
{
    if (!address)
        return false;
    ifaddrs* list = nullptr;
    // A failed query still answers true, with the error number as the text: errno 12 gives {ERROR:
    // 12}. Callers cannot tell this case by the return value.
    if (getifaddrs(&list) != 0)
    {
        *address = "{ERROR: " + std::to_string(errno) + "}";
        return true;
    }
    // Frees the whole list on every way out, so entries must not be used after this function.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
    std::string text = "{";
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
        // An interface may have no address at all, so the null test must come before the family is
        // read. AF_PACKET entries are the ones that carry a hardware address, which makes the cast
        // below valid.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // The reported length can exceed the array for long hardware addresses, hence the second
        // bound.
        for (unsigned index = 0; index < link->sll_halen && index < sizeof(link->sll_addr); ++index)
        {
            // Room for two hex digits and the closing NUL; the bytes 00 1A 2B become 00-1A-2B.
            char digits[3];
            sprintf_s(digits, sizeof(digits), "%.2X", link->sll_addr[index]);
            if (index > 0)
                text += '-';
            text += digits;
        }
        // Only the first matching interface is used. When none matches, the text is {} and the
        // answer is still true.
        break;
    }
    text += '}';
    address->swap(text);
    return true;
}

bool GetMACAddresW(std::wstring* address)
{
    return WideResult(address, GetMACAddresA);
}

bool GetPID(int* pid)
{
    if (!pid)
        return false;
    *pid = static_cast<int>(getpid());
    return true;
}

// Gives a fixed time; no desktop setting is consulted.
bool GetDoubleClickTime(unsigned int* ms)
{
    if (!ms)
        return false;
    *ms = c_doubleClickTimeMs;
    return true;
}

unsigned int ProcScanDefaultOptions()
{
    return c_procScanDefaultOptions;
}

// Returns the first process in folder order whose executable's file name equals name, case
// included. Only m_processId is filled in, and result is untouched when nothing matches.
bool FindProcessInformationA(const std::string& name, unsigned int options, ProcessScanResult* result)
{
    (void)options;
    if (!result)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(c_procFolder), closedir);
    if (!folder)
        return false;
    // readdir is safe here: the stream is this call's own.
    while (const dirent* entry = readdir(folder.get()))
    {
        if (!IsProcessId(entry->d_name) || !IsFolder(entry))
            continue;
        const std::string link = std::string(c_procFolder) + "/" + entry->d_name + "/exe";
        char target[c_exeLinkBufferSize];
        // readlink writes no closing NUL, so the string below is built from the returned length.
        // Entries whose link cannot be read are skipped rather than ending the scan.
        const ssize_t length = readlink(link.c_str(), target, sizeof(target));
        if (length <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(length));
        const size_t lastSlash = path.rfind('/');
        // For /usr/bin/sleep the last slash is at index 8, so the comparison starts at 9 with
        // sleep.
        if (lastSlash == std::string::npos || path.compare(lastSlash + 1, std::string::npos, name) != 0)
            continue;
        // IsProcessId has already ensured that the name is digits only, so the conversion needs no
        // end pointer.
        result->m_processId = std::strtoull(entry->d_name, nullptr, 10);
        return true;
    }
    return false;
}

bool FindProcessInformationW(const std::wstring& name, unsigned int options, ProcessScanResult* result)
{
    return FindProcessInformationA(ConvertString_WSTRING_to_UTF8(name), options, result);
}

// The whole text serves as program path and as argv[0]; it is not split into arguments and PATH is
// not searched. True means only that the fork succeeded, since a failed exec shows up just as the
// child's exit status 1.
bool LaunchProcessFromCommandLineA(const std::string& line, bool flag, unsigned long* pid)
{
    (void)flag;
    // Taken before the fork: the child of a threaded process may only make safe calls.
    const char* program = line.c_str();
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        // Returns only on failure, so the line after it is reached only when no program was
        // started.
        execl(program, program, static_cast<char*>(nullptr));
        // Not exit(): the parent's exit handlers and stdio buffers are not the child's.
        _exit(1);
    }
    if (pid)
        *pid = static_cast<unsigned long>(child);
    return true;
}

// From here to the end, functions with a result return false and leave their output parameters as
// the caller set them.
bool ToOsClipboard(const std::string&)
{
    return false;
}

bool LaunchProcessFromCommandLineA(const std::wstring&, bool, unsigned long*)
{
    return false;
}

bool LaunchProcessFromCommandLineW(const std::wstring&, const std::vector<EnvVarW>&, bool, unsigned long*)
{
    return false;
}

bool FindProcessInformationByPID(int, unsigned int, ProcessScanResult*)
{
    return false;
}

bool BringWindowToFront(const ProcessScanResult&)
{
    return false;
}

bool GetSaveFileNameA(const std::string&, const std::vector<FileNameFilterA>&, unsigned long&, const std::string&,
                      std::string&, void*)
{
    return false;
}

bool GetSaveFileNameW(const std::wstring&, const std::vector<FileNameFilterW>&, unsigned long&, const std::wstring&,
                      std::wstring&, void*)
{
    return false;
}

bool GetOpenFileNameA(const std::string&, const std::vector<FileNameFilterA>&, unsigned long&, const std::string&,
                      std::string&, void*)
{
    return false;
}

bool GetOpenFileNameW(const std::wstring&, const std::vector<FileNameFilterW>&, unsigned long&, const std::wstring&,
                      std::wstring&, void*)
{
    return false;
}

void AppendApplicationPathA(const std::vector<std::string>&, const std::vector<std::string>&)
{
}

void AppendApplicationPathW(const std::vector<std::wstring>&, const std::vector<std::wstring>&)
{
}

// Nothing is shown or logged, and the caller gets no sign of that.
void ShowErrorBoxA(const std::string&, const std::string&)
{
}

void ShowErrorBoxW(const std::wstring&, const std::wstring&)
{
}
