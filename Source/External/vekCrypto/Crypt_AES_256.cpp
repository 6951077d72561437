#include "Crypt_AES_256.h"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace
{
// Fixed HKDF inputs: changing either changes every derived key, so old texts would no
// longer decrypt.
constexpr char c_hkdfSalt[] = "vekCrypto Crypt_AES_256 salt v1";
constexpr char c_hkdfInfo[] = "vekCrypto AES-256-GCM key v1";

constexpr char c_textTooShort[] = "decryption failed: the text is too short to hold nonce and tag";
// GCM reports a wrong key and altered bytes in the same way, so one message has to name both.
constexpr char c_tagMismatch[] = "decryption failed: the tag does not verify (wrong key material or altered text)";
constexpr char c_keyDerivationFailed[] = "AES-256 key derivation failed";
constexpr char c_encryptionFailed[] = "AES-256-GCM encryption failed";
constexpr char c_decryptionSetupFailed[] = "decryption failed: AES-256-GCM could not be set up";
constexpr char c_randomFailed[] = "AES-256-GCM encryption failed: no random nonce available";

// EVP updates take an int length.
constexpr size_t c_updateChunk = size_t(1) << 30;

// Fetched once per process and kept for its life: fetching is a locked lookup that every
// body would otherwise repeat.
EVP_KDF* _Hkdf()
{
    // A failed fetch is kept as null too, so callers test the result before using it.
    static EVP_KDF* const s_hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return s_hkdf;
}

const EVP_CIPHER* _Aes256Gcm()
{
    static EVP_CIPHER* const s_cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return s_cipher;
}

// Frees the context on each way out, exceptions included; OpenSSL also clears the key data the
// context holds.
struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct KdfContextFree
{
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Runs the whole input through an encrypting or decrypting update, in int-sized pieces.
bool _Update(EVP_CIPHER_CTX* context, bool encrypt, const unsigned char* input, size_t size, unsigned char* output)
{
    // Empty input makes no EVP call and succeeds. The output must have room for size bytes. An
    // input of 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB.
    for (size_t done = 0; done < size;)
    {
        const int piece = int(std::min(size - done, c_updateChunk));
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(context, output + done, &written, input + done, piece)
                               : EVP_DecryptUpdate(context, output + done, &written, input + done, piece);
        // GCM works as a stream mode and returns as many bytes as it is given, so a different
        // count means failure. The next piece's output offset relies on this.
        if (ok != 1 || written != piece)
            return false;
        done += size_t(piece);
    }
    return true;
}

unsigned char* _Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
} // namespace

// Defined out of line so that the class's vtable and type information are emitted in this library,
// which lets other modules catch the same type.
exDecryptionFailed::~exDecryptionFailed() = default;

Crypt_AES_256::Crypt_AES_256(const std::string& keyMaterial)
{
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(_Hkdf() ? EVP_KDF_CTX_new(_Hkdf()) : nullptr);
    // The parameters only point at their data, so the key material must stay alive until the
    // derivation below has run. The casts satisfy OpenSSL's non-const signatures. A length of 0
    // for the digest name makes OpenSSL measure the string, and sizeof minus 1 leaves the
    // terminating zero out of salt and info.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(keyMaterial.data()),
                                          keyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(c_hkdfSalt), sizeof c_hkdfSalt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(c_hkdfInfo), sizeof c_hkdfInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    if (!context || EVP_KDF_derive(context.get(), m_key, sizeof m_key, params) != 1)
    {
        // The destructor does not run when a constructor throws, so a partly written key has to be
        // wiped here.
        OPENSSL_cleanse(m_key, sizeof m_key);
        throw std::runtime_error(c_keyDerivationFailed);
    }
}

Crypt_AES_256::~Crypt_AES_256() { OPENSSL_cleanse(m_key, sizeof m_key); }

void Crypt_AES_256::EncryptInPlace(std::string& text, int /*flags*/)
{
    // Allocated at full size so the three parts can be written in place: a 5-byte text gives 12 +
    // 5 + 16 = 33 bytes.
    std::string sealed(c_nonceSize + text.size() + c_tagSize, '\0');
    unsigned char* nonce = _Bytes(sealed);
    unsigned char* cipherText = nonce + c_nonceSize;
    unsigned char* tag = cipherText + text.size();
    // Repeating a nonce under the same key breaks GCM's secrecy and its tags, so each call draws a
    // new one and stops if none is available.
    if (RAND_bytes(nonce, int(c_nonceSize)) != 1)
        throw std::runtime_error(c_randomFailed);

    // The chain below stops at the first failure, and its order matters: the tag exists only after
    // the final call. That call writes no bytes in GCM, so passing tag as its output is just a
    // placeholder.
    CipherContext context(EVP_CIPHER_CTX_new());
    int finalWritten = 0;
    // GCM's default nonce length is the 12 bytes used here.
    if (!context || !_Aes256Gcm() || EVP_EncryptInit_ex2(context.get(), _Aes256Gcm(), m_key, nonce, nullptr) != 1 ||
        !_Update(context.get(), true, _Bytes(text), text.size(), cipherText) ||
        EVP_EncryptFinal_ex(context.get(), tag, &finalWritten) != 1 || finalWritten != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(c_tagSize), tag) != 1)
    {
        OPENSSL_cleanse(sealed.data(), sealed.size());
        throw std::runtime_error(c_encryptionFailed);
    }
    // The plain text should not linger in freed memory.
    OPENSSL_cleanse(text.data(), text.size());
    // The old buffer, now wiped, moves into sealed and is freed on return.
    text.swap(sealed);
}

void Crypt_AES_256::DecryptInPlace(std::string& text, int /*flags*/)
{
    if (text.size() < c_nonceSize + c_tagSize)
        throw exDecryptionFailed(c_textTooShort);
    const size_t plainSize = text.size() - c_nonceSize - c_tagSize;
    unsigned char nonce[c_nonceSize];
    unsigned char tag[c_tagSize];
    std::copy(_Bytes(text), _Bytes(text) + c_nonceSize, nonce);
    unsigned char* body = _Bytes(text) + c_nonceSize;
    std::copy(body + plainSize, body + plainSize + c_tagSize, tag);

    // Decrypted where it lies, so that a large text never exists twice. GCM's cipher text is
    // the plain text under a counter-mode key stream, so encrypting the result again with the
    // same nonce gives the cipher text back: a failure leaves the text as it was. The context
    // for that is set up first, so that giving the text back cannot fail.
    CipherContext restoring(EVP_CIPHER_CTX_new());
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!restoring || !context || !_Aes256Gcm() ||
        EVP_EncryptInit_ex2(restoring.get(), _Aes256Gcm(), m_key, nonce, nullptr) != 1 ||
        EVP_DecryptInit_ex2(context.get(), _Aes256Gcm(), m_key, nonce, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(c_tagSize), tag) != 1)
        throw exDecryptionFailed(c_decryptionSetupFailed);
    // Neither update fails once its context is set up; should one, the text is zeroed rather
    // than left holding plain text that was never authenticated.
    if (!_Update(context.get(), false, body, plainSize, body))
    {
        OPENSSL_cleanse(text.data(), text.size());
        throw exDecryptionFailed(c_decryptionSetupFailed);
    }
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(context.get(), body + plainSize, &finalWritten) != 1 || finalWritten != 0)
    {
        // Unauthenticated plain text is never handed out: the cipher text goes back in place.
        if (!_Update(restoring.get(), true, body, plainSize, body))
            OPENSSL_cleanse(text.data(), text.size());
        throw exDecryptionFailed(c_tagMismatch);
    }
    text.erase(0, c_nonceSize);
    text.resize(plainSize);
}
