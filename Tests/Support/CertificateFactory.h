/*
 * Builds self-signed certificates on fresh P-256 keys. MakeCertificate fills in the fields from
 * the spec, lets AddAltNames and AddUsages attach extensions, signs, and then writes the files
 * through WritePem. Failures that are checked surface as std::runtime_error.
 */
#pragma once

// Makes test certificates with OpenSSL into store folders: chosen version, serial number,
// subject, alternative names, enhanced key usage and key file.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace certtest
{
// With eMismatched the key file holds a usable key, but one from another pair than the
// certificate's.
enum class KeyFile
{
    eMatching,
    eMissing,
    eMismatched
};

// The defaults describe a version 3 certificate with a matching key and no extensions. For usages,
// nullopt and an empty list differ: the first adds no extension, the second adds one that lists
// nothing.
struct CertificateSpec
{
    long version = 2;                 // as stored: 0 for v1, 2 for v3
    std::string serialHex = "01";     // most significant digit first
    std::optional<std::vector<std::string>> usages;  // names or dotted numbers; nullopt: no extension
    KeyFile key = KeyFile::eMatching;
    std::string commonName = "localhost";
    std::string organization = "Vek Test";           // empty: none in the subject
    std::optional<std::string> subjectAltName;       // as openssl writes it ("DNS:localhost,IP:127.0.0.1")
};

inline std::shared_ptr<EVP_PKEY> NewKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("key generation failed");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The callback must answer 1 for success, as OpenSSL's PEM writers do. The file is closed on both
// paths.
inline void WritePem(const std::string& path, const std::function<int(FILE*)>& write)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || write(file) != 1)
    {
        if (file)
            std::fclose(file);
        throw std::runtime_error("cannot write " + path);
    }
    std::fclose(file);
}

// Adds the enhanced key usage extension; built by hand so that an empty list is possible.
inline void AddUsages(X509* x509, const std::vector<std::string>& usages)
{
    EXTENDED_KEY_USAGE* list = sk_ASN1_OBJECT_new_null();
    for (const std::string& usage : usages)
    {
        // The 0 accepts names as well as dotted numbers, so "serverAuth" and "1.3.6.1.5.5.7.3.1"
        // give the same object.
        ASN1_OBJECT* object = OBJ_txt2obj(usage.c_str(), 0);
        if (!object)
        {
            // The list is a raw pointer, so it and the objects pushed so far must be freed before
            // the throw.
            sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
            throw std::runtime_error("unknown usage " + usage);
        }
        sk_ASN1_OBJECT_push(list, object);
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below. If nothing
    // is encoded, the bytes of an empty DER sequence take its place.
    const int length = i2d_EXTENDED_KEY_USAGE(list, &der);
    std::vector<unsigned char> encoded;
    if (length > 0)
        encoded.assign(der, der + length);
    else
        encoded = {0x30, 0x00};
    OPENSSL_free(der);
    sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, encoded.data(), static_cast<int>(encoded.size()));
    // The 0 marks the extension as not critical. The extension copies the octets and the
    // certificate copies the extension, so both are freed here.
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, octets);
    X509_add_ext(x509, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(octets);
}

inline void AddAltNames(X509* x509, const std::string& names)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject, as fits one that signs itself.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &context, "subjectAltName", names.c_str());
    if (!extension)
        throw std::runtime_error("bad subjectAltName " + names);
    X509_add_ext(x509, extension, -1);
    X509_EXTENSION_free(extension);
}

// Writes folder/stem.pem (and stem.key unless missing); answers the certificate's SHA-1.
// Extensions go only into version 3 certificates.
inline std::vector<unsigned char> MakeCertificate(const std::string& folder, const std::string& stem,
                                                  const CertificateSpec& spec)
{
    std::shared_ptr<EVP_PKEY> key = NewKey();
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    X509_set_version(x509.get(), spec.version);
    // Starting from null makes BN_hex2bn allocate the number; "1F" becomes 31. Its value is copied
    // into the certificate's own serial field, so it is freed right after.
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, spec.serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x509.get()));
    BN_free(serial);
    // Valid from one hour ago until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600L * 24 * 30);
    // This is the certificate's own name object, so the entries added below change the subject
    // directly.
    X509_NAME* name = X509_get_subject_name(x509.get());
    if (!spec.organization.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    // Copies the name, so it has to follow the last subject entry for issuer and subject to be
    // equal.
    X509_set_issuer_name(x509.get(), name);
    X509_set_pubkey(x509.get(), key.get());
    if (spec.version == 2)
    {
        if (spec.subjectAltName)
            AddAltNames(x509.get(), *spec.subjectAltName);
        if (spec.usages)
            AddUsages(x509.get(), *spec.usages);
    }
    // The signature covers all the fields set above; a change after this point would make it
    // invalid.
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("signing failed");
    WritePem(folder + "/" + stem + ".pem", [&](FILE* file) { return PEM_write_X509(file, x509.get()); });
    if (spec.key != KeyFile::eMissing)
    {
        std::shared_ptr<EVP_PKEY> written = spec.key == KeyFile::eMatching ? key : NewKey();
        WritePem(folder + "/" + stem + ".key", [&](FILE* file) {
            return PEM_write_PrivateKey(file, written.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }
    // Starts at the largest digest size and is then cut to the length reported, 20 bytes for
    // SHA-1.
    std::vector<unsigned char> hash(EVP_MAX_MD_SIZE);
    unsigned int hashLength = 0;
    X509_digest(x509.get(), EVP_sha1(), hash.data(), &hashLength);
    hash.resize(hashLength);
    return hash;
}
}  // namespace certtest
