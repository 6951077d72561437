/*
 * Runs the protoseal tool with real files in a temporary folder and judges it from outside: by
 * exit code, by what it prints and by the files it leaves. In these cases 0 means done, 1 that a
 * file could not be used or made as asked, and 2 that the command line itself is refused. Each
 * test makes its own keys and inputs first, and those steps are asserted, since the later checks
 * mean nothing without them. The refusal tests walk tables of cases and also check that no output
 * appeared and no existing file changed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <vekCrypto/Crypt_AES_256.h>

#include "OddFiles.h"
#include "PrototypeTestSupport.h"
#include "TestSupport.h"

using prototest::RunProtoseal;
using prototest::ToolRun;
using prototest::WriteFile;

namespace
{
TEST(Protoseal, MakesFreshPrivateKeyFilesAndNeverReplacesOne)
{
    vektest::TempFolder folder;
    const std::string first = folder / "first.pvk";
    const std::string second = folder / "second.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", "--out", first}).exitCode, 0);
    const ToolRun sized = RunProtoseal({"newkey", "--bytes", "64", "--out", second});
    ASSERT_EQ(sized.exitCode, 0) << sized.errors;

    const std::string firstKey = vektest::ReadFile(first);
    EXPECT_EQ(firstKey.size(), 32u);
    EXPECT_EQ(vektest::ReadFile(second).size(), 64u);
    // Only the first 32 bytes of the longer key are compared; whole keys of 32 and 64 bytes would
    // differ by length alone.
    EXPECT_NE(firstKey, vektest::ReadFile(second).substr(0, 32));
    struct stat info = {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ToolRun again = RunProtoseal({"newkey", "--out", first});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.errors.find("exists; it is not replaced"), std::string::npos) << again.errors;
    // The exit code alone would not show a key that was overwritten before the error, so the bytes
    // are compared too.
    EXPECT_EQ(vektest::ReadFile(first), firstKey);
}

TEST(Protoseal, SealsWhatTheLibraryDecryptsAndOpensItAgain)
{
    vektest::TempFolder folder;
    const std::string key = folder / "key.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", "--out", key}).exitCode, 0);
    const std::string xml = "<Prototype extend='Base'><Mover speed='3'/></Prototype>\n";
    WriteFile(folder / "plain.xml", xml);

    const ToolRun sealed = RunProtoseal({"seal", "--key", key, "--in", folder / "plain.xml", "--out", folder / "Unit.proto"});
    ASSERT_EQ(sealed.exitCode, 0) << sealed.errors;
    EXPECT_EQ(sealed.errors, "");
    std::string content = vektest::ReadFile(folder / "Unit.proto");
    // The sealed text is as long as the plain text, with no padding; only the nonce and the tag
    // are added.
    EXPECT_EQ(content.size(), xml.size() + Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize);
    EXPECT_EQ(content.find("Prototype"), std::string::npos);
    // The raw bytes of the key file are the key, and the library must undo what the tool did. This
    // turns content into plain text in place, so the checks on the sealed bytes have to come
    // before it.
    Crypt_AES_256(vektest::ReadFile(key)).DecryptInPlace(content, 0);
    EXPECT_EQ(content, xml);

    // Without --out the plain text goes to standard output; with it, as in the next run, to a
    // file.
    const ToolRun opened = RunProtoseal({"open", "--key", key, "--in", folder / "Unit.proto"});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    EXPECT_EQ(opened.output, xml);
    const ToolRun toFile = RunProtoseal({"open", "--key", key, "--in", folder / "Unit.proto", "--out", folder / "back.xml"});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.errors;
    EXPECT_EQ(vektest::ReadFile(folder / "back.xml"), xml);
    struct stat info = {};
    ASSERT_EQ(stat((folder / "back.xml").c_str(), &info), 0);
    // The opened file is plain text again, so it gets the same owner-only permissions as a key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Without a Prototype element it still seals, and says what that means.
    WriteFile(folder / "other.xml", "<Other/>");
    const ToolRun noted = RunProtoseal({"seal", "--key", key, "--in", folder / "other.xml", "--out", folder / "Other.proto"});
    EXPECT_EQ(noted.exitCode, 0);
    // A success with a note: the exit code stays 0 and the text goes to the error stream, which
    // was empty for the Prototype above.
    EXPECT_NE(noted.errors.find("loads without components"), std::string::npos) << noted.errors;
}

TEST(Protoseal, RefusesBadInputAndLeavesTheOldFileWhole)
{
    vektest::TempFolder folder;
    const std::string key = folder / "key.pvk";
    const std::string otherKey = folder / "other.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", "--out", key}).exitCode, 0);
    ASSERT_EQ(RunProtoseal({"newkey", "--out", otherKey}).exitCode, 0);
    WriteFile(folder / "good.xml", "<Prototype/>");
    WriteFile(folder / "bad.xml", "<Prototype><Mover></Prototype");
    // Gives the failing runs below an existing target, so that a seal that spoils its output
    // before it fails is noticed.
    ASSERT_EQ(RunProtoseal({"seal", "--key", key, "--in", folder / "good.xml", "--out", folder / "Unit.proto"}).exitCode, 0);
    const std::string before = vektest::ReadFile(folder / "Unit.proto");

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        // A part of the expected error text, searched for anywhere in what the tool prints to its
        // error stream.
        const char* message;
    };
    // The first four cases have a valid command line and fail on the files, with 1; the others
    // fail on their arguments, with 2. The three that name k as output must not create it, which
    // is checked after the loop.
    const Case cases[] = {
        {"malformed XML", {"seal", "--key", key, "--in", folder / "bad.xml", "--out", folder / "Unit.proto"}, 1,
         "not well-formed XML: expected >"},
        {"missing key",
         {"seal", "--key", folder / "none.pvk", "--in", folder / "good.xml", "--out", folder / "Unit.proto"},
         1,
         "cannot be opened"},
        {"missing input", {"seal", "--key", key, "--in", folder / "none.xml", "--out", folder / "Unit.proto"}, 1,
         "cannot be opened"},
        {"another key", {"open", "--key", otherKey, "--in", folder / "Unit.proto", "--out", folder / "k"}, 1, "does not verify"},
        {"no command", {}, 2, "no command given"},
        {"unknown command", {"crypt"}, 2, "unknown command"},
        {"seal without output", {"seal", "--key", key, "--in", folder / "good.xml"}, 2, "seal needs --out"},
        {"an option twice", {"open", "--key", key, "--key", key, "--in", folder / "Unit.proto"}, 2, "given twice"},
        {"an option of another command", {"open", "--key", key, "--in", folder / "Unit.proto", "--bytes", "3"}, 2,
         "open takes no --bytes"},
        {"no value", {"newkey", "--out"}, 2, "--out needs a value"},
        {"zero key bytes", {"newkey", "--out", folder / "k", "--bytes", "0"}, 2, "--bytes needs"},
        {"too many key bytes", {"newkey", "--out", folder / "k", "--bytes", "4097"}, 2, "--bytes needs"},
    };
    for (const Case& testCase : cases)
    {
        const ToolRun run = RunProtoseal(testCase.arguments);
        EXPECT_EQ(run.exitCode, testCase.exitCode) << testCase.what;
        EXPECT_NE(run.errors.find(testCase.message), std::string::npos) << testCase.what << ": " << run.errors;
        // Holds for open as well: text that does not verify must not be printed, not even in part.
        EXPECT_EQ(run.output, "") << testCase.what;
    }
    EXPECT_EQ(vektest::ReadFile(folder / "Unit.proto"), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "k"));
    // No temporary file is left beside the target.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        entries += entry.is_regular_file() ? 1 : 0;
    // The five are key.pvk, other.pvk, good.xml, bad.xml and Unit.proto.
    EXPECT_EQ(entries, 5u);
}

// An output that is the key or the input, by any name, would destroy what every sealed
// file depends on: refused before anything is read or written.
TEST(Protoseal, NeverWritesOverItsKeyOrItsInput)
{
    vektest::TempFolder folder;
    const std::string key = folder / "key.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", "--out", key}).exitCode, 0);
    WriteFile(folder / "plain.xml", "<Prototype/>");
    ASSERT_EQ(RunProtoseal({"seal", "--key", key, "--in", folder / "plain.xml", "--out", folder / "Unit.proto"}).exitCode, 0);
    ASSERT_EQ(symlink(key.c_str(), (folder / "soft.pvk").c_str()), 0);
    // A hard link is a second name for the same file with no link to resolve, so comparing
    // resolved paths would not reveal that it is the key.
    ASSERT_EQ(link(key.c_str(), (folder / "hard.pvk").c_str()), 0);
    // The folder has to exist for sub/../key.pvk to lead back to the key.
    std::filesystem::create_directory(folder / "sub");
    const std::string keyBefore = vektest::ReadFile(key);
    const std::string plainBefore = vektest::ReadFile(folder / "plain.xml");
    const std::string sealedBefore = vektest::ReadFile(folder / "Unit.proto");
    const std::string plain = folder / "plain.xml";
    const std::string sealed = folder / "Unit.proto";

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {"seal onto the key", {"seal", "--key", key, "--in", plain, "--out", key}, "is the key file"},
        {"seal onto a link to the key", {"seal", "--key", key, "--in", plain, "--out", folder / "soft.pvk"},
         "is the key file"},
        {"seal onto a hard link of the key", {"seal", "--key", key, "--in", plain, "--out", folder / "hard.pvk"},
         "is the key file"},
        {"seal onto the key by another path",
         {"seal", "--key", key, "--in", plain, "--out", folder / "sub/../key.pvk"},
         "is the key file"},
        {"seal onto the input", {"seal", "--key", key, "--in", plain, "--out", plain}, "is the input file"},
        {"open onto the key", {"open", "--key", key, "--in", sealed, "--out", key}, "is the key file"},
        {"open onto the input", {"open", "--key", key, "--in", sealed, "--out", sealed}, "is the input file"},
        {"key and input both from standard input", {"seal", "--key", "-", "--in", "-", "--out", folder / "New.proto"},
         "--key - and --in - cannot both read standard input"},
    };
    for (const Case& testCase : cases)
    {
        const ToolRun run = RunProtoseal(testCase.arguments);
        EXPECT_EQ(run.exitCode, 2) << testCase.what;
        EXPECT_NE(run.errors.find(testCase.message), std::string::npos) << testCase.what << ": " << run.errors;
        // Read again after each case, so that a failure names the case that did the damage.
        EXPECT_EQ(vektest::ReadFile(key), keyBefore) << testCase.what;
        EXPECT_EQ(vektest::ReadFile(plain), plainBefore) << testCase.what;
        EXPECT_EQ(vektest::ReadFile(sealed), sealedBefore) << testCase.what;
    }
    // Replacing the link by a new file would leave the key's bytes as they were and pass the
    // checks above, so the link itself is checked.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "soft.pvk"));
    EXPECT_FALSE(std::filesystem::exists(folder / "New.proto"));
}

// A key only from a regular file of at most 1 MiB (a link to one counts as one); the
// input only from a regular file or standard input. Nothing is written on a refusal.
TEST(Protoseal, ReadsOnlyRegularFilesAndKeysOfAtMostOneMebibyte)
{
    vektest::TempFolder folder;
    const size_t bound = size_t(1) << 20;
    WriteFile(folder / "plain.xml", "<Prototype/>");
    // One byte over the bound, 1048577, and below it exactly the bound, 1048576, so that a limit
    // off by one fails one of the two cases.
    WriteFile(folder / "long.pvk", std::string(bound + 1, 'k'));
    WriteFile(folder / "largest.pvk", std::string(bound, 'k'));
    ASSERT_EQ(symlink((folder / "largest.pvk").c_str(), (folder / "linked.pvk").c_str()), 0);
    // Reading /dev/zero never reaches an end, so a tool that read first and measured afterwards
    // would not finish.
    vektest::LinkToDevZero(folder / "zero.pvk");
    vektest::MakeFifo(folder / "fifo.pvk");
    vektest::MakeFifo(folder / "fifo.xml");
    // Opening a FIFO for reading normally blocks until a writer opens it. Both releasers live
    // until the test ends and so span all the runs.
    const vektest::FifoReleaser keyReleaser(folder / "fifo.pvk");
    const vektest::FifoReleaser inputReleaser(folder / "fifo.xml");
    const std::string plain = folder / "plain.xml";
    const std::string out = folder / "Out.proto";

    struct Case
    {
        const char* what;
        std::string key;
        std::string input;
        int exitCode;
        const char* message;
    };
    // The FIFO input is paired with a key of the largest allowed size, so the refusal can only
    // concern the input. The empty message of the last case is found in any text, which leaves the
    // exit code and the output file to decide it.
    const Case cases[] = {
        {"a key that links to /dev/zero", folder / "zero.pvk", plain, 1, "is not a regular file"},
        {"a key that is a FIFO", folder / "fifo.pvk", plain, 1, "is not a regular file"},
        {"a key one byte over 1 MiB", folder / "long.pvk", plain, 1, "has 1048577 bytes; at most 1048576"},
        {"an input that is a FIFO", folder / "largest.pvk", folder / "fifo.xml", 1, "is not a regular file"},
        {"a linked key of exactly 1 MiB", folder / "linked.pvk", plain, 0, ""},
    };
    for (const Case& testCase : cases)
    {
        // Clears the output of an earlier case, so that its existence after the run tells about
        // this run only; removing a file that is not there is no error.
        std::filesystem::remove(out);
        const ToolRun run = RunProtoseal({"seal", "--key", testCase.key, "--in", testCase.input, "--out", out});
        EXPECT_EQ(run.exitCode, testCase.exitCode) << testCase.what << ": " << run.errors;
        EXPECT_NE(run.errors.find(testCase.message), std::string::npos) << testCase.what << ": " << run.errors;
        EXPECT_EQ(std::filesystem::exists(out), testCase.exitCode == 0) << testCase.what;
    }
}

TEST(Protoseal, HelpPrintsTheUsageAndSucceeds)
{
    const ToolRun run = RunProtoseal({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the usage line.
    EXPECT_EQ(run.output.rfind("usage: protoseal newkey", 0), 0u) << run.output;
    // Help that was asked for goes to standard output, and the error stream stays empty.
    EXPECT_EQ(run.errors, "");
}
} // namespace
