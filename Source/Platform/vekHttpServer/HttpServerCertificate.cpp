#include "detail/HttpServerImpl.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include <vekCore/TextHelpers.h>

#include "detail/HttpApiLogging.h"

// The secure start's part: the certificate chosen from the machine's store and its binding
// to the port.

namespace
{
constexpr const char* c_serialInvalidLine = "Certificate Serial number '%s' is not valid (a-z 0-9 chars only in pairs)";
constexpr const char* c_storeOpenFailedLine = "Failed to open SSL certificate store with name '%s'";
constexpr const char* c_certificateNotFoundLine = "SSL Certificate not found";
constexpr const char* c_privateKeyRejectedLine = "Certificate '%s\\%s' REJECTED: private key not available";
constexpr const char* c_usageFailedLine = "Certificate '%s\\%s' failed to provide CertGetEnhancedKeyUsage\nError Code: %d";
constexpr const char* c_heapAllocFailedLine = "HeapAlloc failed with error code : %d";
constexpr const char* c_notServerAuthLine = "Certificate '%s\\%s' is not enabled for Server Authentication";
constexpr const char* c_hashLengthFailedLine = "Unable to retrieve SSL certificate hash length";
constexpr const char* c_hashAllocFailedLine = "Unable to allocate memory for the SSL certificate hash";
constexpr const char* c_hashFailedLine = "Unable to retrieve SSL certificate hash";
constexpr const char* c_deletePriorSslFailedLine = "Failed to delete prior SSL Configuration [Error: %d]";
constexpr const char* c_setSslFailedLine = "Failed to set SSL Configuration: [Error: %d]";
constexpr const char* c_invalidCertificateLine =
    "The SSL server certificate is invalid in the SSL Configuration: [Error: %d]";

constexpr const char* c_serverAuthenticationUsage = "1.3.6.1.5.5.7.3.1";
constexpr DWORD c_subjectCharacters = 2048;

// A block of the process heap, freed when the scope ends.
class HeapBlock
{
public:
    explicit HeapBlock(SIZE_T size) : m_block(HeapAlloc(GetProcessHeap(), 0, size)) {}
    ~HeapBlock()
    {
        if (m_block)
            HeapFree(GetProcessHeap(), 0, m_block);
    }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    void* Get() const { return m_block; }

private:
    void* m_block;
};
} // namespace

std::string HttpServerImpl::ValidHexDigits(const std::string& text)
{
    std::string digits;
    for (char character : text)
        if ((character >= '0' && character <= '9') || (character >= 'A' && character <= 'F') ||
            (character >= 'a' && character <= 'f'))
            digits += character;
    return digits;
}

void HttpServerImpl::_findCertificateHash(const std::wstring& storeName, const std::wstring& serialNumber,
                                          uint32_t minimumVersion)
{
    const std::string storeNameUtf8 = ToUtf8(storeName);
    // The text is read most significant byte first; the certificate keeps its least
    // significant byte first.
    std::vector<BYTE> serialBytes;
    bool bySerial = false;
    const std::string digits = ValidHexDigits(ToUtf8(serialNumber));
    if (!digits.empty())
    {
        if (digits.size() % 2 != 0)
            LogHttpApiError(m_logger, c_serialInvalidLine, digits.c_str());
        else
        {
            const size_t count = digits.size() / 2;
            serialBytes.resize(count);
            for (size_t pair = 0; pair < count; ++pair)
                serialBytes[count - 1 - pair] =
                    static_cast<BYTE>(16 * HexValue(digits[2 * pair]) + HexValue(digits[2 * pair + 1]));
            bySerial = true;
        }
    }

    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName.c_str());
    if (!store)
    {
        LogHttpApiError(m_logger, c_storeOpenFailedLine, storeNameUtf8.c_str());
        return;
    }

    PCCERT_CONTEXT certificate = nullptr;
    PCCERT_CONTEXT chosen = nullptr;
    while (!chosen && (certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr)
    {
        wchar_t subject[c_subjectCharacters] = {0};
        if (CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &certificate->pCertInfo->Subject,
                           CERT_X500_NAME_STR, subject, c_subjectCharacters) == 0)
            subject[0] = L'\0';
        subject[c_subjectCharacters - 1] = L'\0';

        const CERT_INFO& info = *certificate->pCertInfo;
        if (bySerial)
        {
            if (info.SerialNumber.cbData != serialBytes.size() ||
                std::memcmp(info.SerialNumber.pbData, serialBytes.data(), serialBytes.size()) != 0)
                continue;
        }
        else if (info.dwVersion < minimumVersion)
            continue;

        const std::string subjectUtf8 = ToUtf8(subject);
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD keySpec = 0;
        BOOL callerMustFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, &key, &keySpec, &callerMustFree))
        {
            LogHttpApiError(m_logger, c_privateKeyRejectedLine, storeNameUtf8.c_str(), subjectUtf8.c_str());
            continue;
        }
        // Only its presence matters; a handle the platform gave for us to free goes back.
        if (callerMustFree)
        {
            if (keySpec == CERT_NCRYPT_KEY_SPEC)
                NCryptFreeObject(key);
            else
                CryptReleaseContext(key, 0);
        }

        DWORD usageSize = 0;
        bool accepted = false;
        if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &usageSize) || usageSize == 0)
        {
            const DWORD error = GetLastError();
            if (error == CRYPT_E_NOT_FOUND)
                accepted = true;
            else
                LogHttpApiError(m_logger, c_usageFailedLine, storeNameUtf8.c_str(), subjectUtf8.c_str(),
                         static_cast<int>(error));
        }
        if (!accepted)
        {
            HeapBlock usageBlock(usageSize);
            if (!usageBlock.Get())
            {
                LogHttpApiError(m_logger, c_heapAllocFailedLine, static_cast<int>(GetLastError()));
                continue;
            }
            auto* usage = static_cast<PCERT_ENHKEY_USAGE>(usageBlock.Get());
            if (CertGetEnhancedKeyUsage(certificate, 0, usage, &usageSize))
            {
                accepted = usage->cUsageIdentifier == 0;
                for (DWORD index = 0; !accepted && index < usage->cUsageIdentifier; ++index)
                    accepted = usage->rgpszUsageIdentifier[index] &&
                               strcasecmp(usage->rgpszUsageIdentifier[index], c_serverAuthenticationUsage) == 0;
                if (!accepted)
                    LogHttpApiError(m_logger, c_notServerAuthLine, storeNameUtf8.c_str(), subjectUtf8.c_str());
            }
            else
            {
                const DWORD error = GetLastError();
                accepted = error == CRYPT_E_NOT_FOUND;
                if (!accepted)
                    LogHttpApiError(m_logger, c_usageFailedLine, storeNameUtf8.c_str(), subjectUtf8.c_str(),
                             static_cast<int>(error));
            }
        }
        if (accepted)
            chosen = certificate;
    }

    if (!chosen)
        LogHttpApiError(m_logger, c_certificateNotFoundLine);
    else
    {
        DWORD hashLength = 0;
        CertGetCertificateContextProperty(chosen, CERT_SHA1_HASH_PROP_ID, nullptr, &hashLength);
        m_certHashLength = hashLength;
        if (hashLength == 0)
            LogHttpApiError(m_logger, c_hashLengthFailedLine);
        else if (!(m_certHash = HeapAlloc(GetProcessHeap(), 0, hashLength)))
        {
            LogHttpApiError(m_logger, c_hashAllocFailedLine);
            m_certHashLength = 0;
        }
        else if (!CertGetCertificateContextProperty(chosen, CERT_SHA1_HASH_PROP_ID, m_certHash, &hashLength))
        {
            LogHttpApiError(m_logger, c_hashFailedLine);
            _freeCertificateHash();
        }
        CertFreeCertificateContext(chosen);
    }
    CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
}

void HttpServerImpl::_freeCertificateHash()
{
    if (m_certHash)
        HeapFree(GetProcessHeap(), 0, m_certHash);
    m_certHash = nullptr;
    m_certHashLength = 0;
}

bool HttpServerImpl::_setSslBinding(uint16_t port)
{
    m_sslAddress = SOCKADDR_IN{};
    m_sslAddress.sin_family = AF_INET;
    m_sslAddress.sin_port = htons(port);
    m_sslAddress.sin_addr.s_addr = inet_addr("0.0.0.0");
    UuidCreate(&m_appId);

    m_sslBinding = HTTP_SERVICE_CONFIG_SSL_SET{};
    m_sslBinding.KeyDesc.pIpPort = reinterpret_cast<PSOCKADDR>(&m_sslAddress);
    m_sslBinding.ParamDesc.SslHashLength = m_certHashLength;
    m_sslBinding.ParamDesc.pSslHash = m_certHash;
    m_sslBinding.ParamDesc.AppId = m_appId;
    m_sslBinding.ParamDesc.pSslCertStoreName = const_cast<PWSTR>(m_certStoreName.c_str());
    m_sslBinding.ParamDesc.DefaultFlags = HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT;

    const ULONG result =
        HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding, sizeof m_sslBinding, nullptr);
    if (result == NO_ERROR)
    {
        m_sslConfigured = true;
        return true;
    }
    if (result == ERROR_ALREADY_EXISTS)
    {
        bool secure = true;
        const ULONG deleted = HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding,
                                                             sizeof m_sslBinding, nullptr);
        if (deleted != NO_ERROR)
        {
            LogHttpApiError(m_logger, c_deletePriorSslFailedLine, static_cast<int>(deleted));
            secure = false;
        }
        const ULONG again = HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding,
                                                        sizeof m_sslBinding, nullptr);
        if (again != NO_ERROR)
        {
            LogHttpApiError(m_logger, c_setSslFailedLine, static_cast<int>(again));
            return false;
        }
        m_sslConfigured = true;
        return secure;
    }
    if (result == ERROR_NO_SUCH_LOGON_SESSION)
        LogHttpApiError(m_logger, c_invalidCertificateLine, static_cast<int>(result));
    else
        LogHttpApiError(m_logger, c_setSslFailedLine, static_cast<int>(result));
    return false;
}

void HttpServerImpl::_removeSslBinding()
{
    HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &m_sslBinding, sizeof m_sslBinding, nullptr);
    m_sslConfigured = false;
}
