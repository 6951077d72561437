// The funnels through which the layer's calls meet a test driver, and the layer's side for it.

#include "detail/DriverHooks.h"

#include <atomic>

#include "detail/CertificateStore.h"
#include "detail/Network.h"
#include "detail/ThreadPoolIo.h"
#include "detail/WinTypes.h"

namespace WindowsPlatformDetail
{
namespace
{
// Null in a host's process: no driver, nothing armed.
std::atomic<IDriverHooks*> s_hooks{nullptr};

// The acquire load pairs with the release store in ConnectDriver, so a thread that sees the
// pointer also sees everything written to the hooks object before it was connected.
IDriverHooks* Hooks() { return s_hooks.load(std::memory_order_acquire); }

// The driver's way into the layer. The calls that share a name with a member are written with the
// namespace in front; without it the member would call itself.
class LayerSide final : public DriverAccess
{
public:
    eArrival Arrive(IncomingRequest request, std::shared_ptr<RequestPeer> peer, HTTP_REQUEST_ID* requestId) override
    {
        return WindowsPlatformDetail::Arrive(std::move(request), std::move(peer), requestId);
    }
    void PeerGone(HTTP_REQUEST_ID requestId) override { WindowsPlatformDetail::PeerGone(requestId); }
    void Post(std::function<void()> task) override { PostToPool(std::move(task)); }
    void SetListening(bool openPorts) override { WindowsPlatformDetail::SetListening(openPorts); }
    void SetConnectionLimit(size_t connections) override { WindowsPlatformDetail::SetConnectionLimit(connections); }
    LayerState State() override
    {
        // The numbers come from separate calls, one after another, so together they are no
        // snapshot of a single moment while other threads work.
        LayerState state;
        ReadCoreState(state);
        state.threadpoolIos = OpenThreadpoolIos();
        state.threads = OpenThreadHandles();
        state.stores = OpenStores();
        state.certificates = OpenCertificates();
        state.keys = OpenKeys();
        state.heapBlocks = OpenHeapBlocks();
        state.ioEndsWithoutStart = IoEndsWithoutStart();
        state.ioStartsLeftOpen = IoStartsLeftOpen();
        state.poolThreads = PoolThreadCount();
        state.poolThreadsHighWater = PoolThreadHighWater();
        state.poolThreadCap = c_poolThreadCap;
        return state;
    }
};
}  // namespace

InjectedFailure TakeFailure(eCallKind kind)
{
    IDriverHooks* hooks = Hooks();
    return hooks ? hooks->TakeFailure(kind) : InjectedFailure{};
}

InjectedFailure TakeConfigFailure(eCallKind kind, ULONG configId)
{
    IDriverHooks* hooks = Hooks();
    return hooks ? hooks->TakeConfigFailure(kind, configId) : InjectedFailure{};
}

// Drops the onCompletion part of the failure, so it suits calls that have no overlapped form and
// can fail just by their return value.
ULONG TakeInjectedFailure(eCallKind kind) { return TakeFailure(kind).code; }

bool TakeHold(eCallKind kind)
{
    IDriverHooks* hooks = Hooks();
    return hooks && hooks->TakeHold(kind);
}

void ParkHeld(eCallKind kind, std::function<void()> task)
{
    // Only a held op comes here, and only hooks hold one.
    Hooks()->ParkHeld(kind, std::move(task));
}

void ParkReturnIfHeld(eCallKind kind)
{
    // The pointer is loaded once, so the test and the call use the same hooks even if
    // ConnectDriver changes them in between.
    if (IDriverHooks* hooks = Hooks())
        hooks->ParkReturn(kind);
}

// Passing null disconnects the driver: the Take functions then answer that nothing is armed. Each
// call returns the same LayerSide object, whatever hooks it is given.
DriverAccess& ConnectDriver(IDriverHooks* hooks)
{
    static LayerSide* s_side = new LayerSide;  // pool threads may still reach it during static destruction
    s_hooks.store(hooks, std::memory_order_release);
    return *s_side;
}
}  // namespace WindowsPlatformDetail
