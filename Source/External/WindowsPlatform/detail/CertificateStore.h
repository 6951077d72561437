#pragma once

// What the HTTP side needs of the certificate stores: the certificate and key that a binding
// names, and the counts the test driver shows.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace WindowsPlatformDetail
{
struct CertificateAndKey
{
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
};
// The certificate of the store whose SHA-1 hash is hash, with its matching private key;
// 0 when found, else the code of the failure (3, 123 for the store; 1312 for the certificate).
unsigned long FindCertificateByHash(const std::wstring& storeName, const std::vector<uint8_t>& hash,
                                    CertificateAndKey& found);

size_t OpenStores();
size_t OpenCertificates();
size_t OpenKeys();
}  // namespace WindowsPlatformDetail
