/*
 * Runs the protoseal tool as a user would and judges it by its exit code, its messages and the
 * files it leaves. One test covers making keys, one takes XML through sealing and opening, and one
 * feeds the tool input it must refuse. Each test works in its own temporary folder, and the
 * sealing tests make their key with newkey first. Sealed content is also decrypted with
 * Crypt_AES_256 directly, which ties the tool's file format to the library's.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <vekCrypto/Crypt_AES_256.h>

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
    // Without --bytes the key has 32 bytes; the second call asked for 64.
    EXPECT_EQ(firstKey.size(), 32u);
    EXPECT_EQ(vektest::ReadFile(second).size(), 64u);
    // Only the first 32 bytes of the longer key are compared, since keys of different lengths
    // would differ even if they began alike.
    EXPECT_NE(firstKey, vektest::ReadFile(second).substr(0, 32));
    struct stat info = {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode; 0600 lets the owner read and write and
    // gives nobody else access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ToolRun again = RunProtoseal({"newkey", "--out", first});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.errors.find("exists; it is not replaced"), std::string::npos) << again.errors;
    // Replacing a key would make files sealed with the old one impossible to open, so the refusal
    // must leave its bytes as they were.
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
    // A sealed file is exactly as long as its XML plus one nonce and one tag, so there is no
    // padding or extra header.
    EXPECT_EQ(content.size(), xml.size() + Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize);
    EXPECT_EQ(content.find("Prototype"), std::string::npos);
    // The key file's bytes go to the cipher as they are, without decoding or trimming.
    Crypt_AES_256(vektest::ReadFile(key)).DecryptInPlace(content, 0);
    EXPECT_EQ(content, xml);

    const ToolRun opened = RunProtoseal({"open", "--key", key, "--in", folder / "Unit.proto"});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    // Without --out the opened XML goes to the tool's output; with --out, as below, it goes to a
    // file that only the owner can read and write.
    EXPECT_EQ(opened.output, xml);
    const ToolRun toFile = RunProtoseal({"open", "--key", key, "--in", folder / "Unit.proto", "--out", folder / "back.xml"});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.errors;
    EXPECT_EQ(vektest::ReadFile(folder / "back.xml"), xml);
    struct stat info = {};
    ASSERT_EQ(stat((folder / "back.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Without a Prototype element it still seals, and says what that means.
    WriteFile(folder / "other.xml", "<Other/>");
    const ToolRun noted = RunProtoseal({"seal", "--key", key, "--in", folder / "other.xml", "--out", folder / "Other.proto"});
    EXPECT_EQ(noted.exitCode, 0);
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
    ASSERT_EQ(RunProtoseal({"seal", "--key", key, "--in", folder / "good.xml", "--out", folder / "Unit.proto"}).exitCode, 0);
    // Kept for comparison at the end: several of the cases below name this existing file as their
    // output and must not alter it.
    const std::string before = vektest::ReadFile(folder / "Unit.proto");

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    // Exit code 1 means that the command was understood but its work failed; 2 means that the
    // command line itself was wrong. The byte counts 0 and 4097 both lie outside the range newkey
    // accepts.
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
        // The message is looked for as a part of the error text, so the tool may print more around
        // it.
        EXPECT_NE(run.errors.find(testCase.message), std::string::npos) << testCase.what << ": " << run.errors;
        EXPECT_EQ(run.output, "") << testCase.what;
    }
    EXPECT_EQ(vektest::ReadFile(folder / "Unit.proto"), before);
    // Three cases name k as their output: opening with the wrong key and the two bad byte counts.
    // None of them may create it.
    EXPECT_FALSE(std::filesystem::exists(folder / "k"));
    // No temporary file is left beside the target.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        entries += entry.is_regular_file() ? 1 : 0;
    // The five are key.pvk, other.pvk, good.xml, bad.xml and Unit.proto.
    EXPECT_EQ(entries, 5u);
}
} // namespace
