#pragma once

// The one way between the layer and its test driver. The layer's calls ask the registered
// hooks at their funnels (a failure to answer, a completion to hold, a return to hold); with
// none registered, as in a host's process, each funnel costs one load and one branch. The
// driver reaches the layer through DriverAccess alone.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpServerApi.h"

namespace WindowsPlatformDetail
{
// A failure the driver armed, taken by the next call of its kind (code 0: none).
struct InjectedFailure
{
    ULONG code = 0;
    bool onCompletion = false;
};

class IDriverHooks
{
public:
    // The next failure armed for a call of kind.
    virtual InjectedFailure TakeFailure(eCallKind kind) = 0;
    // For the configuration calls: the first failure of kind aimed at configId or at any id.
    virtual InjectedFailure TakeConfigFailure(eCallKind kind, ULONG configId) = 0;
    // Whether the completion of this call of kind is to be held.
    virtual bool TakeHold(eCallKind kind) = 0;
    // Keeps a held completion until the driver releases its kind.
    virtual void ParkHeld(eCallKind kind, std::function<void()> task) = 0;
    // Just past a call of kind: keeps the calling thread when the driver asked for that.
    virtual void ParkReturn(eCallKind kind) = 0;

protected:
    ~IDriverHooks() = default;
};

// The funnels of the layer's calls; each asks the hooks, if any.
InjectedFailure TakeFailure(eCallKind kind);
InjectedFailure TakeConfigFailure(eCallKind kind, ULONG configId);
// For calls without a completion: the code of an armed failure, else 0.
ULONG TakeInjectedFailure(eCallKind kind);
bool TakeHold(eCallKind kind);
void ParkHeld(eCallKind kind, std::function<void()> task);
void ParkReturnIfHeld(eCallKind kind);

struct BindingView
{
    std::string address;
    uint16_t port = 0;
    std::vector<uint8_t> hash;
    std::wstring storeName;
    GUID appId{};
    DWORD flags = 0;
};

// What the layer holds, in one look.
struct LayerState
{
    std::vector<BindingView> bindings;
    std::vector<std::pair<int, USHORT>> timeouts;  // key, seconds
    std::vector<std::wstring> urls;
    size_t sessions = 0;
    size_t queues = 0;
    size_t requests = 0;
    size_t waiting = 0;
    size_t threadpoolIos = 0;
    size_t threads = 0;
    size_t stores = 0;
    size_t certificates = 0;
    size_t keys = 0;
    size_t heapBlocks = 0;
    size_t ioEndsWithoutStart = 0;
    size_t ioStartsLeftOpen = 0;
    size_t poolThreads = 0;
    size_t poolThreadsHighWater = 0;
    size_t poolThreadCap = 0;
};

// The core's tables as the driver shows them (bindings, timeouts, URLs, sessions, queues, requests).
void ReadCoreState(LayerState& state);

// The layer's side for the driver.
class DriverAccess
{
public:
    virtual eArrival Arrive(IncomingRequest request, std::shared_ptr<RequestPeer> peer, HTTP_REQUEST_ID* requestId) = 0;
    virtual void PeerGone(HTTP_REQUEST_ID requestId) = 0;
    // Runs a released completion on the layer's pool.
    virtual void Post(std::function<void()> task) = 0;
    virtual void SetListening(bool openPorts) = 0;
    virtual void SetConnectionLimit(size_t connections) = 0;
    virtual LayerState State() = 0;

protected:
    ~DriverAccess() = default;
};

// Registers the driver's hooks (null removes them) and gives it the layer's side. The hooks
// must outlive every call of the layer.
WINDOWSPLATFORM_API DriverAccess& ConnectDriver(IDriverHooks* hooks);
}  // namespace WindowsPlatformDetail
