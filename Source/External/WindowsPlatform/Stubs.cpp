/*
 * Answers the thread, heap, time, HTTP server, certificate and driver calls with fixed values, so
 * that code using them links although nothing happens behind them. No function here keeps state,
 * writes through a pointer it is given or calls another, so the order of calls makes no
 * difference. The Http calls share one refusal code, while the calls that would hand out a handle
 * or a certificate return null. These are ordinary external definitions, so a stub has to go
 * before another definition of the same function is linked into the program.
 */
#include "Driver/WindowsPlatformDriver.h"

// Placeholders until the layer's parts land.
constexpr DWORD c_notReady = 50;

// Zero whatever failed before, because SetLastError below drops its code; a caller learns of a
// failure from the return value alone.
DWORD GetLastError() { return 0; }
void SetLastError(DWORD) {}
// The start routine is not run and the thread id is not written; null is the failure answer, so
// there is no handle to wait for or close.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) { return nullptr; }
// Comes back at once, even for INFINITE.
DWORD WaitForSingleObject(HANDLE, DWORD) { return WAIT_FAILED; }
BOOL CloseHandle(HANDLE) { return FALSE; }
BOOL GetExitCodeThread(HANDLE, LPDWORD) { return FALSE; }
HANDLE GetProcessHeap() { return nullptr; }
LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T) { return nullptr; }
BOOL HeapFree(HANDLE, DWORD, LPVOID) { return FALSE; }
RPC_STATUS UuidCreate(UUID*) { return 0; }
__time64_t _time64(__time64_t*) { return 0; }
errno_t _gmtime64_s(struct tm*, const __time64_t*) { return 22; }

// Null tells the caller that there is no I/O object, so the three calls below have nothing to
// count or release and can stay empty.
PTP_IO CreateThreadpoolIo(HANDLE, PTP_WIN32_IO_CALLBACK, PVOID, PTP_CALLBACK_ENVIRON) { return nullptr; }
VOID StartThreadpoolIo(PTP_IO) {}
VOID CancelThreadpoolIo(PTP_IO) {}
VOID CloseThreadpoolIo(PTP_IO) {}

// The shared code is neither 0 nor 997, so by the rule in ThreadPoolIo.h no asynchronous call
// below owes a completion, and a caller takes back its StartThreadpoolIo. Output parameters keep
// what the caller put there.
ULONG HttpInitialize(HTTPAPI_VERSION, ULONG, PVOID) { return c_notReady; }
ULONG HttpTerminate(ULONG, PVOID) { return c_notReady; }
ULONG HttpCreateServerSession(HTTPAPI_VERSION, PHTTP_SERVER_SESSION_ID, ULONG) { return c_notReady; }
ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID) { return c_notReady; }
ULONG HttpSetServiceConfiguration(HANDLE, HTTP_SERVICE_CONFIG_ID, PVOID, ULONG, LPOVERLAPPED) { return c_notReady; }
ULONG HttpDeleteServiceConfiguration(HANDLE, HTTP_SERVICE_CONFIG_ID, PVOID, ULONG, LPOVERLAPPED) { return c_notReady; }
ULONG HttpCreateRequestQueue(HTTPAPI_VERSION, PCWSTR, PSECURITY_ATTRIBUTES, ULONG, PHANDLE) { return c_notReady; }
ULONG HttpShutdownRequestQueue(HANDLE) { return c_notReady; }
ULONG HttpCloseRequestQueue(HANDLE) { return c_notReady; }
ULONG HttpAddUrl(HANDLE, PCWSTR, PVOID) { return c_notReady; }
ULONG HttpRemoveUrl(HANDLE, PCWSTR) { return c_notReady; }
ULONG HttpReceiveHttpRequest(HANDLE, HTTP_REQUEST_ID, ULONG, PHTTP_REQUEST, ULONG, PULONG, LPOVERLAPPED) { return c_notReady; }
ULONG HttpReceiveRequestEntityBody(HANDLE, HTTP_REQUEST_ID, ULONG, PVOID, ULONG, PULONG, LPOVERLAPPED) { return c_notReady; }
ULONG HttpSendHttpResponse(HANDLE, HTTP_REQUEST_ID, ULONG, PHTTP_RESPONSE, PHTTP_CACHE_POLICY, PULONG, PVOID, ULONG,
                           LPOVERLAPPED, PHTTP_LOG_DATA) { return c_notReady; }
ULONG HttpSendResponseEntityBody(HANDLE, HTTP_REQUEST_ID, ULONG, USHORT, PHTTP_DATA_CHUNK, PULONG, PVOID, ULONG,
                                 LPOVERLAPPED, PHTTP_LOG_DATA) { return c_notReady; }
ULONG HttpCancelHttpRequest(HANDLE, HTTP_REQUEST_ID, LPOVERLAPPED) { return c_notReady; }

HCERTSTORE CertOpenStore(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*) { return nullptr; }
// Null is also how an enumeration ends, so a loop over a store stops before its first pass.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE, PCCERT_CONTEXT) { return nullptr; }
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT) { return nullptr; }
BOOL CertFreeCertificateContext(PCCERT_CONTEXT) { return FALSE; }
BOOL CertCloseStore(HCERTSTORE, DWORD) { return FALSE; }
DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB, DWORD, LPWSTR, DWORD) { return 0; }
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*, DWORD*, BOOL*) { return FALSE; }
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE) { return 0; }
BOOL CryptReleaseContext(HCRYPTPROV, DWORD) { return FALSE; }
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT, DWORD, PCERT_ENHKEY_USAGE, DWORD*) { return FALSE; }
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT, DWORD, void*, DWORD*) { return FALSE; }

namespace WindowsPlatformDriver
{
uint64_t InjectRequest(const InjectedRequest&) { return 0; }
void AppendBody(uint64_t, const std::string&) {}
void EndBody(uint64_t) {}
void DisconnectClient(uint64_t) {}
HTTP_REQUEST_ID RequestIdOf(uint64_t) { return 0; }
// False straight away, without waiting out the time given; WaitUntilHeld does the same.
bool WaitForResponse(uint64_t, std::chrono::milliseconds) { return false; }
CapturedResponse Response(uint64_t) { return {}; }
void FailNextCall(CallKind, ULONG, FailWhen) {}
void HoldNextCompletion(CallKind) {}
bool WaitUntilHeld(CallKind, std::chrono::milliseconds) { return false; }
void ReleaseHeld(CallKind) {}
std::vector<SslBinding> Bindings() { return {}; }
std::vector<std::pair<int, USHORT>> Timeouts() { return {}; }
std::vector<std::wstring> Urls() { return {}; }
OpenHandles CountOpenHandles() { return {}; }
size_t PoolThreads() { return 0; }
size_t PoolThreadsHighWater() { return 0; }
size_t PoolThreadCap() { return 0; }
}
