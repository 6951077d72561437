/*
 * Checks an authenticated cipher that turns a string into its sealed form and back in place. A
 * sealed text is laid out as nonce, ciphertext and tag, so it is c_overhead bytes longer than its
 * plain text. The round-trip tests encrypt, decrypt and compare; the refusal tests seal a text
 * with Encrypted, alter the bytes or the key material, and hand the result to
 * ExpectDecryptionFails. Both helpers use c_material unless told otherwise, and the inputs are the
 * same on each run, so only the nonces vary.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>

#include <vekCrypto/Crypt_AES_256.h>

namespace
{
constexpr size_t c_overhead = Crypt_AES_256::c_nonceSize + Crypt_AES_256::c_tagSize;

std::string RandomBytes(size_t size, unsigned seed)
{
    // std::mt19937 yields a fixed sequence for a given seed, so a failing case can be run again
    // with the same bytes.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = char(generator() & 0xFF);
    return bytes;
}

std::string AllByteValues()
{
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value)
        bytes += char(value);
    return bytes;
}

// The tests below cut this to 257 bytes and change its last byte, so its length of 258 matters.
const std::string c_material = RandomBytes(258, 1);

std::string Encrypted(const std::string& plain, const std::string& material = c_material)
{
    std::string text = plain;
    Crypt_AES_256(material).EncryptInPlace(text, 0);
    return text;
}

// Decrypting must throw exDecryptionFailed whose text contains expectedText, and leave
// the text as it was.
void ExpectDecryptionFails(const std::string& text, const std::string& expectedText,
                           const std::string& material = c_material)
{
    std::string attempt = text;
    try
    {
        Crypt_AES_256(material).DecryptInPlace(attempt, 0);
        // ADD_FAILURE records the failure without leaving the function, so the comparison at the
        // end still runs. An exception of another type is not caught here and fails the calling
        // test.
        ADD_FAILURE() << "decryption succeeded";
    }
    catch (const exDecryptionFailed& failure)
    {
        EXPECT_NE(std::string(failure.what()).find(expectedText), std::string::npos) << failure.what();
    }
    EXPECT_EQ(attempt, text) << "the text changed on failure";
}

static_assert(!std::is_copy_constructible_v<Crypt_AES_256>);
static_assert(!std::is_copy_assignable_v<Crypt_AES_256>);
// Callers that catch std::runtime_error or std::exception also see a failed decryption.
static_assert(std::is_base_of_v<std::runtime_error, exDecryptionFailed>);

TEST(Crypt_AES_256, RoundTripsTextsOfEveryKind)
{
    struct Case
    {
        const char* name;
        std::string plain;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"short", "Hello, QXCRT"},
        {"every byte value", AllByteValues()},
        {"1 MiB", RandomBytes(1 << 20, 2)},
    };
    for (const auto& c : cases)
    {
        std::string text = c.plain;
        Crypt_AES_256(c_material).EncryptInPlace(text, 0);
        EXPECT_EQ(text.size(), c.plain.size() + c_overhead) << c.name;
        // Short texts turn up in random bytes by chance; only longer ones prove anything.
        if (c.plain.size() >= 8)
        {
            EXPECT_EQ(text.find(c.plain), std::string::npos) << c.name << ": plain text visible";
        }
        // A separate instance from the same material stands for the other side. Decrypted in
        // the text's own memory, so that a large text never exists twice.
        const char* sealedBytes = text.data();
        Crypt_AES_256(c_material).DecryptInPlace(text, 0);
        EXPECT_EQ(text, c.plain) << c.name;
        // The address was taken after encryption, which may move the growing text. The casts make
        // a failure print two addresses; char pointers would be printed as strings.
        EXPECT_EQ(static_cast<const void*>(text.data()), static_cast<const void*>(sealedBytes)) << c.name;
    }
}

TEST(Crypt_AES_256, OneInstanceServesManyTexts)
{
    // One object goes through several rounds, so anything left over from an earlier text would
    // disturb the next.
    Crypt_AES_256 cipher(c_material);
    for (const std::string plain : {"first", "", "third text"})
    {
        std::string text = plain;
        cipher.EncryptInPlace(text, 0);
        cipher.DecryptInPlace(text, 0);
        EXPECT_EQ(text, plain);
    }
}

TEST(Crypt_AES_256, EveryEncryptionDrawsAFreshNonce)
{
    // Each call builds its own cipher from the same material, so a nonce sequence that starts anew
    // in each instance would be caught. With GCM, a nonce used twice under one key reveals how the
    // two texts differ and weakens the tag.
    const std::string first = Encrypted("the same text");
    const std::string second = Encrypted("the same text");
    EXPECT_NE(first.substr(0, Crypt_AES_256::c_nonceSize), second.substr(0, Crypt_AES_256::c_nonceSize));
    EXPECT_NE(first, second);
}

TEST(Crypt_AES_256, KeyMaterialOfAnyLengthWorks)
{
    // The cipher takes material shorter and longer than 258 bytes; the demand for an exact size is
    // made by ReadKeyMaterialFile.
    const std::string materials[] = {"", "k", std::string(3, '\0'), c_material, RandomBytes(10000, 3)};
    for (const auto& material : materials)
    {
        std::string text = Encrypted("any length", material);
        Crypt_AES_256(material).DecryptInPlace(text, 0);
        EXPECT_EQ(text, "any length") << "material of " << material.size() << " bytes";
    }
}

TEST(Crypt_AES_256, OtherKeyMaterialDoesNotDecrypt)
{
    std::string lastByteChanged = c_material;
    lastByteChanged.back() ^= 0x01;
    // Near misses: 258 bytes with one bit changed, 257 bytes, and 259 bytes ending in a zero. They
    // would decrypt if the derivation skipped the last byte or stopped at a zero.
    const std::string others[] = {lastByteChanged, c_material.substr(0, 257), c_material + '\0', ""};
    const std::string text = Encrypted("for one key only");
    for (const auto& other : others)
    {
        SCOPED_TRACE("material of " + std::to_string(other.size()) + " bytes");
        ExpectDecryptionFails(text, "tag does not verify", other);
    }
}

TEST(Crypt_AES_256, EverySingleByteTamperIsRefused)
{
    const std::string text = Encrypted("tamper with me");
    const size_t tagStart = text.size() - Crypt_AES_256::c_tagSize;
    for (size_t position = 0; position < text.size(); ++position)
    {
        const char* region = position < Crypt_AES_256::c_nonceSize ? "nonce"
                             : position < tagStart                 ? "ciphertext"
                                                                   : "tag";
        // The lowest bit, the highest bit, then the whole byte: 14 plain characters give 3 * (14 +
        // c_overhead) attempts.
        for (const unsigned char flip : {0x01, 0x80, 0xFF})
        {
            std::string tampered = text;
            tampered[position] = char(tampered[position] ^ flip);
            SCOPED_TRACE(std::string(region) + " byte " + std::to_string(position) + " xor " + std::to_string(flip));
            ExpectDecryptionFails(tampered, "tag does not verify");
        }
    }
}

TEST(Crypt_AES_256, ShortenedOrLengthenedTextsAreRefused)
{
    const std::string text = Encrypted("change my length");
    struct Case
    {
        const char* name;
        std::string text;
        const char* expectedText;
    };
    // The border is c_overhead: one byte fewer is refused for its length, exactly that many reach
    // the tag check. Dropping the first byte shifts the nonce, while a change at the end shifts
    // which bytes count as the tag.
    const Case cases[] = {
        {"empty", "", "too short"},
        {"one byte", "x", "too short"},
        {"one byte short of nonce and tag", std::string(c_overhead - 1, 'x'), "too short"},
        {"nonce and tag only, made up", std::string(c_overhead, 'x'), "tag does not verify"},
        {"last byte dropped", text.substr(0, text.size() - 1), "tag does not verify"},
        {"first byte dropped", text.substr(1), "tag does not verify"},
        {"byte appended", text + 'x', "tag does not verify"},
        {"encrypted empty text cut", Encrypted("").substr(0, c_overhead - 1), "too short"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ExpectDecryptionFails(c.text, c.expectedText);
    }
}

// Made with an independent AES-GCM and HKDF (Python's cryptography package): pins the
// derivation and the layout, so texts encrypted earlier keep decrypting.
TEST(Crypt_AES_256, DecryptsAKnownAnswer)
{
    // The fixed text below opens only with this material, so the formula must not change: byte 0
    // is 11, byte 1 is 48, byte 7 wraps from 270 to 14.
    std::string material;
    for (int index = 0; index < 258; ++index)
        material += char((index * 37 + 11) % 256);
    const std::string hex = "000102030405060708090a0b3eccf8184f7add35d0ffc72391ea6f2a280e95637d2a5e3a7fd615c433ccbc2bd1c3";
    std::string text;
    // Two digits make one byte, so the number of digits must be even.
    for (size_t index = 0; index < hex.size(); index += 2)
        text += char(std::stoi(hex.substr(index, 2), nullptr, 16));
    Crypt_AES_256(material).DecryptInPlace(text, 0);
    EXPECT_EQ(text, "QXCRT known answer");
}
} // namespace
