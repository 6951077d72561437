#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vekOS/vekOsRegistry.h>

#include "ProbeProcess.h"
#include "RecordCases.h"
#include "TestSupport.h"

namespace
{
// Fillers are sized from this number so that a record crosses or lies behind the 2048th byte of
// the file. If the library's chunk size changes, this has to follow, or the border cases no longer
// meet a border.
constexpr size_t c_valuesChunk = 2048;
// Lands in the folder software/acme, the default argument of ValuesFile and WriteValues; the two
// have to be changed together.
const std::string c_key = "HKEY_CURRENT_USER\\Software\\Acme";

// GoogleTest makes a new fixture object for each test, so each starts with its own temporary home
// and no values file.
class RegistryTest : public ::testing::Test
{
protected:
    std::string ValuesFile(const std::string& folder = "software/acme") const
    {
        // The folder is given as it stands on disk: lower case, with slashes where the key path
        // has backslashes.
        return m_home / (".config/vekkeyvalues/" + folder + "/values");
    }
    void WriteValues(const std::string& content, const std::string& folder = "software/acme") const
    {
        // An ofstream makes no folders; without this the open would fail silently and the test
        // would run on a missing file.
        std::filesystem::create_directories(std::filesystem::path(ValuesFile(folder)).parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before a key reads it.
        std::ofstream(ValuesFile(folder), std::ios::binary) << content;
    }
    std::string Values() const { return vektest::ReadFile(ValuesFile()); }

    vektest::TempHome m_home;
};

// Runs the body in a child that may make no file longer than the bytes. With SIGXFSZ ignored
// such a write fails; with its default action it ends the child in the middle of the change.
// The child's wait status, when it ended (the body's answer is exit code 0 or 1).
std::optional<int> StatusOfChildWithFileSizeLimit(rlim_t bytes, void (*onLimit)(int), const std::function<bool()>& body)
{
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
    {
        signal(SIGXFSZ, onLimit);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body() ? 0 : 1);
    }
    return vektest::WaitForChild(child, std::chrono::steady_clock::now() + vektest::c_childDeadline);
}

// The exit code of a child whose writes past the bytes fail; nothing when it did not end normally.
std::optional<int> ExitOfChildWithFileSizeLimit(rlim_t bytes, const std::function<bool()>& body)
{
    const auto status = StatusOfChildWithFileSizeLimit(bytes, SIG_IGN, body);
    if (!status || !WIFEXITED(*status))
        return std::nullopt;
    return WEXITSTATUS(*status);
}

TEST_F(RegistryTest, KeyPaths)
{
    struct Case
    {
        const char* label;
        std::string path;
        const char* folder; // null when refused
    };
    // A segment is refused when it is exactly "..", also between slashes, while "a..b" and "..."
    // are plain names. The NUL case passes its length because the literal would otherwise end
    // early: 18 characters up to and including the backslash, then a, NUL and b make 21.
    const Case cases[] = {
        {"two segments", "HKEY_CURRENT_USER\\Software\\Acme", "software/acme"},
        {"letter case of the rest folds", "HKEY_CURRENT_USER\\SoftWare\\ACME", "software/acme"},
        {"one segment", "HKEY_CURRENT_USER\\Single", "single"},
        {"slashes stay slashes", "HKEY_CURRENT_USER\\a/b", "a/b"},
        {"dots inside a segment", "HKEY_CURRENT_USER\\a..b\\...", "a..b/..."},
        {"no backslash", "HKEY_CURRENT_USER", nullptr},
        {"nothing after the backslash", "HKEY_CURRENT_USER\\", nullptr},
        {"begins with a backslash", "\\Software\\Acme", nullptr},
        {"root in lower case", "hkey_current_user\\Software", nullptr},
        {"another root", "HKEY_LOCAL_MACHINE\\Software", nullptr},
        {"empty path", "", nullptr},
        {"a .. segment", "HKEY_CURRENT_USER\\..", nullptr},
        {"a .. segment climbing out", "HKEY_CURRENT_USER\\a\\..\\..\\..\\etc", nullptr},
        {"a .. segment between slashes", "HKEY_CURRENT_USER\\a/../b", nullptr},
        {"a .. segment at the end", "HKEY_CURRENT_USER\\a\\..", nullptr},
        {"a NUL", std::string("HKEY_CURRENT_USER\\a\0b", 21), nullptr},
        {"an environment reference", "HKEY_CURRENT_USER\\%HOME%\\x", nullptr},
    };
    for (const Case& c : cases)
    {
        // The path is opened in three ways. The first two can answer with a null pointer; a
        // constructor cannot, so a refused direct key exists but says false in IsOk and in its
        // later calls.
        const SmartPtr<vekOsRegistryKey> created = vekOsRegistryKey::CreateOne(c.path, true);
        const SmartPtr<vekOsRegistryKey> accessed = vekOsRegistry::AccessKey(c.path, true);
        vekOsRegistryKey direct(c.path, true);
        if (!c.folder)
        {
            EXPECT_FALSE(created) << c.label;
            EXPECT_FALSE(accessed) << c.label;
            EXPECT_FALSE(direct.IsOk()) << c.label;
            // The preset text shows that a failed get leaves the caller's string alone.
            std::string value = "kept";
            EXPECT_FALSE(direct.SetStringValue("n", "v")) << c.label;
            EXPECT_FALSE(direct.GetStringValue("n", &value)) << c.label;
            EXPECT_FALSE(direct.DeleteValue("n")) << c.label;
            EXPECT_EQ(value, "kept") << c.label;
            continue;
        }
        ASSERT_TRUE(created) << c.label;
        ASSERT_TRUE(accessed) << c.label;
        // The returned pointer has to be the sole owner; a higher count would keep the key alive
        // after it goes.
        EXPECT_EQ(created->ReferenceCount(), 1) << c.label;
        EXPECT_TRUE(created->IsOk()) << c.label;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ValuesFile(c.folder)).parent_path()))
            << c.label << ": opening creates nothing";
        ASSERT_TRUE(created->SetStringValue("n", c.label)) << c.label;
        EXPECT_EQ(vektest::ReadFile(ValuesFile(c.folder)), std::string("n\t") + c.label + "\n") << c.label;
        // The first two cases share the folder software/acme. Left in place, it would make the
        // second fail the check that opening creates nothing.
        std::filesystem::remove_all(m_home / ".config");
    }
    EXPECT_FALSE(std::filesystem::exists(m_home.Folder().Path().parent_path() / "etc" / "values"));
}

TEST_F(RegistryTest, FirstSetCreatesFoldersAndPrivateFile)
{
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    std::string value = "kept";
    // With no file, get and delete answer false, and neither may create the file as a side effect;
    // the existence check below depends on that.
    EXPECT_FALSE(key->GetStringValue("missing", &value)) << "no file yet";
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(key->DeleteValue("missing"));
    EXPECT_FALSE(std::filesystem::exists(ValuesFile()));
    ASSERT_TRUE(key->SetStringValue("Colour", "Deep Red"));
    EXPECT_EQ(vektest::FileMode(ValuesFile()), 0700u);
    // The name is stored in lower case and the value as given, which is why all three spellings
    // below find it.
    EXPECT_EQ(Values(), "colour\tDeep Red\n");
    for (const char* name : {"Colour", "COLOUR", "colour"})
    {
        ASSERT_TRUE(key->GetStringValue(name, &value)) << name;
        EXPECT_EQ(value, "Deep Red") << name;
    }
    // The value exists here, so the false answer comes from the null output pointer.
    EXPECT_FALSE(key->GetStringValue("Colour", nullptr));
}

TEST(RegistryFolders, HomeWithReferenceOrBackslashIsTakenAsWritten)
{
    // The folder of the values file comes from HOME once; a "%" or "\\" in it is part of
    // the name, so the folders made and the file opened are the same.
    for (const char* homeName : {"p%VEKOS_TEST_SUB%q", "a\\b"})
    {
        vektest::TempFolder root;
        const std::string home = root / homeName;
        std::filesystem::create_directory(home);
        vektest::ScopedEnv homeVariable("HOME", home);
        // XDG_CONFIG_HOME is unset so that the folder is derived from HOME.
        vektest::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        // The variable has a value so that an expansion would show: "p%VEKOS_TEST_SUB%q" would
        // turn into "pzzq" and the file would not be at the path checked below.
        vektest::ScopedEnv sub("VEKOS_TEST_SUB", std::string("zz"));
        const auto key = vekOsRegistry::AccessKey(c_key, true);
        ASSERT_TRUE(key) << homeName;
        ASSERT_TRUE(key->SetStringValue("name", "value")) << homeName;
        EXPECT_TRUE(std::filesystem::exists(home + "/.config/vekkeyvalues/software/acme/values")) << homeName;
        std::string value;
        EXPECT_TRUE(key->GetStringValue("name", &value)) << homeName;
        EXPECT_EQ(value, "value") << homeName;
    }
}

TEST_F(RegistryTest, ReadOnlyKeyReadsButDoesNotChange)
{
    WriteValues("colour\tred\n");
    // The second argument says whether the key may change values. With false it still opens and
    // reads, and both changing calls are refused without touching the file.
    const auto key = vekOsRegistry::AccessKey(c_key, false);
    ASSERT_TRUE(key);
    std::string value;
    ASSERT_TRUE(key->GetStringValue("colour", &value));
    EXPECT_EQ(value, "red");
    EXPECT_FALSE(key->SetStringValue("colour", "blue"));
    EXPECT_FALSE(key->DeleteValue("colour"));
    EXPECT_EQ(Values(), "colour\tred\n");
}

TEST_F(RegistryTest, RewriteInPlace)
{
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    for (const vektest::RewriteCase& c : vektest::RewriteCases())
    {
        // Each case starts without the files of the one before; a case with no "before" content
        // needs the values file to be absent.
        std::filesystem::remove_all(m_home / ".config");
        const auto [before, after] = vektest::CaseFiles(c, '\t', c_valuesChunk);
        if (before)
        {
            WriteValues(*before);
            // Comes after the test's own write and before the set, so that FileWasWritten can tell
            // the two writes apart.
            vektest::AgeFile(ValuesFile());
        }
        // Set as "N" and read back as "n", so each case also checks that both spellings reach one
        // record.
        EXPECT_TRUE(key->SetStringValue("N", c.value)) << c.label;
        EXPECT_EQ(Values(), after) << c.label;
        if (c.unchanged)
        {
            EXPECT_FALSE(vektest::FileWasWritten(ValuesFile())) << c.label;
        }
        std::string value;
        EXPECT_TRUE(key->GetStringValue("n", &value)) << c.label;
        EXPECT_EQ(value, c.value) << c.label;
    }
}

TEST_F(RegistryTest, GetFindsOnlyWholeNamesAtLineStarts)
{
    // The two records in front take 27 bytes, so with 2044 bytes of filler "far" begins at byte
    // 2071, behind the first chunk.
    const std::string filler = vektest::WithDelimiter(vektest::Filler(c_valuesChunk - 4), '\t');
    WriteValues("xcolour\tred\nother\tcolour\tx\n" + filler + "far\tbeyond\nlast\tno line feed");
    const auto key = vekOsRegistry::AccessKey(c_key, false);
    ASSERT_TRUE(key);
    struct Case
    {
        const char* name;
        const char* value; // null when absent
    };
    // "colour" stands in the file twice, as the tail of "xcolour" and as the start of a value, and
    // neither counts as a name. The value of "other" runs from the first tab to the line feed, so
    // the second tab belongs to it. "last" ends with the file instead of a line feed.
    const Case cases[] = {
        {"colour", nullptr}, {"xcolour", "red"}, {"other", "colour\tx"}, {"far", "beyond"},
        {"last", "no line feed"}, {"fill", nullptr}, {"", nullptr},
    };
    for (const Case& c : cases)
    {
        std::string value = "kept";
        EXPECT_EQ(key->GetStringValue(c.name, &value), c.value != nullptr) << c.name;
        EXPECT_EQ(value, c.value ? c.value : "kept") << c.name;
    }
}

TEST_F(RegistryTest, DeleteRemovesExactlyTheRecordLine)
{
    struct Case
    {
        const char* label;
        std::string before;
        const char* name;
        bool answer;
        std::string after;
    };
    // With 2045 bytes in front, the first three bytes of "b\t22\n" end the first chunk and the
    // last two open the next.
    const std::string filler = vektest::WithDelimiter(vektest::Filler(c_valuesChunk - 3), '\t');
    // One call removes one record: with two records named a, the first goes and the second becomes
    // the one found. The line feed goes with its record, so no empty line stays behind.
    const Case cases[] = {
        {"middle record", "a\t1\nb\t2\nc\t3\n", "b", true, "a\t1\nc\t3\n"},
        {"first record", "a\t1\nb\t2\n", "A", true, "b\t2\n"},
        {"only record", "a\t1\n", "a", true, ""},
        {"last record without line feed", "a\t1\nb\t2", "b", true, "a\t1\n"},
        {"first of two records of a name", "a\t1\nb\t2\na\t3\n", "a", true, "b\t2\na\t3\n"},
        {"name not there", "a\t1\nxb\t2\n", "b", false, "a\t1\nxb\t2\n"},
        {"record crossing a chunk border", filler + "b\t22\nc\t3\n", "b", true, filler + "c\t3\n"},
        {"record beyond the first chunk", filler + filler + "b\t2\n", "b", true, filler + filler},
    };
    // One key serves all cases while the file is replaced beneath it, so it has to read the file
    // anew on each call.
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    for (const Case& c : cases)
    {
        WriteValues(c.before);
        EXPECT_EQ(key->DeleteValue(c.name), c.answer) << c.label;
        EXPECT_EQ(Values(), c.after) << c.label;
    }
}

TEST_F(RegistryTest, NamesAndValuesThatWouldForgeRecordsAreRefused)
{
    WriteValues("a\t1\nb\t2\n");
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    struct Case
    {
        const char* label;
        std::string name;
        std::string value;
    };
    // Written as they are, these would change the meaning of the file. The value "x\nb\tforged"
    // for c would end the record after x and add a second record for b; the name "a\tb" would read
    // back as a record of a.
    const Case cases[] = {
        {"tab in the name", "a\tb", "v"},
        {"line feed in the name", "a\nb", "v"},
        {"line feed in the value", "c", "x\nb\tforged"},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(key->SetStringValue(c.name, c.value)) << c.label;
        std::string value = "kept";
        // The name c is valid and its value alone is refused, so get and delete are asked just for
        // the bad names.
        if (c.name != "c")
        {
            EXPECT_FALSE(key->GetStringValue(c.name, &value)) << c.label;
            EXPECT_FALSE(key->DeleteValue(c.name)) << c.label;
        }
        EXPECT_EQ(value, "kept") << c.label;
    }
    EXPECT_EQ(Values(), "a\t1\nb\t2\n");
    EXPECT_TRUE(key->SetStringValue("c", "has\ttab and \r")) << "a tab or CR in a value is data";
    std::string value;
    ASSERT_TRUE(key->GetStringValue("c", &value));
    EXPECT_EQ(value, "has\ttab and \r");
}

TEST_F(RegistryTest, GrowingValueOnAFullDiskKeepsTheFile)
{
    // Growing a from 1 to 100 bytes needs 99 more and appending "new" needs 105, both above the 8
    // spare bytes. Emptying z makes the file one byte shorter and fits.
    const std::string before = "a\t1\n" + vektest::WithDelimiter(vektest::Filler(5000), '\t') + "z\t9\n";
    WriteValues(before);
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    // A child whose file-size limit stands just above the file: growing by more fails.
    const auto exitCode = ExitOfChildWithFileSizeLimit(before.size() + 8, [&key] {
        const bool grown = key->SetStringValue("a", std::string(100, 'g'));
        const bool appended = key->SetStringValue("new", std::string(100, 'n'));
        const bool smaller = key->SetStringValue("z", "");
        return !grown && !appended && smaller;
    });
    ASSERT_TRUE(exitCode);
    EXPECT_EQ(*exitCode, 0) << "growth refused, shrinking allowed";
    // Cutting "9\n" and adding "\n" leaves "z\t\n", a record with an empty value. The refused
    // calls must not have moved a byte before it.
    EXPECT_EQ(Values(), before.substr(0, before.size() - 2) + "\n") << "only the shrink was written";
}

TEST_F(RegistryTest, AShrinkThatFailsHalfwayAnswersFalseAndTheFileReadsAsBefore)
{
    // The record stands before the child's file-size limit and the records behind it pass
    // it, so the rewrite fails after its first writes, and so does putting the bytes back.
    const std::string filler = vektest::WithDelimiter(vektest::Filler(8000), '\t');
    // The record begins at byte 8000 and is 53 bytes long, and the filler behind it ends at 10053.
    // Shortening the value by 45 bytes moves that filler forward, and the writes stop at the limit
    // of 9000.
    const std::string before = filler + "n\t" + std::string(50, 'v') + "\n" +
                               vektest::WithDelimiter(vektest::Filler(2000), '\t');
    WriteValues(before);
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    const auto exitCode = ExitOfChildWithFileSizeLimit(9000, [&key] { return !key->SetStringValue("n", "short"); });
    ASSERT_TRUE(exitCode);
    EXPECT_EQ(*exitCode, 0) << "the failed shrink answers false";
    // Has to be checked before the get below, because that get puts the old bytes back and deletes
    // the journal.
    EXPECT_TRUE(std::filesystem::exists(ValuesFile() + ".Undo")) << "the journal waits for the next access";
    std::string value;
    ASSERT_TRUE(key->GetStringValue("n", &value));
    EXPECT_EQ(value, std::string(50, 'v'));
    // Values reads the raw file and knows nothing of the journal, so it comes after the get.
    EXPECT_EQ(Values(), before);
    EXPECT_FALSE(std::filesystem::exists(ValuesFile() + ".Undo"));
}

TEST_F(RegistryTest, ConcurrentProcessesLoseNoUpdate)
{
    WriteValues("first\t1\n");
    constexpr int c_processes = 4, c_names = 12, c_rounds = 10;
    std::vector<std::unique_ptr<vektest::ChildProcess>> writers;
    for (int writer = 0; writer < c_processes; ++writer)
        writers.push_back(std::make_unique<vektest::ChildProcess>(
            std::vector<std::string>{VEK_OS_PROBE, "regmany", c_key, "w" + std::to_string(writer) + "_",
                                     std::to_string(c_names), std::to_string(c_rounds)},
            std::map<std::string, std::optional<std::string>>{}));
    for (auto& writer : writers)
        EXPECT_EQ(writer->Finish().exitCode, 0);

    const auto key = vekOsRegistry::AccessKey(c_key, false);
    ASSERT_TRUE(key);
    std::string value;
    ASSERT_TRUE(key->GetStringValue("first", &value));
    EXPECT_EQ(value, "1");
    const std::string content = Values();
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1 + c_processes * c_names) << "one record per name";
    for (int writer = 0; writer < c_processes; ++writer)
        for (int index = 0; index < c_names; ++index)
        {
            const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(index);
            ASSERT_TRUE(key->GetStringValue(name, &value)) << name;
            EXPECT_EQ(value, name + "-r" + std::to_string(c_rounds - 1) + std::string(((c_rounds - 1) % 4) * 7, 'x'))
                << name;
        }
}

// A change that crosses a 4096-byte page boundary cannot be one write that lands whole or
// not at all, even in a file far smaller than 64 KiB: it goes under the journal, and a
// writer killed in the middle leaves the file as it was.
TEST_F(RegistryTest, AChangeAcrossAPageBoundaryOfASmallFileSurvivesAKilledWriter)
{
    struct Case
    {
        const char* label;
        std::string before;
        std::string name;
        std::string value;
    };
    const std::string filler = vektest::WithDelimiter(vektest::Filler(4000), '\t');
    const Case cases[] = {
        {"a value that grows across the boundary", filler + "n\t" + std::string(10, 'v') + "\nz\t9\n", "n",
         std::string(200, 'w')},
        {"a record appended across the boundary", vektest::WithDelimiter(vektest::Filler(4090), '\t'), "n",
         std::string(20, 'w')},
    };
    for (const Case& c : cases)
    {
        ASSERT_LT(c.before.size(), 4096u) << c.label;
        WriteValues(c.before);
        const auto key = vekOsRegistry::AccessKey(c_key, true);
        ASSERT_TRUE(key) << c.label;
        // The journal (some header bytes and the old bytes behind the change) fits below the
        // limit; the grown data file does not.
        const auto status = StatusOfChildWithFileSizeLimit(c.before.size() + 1, SIG_DFL,
                                                           [&] { return key->SetStringValue(c.name, c.value); });
        ASSERT_TRUE(status) << c.label;
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << c.label << ": the writer was not killed";
        EXPECT_TRUE(std::filesystem::exists(ValuesFile() + ".Undo")) << c.label << ": no journal was written";
        std::string value;
        key->GetStringValue(c.name, &value);
        EXPECT_TRUE(Values() == c.before) << c.label << ": the file is not as it was";
        EXPECT_FALSE(std::filesystem::exists(ValuesFile() + ".Undo")) << c.label;
    }
}

// A journal of full length whose checksum does not match is not trusted: written back, one
// changed byte would land in the file. It is deleted and the file left as it was.
TEST_F(RegistryTest, AFullLengthJournalWithOneByteChangedIsDeletedAndTheFileKept)
{
    // A shrink that fails halfway leaves a whole journal for the next open.
    const std::string filler = vektest::WithDelimiter(vektest::Filler(8000), '\t');
    const std::string before = filler + "n\t" + std::string(50, 'v') + "\n" +
                               vektest::WithDelimiter(vektest::Filler(2000), '\t');
    WriteValues(before);
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(ExitOfChildWithFileSizeLimit(9000, [&key] { return !key->SetStringValue("n", "short"); }));
    const std::string journalPath = ValuesFile() + ".Undo";
    std::string journal = vektest::ReadFile(journalPath);
    ASSERT_GT(journal.size(), 2000u) << "no whole journal was left";
    const std::string kept = Values();

    // A byte among the old bytes, far from the header and the checksum.
    journal[journal.size() / 2] ^= 0x20;
    std::ofstream(journalPath, std::ios::binary | std::ios::trunc) << journal;
    std::string value;
    key->GetStringValue("a", &value);
    EXPECT_FALSE(std::filesystem::exists(journalPath));
    EXPECT_TRUE(Values() == kept) << "the file was changed from the journal";
}

TEST_F(RegistryTest, AnUndoJournalThatIsNotWholeIsDeletedAndTheFileKept)
{
    const std::string before = "a\t1\nb\t2\n";
    WriteValues(before);
    const std::string journal = ValuesFile() + ".Undo";
    std::ofstream(journal, std::ios::binary) << "vekUndo1 cut short";
    const auto key = vekOsRegistry::AccessKey(c_key, false);
    ASSERT_TRUE(key);
    std::string value;
    ASSERT_TRUE(key->GetStringValue("b", &value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(Values(), before);
}
TEST(RegistryValuesChild, AKeyWithValuesAndAChildNamedValuesExcludeEachOther)
{
    for (const bool valuesFirst : {true, false})
    {
        vektest::TempHome home;
        const auto parent = vekOsRegistry::AccessKey("HKEY_CURRENT_USER\\Shop", true);
        const auto child = vekOsRegistry::AccessKey("HKEY_CURRENT_USER\\Shop\\VALUES", true);
        ASSERT_TRUE(parent && child);
        const auto& first = valuesFirst ? parent : child;
        const auto& later = valuesFirst ? child : parent;
        ASSERT_TRUE(first->SetStringValue("kept", "1")) << valuesFirst;
        EXPECT_FALSE(later->SetStringValue("other", "2")) << valuesFirst;
        std::string value;
        EXPECT_TRUE(first->GetStringValue("kept", &value)) << valuesFirst;
        EXPECT_EQ(value, "1") << valuesFirst;
    }
}
} // namespace

