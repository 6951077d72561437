#pragma once

#include <stdexcept>
#include <string>

#include "vekCryptoExport.h"

// Thrown when a text cannot be decrypted: too short to hold nonce and tag, or its tag
// does not verify (wrong key material or an altered text). Its text never holds key bytes.
class VEKCRYPTO_API exDecryptionFailed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~exDecryptionFailed() override;
};

// AES-256-GCM over a whole text. The key is derived from the key material with
// HKDF-SHA256; every encryption draws a fresh 12-byte nonce, and the encrypted text is
// nonce || ciphertext || 16-byte tag. An instance may be used for any number of texts,
// from one thread at a time.
class VEKCRYPTO_API Crypt_AES_256
{
public:
    // Key material of any length, binary bytes included.
    explicit Crypt_AES_256(const std::string& keyMaterial);
    ~Crypt_AES_256();

    Crypt_AES_256(const Crypt_AES_256&) = delete;
    Crypt_AES_256& operator=(const Crypt_AES_256&) = delete;

    // Replaces the text by its encrypted form. flags: callers pass 0.
    void EncryptInPlace(std::string& text, int flags);
    // Replaces the text by its decrypted form, in the text's own memory; throws
    // exDecryptionFailed and leaves the text unchanged when it does not decrypt. flags:
    // callers pass 0.
    void DecryptInPlace(std::string& text, int flags);

    static constexpr size_t c_keySize = 32;
    static constexpr size_t c_nonceSize = 12;
    static constexpr size_t c_tagSize = 16;

private:
    unsigned char m_key[c_keySize];
};
