/*
 * Covers path expansion, folder creation, file search and debug output. The path tests work below
 * a temporary home folder, and the search tests fill a temporary folder and gather the reports in
 * a Collector. The console tests capture standard error and compare it byte for byte.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>

#include <vekCore/Console.h>
#include <vekCore/Files.h>

#include "TestSupport.h"

namespace
{
TEST(ExpandEnvironmentStrings, MapsTheWindowsFoldersToXdgFolders)
{
    vektest::TempHome home;
    const std::string homePath = home.Folder().Path().string();
    struct Case
    {
        std::string input;
        std::string expected;
    };
    // Names match in either case, and the text around them stays as it is, including the
    // backslash. Unknown names and a lone percent sign pass through unchanged.
    const Case cases[] = {
        {"%appdata%/vekkeyvalues/", homePath + "/.config/vekkeyvalues/"},
        {"%APPDATA%", homePath + "/.config"},
        {"%localappdata%\\Kelmor Design", homePath + "/.local/share\\Kelmor Design"},
        {"%HOME%/x", homePath + "/x"},
        {"%NO_SUCH_VARIABLE_HERE%/x", "%NO_SUCH_VARIABLE_HERE%/x"},
        {"100% sure", "100% sure"},
        {"plain", "plain"},
    };
    for (const auto& c : cases)
    {
        std::string path = c.input;
        ExpandEnvironmentStringsA(path);
        EXPECT_EQ(path, c.expected) << c.input;
    }

    // An absolute XDG folder replaces the default. A relative one is ignored, so %localappdata%
    // still ends in .local/share.
    vektest::ScopedEnv config("XDG_CONFIG_HOME", homePath + "/cfg");
    vektest::ScopedEnv relative("XDG_DATA_HOME", "relative/ignored");
    std::string appdata = "%appdata%";
    std::string localappdata = "%localappdata%";
    ExpandEnvironmentStringsA(appdata);
    ExpandEnvironmentStringsA(localappdata);
    EXPECT_EQ(appdata, homePath + "/cfg");
    EXPECT_EQ(localappdata, homePath + "/.local/share");
}

TEST(EnsureFilePath, RewritesThePathAndMakesItsFolders)
{
    vektest::TempHome home;
    // Unlike plain expansion, EnsureFilePath also turns the backslashes into slashes, and it
    // changes the string in place.
    std::string path = "%localappdata%\\Kelmor Design\\Velmet\\Platform\\request\\7.uri";
    EXPECT_TRUE(EnsureFilePath(path));
    EXPECT_EQ(path, home / ".local/share/Kelmor Design/Velmet/Platform/request/7.uri");
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Kelmor Design/Velmet/Platform/request"));
    EXPECT_FALSE(std::filesystem::exists(path)) << "only folders are made";

    // Puts a regular file where a folder would be needed, so the folders below it cannot be made.
    std::ofstream blocker(home / "file");
    blocker << "x";
    blocker.close();
    std::string underFile = home / "file/sub/x.txt";
    EXPECT_FALSE(EnsureFilePath(underFile));
}

// Records reports by file name, so two reports of one name would count once in files.size(). The
// answer it gives back is fixed at construction.
struct Collector : IFoundFileReceiverA
{
    explicit Collector(bool answer = true) : answer(answer) {}
    bool GotFile(const std::string& fullPath, const std::string& fileName) override
    {
        files[fileName] = fullPath;
        return answer;
    }
    bool answer;
    std::map<std::string, std::string> files;
};

TEST(FileFind, ReportsMatchingFilesWithFullPaths)
{
    vektest::TempFolder folder;
    for (const char* name : {"a.proto", "b.proto", "c.txt"})
        std::ofstream(folder / name) << "x";
    // A folder whose name fits the pattern must not be reported, which leaves a.proto and b.proto.
    std::filesystem::create_directory(folder / "d.proto");
    Collector collector;
    FileFindA finder(&collector, folder.Path().string(), "*.proto", 0);
    EXPECT_TRUE(finder.Search());
    ASSERT_EQ(collector.files.size(), 2u);
    EXPECT_EQ(collector.files["a.proto"], folder / "a.proto");

    FileFindA missing(&collector, folder / "absent", "*", 0);
    EXPECT_FALSE(missing.Search());
    EXPECT_EQ(FileFindA::WorkingDir(), std::filesystem::current_path().string());
}

TEST(FileFind, ReportsEveryMatchWhenTheReceiverAnswersFalse)
{
    vektest::TempFolder folder;
    for (const char* name : {"a.proto", "b.proto", "c.proto", "d.txt"})
        std::ofstream(folder / name) << "x";
    // Answering false does not stop the search: all three matches still arrive.
    Collector refusing(false);
    FileFindA finder(&refusing, folder.Path().string(), "*.proto", 0);
    EXPECT_TRUE(finder.Search());
    EXPECT_EQ(refusing.files.size(), 3u);
}

TEST(Console, DebugWritesOneLineToStandardError)
{
    testing::internal::CaptureStderr();
    // Without a line break at the end one is added; the next call brings its own and gets no
    // second.
    Console::Debug("%S registering %S", L"root", L"child");
    Console::Debug("done\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "root registering child\ndone\n");
}

TEST(Console, DebugWritesWideTextAsUtf8UnderTheCLocale)
{
    // Copied into a string, because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // In this locale the C library cannot convert non-ASCII wide characters itself, so the
    // expected UTF-8 must not depend on it.
    std::setlocale(LC_ALL, "C");
    // The two middle values have no UTF-8 form; each is written as U+FFFD, the bytes EF BF BD, and
    // the letters around them survive.
    const std::wstring noUtf8Form = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b'};
    testing::internal::CaptureStderr();
    Console::Debug("%S registering %S", L"/caf\u00e9", L"child");
    Console::Debug("%S", noUtf8Form.c_str());
    // The starred forms take extra arguments: 4 is the width for 42, giving "  42", and 2 is the
    // precision for "abcdef", giving "ab". Taking one argument too few would shift all that
    // follow.
    Console::Debug("%d|%5s|%-3c|%.2f|%llu|%zu|%x|%%|%ls|%lc|%*d|%.*s", -7, "ab", 'z', 3.14159, 123ull, size_t{9}, 255u,
                   L"\u20ac", static_cast<wint_t>(L'\u00e9'), 4, 42, 2, "abcdef");
    const std::string written = testing::internal::GetCapturedStderr();
    // Restored before the comparison, so the process-wide locale is reset whatever the result.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(written, "/caf\xC3\xA9 registering child\n"
                       "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n"
                       "-7|   ab|z  |3.14|123|9|ff|%|\xE2\x82\xAC|\xC3\xA9|  42|ab\n");
}
} // namespace
