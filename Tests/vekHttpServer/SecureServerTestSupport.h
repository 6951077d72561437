#pragma once

// For the HTTP Server API back-end's tests: a certificate store in a temporary folder with
// test certificates, and a secure server started on it.

#include <optional>
#include <string>
#include <vector>

#include <vekCore/TextHelpers.h>
#include <vekHttpServer/HttpServer.h>

#include "CertificateFactory.h"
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
        // The folder must exist before Add, because fopen creates files but not directories.
        std::filesystem::create_directories(m_storeFolder);
    }

    // Writes the certificate (and its key) and returns its SHA-1 hash.
    std::vector<uint8_t> Add(const CertificateSpec& spec)
    {
        certtest::CertificateSpec made;
        made.version = spec.version;
        made.serialHex = spec.serialHex;
        if (spec.extendedKeyUsage)
            made.usages = Tokenize(*spec.extendedKeyUsage, ",");
        made.key = spec.key == CertificateSpec::MatchingKey ? certtest::KeyFile::eMatching
                   : spec.key == CertificateSpec::NoKey     ? certtest::KeyFile::eMissing
                                                            : certtest::KeyFile::eMismatched;
        made.commonName = spec.commonName;
        made.organization.clear();
        made.subjectAltName = std::string("DNS:localhost,IP:127.0.0.1,IP:::1");
        return certtest::MakeCertificate(m_storeFolder.string(), spec.fileName, made);
    }

    std::string CertificatePath(const std::string& fileName) const { return (m_storeFolder / (fileName + ".pem")).string(); }
    const std::filesystem::path& Root() const { return m_folder.Path(); }

private:
    // Declared first because both members below are initialized from it; destruction runs in
    // reverse, so the variable's guard goes before the folder.
    TempFolder m_folder;
    ScopedEnv m_root;
    std::filesystem::path m_storeFolder;
};

// Records every audit call.
class RecordingAudit : public HttpServer::ServerAuditProbeIF
{
public:
    // Strings are held by value, so a call stays readable after the arguments of RecordRequest are
    // gone.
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
        // The values fill Call by position, so their order must match the order of its fields.
        m_calls.push_back({connectionId, requestId, clientAddress, userAgent, scheme, versionMajor, versionMinor, verb,
                           path, query, statusText, total, totalLessProcess, netProcess, external, failed});
    }
    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Returns a copy made under the lock, so a test can walk it while further calls are
        // recorded.
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};
} // namespace vektest
