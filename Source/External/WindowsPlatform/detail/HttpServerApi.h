#pragma once

// The in-process core of the HTTP Server API: what connections (the network front end, or the
// test driver) hand to it, and what they are asked to do for a request.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../HttpServerApi.h"
#include "ThreadPoolIo.h"

namespace WindowsPlatformDetail
{
// The calls a test driver can aim at, in the order of its CallKind.
enum eCallKind
{
    eCallReceiveRequest,
    eCallReceiveBody,
    eCallSendResponse,
    eCallSendBody,
    eCallCancelRequest,
    eCallAddUrl,
    eCallRemoveUrl,
    eCallSetConfiguration,
    eCallDeleteConfiguration,
    eCallCreateSession,
    eCallCreateQueue,
    eCallCreateThreadpoolIo,
    eCallReceiveRequestById,
    eCallKindCount
};

ULONG AttachQueueIo(HANDLE queue, const std::shared_ptr<TP_IO>& io);
void DetachQueueIo(const std::shared_ptr<TP_IO>& io);

// A request as its connection parsed it.
struct IncomingRequest
{
    std::string verb;
    USHORT versionMajor = 1;
    USHORT versionMinor = 1;
    std::string target;      // request target as received
    std::string scheme;      // "http" or "https"
    std::string host;        // from the Host header, without its port; else the local address
    USHORT port = 0;         // local port
    std::vector<std::pair<std::string, std::string>> headers;
    sockaddr_storage remote{};
    sockaddr_storage local{};
    HTTP_CONNECTION_ID connectionId = 0;
    bool bodyComplete = false;  // known at arrival: the request has no body left to read
};

struct ResponseHead
{
    USHORT status = 0;
    std::string reason;
    HTTP_VERSION version{0, 0};
    std::vector<std::pair<int, std::string>> known;  // response header index, value
    std::vector<std::pair<std::string, std::string>> unknown;
};

// The connection side of one request. The core calls it without holding its own lock; each
// callback is called once, from any thread (also inside the call).
class RequestPeer
{
public:
    virtual ~RequestPeer() = default;
    using BodyDone = std::function<void(ULONG result, std::string data, bool ended)>;
    // Up to maxBytes of body; with fill, waits for maxBytes or the end of the body. ended: no
    // body byte follows data.
    virtual void ReadBody(size_t maxBytes, bool fill, BodyDone done) = 0;
    using SendDone = std::function<void(ULONG result)>;
    // head on the first send only; last: nothing more follows.
    virtual void Send(std::unique_ptr<ResponseHead> head, std::string data, bool last, bool disconnect,
                      SendDone done) = 0;
    // Cancelled, or its queue closed: drop the connection.
    virtual void Abort() = 0;
    // No queue took the request: the layer's own answer (404, 503).
    virtual void AnswerDirect(USHORT status, const char* reason) = 0;
    // A body read as the caller made it: the size asked, its flags, what it answered and the
    // bytes it gave at once. An answer of 997 is followed by BodyReadCompleted once it completes.
    // Called with the core's lock held; takes no lock of the core.
    virtual void BodyReadCalled(ULONG /*asked*/, ULONG /*flags*/, ULONG /*answer*/, ULONG /*bytes*/) {}
    virtual void BodyReadCompleted(ULONG /*result*/, ULONG /*bytes*/) {}
};

enum class eArrival
{
    eQueued,
    eNotFound,
    eUnavailable
};
eArrival Arrive(IncomingRequest request, std::shared_ptr<RequestPeer> peer, HTTP_REQUEST_ID* requestId);
// The client went away: pending calls complete with 1236, later ones answer 1229.
void PeerGone(HTTP_REQUEST_ID requestId);

// Seconds set in the service configuration for key (0 idle, 1 header wait), 0 when unset.
USHORT ConfiguredTimeout(int key);

struct BindingCopy
{
    std::vector<uint8_t> hash;
    std::wstring storeName;
    DWORD flags = 0;
};
// The binding for the local address and port, else the one for the unspecified address.
bool FindBinding(const sockaddr* local, BindingCopy& binding);

// HttpAddUrl opens real ports unless a test of the core alone turned that off.
void SetListening(bool openPorts);
}  // namespace WindowsPlatformDetail
