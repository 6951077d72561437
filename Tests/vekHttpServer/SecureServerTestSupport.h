#pragma once

// For the HTTP Server API back-end's tests: a certificate store in a temporary folder with
// certificates made here with OpenSSL, and a secure server started on it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vekHttpServer/HttpServer.h>

#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace vektest
{
inline constexpr const char* c_storeRootVariable = "VEK_CERTIFICATE_STORE_ROOT";
inline constexpr const char* c_serverAuthUsage = "serverAuth";

struct CertificateSpec
{
    std::string fileName;                           // without extension; sets the store order
    std::string serialHex = "01";                   // most significant digit first
    int version = 2;                                // as stored: 0 is v1, 2 is v3
    std::optional<std::string> extendedKeyUsage = std::string(c_serverAuthUsage); // none: no extension; "": no usage
    enum KeyKind { MatchingKey, NoKey, MismatchedKey } key = MatchingKey;
    std::string commonName = "localhost";
};

// A folder of the store root that the layer reads, named by the environment while it lives.
class CertificateStore
{
public:
    explicit CertificateStore(const std::string& storeName = "MY")
        : m_root(c_storeRootVariable, m_folder.Path().string()), m_storeFolder(m_folder / storeName)
    {
        std::filesystem::create_directories(m_storeFolder);
    }

    // Writes the certificate (and its key) and returns its SHA-1 hash.
    std::vector<uint8_t> Add(const CertificateSpec& spec)
    {
        auto key = MakeKey();
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
        X509_set_version(certificate.get(), spec.version);
        BIGNUM* serial = nullptr;
        BN_hex2bn(&serial, spec.serialHex.c_str());
        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
        BN_free(serial);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 30);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(certificate.get(), name);
        X509_set_pubkey(certificate.get(), key.get());
        if (spec.version == 2)
        {
            X509V3_CTX context;
            X509V3_set_ctx_nodb(&context);
            X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
            AddExtension(certificate.get(), &context, "subjectAltName", "DNS:localhost,IP:127.0.0.1,IP:::1");
            if (spec.extendedKeyUsage && spec.extendedKeyUsage->empty())
                AddEmptyUsageList(certificate.get());
            else if (spec.extendedKeyUsage)
                AddExtension(certificate.get(), &context, "extendedKeyUsage", spec.extendedKeyUsage->c_str());
        }
        if (!X509_sign(certificate.get(), key.get(), EVP_sha256()))
            throw std::runtime_error("X509_sign failed");

        const std::string base = (m_storeFolder / spec.fileName).string();
        WritePem(base + ".pem", [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
        if (spec.key != CertificateSpec::NoKey)
        {
            auto written = spec.key == CertificateSpec::MatchingKey ? std::move(key) : MakeKey();
            WritePem(base + ".key", [&](FILE* file) {
                return PEM_write_PrivateKey(file, written.get(), nullptr, nullptr, 0, nullptr, nullptr);
            });
        }
        std::vector<uint8_t> hash(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        X509_digest(certificate.get(), EVP_sha1(), hash.data(), &length);
        hash.resize(length);
        return hash;
    }

    std::string CertificatePath(const std::string& fileName) const { return (m_storeFolder / (fileName + ".pem")).string(); }
    const std::filesystem::path& Root() const { return m_folder.Path(); }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    static Key MakeKey()
    {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key)
            throw std::runtime_error("EVP_EC_gen failed");
        return key;
    }
    static void AddExtension(X509* certificate, X509V3_CTX* context, const char* name, const char* value)
    {
        X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, context, name, value);
        if (!extension)
            throw std::runtime_error(std::string("bad extension ") + name);
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // An enhanced key usage extension that lists no usage at all.
    static void AddEmptyUsageList(X509* certificate)
    {
        EXTENDED_KEY_USAGE* usages = sk_ASN1_OBJECT_new_null();
        const int added = X509_add1_ext_i2d(certificate, NID_ext_key_usage, usages, 0, X509V3_ADD_DEFAULT);
        sk_ASN1_OBJECT_free(usages);
        if (added != 1)
            throw std::runtime_error("cannot add an empty usage list");
    }
    template <class Write>
    static void WritePem(const std::string& path, Write&& write)
    {
        FILE* file = std::fopen(path.c_str(), "w");
        if (!file || !write(file))
            throw std::runtime_error("cannot write " + path);
        std::fclose(file);
    }

    TempFolder m_folder;
    ScopedEnv m_root;
    std::filesystem::path m_storeFolder;
};

// Records every audit call.
class RecordingAudit : public HttpServer::ServerAuditProbeIF
{
public:
    struct Call
    {
        uint64_t connectionId, requestId;
        std::string clientAddress, userAgent, scheme;
        uint16_t versionMajor, versionMinor;
        std::string verb, path, query, statusText;
        float total, totalLessProcess, netProcess, external;
        bool failed;
    };

    void RecordRequest(uint64_t connectionId, uint64_t requestId, const std::string& clientAddress,
                       const std::string& userAgent, const std::string& scheme, uint16_t versionMajor,
                       uint16_t versionMinor, const std::string& verb, const std::string& path,
                       const std::string& query, const std::string& statusText, float total, float totalLessProcess,
                       float netProcess, float external, bool failed) override
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_calls.push_back({connectionId, requestId, clientAddress, userAgent, scheme, versionMajor, versionMinor, verb,
                           path, query, statusText, total, totalLessProcess, netProcess, external, failed});
    }
    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};
} // namespace vektest
