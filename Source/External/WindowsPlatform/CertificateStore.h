#pragma once

// Certificate stores of the local machine, as this system's Windows code reads them. A store
// is a folder under the root that VEK_CERTIFICATE_STORE_ROOT names, holding one PEM
// certificate per file ("*.pem", "*.crt" or "*.cer"), each with an optional PEM private key
// beside it (the same name with ".key"); certificates are enumerated in the order of the file
// names. Every property comes from the certificate itself.

#include "WinTypes.h"

typedef void* HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR NCRYPT_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef LONG SECURITY_STATUS;

struct CRYPTOAPI_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPTOAPI_BLOB CRYPT_INTEGER_BLOB;
typedef CRYPTOAPI_BLOB CERT_NAME_BLOB;
typedef CRYPTOAPI_BLOB CRYPT_DATA_BLOB;
typedef CRYPTOAPI_BLOB* PCERT_NAME_BLOB;

// What the layer fills of the certificate's information: the version as stored (0 for v1,
// 2 for v3), the serial number's bytes least significant first as in its DER form (a leading
// zero sign byte included), and issuer and subject as DER names.
struct CERT_INFO
{
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CERT_NAME_BLOB Issuer;
    CERT_NAME_BLOB Subject;
};
typedef CERT_INFO* PCERT_INFO;

struct CERT_CONTEXT
{
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded; // DER
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
typedef CERT_CONTEXT* PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CTL_USAGE
{
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
typedef CTL_USAGE CERT_ENHKEY_USAGE;
typedef CTL_USAGE* PCERT_ENHKEY_USAGE;

// Enhanced key usage identifiers.
#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"

#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(10)))
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
constexpr DWORD CERT_OID_NAME_STR = 2;
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_HASH_PROP_ID = 3;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFFu;

// Codes of GetLastError after a failed certificate call.
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;    // no such property or extension
constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200Fu; // store closed while certificates are held
constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200Bu; // no private key beside the certificate
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015u;     // a key that does not match the certificate
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;  // a file that is not a readable certificate

// provider CERT_STORE_PROV_SYSTEM_W with the store name as wide text; null on failure with
// GetLastError: 3 (no root set, or no such store), 123 (a name that could leave the root).
WINDOWSPLATFORM_API HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType,
                                             HCRYPTPROV_LEGACY cryptProvider, DWORD flags, const void* parameter);
// The next certificate in store order, null at the end; releases the previous one.
WINDOWSPLATFORM_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
WINDOWSPLATFORM_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
WINDOWSPLATFORM_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// The store is closed in every case; with CERT_CLOSE_STORE_CHECK_FLAG the answer is FALSE with
// GetLastError CRYPT_E_PENDING_CLOSE while certificates of the store are still held (they stay
// valid until freed).
WINDOWSPLATFORM_API BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The name in X.500 form ("CN=name, O=org", in the name's encoded order); answers the wide
// characters written including the terminating zero (the size needed when psz is null).
WINDOWSPLATFORM_API DWORD CertNameToStrW(DWORD encodingType, PCERT_NAME_BLOB name, DWORD stringType, LPWSTR psz,
                                         DWORD characterCount);

// Non-zero when a private key that matches the certificate lies beside it. The handle is
// counted until NCryptFreeObject (or CryptReleaseContext) releases it; the key kind is
// CERT_NCRYPT_KEY_SPEC and the caller must free it.
WINDOWSPLATFORM_API BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags,
                                                           void* parameters,
                                                           HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* keyHandle,
                                                           DWORD* keySpec, BOOL* callerMustFree);
WINDOWSPLATFORM_API SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE handle);
WINDOWSPLATFORM_API BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// Without the extension: FALSE with CRYPT_E_NOT_FOUND. With a null buffer: the size needed.
// A buffer too small: FALSE with ERROR_MORE_DATA and the size needed.
WINDOWSPLATFORM_API BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, DWORD flags, PCERT_ENHKEY_USAGE usage,
                                                 DWORD* usageSize);
// Property CERT_SHA1_HASH_PROP_ID (20 bytes); others FALSE with CRYPT_E_NOT_FOUND.
WINDOWSPLATFORM_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propertyId, void* data,
                                                           DWORD* dataSize);
