/*
 * Checks the reading of a key file against an expected size: success returns the whole content,
 * failure returns an error text and leaves the caller's material alone. The files are made in a
 * temporary folder and mostly filled by Secret, whose repeated word makes a leak into an error
 * text easy to find. One test covers success, the other runs a table of unusable paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <vekCrypto/KeyMaterial.h>

#include "OddFiles.h"
#include "TestSupport.h"

namespace
{
using vektest::WriteFile;

// Recognisable bytes, so a test can tell whether any of them leaked into an error text.
std::string Secret(size_t size)
{
    std::string secret;
    // Overshoots in steps of six and is then cut: 257 bytes are 43 repeats less the last letter.
    while (secret.size() < size)
        secret += "SECRET";
    secret.resize(size);
    return secret;
}

TEST(ReadKeyMaterialFile, ReadsAFileOfTheExpectedSizeWhole)
{
    vektest::TempFolder folder;
    std::string content = Secret(c_bodyEncryptionKeyMaterialSize);
    // The zero byte and 0xFF would expose reading that stops at a string end or takes 0xFF for the
    // end of the file.
    content[0] = '\0';
    content[100] = '\xFF';
    WriteFile(folder / "key.bin", content);

    // Content already there must be replaced, not appended to.
    std::string material = "old";
    std::string error;
    ASSERT_TRUE(ReadKeyMaterialFile(folder / "key.bin", c_bodyEncryptionKeyMaterialSize, material, error)) << error;
    EXPECT_EQ(material, content);
}

TEST(ReadKeyMaterialFile, RefusesFilesItCannotUseWithoutShowingTheirBytes)
{
    vektest::TempFolder folder;
    WriteFile(folder / "short.bin", Secret(257));
    WriteFile(folder / "long.bin", Secret(259));
    WriteFile(folder / "huge.bin", Secret(100000));
    WriteFile(folder / "empty.bin", "");
    std::filesystem::create_directory(folder / "folder");
    // The size is right, so only the permissions can cause a refusal.
    WriteFile(folder / "locked.bin", Secret(258));
    std::filesystem::permissions(folder / "locked.bin", std::filesystem::perms::none);
    vektest::MakeFifo(folder / "fifo.bin");
    vektest::LinkToDevZero(folder / "zero.bin");
    const vektest::FifoReleaser releaser(folder / "fifo.bin");
    const bool runsAsRoot = geteuid() == 0;

    struct Case
    {
        std::string path;
        std::string expectedText;
    };
    const Case cases[] = {
        {folder / "missing.bin", "does not exist"},
        {folder / "short.bin", "has 257 bytes, expected 258"},
        {folder / "long.bin", "has 259 bytes, expected 258"},
        {folder / "huge.bin", "has 100000 bytes, expected 258"},
        {folder / "empty.bin", "has 0 bytes, expected 258"},
        {folder / "folder", "is a folder"},
        {"", "no key material file named"},
        // Neither is read: a FIFO would hold the server's start, a device would give
        // bytes that no file holds.
        {folder / "fifo.bin", "is not a regular file"},
        {folder / "zero.bin", "is not a regular file"},
        // Root reads the file whatever its permissions.
        {folder / "locked.bin", runsAsRoot ? "" : "cannot be opened: Permission denied"},
    };
    for (const auto& c : cases)
    {
        // An empty expectation marks a case that does not apply: the locked file when the test
        // runs as root.
        if (c.expectedText.empty())
            continue;
        std::string material = "old";
        std::string error;
        EXPECT_FALSE(ReadKeyMaterialFile(c.path, c_bodyEncryptionKeyMaterialSize, material, error)) << c.path;
        EXPECT_NE(error.find(c.expectedText), std::string::npos) << c.path << ": " << error;
        // For the case without a path this holds trivially, as an empty string is found at
        // position 0.
        EXPECT_NE(error.find(c.path), std::string::npos) << c.path << ": the path is named: " << error;
        EXPECT_EQ(error.find("SECRET"), std::string::npos) << c.path << ": " << error;
        EXPECT_EQ(material, "old") << c.path;
    }
}
} // namespace
