// Certificate stores as folders of PEM files, every property read from the certificate with
// OpenSSL.

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "CertificateStore.h"
#include "detail/CertificateStore.h"
#include "detail/Handles.h"
#include "detail/Text.h"

namespace fs = std::filesystem;

namespace WindowsPlatformDetail
{
namespace
{
// The folder that holds one folder per store.
constexpr const char* c_storeRootVariable = "VEK_CERTIFICATE_STORE_ROOT";
constexpr uint32_t c_contextMagic = 0x43455254;  // "CERT"

// One certificate file, decoded once. The CERT_INFO blobs and pbCertEncoded of handed-out contexts
// point straight into these vectors, so they must not be changed or resized after ReadCertificate
// has filled them.
struct CertificateData
{
    std::shared_ptr<X509> x509;
    std::vector<BYTE> der;
    std::vector<BYTE> serialLittleEndian;
    std::vector<BYTE> issuer;
    std::vector<BYTE> subject;
    DWORD version = 0;
    // Only the path is kept: the key file is read anew at each MatchingKey call, so a key file
    // added after the store was opened is still found.
    fs::path keyPath;
};

// A snapshot of a store folder taken when it is opened. The list is complete before the object is
// shared and stays unchanged afterwards, which is why enumeration reads it without s_lock.
struct StoreData
{
    std::vector<std::shared_ptr<CertificateData>> certificates;
    // Counts context objects, not references: a context that was duplicated twice still counts as
    // one.
    std::atomic<size_t> heldContexts{0};
};

// A context handed out; CERT_CONTEXT first so that the caller's pointer leads back here.
struct ContextObject
{
    CERT_CONTEXT context{};
    uint32_t magic = c_contextMagic;
    CERT_INFO info{};
    // These two shared pointers keep the certificate bytes and the counter alive after
    // CertCloseStore has dropped the store from s_stores.
    std::shared_ptr<CertificateData> data;
    std::shared_ptr<StoreData> store;
    // Position in store->certificates; CertEnumCertificatesInStore continues from index + 1.
    size_t index = 0;
    // Starts at 1 for the caller who receives the context; each duplicate adds one, and Release
    // deletes the object at 0.
    std::atomic<int> references{1};
};

// Guards s_stores and s_keys. It is not recursive, so a function holding it must not call another
// one here that takes it, such as NCryptFreeObject or OpenKeys. s_contexts is atomic and needs no
// lock.
std::mutex s_lock;
std::map<uintptr_t, std::shared_ptr<StoreData>> s_stores;
std::map<uintptr_t, std::shared_ptr<EVP_PKEY>> s_keys;
std::atomic<size_t> s_contexts{0};

// Runs an OpenSSL i2d encoder twice: with a null target it only reports the length, then it writes
// into a buffer of that size. An encoder that reports 0 or less gives an empty vector.
std::vector<BYTE> Der(const std::function<int(unsigned char**)>& encode)
{
    const int length = encode(nullptr);
    if (length <= 0)
        return {};
    std::vector<BYTE> bytes(static_cast<size_t>(length));
    // The encoder moves the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* at = bytes.data();
    encode(&at);
    return bytes;
}

// The INTEGER's content octets (a leading zero sign byte kept), least significant first.
std::vector<BYTE> SerialBytes(X509* x509)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    std::vector<BYTE> der = Der([&](unsigned char** out) { return i2d_ASN1_INTEGER(serial, out); });
    if (der.size() < 2)
        return {};
    // Skips the tag byte, then reads the length. Below 0x80 the byte is the length itself: 02 02
    // 00 8F has the content 00 8F, returned as 8F 00. Otherwise its low seven bits count the
    // length bytes that follow: 81 80 means one such byte and a length of 128.
    size_t at = 1;
    size_t length = der[at++];
    if (length & 0x80)
    {
        const size_t lengthBytes = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < lengthBytes && at < der.size(); ++i)
            length = (length << 8) | der[at++];
    }
    // A length that runs past the encoding yields an empty serial instead of a read beyond the
    // buffer.
    if (at + length > der.size())
        return {};
    std::vector<BYTE> content(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + length));
    std::reverse(content.begin(), content.end());
    return content;
}

// Reads the first certificate of a PEM file, or returns null when the file can't be opened or
// parsed. A missing key is no failure here.
std::shared_ptr<CertificateData> ReadCertificate(const fs::path& file)
{
    FILE* stream = std::fopen(file.c_str(), "rb");
    if (!stream)
        return nullptr;
    X509* x509 = PEM_read_X509(stream, nullptr, nullptr, nullptr);
    std::fclose(stream);
    if (!x509)
        return nullptr;
    auto data = std::make_shared<CertificateData>();
    // From here the shared pointer owns x509 and frees it with X509_free; the raw pointer stays
    // usable below because data lives until the return.
    data->x509.reset(x509, X509_free);
    data->der = Der([&](unsigned char** out) { return i2d_X509(x509, out); });
    data->serialLittleEndian = SerialBytes(x509);
    data->issuer = Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(x509), out); });
    data->subject = Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(x509), out); });
    // OpenSSL counts from zero, as CERT_INFO does: a version 3 certificate gives 2.
    data->version = static_cast<DWORD>(X509_get_version(x509));
    // The key is expected beside the certificate under the same base name: web.pem goes with
    // web.key.
    data->keyPath = file;
    data->keyPath.replace_extension(".key");
    return data;
}

// A store name names one folder right under the root, never anything outside it.
bool NameIsSafe(const std::string& name)
{
    // The NUL test matters because a path handed to the system ends at its first NUL, so the
    // folder opened would differ from the name checked here.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Resolves the store name to a folder and loads its certificates. Returns NO_ERROR and sets store,
// or returns an error code and leaves store untouched. The environment variable is read on each
// call, so a changed root applies to the next opening.
DWORD OpenStoreData(const std::wstring& wideName, std::shared_ptr<StoreData>& store)
{
    const char* root = std::getenv(c_storeRootVariable);
    if (!root || !*root)
        return ERROR_PATH_NOT_FOUND;
    const std::string name = Narrow(wideName);
    if (!NameIsSafe(name))
        return ERROR_INVALID_NAME;
    std::error_code error;
    // Both paths are made canonical, links resolved, so that the parent comparison below compares
    // real locations. With only one side resolved, a root that is itself a link would never match.
    const fs::path rootPath = fs::canonical(root, error);
    if (error)
        return ERROR_PATH_NOT_FOUND;
    const fs::path folder = fs::canonical(rootPath / name, error);
    if (error || !fs::is_directory(folder, error))
        return ERROR_PATH_NOT_FOUND;
    if (folder.parent_path() != rootPath)
        return ERROR_INVALID_NAME;  // a link that leads out of the root
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    {
        const std::string extension = Lower(entry.path().extension().string());
        if (entry.is_regular_file(error) && (extension == ".pem" || extension == ".crt" || extension == ".cer"))
            files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives the certificates the same index order on every
    // opening, and thereby fixes which one enumeration returns first.
    std::sort(files.begin(), files.end());
    store = std::make_shared<StoreData>();
    // A file that holds no readable certificate is passed over without an error, so a store can
    // open successfully and still be empty.
    for (const fs::path& file : files)
        if (std::shared_ptr<CertificateData> data = ReadCertificate(file))
            store->certificates.push_back(std::move(data));
    return NO_ERROR;
}

// Leads from the public pointer back to the object around it. The cast relies on context being the
// first member of ContextObject. Null, or a context whose magic differs, gives null, which the
// callers treat as a bad argument or ignore.
ContextObject* FromContext(PCCERT_CONTEXT context)
{
    if (!context)
        return nullptr;
    auto* object = reinterpret_cast<ContextObject*>(const_cast<CERT_CONTEXT*>(context));
    return object->magic == c_contextMagic ? object : nullptr;
}

// Builds a context for certificates[index], which must exist. The caller owns one reference. The
// blobs carry lengths and pointers into the shared CertificateData, nothing is copied, and
// pCertInfo points into the object itself, so the object must never be moved.
PCCERT_CONTEXT NewContext(const std::shared_ptr<StoreData>& store, size_t index, HCERTSTORE handle)
{
    auto* object = new ContextObject;
    object->data = store->certificates[index];
    object->store = store;
    object->index = index;
    CertificateData& data = *object->data;
    object->info.dwVersion = data.version;
    object->info.SerialNumber = {static_cast<DWORD>(data.serialLittleEndian.size()), data.serialLittleEndian.data()};
    object->info.Issuer = {static_cast<DWORD>(data.issuer.size()), data.issuer.data()};
    object->info.Subject = {static_cast<DWORD>(data.subject.size()), data.subject.data()};
    object->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    object->context.pbCertEncoded = data.der.data();
    object->context.cbCertEncoded = static_cast<DWORD>(data.der.size());
    object->context.pCertInfo = &object->info;
    object->context.hCertStore = handle;
    ++store->heldContexts;
    ++s_contexts;
    return &object->context;
}

// Drops one reference. The counters go down only with the last one, matching the single increment
// in NewContext; a context duplicated once therefore needs two releases before its store counts it
// as returned.
void Release(ContextObject* object)
{
    if (--object->references == 0)
    {
        // Must come before the delete, since the object may hold the last reference to its store.
        --object->store->heldContexts;
        --s_contexts;
        object->magic = 0;
        delete object;
    }
}

std::shared_ptr<EVP_PKEY> ReadKey(const fs::path& file)
{
    FILE* stream = std::fopen(file.c_str(), "rb");
    if (!stream)
        return nullptr;
    // No pass phrase prompt: an encrypted key is one that is not available.
    EVP_PKEY* key = PEM_read_PrivateKey(stream, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    std::fclose(stream);
    return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

// 0 and the key, or the code of why there is none.
DWORD MatchingKey(const CertificateData& data, std::shared_ptr<EVP_PKEY>& key)
{
    std::error_code error;
    if (!fs::is_regular_file(data.keyPath, error))
        return CRYPT_E_NO_KEY_PROPERTY;
    key = ReadKey(data.keyPath);
    if (!key)
        return CRYPT_E_NO_KEY_PROPERTY;
    // The key has to belong to the certificate's public key. On a mismatch key is already set, so
    // callers must go by the returned code and not by whether key is null.
    if (X509_check_private_key(data.x509.get(), key.get()) != 1)
        return NTE_BAD_PUBLIC_KEY;
    return NO_ERROR;
}

// The thumbprint: SHA-1 over the whole DER encoding. The buffer starts at OpenSSL's largest digest
// size and is cut to the 20 bytes written; a failed digest gives an empty vector.
std::vector<BYTE> Sha1(const CertificateData& data)
{
    std::vector<BYTE> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (X509_digest(data.x509.get(), EVP_sha1(), hash.data(), &length) != 1)
        return {};
    hash.resize(length);
    return hash;
}

// Attribute labels in the Windows style, which differ in places from OpenSSL's own short names: S
// instead of ST for the state, E instead of emailAddress. Null tells NameText to write the numeric
// identifier.
const char* ShortName(int nid)
{
    switch (nid)
    {
    case NID_commonName: return "CN";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_pkcs9_emailAddress: return "E";
    case NID_domainComponent: return "DC";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_surname: return "SN";
    case NID_initials: return "I";
    case NID_serialNumber: return "SERIALNUMBER";
    default: return nullptr;
    }
}

// Renders an encoded X.500 name as text, in the order in which its entries are encoded. An
// undecodable blob gives an empty string.
std::wstring NameText(const CERT_NAME_BLOB& blob)
{
    const unsigned char* at = blob.pbData;
    X509_NAME* name = d2i_X509_NAME(nullptr, &at, static_cast<long>(blob.cbData));
    if (!name)
        return {};
    std::string text;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        // Entries with the same set number belong to one multi-valued component and are joined by
        // a plus sign, others by a comma: CN=a + OU=b, O=c.
        if (i > 0)
            text += set == lastSet ? " + " : ", ";
        lastSet = set;
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        if (const char* shortName = ShortName(OBJ_obj2nid(object)))
            text += shortName;
        else
        {
            char oid[128] = {};
            // The last argument asks for the dotted number even when OpenSSL knows a name for the
            // object, giving text such as OID.1.2.3.4=value.
            OBJ_obj2txt(oid, sizeof oid, object, 1);
            text += std::string("OID.") + oid;
        }
        text += '=';
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // A failed conversion returns a negative length and is written like an empty value, as a
        // pair of quotes.
        std::string value = length > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) : "";
        OPENSSL_free(utf8);
        // Quotes are needed where the value could be mistaken for name syntax or would lose its
        // outer spaces. Inner quotes are doubled: a "b" becomes "a ""b""", while x, y becomes "x,
        // y".
        const bool quote = value.empty() || value.find_first_of(",+=\"\n<>#;") != std::string::npos ||
                           value.front() == ' ' || value.back() == ' ';
        if (quote)
        {
            std::string quoted = "\"";
            for (char character : value)
            {
                if (character == '"')
                    quoted += '"';
                quoted += character;
            }
            value = quoted + "\"";
        }
        text += value;
    }
    X509_NAME_free(name);
    return Widen(text);
}
}  // namespace

// Looks a certificate up by thumbprint and returns it together with its key. The store is opened
// only for this call; found shares ownership of both objects, so they outlive it. No handle is
// registered and no counter changes.
unsigned long FindCertificateByHash(const std::wstring& storeName, const std::vector<uint8_t>& hash,
                                    CertificateAndKey& found)
{
    std::shared_ptr<StoreData> store;
    if (const DWORD code = OpenStoreData(storeName, store))
        return code;
    for (const auto& data : store->certificates)
    {
        if (Sha1(*data) != hash)
            continue;
        std::shared_ptr<EVP_PKEY> key;
        // The first certificate with this hash decides: without a usable key the search ends, with
        // the same code as for a hash that is not there.
        if (MatchingKey(*data, key) != NO_ERROR)
            return ERROR_NO_SUCH_LOGON_SESSION;
        found.certificate = data->x509;
        found.key = key;
        return NO_ERROR;
    }
    return ERROR_NO_SUCH_LOGON_SESSION;
}

// This and the two functions below report how many handles and contexts are still outstanding;
// each falls back to its earlier value once everything taken since has been released.
size_t OpenStores()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_stores.size();
}
size_t OpenCertificates() { return s_contexts.load(); }
size_t OpenKeys()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_keys.size();
}
}  // namespace WindowsPlatformDetail

using namespace WindowsPlatformDetail;

// Opens a store by its wide-character name, passed in parameter. The provider is compared as a
// pointer value, not as text. Encoding, provider handle and flags are ignored. On failure the
// result is null and the reason is in the last error.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD, HCRYPTPROV_LEGACY, DWORD, const void* parameter)
{
    if (storeProvider != CERT_STORE_PROV_SYSTEM_W || !parameter)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<StoreData> store;
    if (const DWORD code = OpenStoreData(static_cast<const wchar_t*>(parameter), store))
    {
        SetLastError(code);
        return nullptr;
    }
    const uintptr_t handle = NewHandleValue();
    // Taken only now, so that reading the folder does not block other threads' handle calls.
    std::lock_guard<std::mutex> guard(s_lock);
    s_stores.emplace(handle, store);
    return ToHandle(handle);
}

// Steps through a store: null as previous starts it, and each call releases previous and returns
// the context after it. A loop that runs to the null result leaves nothing to free; one that stops
// early must free the context it still holds.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE storeHandle, PCCERT_CONTEXT previous)
{
    std::shared_ptr<StoreData> store;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        auto found = s_stores.find(FromHandle(storeHandle));
        // The copied pointer keeps the store alive if another thread closes the handle after the
        // lock is dropped.
        if (found != s_stores.end())
            store = found->second;
    }
    ContextObject* previousObject = FromContext(previous);
    if (!store || (previous && !previousObject))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Read before Release, which may delete the previous object.
    const size_t next = previousObject ? previousObject->index + 1 : 0;
    if (previousObject)
        Release(previousObject);
    if (next >= store->certificates.size())
    {
        // The normal end of an enumeration, and also the first answer of an empty store.
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return NewContext(store, next, storeHandle);
}

// Hands back the same pointer with one more reference, so each duplicate needs its own
// CertFreeCertificateContext call.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    if (ContextObject* object = FromContext(context))
        ++object->references;
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (ContextObject* object = FromContext(context))
        Release(object);
    return TRUE;
}

// Closes the handle. Contexts still held stay usable, because they share ownership of the data
// they point to.
BOOL CertCloseStore(HCERTSTORE storeHandle, DWORD flags)
{
    std::shared_ptr<StoreData> store;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        auto found = s_stores.find(FromHandle(storeHandle));
        if (found == s_stores.end())
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        store = found->second;
        s_stores.erase(found);
    }
    // The handle is already gone at this point: with the check flag, FALSE only reports that
    // contexts are outstanding, and a second close would fail with ERROR_INVALID_HANDLE.
    if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) && store->heldContexts.load() != 0)
    {
        SetLastError(CRYPT_E_PENDING_CLOSE);
        return FALSE;
    }
    return TRUE;
}

// Returns a character count that includes the terminator. Without a buffer it is the size needed.
// A buffer that is too small gets shortened text: CN=abc with room for 5 writes CN=a and returns
// 5.
DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB name, DWORD stringType, LPWSTR psz, DWORD characterCount)
{
    // The low byte selects the format; flags in the higher bits have no effect. A null name or
    // another format gives empty text, hence a count of 1.
    const std::wstring text = name && (stringType & 0xFF) == CERT_X500_NAME_STR ? NameText(*name) : std::wstring();
    if (!psz || characterCount == 0)
        return static_cast<DWORD>(text.size() + 1);
    const size_t written = std::min<size_t>(text.size(), characterCount - 1);
    std::wmemcpy(psz, text.data(), written);
    psz[written] = L'\0';
    return static_cast<DWORD>(written + 1);
}

// Loads the certificate's key and registers it under a new handle. Nothing is cached, so each
// successful call adds an entry to s_keys that the caller must release, as callerMustFree says.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD, void*,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* keyHandle, DWORD* keySpec,
                                       BOOL* callerMustFree)
{
    ContextObject* object = FromContext(certificate);
    if (!object || !keyHandle)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<EVP_PKEY> key;
    if (const DWORD code = MatchingKey(*object->data, key))
    {
        SetLastError(code);
        return FALSE;
    }
    const uintptr_t handle = NewHandleValue();
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_keys.emplace(handle, key);
    }
    *keyHandle = handle;
    if (keySpec)
        *keySpec = CERT_NCRYPT_KEY_SPEC;
    if (callerMustFree)
        *callerMustFree = TRUE;
    return TRUE;
}

// Removes the key handle; the key itself is freed with its last shared owner. Freeing a handle
// twice, or an unknown one, returns the error code and does not touch the last error.
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE handle)
{
    constexpr SECURITY_STATUS c_badHandle = static_cast<SECURITY_STATUS>(0x80090026u);  // NTE_INVALID_HANDLE
    std::lock_guard<std::mutex> guard(s_lock);
    return s_keys.erase(handle) ? 0 : c_badHandle;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD)
{
    // Key handles share one table, so this forwards without holding s_lock, which NCryptFreeObject
    // takes itself.
    if (NCryptFreeObject(provider) != 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Lists the extended key usages as dotted identifiers in one caller-supplied block. Call it with a
// null usage to learn the size, then again with a buffer of that size.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT certificate, DWORD, PCERT_ENHKEY_USAGE usage, DWORD* usageSize)
{
    ContextObject* object = FromContext(certificate);
    if (!object || !usageSize)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int critical = 0;
    auto* list = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(object->data->x509.get(), NID_ext_key_usage, &critical, nullptr));
    if (!list)
    {
        // OpenSSL sets critical to -1 when the extension is absent; other values here mean it is
        // repeated or can't be decoded.
        SetLastError(critical == -1 ? CRYPT_E_NOT_FOUND : CRYPT_E_ASN1_BADTAG);
        return FALSE;
    }
    std::vector<std::string> identifiers;
    for (int i = 0; i < sk_ASN1_OBJECT_num(list); ++i)
    {
        char oid[128] = {};
        OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(list, i), 1);
        identifiers.emplace_back(oid);
    }
    sk_ASN1_OBJECT_pop_free(list, ASN1_OBJECT_free);
    // The block holds the structure, then the pointer array, then the terminated texts. With
    // 8-byte pointers, the single usage 1.3.6.1.5.5.7.3.1 needs 16 + 8 + 18 = 42 bytes.
    size_t needed = sizeof(CERT_ENHKEY_USAGE) + identifiers.size() * sizeof(LPSTR);
    for (const std::string& identifier : identifiers)
        needed += identifier.size() + 1;
    if (!usage)
    {
        *usageSize = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*usageSize < needed)
    {
        *usageSize = static_cast<DWORD>(needed);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // The pointers lead into this same buffer: freeing it frees everything, but a byte copy
    // elsewhere would still refer to the old place.
    auto* pointers = reinterpret_cast<LPSTR*>(reinterpret_cast<BYTE*>(usage) + sizeof(CERT_ENHKEY_USAGE));
    char* texts = reinterpret_cast<char*>(pointers + identifiers.size());
    usage->cUsageIdentifier = static_cast<DWORD>(identifiers.size());
    usage->rgpszUsageIdentifier = identifiers.empty() ? nullptr : pointers;
    for (size_t i = 0; i < identifiers.size(); ++i)
    {
        std::memcpy(texts, identifiers[i].c_str(), identifiers[i].size() + 1);
        pointers[i] = texts;
        texts += identifiers[i].size() + 1;
    }
    *usageSize = static_cast<DWORD>(needed);
    return TRUE;
}

// Serves one property, the SHA-1 thumbprint, with the same size protocol as above: a null data
// returns 20 in dataSize, and a 10-byte buffer fails with ERROR_MORE_DATA and also learns 20.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propertyId, void* data, DWORD* dataSize)
{
    ContextObject* object = FromContext(certificate);
    if (!object || !dataSize)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (propertyId != CERT_SHA1_HASH_PROP_ID)
    {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    const std::vector<BYTE> hash = Sha1(*object->data);
    if (!data)
    {
        *dataSize = static_cast<DWORD>(hash.size());
        return TRUE;
    }
    if (*dataSize < hash.size())
    {
        *dataSize = static_cast<DWORD>(hash.size());
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(data, hash.data(), hash.size());
    *dataSize = static_cast<DWORD>(hash.size());
    return TRUE;
}
