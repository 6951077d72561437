/*
 * Compares the answers of the system queries with a second source: standard commands, /proc, or a
 * calculation made here. Process launches are judged by waiting for the child and reading its exit
 * status, because the launch call itself succeeds even for a path that does not exist. Calls that
 * have no effect on this platform get outputs preset to known values, which must come back
 * unchanged. Where a query also has a wide form, its text is converted to UTF-8 and held against
 * the same expectation.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vekCore/StringConversion.h>
#include <vekOS/vekOsUtils.h>

#include "ProbeProcess.h"
#include "TestSupport.h"

namespace
{
// The first line a command prints, without its line feed.
std::string CommandLine(const char* command)
{
    // The deleter runs pclose on every way out, which also waits for the command, so no zombie
    // process is left. It is not called for a null pipe.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
    if (!pipe)
        return {};
    char line[4096] = {};
    // No output at all gives an empty text, and a line of more than 4095 characters is cut.
    if (!std::fgets(line, sizeof(line), pipe.get()))
        return {};
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string OwnExecutable()
{
    // The kernel's link names the running binary itself, whatever name or relative path it was
    // started by.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

TEST(SystemQueries, UserIsTheAccountOfTheProcess)
{
    std::string user;
    ASSERT_TRUE(GetLoggedInUserA(&user));
    EXPECT_EQ(user, CommandLine("id -un"));
    std::wstring wide;
    ASSERT_TRUE(GetLoggedInUserW(&wide));
    EXPECT_EQ(ConvertString_WSTRING_to_UTF8(wide), user);
}

TEST(SystemQueries, OsVersionComesFromUname)
{
    // The order is system, version, release, machine. The version comes before the release, the
    // reverse of what uname -a prints.
    const std::string expected = CommandLine("uname -s") + " " + CommandLine("uname -v") + " (release " +
                                 CommandLine("uname -r") + "), " + CommandLine("uname -m");
    std::string description;
    ASSERT_TRUE(GetOsVersionDescriptionA(&description));
    EXPECT_EQ(description, expected);
    std::wstring wide;
    ASSERT_TRUE(GetOsVersionDescriptionW(&wide));
    EXPECT_EQ(ConvertString_WSTRING_to_UTF8(wide), expected);
}

// The expectation is computed as the query is defined: the first packet-family entry that
// is not loopback, whether its interface is up or down; "{}" only when there is none or
// its address is empty.
std::string ExpectedMacAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "{ERROR: " + std::to_string(errno) + "}";
    std::string text = "{";
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
        // getifaddrs may list an entry without an address, so the null test has to come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // The length comes from the kernel and can exceed the 8 bytes of sll_addr, as with
        // InfiniBand, so the array size bounds the loop as well.
        for (unsigned index = 0; index < link->sll_halen && index < sizeof(link->sll_addr); ++index)
        {
            char digits[8];
            // A dash goes before each byte but the first: 02 and 1A give "02-1A". At most three
            // characters and the end mark are written, well within the buffer.
            std::snprintf(digits, sizeof(digits), "%s%02X", index > 0 ? "-" : "", link->sll_addr[index]);
            text += digits;
        }
        // Stops at the first matching entry even when its address has no bytes, which gives "{}".
        break;
    }
    freeifaddrs(list);
    return text + "}";
}

TEST(SystemQueries, MacAddressIsThatOfTheFirstPacketInterfaceThatIsNotLoopback)
{
    // The old text shows that the query replaces the string and does not append to it.
    std::string address = "replaced";
    ASSERT_TRUE(GetMACAddresA(&address));
    EXPECT_EQ(address, ExpectedMacAddress());
    std::wstring wide;
    ASSERT_TRUE(GetMACAddresW(&wide));
    EXPECT_EQ(ConvertString_WSTRING_to_UTF8(wide), address);
}

TEST(SystemQueries, FixedAnswers)
{
    int pid = 0;
    EXPECT_FALSE(GetPID(nullptr));
    ASSERT_TRUE(GetPID(&pid));
    EXPECT_EQ(pid, getpid());
    unsigned int ms = 0;
    ASSERT_TRUE(GetDoubleClickTime(&ms));
    EXPECT_EQ(ms, 256u);
    EXPECT_EQ(ProcScanDefaultOptions(), 2u);
}

TEST(ProcessLookup, FindsProcessesByExactFileName)
{
    const std::filesystem::path self = OwnExecutable();
    const std::string fileName = self.filename().string();
    std::string otherCase = fileName;
    // toupper is undefined for negative values, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& character : otherCase)
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    // A file name without lower-case letters would make the "other letter case" row the same as
    // the first and contradict it.
    ASSERT_NE(otherCase, fileName);
    struct Case
    {
        const char* label;
        std::string name;
        bool found;
    };
    // The name is compared with the last part of a process's path, so one that contains a slash
    // cannot match.
    const Case cases[] = {
        {"own file name", fileName, true},
        {"other letter case", otherCase, false},
        {"with a folder part", self.string(), false},
        {"a name no process has", "no-such-program-here", false},
        {"empty name", "", false},
    };
    // The options make no difference to the answer; an arbitrary number finds the same as 0 and
    // the default 2.
    for (const Case& c : cases)
        for (unsigned int options : {0u, 2u, 12345u})
        {
            ProcessScanResult result;
            // A marker that has to survive when nothing is found.
            result.m_processId = 777777;
            ASSERT_EQ(FindProcessInformationA(c.name, options, &result), c.found) << c.label << ", options " << options;
            if (!c.found)
            {
                EXPECT_EQ(result.m_processId, 777777u) << c.label;
                continue;
            }
            // Possibly another instance that the listing shows first.
            const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(result.m_processId) + "/exe");
            EXPECT_EQ(target.filename().string(), fileName) << c.label;
            ProcessScanResult wide;
            ASSERT_TRUE(FindProcessInformationW(ConvertString_UTF8_to_WSTRING(c.name), options, &wide)) << c.label;
        }
}

TEST(ProcessLaunch, RunsTheWholeLineAsTheProgramPath)
{
    struct Case
    {
        const char* label;
        std::string line;
        int exitCode;
    };
    // The line is taken as one path, with no splitting, search or shell. "/bin/true --version"
    // therefore names a file that does not exist, and the child ends with 1. /bin/false also ends
    // with 1, so the code alone does not tell a failed start from a failed program.
    const Case cases[] = {
        {"a program", "/bin/true", 0},
        {"a program that fails", "/bin/false", 1},
        {"a missing path", "/no/such/program", 1},
        {"arguments are part of the path", "/bin/true --version", 1},
        {"no search path", "true", 1},
        {"no shell", "/bin/true; /bin/false", 1},
    };
    for (const Case& c : cases)
    {
        unsigned long pid = 0;
        // True means that a child was made. Whether the program could be started shows later, in
        // the exit status.
        ASSERT_TRUE(LaunchProcessFromCommandLineA(c.line, true, &pid)) << c.label;
        ASSERT_GT(pid, 0u) << c.label;
        // Works because the launched process is a direct child of this one; waiting also removes
        // it from the process table.
        const auto status = vektest::WaitForChild(static_cast<pid_t>(pid),
                                                  std::chrono::steady_clock::now() + vektest::c_childDeadline);
        ASSERT_TRUE(status && WIFEXITED(*status)) << c.label;
        EXPECT_EQ(WEXITSTATUS(*status), c.exitCode) << c.label;
    }
}

TEST(ProcessLaunch, FailedChildRunsNoExitHandlersOfTheParent)
{
    vektest::TempFolder folder;
    const std::string marker = folder / "marker";
    // A buffered line that exit() would flush a second time in the child.
    std::FILE* file = std::fopen(marker.c_str(), "w");
    ASSERT_TRUE(file);
    // The line stays in the stream's buffer, and the launched child gets a copy of that buffer.
    // Were the child to leave through exit(), both copies would be written and the file would hold
    // "parent" twice.
    std::fputs("parent\n", file);
    unsigned long pid = 0;
    ASSERT_TRUE(LaunchProcessFromCommandLineA("/no/such/program", false, &pid));
    const auto status =
        vektest::WaitForChild(static_cast<pid_t>(pid), std::chrono::steady_clock::now() + vektest::c_childDeadline);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    // Closed after the child has ended, so the parent's single flush comes last and the file is
    // complete when read.
    std::fclose(file);
    EXPECT_EQ(vektest::ReadFile(marker), "parent\n");
}

TEST(EmptyServices, AnswerFalseAndTouchNothing)
{
    // The numbers and texts here are markers without meaning, compared again at the end to show
    // that no call wrote to its outputs.
    ProcessScanResult process;
    process.m_processId = 42;
    unsigned long pid = 99;
    unsigned long filterIndex = 7;
    std::string fileName = "kept";
    std::wstring wideFileName = L"kept";
    const std::vector<FileNameFilterA> filters{{"Text", "*.txt"}};
    const std::vector<FileNameFilterW> wideFilters{{L"Text", L"*.txt"}};
    EXPECT_FALSE(ToOsClipboard("text"));
    // The overload that takes a wide string is the one without effect; the narrow one used in the
    // tests above does start a process.
    EXPECT_FALSE(LaunchProcessFromCommandLineA(std::wstring(L"/bin/true"), false, &pid));
    EXPECT_FALSE(LaunchProcessFromCommandLineW(L"/bin/true", {{L"A", L"1"}}, false, &pid));
    EXPECT_FALSE(FindProcessInformationByPID(getpid(), ProcScanDefaultOptions(), &process));
    EXPECT_FALSE(BringWindowToFront(process));
    EXPECT_FALSE(GetSaveFileNameA("Save", filters, filterIndex, "/tmp", fileName, nullptr));
    EXPECT_FALSE(GetSaveFileNameW(L"Save", wideFilters, filterIndex, L"/tmp", wideFileName, nullptr));
    EXPECT_FALSE(GetOpenFileNameA("Open", filters, filterIndex, "/tmp", fileName, nullptr));
    EXPECT_FALSE(GetOpenFileNameW(L"Open", wideFilters, filterIndex, L"/tmp", wideFileName, nullptr));
    // Copied into a string before the calls, because the pointer from getenv may show changed text
    // once the environment is altered.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // These return nothing, so an unchanged PATH is what can be checked.
    AppendApplicationPathA({"/opt/x"}, {"x"});
    AppendApplicationPathW({L"/opt/x"}, {L"x"});
    ShowErrorBoxA("Title", "Text");
    ShowErrorBoxW(L"Title", L"Text");
    EXPECT_EQ(getenv("PATH") ? getenv("PATH") : "", path);
    EXPECT_EQ(pid, 99u);
    EXPECT_EQ(filterIndex, 7u);
    EXPECT_EQ(fileName, "kept");
    EXPECT_EQ(wideFileName, L"kept");
    EXPECT_EQ(process.m_processId, 42u);
}
} // namespace
