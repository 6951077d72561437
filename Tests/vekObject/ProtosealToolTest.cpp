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
    ASSERT_EQ(RunProtoseal({"newkey", first}).exitCode, 0);
    const ToolRun sized = RunProtoseal({"newkey", second, "--bytes", "64"});
    ASSERT_EQ(sized.exitCode, 0) << sized.errors;

    const std::string firstKey = vektest::ReadFile(first);
    EXPECT_EQ(firstKey.size(), 32u);
    EXPECT_EQ(vektest::ReadFile(second).size(), 64u);
    EXPECT_NE(firstKey, vektest::ReadFile(second).substr(0, 32));
    struct stat info = {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ToolRun again = RunProtoseal({"newkey", first});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.errors.find("exists; it is not replaced"), std::string::npos) << again.errors;
    EXPECT_EQ(vektest::ReadFile(first), firstKey);
}

TEST(Protoseal, SealsWhatTheLibraryDecryptsAndOpensItAgain)
{
    vektest::TempFolder folder;
    const std::string key = folder / "key.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", key}).exitCode, 0);
    const std::string xml = "<Prototype extend='Base'><Mover speed='3'/></Prototype>\n";
    WriteFile(folder / "plain.xml", xml);

    const ToolRun sealed = RunProtoseal({"seal", key, folder / "plain.xml", folder / "Unit.proto"});
    ASSERT_EQ(sealed.exitCode, 0) << sealed.errors;
    EXPECT_EQ(sealed.errors, "");
    std::string content = vektest::ReadFile(folder / "Unit.proto");
    EXPECT_EQ(content.size(), xml.size() + Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize);
    EXPECT_EQ(content.find("Prototype"), std::string::npos);
    Crypt_AES_256(vektest::ReadFile(key)).DecryptInPlace(content, 0);
    EXPECT_EQ(content, xml);

    const ToolRun opened = RunProtoseal({"open", key, folder / "Unit.proto"});
    ASSERT_EQ(opened.exitCode, 0) << opened.errors;
    EXPECT_EQ(opened.output, xml);

    // Without a Prototype element it still seals, and says what that means.
    WriteFile(folder / "other.xml", "<Other/>");
    const ToolRun noted = RunProtoseal({"seal", key, folder / "other.xml", folder / "Other.proto"});
    EXPECT_EQ(noted.exitCode, 0);
    EXPECT_NE(noted.errors.find("loads without components"), std::string::npos) << noted.errors;
}

TEST(Protoseal, RefusesBadInputAndLeavesTheOldFileWhole)
{
    vektest::TempFolder folder;
    const std::string key = folder / "key.pvk";
    const std::string otherKey = folder / "other.pvk";
    ASSERT_EQ(RunProtoseal({"newkey", key}).exitCode, 0);
    ASSERT_EQ(RunProtoseal({"newkey", otherKey}).exitCode, 0);
    WriteFile(folder / "good.xml", "<Prototype/>");
    WriteFile(folder / "bad.xml", "<Prototype><Mover></Prototype");
    ASSERT_EQ(RunProtoseal({"seal", key, folder / "good.xml", folder / "Unit.proto"}).exitCode, 0);
    const std::string before = vektest::ReadFile(folder / "Unit.proto");

    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"malformed XML", {"seal", key, folder / "bad.xml", folder / "Unit.proto"}, 1, "not well-formed XML: expected >"},
        {"missing key", {"seal", folder / "none.pvk", folder / "good.xml", folder / "Unit.proto"}, 1, "cannot be opened"},
        {"missing input", {"seal", key, folder / "none.xml", folder / "Unit.proto"}, 1, "cannot be opened"},
        {"another key", {"open", otherKey, folder / "Unit.proto"}, 1, "does not verify"},
        {"no command", {}, 2, "no command given"},
        {"unknown command", {"crypt"}, 2, "unknown command"},
        {"seal without output", {"seal", key, folder / "good.xml"}, 2, "seal takes"},
        {"zero key bytes", {"newkey", folder / "k", "--bytes", "0"}, 2, "--bytes needs"},
        {"too many key bytes", {"newkey", folder / "k", "--bytes", "4097"}, 2, "--bytes needs"},
    };
    for (const Case& testCase : cases)
    {
        const ToolRun run = RunProtoseal(testCase.arguments);
        EXPECT_EQ(run.exitCode, testCase.exitCode) << testCase.what;
        EXPECT_NE(run.errors.find(testCase.message), std::string::npos) << testCase.what << ": " << run.errors;
        EXPECT_EQ(run.output, "") << testCase.what;
    }
    EXPECT_EQ(vektest::ReadFile(folder / "Unit.proto"), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "k"));
    // No temporary file is left beside the target.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        entries += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 5u);
}
} // namespace
