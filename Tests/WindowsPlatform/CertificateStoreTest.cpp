/*
 * Writes certificates into a temporary folder that stands in for the machine's certificate store,
 * then checks what the store, private key and SSL binding calls answer about them. The fixture
 * points an environment variable at the folder, the certificate helper fills its "My" subfolder,
 * and the tests open that store by name and compare the results with the specification they wrote.
 * After each test the fixture expects no certificate or key handle to be open, so whatever a test
 * acquires must be given back before its body ends.
 */
#include <gtest/gtest.h>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <WindowsPlatform/WindowsPlatform.h>

#include <filesystem>

#include "CertificateFactory.h"
#include "SslBinding.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using certtest::CertificateSpec;
using certtest::KeyFile;

namespace
{
// Compared as text with the identifiers the call returns, so both stay in dotted decimal form.
constexpr const char* c_serverAuthentication = "1.3.6.1.5.5.7.3.1";
constexpr const char* c_clientAuthentication = "1.3.6.1.5.5.7.3.2";

class StoreFixture : public ::testing::Test
{
protected:
    // The root is the parent of the stores: a store name is looked up as a subfolder of it, so
    // "My" must exist before a test opens it.
    StoreFixture() : m_root("VEK_CERTIFICATE_STORE_ROOT", m_folder.Path().string())
    {
        fs::create_directory(m_folder.Path() / "My");
    }
    ~StoreFixture() override
    {
        // The test's own locals, a First among them, are destroyed before this runs. A count above
        // zero is therefore a handle that nobody gave back.
        EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().certificates, 0u);
        EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().keys, 0u);
    }

    // The stem becomes the file name and so decides the place in the enumeration. The returned
    // bytes are the certificate's SHA-1 hash, as the first test confirms.
    std::vector<unsigned char> Make(const std::string& stem, const CertificateSpec& spec)
    {
        return certtest::MakeCertificate(m_folder / "My", stem, spec);
    }

    // Answers null on failure, with the reason in GetLastError. The caller must close the store.
    static HCERTSTORE Open(const wchar_t* name)
    {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
    }

    // The store's first certificate, for tests of one certificate.
    struct First
    {
        HCERTSTORE store = nullptr;
        PCCERT_CONTEXT context = nullptr;
        // The context goes first: closing with the check flag reports a pending close while a
        // context is still held. The null checks cover an OpenFirst that stopped half way.
        ~First()
        {
            if (context)
                CertFreeCertificateContext(context);
            if (store)
                CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG);
        }
    };
    // ASSERT_NE needs a function returning void, so the result goes out through the reference.
    // What was opened before a failed assertion is still released by First.
    static void OpenFirst(First& first)
    {
        first.store = Open(L"My");
        ASSERT_NE(first.store, nullptr);
        first.context = CertEnumCertificatesInStore(first.store, nullptr);
        ASSERT_NE(first.context, nullptr);
    }
    // Leaves only a certificate made from spec in the store and opens it; answers its hash.
    std::vector<unsigned char> MakeOnly(const CertificateSpec& spec, First& first)
    {
        // Emptying the folder makes the new certificate the only one, so the first one enumerated
        // is surely it, also in later rounds of a table.
        fs::remove_all(m_folder.Path() / "My");
        fs::create_directory(m_folder.Path() / "My");
        std::vector<unsigned char> hash = Make("cert", spec);
        OpenFirst(first);
        return hash;
    }

    // Must be declared before m_root: members are built in this order, and the constructor hands
    // this folder's path to m_root.
    vektest::TempFolder m_folder;
    vektest::ScopedEnv m_root;
};
}  // namespace

TEST_F(StoreFixture, SerialVersionSubjectAndHashComeFromTheCertificate)
{
    struct Case
    {
        const char* name;
        // Counted from zero, as in the encoding: 0 is v1 and 2 is v3.
        long version;
        // Most significant byte first, so 01ABCD is expected back as CD AB 01. 80 has its top bit
        // set and needs a leading zero byte to stay positive in DER; reversed, that byte comes
        // last.
        const char* serialHex;
        std::vector<BYTE> serialBytes;  // least significant first, sign byte kept
    } cases[] = {
        {"v1 serial 01", 0, "01", {0x01}},
        {"v3 serial 80 keeps its zero sign byte", 2, "80", {0x80, 0x00}},
        {"v3 serial 01ABCD", 2, "01ABCD", {0xCD, 0xAB, 0x01}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CertificateSpec spec;
        spec.version = c.version;
        spec.serialHex = c.serialHex;
        spec.commonName = "server.test";
        spec.organization = "Vek, Ltd";
        // Declared inside the loop so that its store is closed before the next round removes the
        // folder.
        First first;
        const std::vector<unsigned char> hash = MakeOnly(spec, first);
        const CERT_INFO& info = *first.context->pCertInfo;
        EXPECT_EQ(info.dwVersion, static_cast<DWORD>(c.version));
        EXPECT_EQ(std::vector<BYTE>(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData),
                  c.serialBytes);
        wchar_t subject[2048];
        CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &first.context->pCertInfo->Subject, CERT_X500_NAME_STR,
                       subject, 2048);
        // The comma inside the organization forces the quotes; without them it would read as a
        // separator between name parts.
        EXPECT_EQ(std::wstring(subject), L"O=\"Vek, Ltd\", CN=server.test");

        // The first call has no buffer and only asks for the size, 20 bytes for SHA-1; the second
        // fetches the value.
        DWORD length = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(first.context, CERT_SHA1_HASH_PROP_ID, nullptr, &length));
        ASSERT_EQ(length, 20u);
        std::vector<unsigned char> read(length);
        ASSERT_TRUE(CertGetCertificateContextProperty(first.context, CERT_SHA1_HASH_PROP_ID, read.data(), &length));
        EXPECT_EQ(read, hash);
    }
}

TEST_F(StoreFixture, EnhancedKeyUsageIsReadFromTheExtension)
{
    struct Case
    {
        const char* name;
        std::optional<std::vector<std::string>> usages;
        // Tells a missing extension from an empty one: without the extension the size call itself
        // fails, while an empty list succeeds and yields zero identifiers.
        BOOL sizeAnswer;
        DWORD lastError;
        std::vector<std::string> expected;
    } cases[] = {
        {"no extension", std::nullopt, FALSE, CRYPT_E_NOT_FOUND, {}},
        {"empty list", std::vector<std::string>{}, TRUE, 0, {}},
        {"server authentication", std::vector<std::string>{c_serverAuthentication}, TRUE, 0, {c_serverAuthentication}},
        {"client only", std::vector<std::string>{c_clientAuthentication}, TRUE, 0, {c_clientAuthentication}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CertificateSpec spec;
        spec.usages = c.usages;
        First first;
        MakeOnly(spec, first);
        DWORD size = 0;
        // Clears the code left by the round before, so that the one checked below comes from this
        // call.
        SetLastError(0);
        ASSERT_EQ(CertGetEnhancedKeyUsage(first.context, 0, nullptr, &size), c.sizeAnswer);
        if (!c.sizeAnswer)
        {
            EXPECT_EQ(GetLastError(), c.lastError);
            continue;
        }
        ASSERT_GT(size, 0u);
        std::vector<unsigned char> block(size);
        // The structure's pointers refer to identifiers stored in the same block, so the block
        // must outlive every use of usage.
        auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(block.data());
        ASSERT_TRUE(CertGetEnhancedKeyUsage(first.context, 0, usage, &size));
        std::vector<std::string> identifiers;
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
            identifiers.emplace_back(usage->rgpszUsageIdentifier[i]);
        EXPECT_EQ(identifiers, c.expected);
    }
}

TEST_F(StoreFixture, APrivateKeyCountsOnlyWhenItMatchesTheCertificate)
{
    struct Case
    {
        const char* name;
        KeyFile key;
        BOOL answer;
        DWORD lastError;
    } cases[] = {
        {"matching key", KeyFile::eMatching, TRUE, 0},
        {"no key file", KeyFile::eMissing, FALSE, CRYPT_E_NO_KEY_PROPERTY},
        {"key of another certificate", KeyFile::eMismatched, FALSE, NTE_BAD_PUBLIC_KEY},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CertificateSpec spec;
        spec.key = c.key;
        First first;
        MakeOnly(spec, first);
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD keySpec = 0;
        BOOL mustFree = FALSE;
        SetLastError(0);
        ASSERT_EQ(CryptAcquireCertificatePrivateKey(first.context, 0, nullptr, &key, &keySpec, &mustFree), c.answer);
        if (!c.answer)
        {
            EXPECT_EQ(GetLastError(), c.lastError);
            continue;
        }
        EXPECT_EQ(keySpec, CERT_NCRYPT_KEY_SPEC);
        // TRUE makes the caller the owner of the key, which is why it is freed below and counted
        // as open until then.
        EXPECT_TRUE(mustFree);
        EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().keys, 1u);
        EXPECT_EQ(NCryptFreeObject(key), 0);
        // A freed key must be refused the second time.
        EXPECT_NE(NCryptFreeObject(key), 0);
    }
}

TEST_F(StoreFixture, CertificatesAreEnumeratedInTheOrderOfTheirFileNames)
{
    // Written as b, a, c so that neither the order of creation nor its reverse would pass for the
    // expected a, b, c.
    for (const char* stem : {"b", "a", "c"})
    {
        CertificateSpec spec;
        spec.commonName = stem;
        Make(stem, spec);
    }
    // One file of another type and one .pem without a readable certificate: neither may show up
    // among the names or end the enumeration early.
    std::ofstream(m_folder / "My/notes.txt") << "not a certificate";
    std::ofstream(m_folder / "My/broken.pem") << "-----BEGIN CERTIFICATE-----\nnope\n";

    HCERTSTORE store = Open(L"My");
    ASSERT_NE(store, nullptr);
    std::vector<std::wstring> names;
    PCCERT_CONTEXT context = nullptr;
    // Each call frees the context passed to it, so the loop leaves none to release, and the last
    // call returns null.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
    {
        wchar_t subject[256];
        CertNameToStrW(X509_ASN_ENCODING, &context->pCertInfo->Subject, CERT_X500_NAME_STR, subject, 256);
        names.emplace_back(subject);
    }
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"O=Vek Test, CN=a", L"O=Vek Test, CN=b", L"O=Vek Test, CN=c"}));

    PCCERT_CONTEXT held = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(held, nullptr);
    // FALSE here does not mean that the store stayed open for use: the close is pending until the
    // held context is freed, after which the store count drops to zero.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    EXPECT_EQ(held->pCertInfo->dwVersion, 2u);  // still valid after the close
    CertFreeCertificateContext(held);
    EXPECT_EQ(WindowsPlatformDriver::CountOpenHandles().stores, 0u);
}

TEST_F(StoreFixture, AStoreNameNeverLeadsOutOfTheRoot)
{
    vektest::TempFolder outside;
    // The name "Link" holds no separator or dots, so only a check of where the folder really lies
    // can refuse it.
    fs::create_directory_symlink(outside.Path(), m_folder.Path() / "Link");
    // Exists, so the refusals of "My/Inner" come from the form of the name and not from a missing
    // folder.
    fs::create_directory(m_folder.Path() / "My" / "Inner");
    struct Case
    {
        const wchar_t* name;
        DWORD lastError;
    } cases[] = {
        {L"..", ERROR_INVALID_NAME},   {L"../My", ERROR_INVALID_NAME}, {L"My/Inner", ERROR_INVALID_NAME},
        {L"My\\Inner", ERROR_INVALID_NAME}, {L"", ERROR_INVALID_NAME}, {L"Link", ERROR_INVALID_NAME},
        {L"Missing", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        SetLastError(0);
        EXPECT_EQ(Open(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.lastError);
    }
    // "My" still exists on disk, but without a root there is nowhere to look for it.
    vektest::ScopedEnv unset("VEK_CERTIFICATE_STORE_ROOT", std::nullopt);
    EXPECT_EQ(Open(L"My"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(StoreFixture, ABindingCopiesItsHashAndNeedsACertificateWithItsKey)
{
    WindowsPlatformDriver::SetListening(false);
    std::vector<unsigned char> hash = Make("good", CertificateSpec{});
    CertificateSpec keyless;
    keyless.key = KeyFile::eMissing;
    std::vector<unsigned char> keylessHash = Make("keyless", keyless);

    // This certificate is in the store but has no key file, and that alone makes the first set
    // fail.
    certtest::BindingSet binding(8443, keylessHash);
    HTTP_SERVICE_CONFIG_SSL_SET& set = binding.set;
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr),
              ERROR_NO_SUCH_LOGON_SESSION);

    set.ParamDesc.pSslHash = hash.data();
    set.ParamDesc.SslHashLength = static_cast<ULONG>(hash.size());
    ASSERT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr), NO_ERROR);
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr),
              ERROR_ALREADY_EXISTS);
    // Kept for the comparison, because the next line overwrites the bytes that the set call was
    // given.
    const std::vector<unsigned char> original = hash;
    hash.assign(hash.size(), 0);  // the caller frees its copies after the set
    binding.store = L"Xx";
    const std::vector<WindowsPlatformDriver::SslBinding> bindings = WindowsPlatformDriver::Bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].address, "0.0.0.0");
    EXPECT_EQ(bindings[0].port, 8443);
    EXPECT_EQ(bindings[0].hash, original);
    EXPECT_EQ(bindings[0].storeName, L"My");
    EXPECT_EQ(bindings[0].flags, HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT);
    // The hash in the set is all zeros by now, yet the delete succeeds: the address and port alone
    // pick the binding.
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr), NO_ERROR);
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(WindowsPlatformDriver::Bindings().empty());
}
