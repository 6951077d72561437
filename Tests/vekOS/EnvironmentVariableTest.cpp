/*
 * Tests EnvironmentVariable at two levels. The EnvironmentVariableTest cases call it directly in
 * the test process, on two scratch variables. The EnvironmentFile cases concern the file that
 * persistent sets write and that the library reads while it loads; since one process loads it only
 * once, they start child processes and compare what the child prints with the file left under its
 * home. A second child on the same home shows what persisted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <vekCore/StringConversion.h>
#include <vekOS/EnvironmentVariable.h>

#include "ProbeProcess.h"
#include "RecordCases.h"
#include "TestSupport.h"

namespace
{
// Records are placed relative to this size so that they straddle a border between two reads. It
// has to equal the chunk the library works in, or the border cases pass without reaching a border.
constexpr size_t c_environmentChunk = 4096;
const char* const c_fileUnderHome = ".kelmordesign/vekenvironment";

// A probe process whose HOME is a fresh folder, so that vekOS reads and writes the
// environment file there when it loads.
class ProbeHome
{
public:
    std::string FilePath() const { return m_home / c_fileUnderHome; }
    std::string Home() const { return m_home.Path().string(); }

    // Binary mode keeps the bytes as given, line ends included. The temporary stream closes at the
    // end of its statement, so the content is complete before a later Run starts a child.
    void WriteFile(const std::string& content) const
    {
        std::filesystem::create_directories(std::filesystem::path(FilePath()).parent_path());
        std::ofstream(FilePath(), std::ios::binary) << content;
    }
    bool HasFile() const { return std::filesystem::exists(FilePath()); }

    vektest::ChildResult Run(const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env = {}) const
    {
        // emplace leaves an entry that is already there, so a test's own HOME or XDG value wins.
        // Otherwise the XDG variables are removed, which keeps those of the test process from
        // reaching the child.
        env.emplace("HOME", Home());
        env.emplace("XDG_CONFIG_HOME", std::nullopt);
        env.emplace("XDG_DATA_HOME", std::nullopt);
        std::vector<std::string> argv{VEK_OS_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        return vektest::RunChild(argv, env);
    }

private:
    vektest::TempFolder m_home;
};

// Names the tests use in this process; none is a persistent set here, since this
// process's environment file is the real user's.
class EnvironmentVariableTest : public ::testing::Test
{
protected:
    vektest::ScopedEnv m_a{"VEKOS_TEST_A", std::nullopt};
    vektest::ScopedEnv m_b{"VEKOS_TEST_B", std::nullopt};
};

TEST_F(EnvironmentVariableTest, GetAndExistsFollowTheProcessEnvironment)
{
    EXPECT_FALSE(EnvironmentVariable::ExistsA("VEKOS_TEST_A"));
    EXPECT_FALSE(EnvironmentVariable::ExistsA(""));
    // The marker shows that a failed call leaves the caller's string untouched; an empty start
    // value could not tell that from a cleared one.
    std::string value = "kept";
    EXPECT_FALSE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", &value));
    EXPECT_EQ(value, "kept");
    setenv("VEKOS_TEST_A", "hello=world", 1);
    EXPECT_TRUE(EnvironmentVariable::ExistsA("VEKOS_TEST_A"));
    EXPECT_FALSE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", nullptr));
    EXPECT_FALSE(EnvironmentVariable::GetStringA("", &value));
    ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", &value));
    EXPECT_EQ(value, "hello=world");
    // The C library would read this name as VEKOS_TEST_A with a value beginning "hello=".
    EXPECT_FALSE(EnvironmentVariable::ExistsA("VEKOS_TEST_A=hello"));
    value = "kept";
    EXPECT_FALSE(EnvironmentVariable::GetStringA("VEKOS_TEST_A=hello", &value));
    EXPECT_EQ(value, "kept");
}

// Rows run in order and build on each other: the second creates VEKOS_TEST_A, which is why the
// third may set it without create. The empty value after that is refused, so "22" must still be
// there at the end.
TEST_F(EnvironmentVariableTest, ProcessSetRules)
{
    struct Case
    {
        const char* label;
        // A std::string because one name holds a NUL: its explicit length 14 counts the twelve
        // characters of VEKOS_TEST_B, the NUL and the X, where a C string would stop at the NUL.
        std::string name;
        std::string value;
        bool create;
        bool answer;
    };
    const Case cases[] = {
        {"without create, unset", "VEKOS_TEST_A", "1", false, false},
        {"with create", "VEKOS_TEST_A", "1", true, true},
        {"without create, now set", "VEKOS_TEST_A", "22", false, true},
        {"empty value", "VEKOS_TEST_A", "", true, false},
        {"empty name", "", "1", true, false},
        {"name with =, refused by the environment", "VEKOS=TEST", "1", true, false},
        {"name with a NUL would set another variable", std::string("VEKOS_TEST_B\0X", 14), "1", true, false},
        {"value with a line feed stays in the process", "VEKOS_TEST_B", "x\ny", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnvironmentVariable::SetStringA(c.name, c.value, c.create), c.answer) << c.label;
    std::string value;
    ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", &value));
    EXPECT_EQ(value, "22");
    ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_B", &value));
    EXPECT_EQ(value, "x\ny");
}

TEST_F(EnvironmentVariableTest, DeleteRemovesFromTheProcess)
{
    EXPECT_FALSE(EnvironmentVariable::DeleteA(""));
    EXPECT_TRUE(EnvironmentVariable::DeleteA("VEKOS_TEST_A")) << "removing an unset variable succeeds";
    setenv("VEKOS_TEST_A", "1", 1);
    EXPECT_TRUE(EnvironmentVariable::DeleteA("VEKOS_TEST_A"));
    EXPECT_FALSE(EnvironmentVariable::ExistsA("VEKOS_TEST_A"));
    setenv("VEKOS_TEST_B", "1", 1);
    EXPECT_TRUE(EnvironmentVariable::DeleteW(L"VEKOS_TEST_B"));
    EXPECT_FALSE(EnvironmentVariable::ExistsW(L"VEKOS_TEST_B"));
}

// Joining escapes nothing and reading drops empty pieces, so a round trip may change the array:
// {"a:b", "c"} is stored as a:b:c and comes back as three elements, {"a", "", "b"} as a::b and
// comes back as two. An empty vector has only an empty value to store and is refused, whereas {"",
// ""} gives ":" and is accepted.
TEST_F(EnvironmentVariableTest, ArraysJoinAndSplitAtColons)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> set;
        bool setAnswer;
        std::string stored;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"three elements", {"a", "b", "c"}, true, "a:b:c", {"a", "b", "c"}},
        {"empty element", {"a", "", "b"}, true, "a::b", {"a", "b"}},
        {"element holding a colon", {"a:b", "c"}, true, "a:b:c", {"a", "b", "c"}},
        {"leading and trailing colons", {"", "a", ""}, true, ":a:", {"a"}},
        {"one element", {"/usr/bin"}, true, "/usr/bin", {"/usr/bin"}},
        {"only empty elements", {"", ""}, true, ":", {}},
        {"empty vector", {}, false, "", {}},
    };
    for (const Case& c : cases)
    {
        unsetenv("VEKOS_TEST_A");
        EXPECT_EQ(EnvironmentVariable::SetArrayA("VEKOS_TEST_A", c.set, true), c.setAnswer) << c.label;
        if (!c.setAnswer)
            continue;
        std::string stored;
        ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", &stored)) << c.label;
        EXPECT_EQ(stored, c.stored) << c.label;
        // The two getters treat existing content differently, so both targets start with one
        // element. For a::b, GetArrayA must give kept, a, b and GetArrayW just a, b.
        std::vector<std::string> pieces{"kept"};
        ASSERT_TRUE(EnvironmentVariable::GetArrayA("VEKOS_TEST_A", &pieces)) << c.label;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, expected) << c.label << ": GetArrayA appends";
        std::vector<std::wstring> widePieces{L"dropped"};
        ASSERT_TRUE(EnvironmentVariable::GetArrayW(L"VEKOS_TEST_A", &widePieces)) << c.label;
        ASSERT_EQ(widePieces.size(), c.pieces.size()) << c.label << ": GetArrayW replaces";
        for (size_t index = 0; index < c.pieces.size(); ++index)
            EXPECT_EQ(ConvertString_WSTRING_to_UTF8(widePieces[index]), c.pieces[index]) << c.label;
    }
    EXPECT_FALSE(EnvironmentVariable::SetArrayA("", {"a"}, true));
    EXPECT_FALSE(EnvironmentVariable::SetArrayA("VEKOS_TEST_B", {"a"}, false)) << "unset without create";
    std::vector<std::string> untouched{"x"};
    EXPECT_FALSE(EnvironmentVariable::GetArrayA("VEKOS_TEST_B", &untouched));
    EXPECT_FALSE(EnvironmentVariable::GetArrayA("VEKOS_TEST_A", nullptr));
    EXPECT_EQ(untouched, std::vector<std::string>{"x"});
    std::vector<std::wstring> wideUntouched{L"x"};
    EXPECT_FALSE(EnvironmentVariable::GetArrayW(L"", &wideUntouched));
    EXPECT_FALSE(EnvironmentVariable::GetArrayW(L"VEKOS_TEST_B", &wideUntouched));
    EXPECT_EQ(wideUntouched, std::vector<std::wstring>{L"x"});
}

TEST_F(EnvironmentVariableTest, WideFormsConvertThroughUtf8)
{
    const std::wstring wideValue = L"gr\u00fc\u00df \u20ac";
    ASSERT_TRUE(EnvironmentVariable::SetStringW(L"VEKOS_TEST_A", wideValue, true));
    std::string narrow;
    ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_A", &narrow));
    EXPECT_EQ(narrow, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
    std::wstring wide;
    ASSERT_TRUE(EnvironmentVariable::GetStringW(L"VEKOS_TEST_A", &wide));
    EXPECT_EQ(wide, wideValue);
    EXPECT_TRUE(EnvironmentVariable::ExistsW(L"VEKOS_TEST_A"));

    std::wstring untouched = L"kept";
    EXPECT_FALSE(EnvironmentVariable::GetStringW(L"", &untouched));
    EXPECT_FALSE(EnvironmentVariable::GetStringW(L"VEKOS_TEST_A", nullptr));
    EXPECT_FALSE(EnvironmentVariable::GetStringW(L"VEKOS_TEST_B", &untouched));
    EXPECT_EQ(untouched, L"kept");
    EXPECT_FALSE(EnvironmentVariable::SetStringW(L"", L"x", true));
    EXPECT_FALSE(EnvironmentVariable::SetStringW(L"VEKOS_TEST_B", L"x", false));
    ASSERT_TRUE(EnvironmentVariable::SetArrayW(L"VEKOS_TEST_B", {L"\u00e9", L"", L"b"}, true));
    ASSERT_TRUE(EnvironmentVariable::GetStringA("VEKOS_TEST_B", &narrow));
    EXPECT_EQ(narrow, "\xc3\xa9::b");

    // A conversion error reaches the caller.
    const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
    EXPECT_THROW(EnvironmentVariable::SetStringW(L"VEKOS_TEST_A", surrogate, true), exInvalidCodePoint);
    EXPECT_THROW(EnvironmentVariable::ExistsW(surrogate), exInvalidCodePoint);
    setenv("VEKOS_TEST_A", "\xff", 1);
    EXPECT_THROW(EnvironmentVariable::GetStringW(L"VEKOS_TEST_A", &wide), exInvalidUtf8);
}

TEST_F(EnvironmentVariableTest, ExpandReplacesReferences)
{
    vektest::TempHome home;
    setenv("VEKOS_TEST_A", "value", 1);
    EXPECT_EQ(EnvironmentVariable::ExpandEnvironmentStrings("%VEKOS_TEST_A%/x"), "value/x");
    EXPECT_EQ(EnvironmentVariable::ExpandEnvironmentStrings("%appdata%/k"), home / ".config/k");
    EXPECT_EQ(EnvironmentVariable::ExpandEnvironmentStrings("plain"), "plain");
}

TEST_F(EnvironmentVariableTest, ScopesOutsideTheThreeAreRefused)
{
    // These lie just above, just below and far outside the scopes 0 to 2. The second check shows
    // that a refused call has not set the process variable on the way.
    for (int scope : {3, -1, 1000})
    {
        EXPECT_FALSE(EnvironmentVariable::SetStringA("VEKOS_TEST_A", "1", static_cast<EnvironmentVariable::Scope>(scope)))
            << "scope " << scope;
        EXPECT_FALSE(EnvironmentVariable::ExistsA("VEKOS_TEST_A")) << "scope " << scope;
    }
    EXPECT_TRUE(EnvironmentVariable::SetStringA("VEKOS_TEST_A", "1", EnvironmentVariable::Process));
    EXPECT_TRUE(EnvironmentVariable::ExistsA("VEKOS_TEST_A"));
}

// What each scoped set does to the file and the process, in a fresh process each.
TEST(EnvironmentFile, ScopedSets)
{
    // An answer of 0 does not always mean that nothing was stored: in scope 1 an empty value
    // leaves "N=" in the file while the process variable stays unset. A line feed ends a file
    // record, so "x\nM=forged" would add a second record, M, if it were written. Scope 0 involves
    // no file and accepts such values.
    struct Case
    {
        const char* label;
        std::string name;
        std::string value;
        int scope;
        std::string output; // the probe's answer and the process variable afterwards
        // Exact content expected in the file; std::nullopt means that the file must not exist.
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"scope 0: process only", "N", "v", 0, "answer=1\nN=v\n", std::nullopt},
        {"scope 1: file and process", "N", "v", 1, "answer=1\nN=v\n", "N=v\n"},
        {"scope 2 behaves as scope 1", "N", "v", 2, "answer=1\nN=v\n", "N=v\n"},
        {"scope 3: refused", "N", "v", 3, "answer=0\nN unset\n", std::nullopt},
        {"scope -1: refused", "N", "v", -1, "answer=0\nN unset\n", std::nullopt},
        {"empty value still reaches the file", "N", "", 1, "answer=0\nN unset\n", "N=\n"},
        {"empty name is refused before the file", "", "v", 1, "answer=0\n unset\n", std::nullopt},
        {"name with = is refused before the file", "A=B", "v", 1, "answer=0\nA=B unset\n", std::nullopt},
        {"name with a line feed is refused", "A\nB", "v", 1, "answer=0\nA\nB unset\n", std::nullopt},
        {"value with a line feed is refused", "N", "x\nM=forged", 1, "answer=0\nN unset\n", std::nullopt},
        {"value with a line feed, process only", "N", "x\ny", 0, "answer=1\nN=x\ny\n", std::nullopt},
    };
    for (const Case& c : cases)
    {
        ProbeHome home;
        const auto result = home.Run({"set", c.name, c.value, std::to_string(c.scope)});
        EXPECT_EQ(result.exitCode, 0) << c.label;
        EXPECT_EQ(result.output, c.output) << c.label;
        if (c.file)
        {
            EXPECT_EQ(vektest::ReadFile(home.FilePath()), *c.file) << c.label;
            EXPECT_EQ(vektest::FileMode(home.FilePath()), 0700u) << c.label;
        }
        else
            EXPECT_FALSE(home.HasFile()) << c.label;
    }
}

// Runs the shared record table with "=" as the delimiter. A filler offset moves the record against
// the border: -3 gives 4093 bytes of filler, so in "n=1234" the 1 is the last byte of the first
// chunk and the 2 opens the second.
TEST(EnvironmentFile, RewriteInPlace)
{
    for (const vektest::RewriteCase& c : vektest::RewriteCases())
    {
        ProbeHome home;
        const auto [before, after] = vektest::CaseFiles(c, '=', c_environmentChunk);
        if (before)
        {
            home.WriteFile(*before);
            // Must follow WriteFile, which would renew the time. With the old time in place,
            // FileWasWritten can tell a file left alone from one rewritten with the same bytes.
            vektest::AgeFile(home.FilePath());
        }
        const auto result = home.Run({"set", "n", c.value, "1"});
        EXPECT_EQ(result.output, "answer=1\nn=" + c.value + "\n") << c.label;
        EXPECT_EQ(vektest::ReadFile(home.FilePath()), after) << c.label;
        if (c.unchanged)
        {
            EXPECT_FALSE(vektest::FileWasWritten(home.FilePath())) << c.label;
        }
    }
}

TEST(EnvironmentFile, AnEmptyNameLeavesTheLinesBeginningWithEqualsAlone)
{
    ProbeHome home;
    // An empty key could match a line that begins with "=", so =first is the line that would
    // change if the empty name got as far as the file.
    const std::string before = "A=1\n=first\n=second\n";
    home.WriteFile(before);
    EXPECT_EQ(home.Run({"set", "", "v", "1"}).output, "answer=0\n unset\n");
    EXPECT_EQ(vektest::ReadFile(home.FilePath()), before);
}

TEST(EnvironmentFile, LoadReadsRecordsPastTheFirstChunk)
{
    // The filler is 4091 bytes long, so the five letters of CROSS fill the first chunk to its last
    // byte and its "=" opens the second. The middle filler then starts at offset 4124 and puts
    // LAST at 8220, past the border at 8192.
    ProbeHome home;
    // CROSS runs over the first 4096-byte border, FAR lies wholly past it, LAST past the second.
    const std::string filler = vektest::WithDelimiter(vektest::Filler(c_environmentChunk - 5), '=');
    const std::string middle = vektest::WithDelimiter(vektest::Filler(c_environmentChunk), '=');
    home.WriteFile(filler + "CROSS=over the border\nFAR=beyond\n" + middle + "LAST=end\n");
    EXPECT_EQ(home.Run({"get", "CROSS", "FAR", "LAST"}).output, "CROSS=over the border\nFAR=beyond\nLAST=end\n");
}

TEST(EnvironmentFile, LoadedOnceWhenTheLibraryLoads)
{
    ProbeHome home;
    // Each line shows a loading rule: one without a name or without "=" is skipped, a variable the
    // process already has beats the file, the first of two equal names counts, the value begins
    // after the first "=", and a carriage return stays in it. B=2 lacks the final line feed and is
    // not loaded.
    home.WriteFile("A=1\n=ignored\nnodelim\nKEPT=from file\nDUP=first\nDUP=second\nEQ=a=b\r\nB=2");
    const auto result = home.Run({"get", "A", "B", "KEPT", "DUP", "EQ", ""}, {{"KEPT", "from process"}});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "A=1\nB unset\nKEPT=from process\nDUP=first\nEQ=a=b\r\n unset\n");

    // Lines written after the load are not seen by the running process.
    ProbeHome lateHome;
    lateHome.WriteFile("A=1\n");
    // The child itself adds the record after loading. The second Run proves that the record did
    // arrive, so the "unset" here is not due to a failed write.
    EXPECT_EQ(lateHome.Run({"latefile", lateHome.FilePath(), "LATE"}).output, "LATE unset\n");
    EXPECT_EQ(lateHome.Run({"get", "LATE"}).output, "LATE=late\n") << "the next process loads it";
}

TEST(EnvironmentFile, MissingFileLoadsNothingAndCreatesNothing)
{
    ProbeHome home;
    const auto result = home.Run({"get", "A"});
    EXPECT_EQ(result.output, "A unset\n");
    EXPECT_FALSE(std::filesystem::exists(home.Home() + "/.kelmordesign"));
}

TEST(EnvironmentFile, DeleteLastsForTheProcessOnly)
{
    ProbeHome home;
    // Deleting leaves the record in the file, so the next process on the same home loads the
    // variable again.
    EXPECT_EQ(home.Run({"setdelete", "P", "persisted"}).output, "set=1 deleted=1 exists=0\n");
    EXPECT_EQ(home.Run({"get", "P"}).output, "P=persisted\n");
}

TEST(EnvironmentFile, PathFollowsHomeAndStandsAtTheRootWithoutIt)
{
    vektest::TempFolder home;
    struct Case
    {
        const char* label;
        std::optional<std::string> home;
        std::string opened;
    };
    const Case cases[] = {
        {"HOME set", home.Path().string(), home / c_fileUnderHome},
        {"HOME unset", std::nullopt, "/.kelmordesign/vekenvironment"},
        {"HOME empty", std::string(), "/.kelmordesign/vekenvironment"},
    };
    for (const Case& c : cases)
    {
        // Calls RunChild directly because ProbeHome starts a different probe; this one prints the
        // path that is opened. An unset and an empty HOME must give the same path at the root.
        const auto result = vektest::RunChild({VEK_OS_OPEN_PROBE}, {{"HOME", c.home}});
        EXPECT_EQ(result.exitCode, 0) << c.label;
        EXPECT_EQ(result.output, c.opened + "\n") << c.label;
    }
}

TEST(EnvironmentFile, PathIsFixedWhenTheLibraryLoads)
{
    ProbeHome home;
    vektest::TempFolder elsewhere;
    EXPECT_EQ(home.Run({"movehome", elsewhere.Path().string(), "M", "1"}).output, "answer=1\n");
    EXPECT_EQ(vektest::ReadFile(home.FilePath()), "M=1\n");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / c_fileUnderHome));
}

TEST(EnvironmentFile, ConcurrentProcessesLoseNoUpdate)
{
    ProbeHome home;
    home.WriteFile("FIRST=1\n");
    // The writers use separate names but share one file, so an update lost between one process's
    // read and another's write would show as a missing name or an old round.
    constexpr int c_processes = 4, c_names = 12, c_rounds = 10;
    // Held by pointer because ChildProcess can be neither copied nor moved. All children are
    // started before the first Finish, so that they can overlap.
    std::vector<std::unique_ptr<vektest::ChildProcess>> writers;
    for (int writer = 0; writer < c_processes; ++writer)
        writers.push_back(std::make_unique<vektest::ChildProcess>(
            std::vector<std::string>{VEK_OS_PROBE, "setmany", "W" + std::to_string(writer) + "_",
                                     std::to_string(c_names), std::to_string(c_rounds)},
            std::map<std::string, std::optional<std::string>>{{"HOME", home.Home()}}));
    for (auto& writer : writers)
        EXPECT_EQ(writer->Finish().exitCode, 0);

    std::map<std::string, std::string> records;
    std::istringstream lines(vektest::ReadFile(home.FilePath()));
    // The map would merge duplicate records, so the lines are counted as well: 1 + 4 * 12 = 49.
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        records[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    EXPECT_EQ(count, 1u + c_processes * c_names) << "one record per name";
    EXPECT_EQ(records["FIRST"], "1");
    for (int writer = 0; writer < c_processes; ++writer)
        for (int index = 0; index < c_names; ++index)
        {
            const std::string name = "W" + std::to_string(writer) + "_" + std::to_string(index);
            // The last round is 9 and its suffix has (9 % 4) * 7 = 7 letters, so W0_0 must end as
            // W0_0-r9xxxxxxx.
            const std::string expected =
                name + "-r" + std::to_string(c_rounds - 1) + std::string(((c_rounds - 1) % 4) * 7, 'x');
            EXPECT_EQ(records[name], expected) << name;
        }
}
} // namespace
