#pragma once

// The test driver of the Windows platform layer: requests injected without a socket, their
// responses as the layer saw them, failures and held completions on demand, and views of the
// layer's state. A library of its own that only tests link; no library of the system uses it.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../WindowsPlatform.h"

namespace WindowsPlatformDriver
{
// The kinds of call a failure or a hold can be aimed at.
enum class CallKind
{
    ReceiveRequest,     // HttpReceiveHttpRequest without an overlapped structure
    ReceiveBody,        // HttpReceiveRequestEntityBody
    SendResponse,       // HttpSendHttpResponse
    SendBody,           // HttpSendResponseEntityBody
    CancelRequest,      // HttpCancelHttpRequest
    AddUrl,             // HttpAddUrl
    RemoveUrl,          // HttpRemoveUrl
    SetConfiguration,   // HttpSetServiceConfiguration
    DeleteConfiguration,// HttpDeleteServiceConfiguration
    CreateSession,      // HttpCreateServerSession
    CreateQueue,        // HttpCreateRequestQueue
    CreateThreadpoolIo, // CreateThreadpoolIo (GetLastError gives the code)
    ReceiveRequestById  // HttpReceiveHttpRequest with an overlapped structure
};

enum class FailWhen
{
    AtOnce,       // the call answers the code itself; no completion follows
    OnCompletion  // the call answers 997 and its completion carries the code
};

struct InjectedRequest
{
    std::string verb = "GET";
    std::string url = "http://127.0.0.1:80/";  // scheme, host, port, target
    uint16_t versionMajor = 1;
    uint16_t versionMinor = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // in order; names as given
    std::vector<std::string> bodyPieces;
    bool bodyComplete = true;                   // false: AppendBody / EndBody follow
    std::string remoteAddress = "127.0.0.1";    // IPv4 or IPv6 text
    uint16_t remotePort = 40000;
};

// One send call as the layer took it.
struct SentCall
{
    CallKind kind = CallKind::SendResponse;
    ULONG flags = 0;
    uint64_t bytes = 0;     // body bytes carried by this call
    ULONG answer = 0;       // what the call answered (0 or 997, else the failure)
};

// One HttpReceiveRequestEntityBody call for the request.
struct BodyReadCall
{
    ULONG asked = 0;       // the buffer's size
    ULONG flags = 0;
    ULONG answer = 0;      // 0, 997, 38 (the body had ended), else the failure
    uint64_t bytes = 0;    // given at once, or by the completion of a 997
    bool completed = false;  // a 997 whose completion came
    ULONG completion = 0;    // what that completion carried (0, 38, else the failure)
};

struct CapturedResponse
{
    bool headerSent = false;
    bool complete = false;   // a send without flag 2 completed
    bool cancelled = false;  // cancelled, failed or closed before completing
    USHORT statusCode = 0;
    std::string reason;
    HTTP_VERSION version{0, 0};
    std::vector<std::pair<int, std::string>> knownHeaders;                 // index, value
    std::vector<std::pair<std::string, std::string>> unknownHeaders;       // in the record's order
    std::string body;
    std::vector<SentCall> calls;
    uint64_t bodyBytesRead = 0;  // by HttpReceiveRequestEntityBody, for this request
    std::vector<BodyReadCall> bodyReads;  // in the order of the calls
};

struct SslBinding
{
    std::string address;   // "0.0.0.0", "127.0.0.1", "::1", ...
    uint16_t port = 0;
    std::vector<uint8_t> hash;
    std::wstring storeName;
    GUID appId{};
    DWORD flags = 0;
};

struct OpenHandles
{
    size_t sessions = 0;
    size_t queues = 0;
    size_t threadpoolIos = 0;
    size_t threads = 0;
    size_t stores = 0;
    size_t certificates = 0;
    size_t keys = 0;
    size_t heapBlocks = 0;
    size_t requests = 0;  // requests known to the layer and not yet finished
    size_t waiting = 0;   // of those, the ones on a queue that no receive has taken yet
};

// Routes a request as a client connection would and names it in later calls. When no URL of
// an open queue matches it, the layer answers it itself (404; 503 for a queue shut down).
uint64_t InjectRequest(const InjectedRequest& request);
void AppendBody(uint64_t injected, const std::string& piece);
void EndBody(uint64_t injected);
// The client goes away: the request is cancelled in the layer.
void DisconnectClient(uint64_t injected);
// The HTTP_REQUEST_ID the layer gave the injected request (0 until it was routed).
HTTP_REQUEST_ID RequestIdOf(uint64_t injected);
// Waits until the response is complete or the request ended otherwise; false at the deadline.
bool WaitForResponse(uint64_t injected, std::chrono::milliseconds deadline);
CapturedResponse Response(uint64_t injected);

// The next call of the kind fails with code, at once or on its completion.
void FailNextCall(CallKind kind, ULONG code, FailWhen when);
// For SetConfiguration and DeleteConfiguration: the next such call for configId (1 SSL
// binding, 3 timeout) fails with code; calls for other ids pass.
void FailNextCall(CallKind kind, ULONG code, FailWhen when, ULONG configId);
// Drops every failure armed but not yet met.
void ClearFailures();
// The completion of the next call of the kind waits until ReleaseHeld; WaitUntilHeld reports
// when such a call has been made and is being held.
void HoldNextCompletion(CallKind kind);
bool WaitUntilHeld(CallKind kind, std::chrono::milliseconds deadline);
void ReleaseHeld(CallKind kind);
// SendResponse only: the next such call queues its completion and then keeps its caller until
// ReleaseReturn (a minute at most), as a thread preempted right after the call would be.
void HoldNextReturn(CallKind kind);
bool WaitUntilReturnHeld(CallKind kind, std::chrono::milliseconds deadline);
void ReleaseReturn(CallKind kind);

// HttpAddUrl opens real ports (the default); tests of the core alone turn that off first.
void SetListening(bool openPorts);
// Lowers the bound of open connections (0: the layer's own, 1024), so that tests reach it.
void SetConnectionLimit(size_t connections);

std::vector<SslBinding> Bindings();
// Configured timeouts by key (0 idle connection, 1 header wait), in seconds.
std::vector<std::pair<int, USHORT>> Timeouts();
std::vector<std::wstring> Urls();
OpenHandles CountOpenHandles();

// The pairing of StartThreadpoolIo with completions and CancelThreadpoolIo, since the process
// began. Unbalanced starts corrupt or leak on the real platform; here they are only counted.
struct ThreadpoolIoPairing
{
    size_t endsWithoutStart = 0;  // completions and cancels that met no start
    size_t startsLeftOpen = 0;    // starts unmatched when their I/O object went away
};
ThreadpoolIoPairing ThreadpoolIoBalance();

// Pool size now, the most it has had, and its cap.
size_t PoolThreads();
size_t PoolThreadsHighWater();
size_t PoolThreadCap();
}  // namespace WindowsPlatformDriver
