/*
 * Runs the qxcrt program as a separate process and checks its exit code, output and error stream.
 * RunQxcrt feeds the body to standard input; KeyMaterial supplies the bytes that go both into the
 * key file and into Crypt_AES_256, so the program and the library can be held against each other.
 * The key file is named by --key or by an environment variable, which the tests that need a key
 * set or clear themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>

#include "TestSupport.h"
#include "ToolRun.h"

namespace
{
using vektest::ToolRun;
using vektest::WriteFile;

ToolRun RunQxcrt(const std::vector<std::string>& arguments, const std::string& input)
{
    return vektest::RunTool(VEK_QXCRT_PATH, arguments, input);
}

std::string KeyMaterial()
{
    std::string material;
    // 131 is odd, so the first 256 bytes take each value once, zero and line ends included: 7,
    // 138, 13 and so on. The last two repeat the start.
    for (size_t index = 0; index < c_bodyEncryptionKeyMaterialSize; ++index)
        material += char((index * 131 + 7) % 256);
    return material;
}

TEST(Qxcrt, EncryptsInOneProcessAndDecryptsInAnother)
{
    vektest::TempFolder folder;
    WriteFile(folder / "key.bin", KeyMaterial());
    const char binary[] = "binary\0body\r\n\xFF\x80 end";
    // The array holds a zero byte, so the length comes from sizeof less the terminator; built from
    // the pointer alone, the string would end after "binary".
    std::string body(binary, sizeof binary - 1);
    // With these the body exceeds the 64 KiB that a Linux pipe holds by default, so it does not
    // fit into one at once.
    body += std::string(70000, 'z');

    // The key file from the environment for encryption, from --key for decryption.
    vektest::ScopedEnv keyFile(c_bodyEncryptionKeyFileVariable, folder / "key.bin");
    const ToolRun encrypted = RunQxcrt({"encrypt"}, body);
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.errors;
    EXPECT_EQ(encrypted.errors, "");
    EXPECT_EQ(encrypted.output.size(), body.size() + Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize);

    // Unset from here on, so the key for decryption can only come from --key.
    vektest::ScopedEnv noKeyFile(c_bodyEncryptionKeyFileVariable, std::nullopt);
    const ToolRun decrypted = RunQxcrt({"decrypt", "--key", folder / "key.bin"}, encrypted.output);
    ASSERT_EQ(decrypted.exitCode, 0) << decrypted.errors;
    EXPECT_EQ(decrypted.output, body);

    // The tool and the library are the two sides of one format.
    std::string inProcess = encrypted.output;
    Crypt_AES_256(KeyMaterial()).DecryptInPlace(inProcess, 0);
    EXPECT_EQ(inProcess, body);

    // An empty body is sealed too and comes out as nonce and tag alone.
    const ToolRun empty = RunQxcrt({"encrypt", "--key", folder / "key.bin"}, "");
    ASSERT_EQ(empty.exitCode, 0) << empty.errors;
    EXPECT_EQ(empty.output.size(), Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize);
}

TEST(Qxcrt, FailsClearlyOnBadKeysBadInputAndBadUsage)
{
    vektest::TempFolder folder;
    WriteFile(folder / "key.bin", KeyMaterial());
    WriteFile(folder / "short.bin", KeyMaterial().substr(0, 257));
    WriteFile(folder / "long.bin", KeyMaterial() + "x");
    std::string otherKey = KeyMaterial();
    // One bit differs but the length is right, so the key file loads and the refusal comes from
    // the tag check.
    otherKey[0] ^= 1;
    WriteFile(folder / "other.bin", otherKey);
    std::string encrypted = "encrypted body";
    Crypt_AES_256(KeyMaterial()).EncryptInPlace(encrypted, 0);
    std::string tampered = encrypted;
    // The first byte behind the nonce belongs to the ciphertext.
    tampered[Crypt_AES_256::c_nonceSize] ^= 1;
    // A key file named in the surrounding environment would otherwise satisfy the case that names
    // none.
    vektest::ScopedEnv noKeyFile(c_bodyEncryptionKeyFileVariable, std::nullopt);

    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string expectedText;
    };
    // Exit code 1 stands for an unusable key file or body, 2 for a wrong command line. Naming no
    // key anywhere counts as 2.
    const Case cases[] = {
        {"key one byte short", {"encrypt", "--key", folder / "short.bin"}, "body", 1, "has 257 bytes, expected 258"},
        {"key one byte long", {"decrypt", "--key", folder / "long.bin"}, encrypted, 1, "has 259 bytes, expected 258"},
        {"missing key", {"encrypt", "--key", folder / "none.bin"}, "body", 1, "does not exist"},
        {"other key", {"decrypt", "--key", folder / "other.bin"}, encrypted, 1, "tag does not verify"},
        {"tampered body", {"decrypt", "--key", folder / "key.bin"}, tampered, 1, "tag does not verify"},
        {"short body", {"decrypt", "--key", folder / "key.bin"}, "short", 1, "too short"},
        {"no command", {}, "", 2, "usage: qxcrt encrypt|decrypt [--key FILE]"},
        {"unknown command", {"scramble"}, "", 2, "unknown command \"scramble\""},
        {"unknown option", {"encrypt", "--keys", "x"}, "", 2, "unknown option \"--keys\""},
        {"key option without file", {"encrypt", "--key"}, "", 2, "--key needs a file"},
        {"no key anywhere", {"encrypt"}, "", 2, "set VEK_QXCRT_KEY_FILE"},
    };
    for (const auto& c : cases)
    {
        const ToolRun run = RunQxcrt(c.arguments, c.input);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.errors;
        EXPECT_NE(run.errors.find(c.expectedText), std::string::npos) << c.name << ": " << run.errors;
        EXPECT_EQ(run.output, "") << c.name << ": nothing is written on failure";
    }
}

TEST(Qxcrt, HelpPrintsTheUsageAndSucceeds)
{
    const ToolRun run = RunQxcrt({"--help"}, "");
    EXPECT_EQ(run.exitCode, 0);
    // rfind from position 0 can match only at the start, so this tests how the output begins.
    // Usage that was asked for goes to standard output, while after a wrong command line it goes
    // to the error stream.
    EXPECT_EQ(run.output.rfind("usage: qxcrt encrypt|decrypt [--key FILE]", 0), 0u) << run.output;
    EXPECT_EQ(run.errors, "");
}
} // namespace
