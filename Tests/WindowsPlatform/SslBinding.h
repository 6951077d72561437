#pragma once

// The configuration record that binds a test certificate to a port.

#include <WindowsPlatform/WindowsPlatform.h>

#include <string>
#include <vector>

namespace certtest
{
// Binds the certificate with hash in store "My" to 0.0.0.0 and port, for the configuration calls.
// The record points into this object and at hash, so both stay where they are.
struct BindingSet
{
    BindingSet(USHORT port, std::vector<unsigned char>& hash)
    {
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = inet_addr("0.0.0.0");
        set.KeyDesc.pIpPort = reinterpret_cast<PSOCKADDR>(&address);
        set.ParamDesc.SslHashLength = static_cast<ULONG>(hash.size());
        set.ParamDesc.pSslHash = hash.data();
        set.ParamDesc.pSslCertStoreName = store.data();
        set.ParamDesc.DefaultFlags = HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT;
        UuidCreate(&set.ParamDesc.AppId);
    }
    BindingSet(const BindingSet&) = delete;
    BindingSet& operator=(const BindingSet&) = delete;

    SOCKADDR_IN address{};
    std::wstring store = L"My";
    HTTP_SERVICE_CONFIG_SSL_SET set{};
};
}  // namespace certtest
