// The test driver: a request peer without a socket, and views of the layer's state.

#include "WindowsPlatformDriver.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "../detail/DriverHooks.h"

namespace WindowsPlatformDriver
{
using namespace WindowsPlatformDetail;

namespace
{
struct ArmedFailure
{
    InjectedFailure failure;
    bool anyConfig = true;  // false: only a call for configId takes it
    ULONG configId = 0;
};

// Failures and holds armed by the tests, met by the layer's calls through the hooks.
class DriverControls final : public IDriverHooks
{
public:
    InjectedFailure TakeFailure(eCallKind kind) override
    {
        if (m_armed.load() == 0)
            return {};
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_failures[kind].empty())
            return {};
        InjectedFailure failure = m_failures[kind].front().failure;
        m_failures[kind].pop_front();
        --m_armed;
        return failure;
    }

    InjectedFailure TakeConfigFailure(eCallKind kind, ULONG configId) override
    {
        if (m_armed.load() == 0)
            return {};
        std::lock_guard<std::mutex> guard(m_lock);
        std::deque<ArmedFailure>& failures = m_failures[kind];
        for (auto it = failures.begin(); it != failures.end(); ++it)
        {
            if (!it->anyConfig && it->configId != configId)
                continue;
            InjectedFailure failure = it->failure;
            failures.erase(it);
            --m_armed;
            return failure;
        }
        return {};
    }

    bool TakeHold(eCallKind kind) override
    {
        if (m_armed.load() == 0)
            return false;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_holds[kind] == 0)
            return false;
        --m_holds[kind];
        --m_armed;
        return true;
    }

    void ParkHeld(eCallKind kind, std::function<void()> task) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_parked[kind].push_back(std::move(task));
        m_parkedChanged.notify_all();
    }

    // Holds the calling thread just past a call whose return a test asked to hold, until
    // released (a minute at most).
    void ParkReturn(eCallKind kind) override
    {
        if (m_armed.load() == 0)
            return;
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_returnHolds[kind] == 0)
            return;
        --m_returnHolds[kind];
        --m_armed;
        ++m_returnsParked[kind];
        m_returnChanged.notify_all();
        m_returnChanged.wait_for(guard, std::chrono::minutes(1), [&] { return m_returnsReleased[kind] > 0; });
        if (m_returnsReleased[kind] > 0)
            --m_returnsReleased[kind];
        else
            --m_returnsParked[kind];
    }

    void Arm(eCallKind kind, ArmedFailure failure)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failures[kind].push_back(failure);
        ++m_armed;
    }

    // Drops the failures armed but never met, so that one test's leftovers do not reach the next.
    void Disarm()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::deque<ArmedFailure>& failures : m_failures)
        {
            m_armed -= static_cast<int>(failures.size());
            failures.clear();
        }
    }

    void ArmHold(eCallKind kind)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_holds[kind];
        ++m_armed;
    }

    bool WaitHeld(eCallKind kind, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_parkedChanged.wait_for(guard, deadline, [&] { return !m_parked[kind].empty(); });
    }

    std::vector<std::function<void()>> TakeParked(eCallKind kind)
    {
        std::vector<std::function<void()>> tasks;
        std::lock_guard<std::mutex> guard(m_lock);
        tasks.swap(m_parked[kind]);
        return tasks;
    }

    void ArmReturnHold(eCallKind kind)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_returnHolds[kind];
        ++m_armed;
    }

    bool WaitReturnHeld(eCallKind kind, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_returnChanged.wait_for(guard, deadline, [&] { return m_returnsParked[kind] > 0; });
    }

    void ReleaseReturn(eCallKind kind)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_returnsReleased[kind] += m_returnsParked[kind];
            m_returnsParked[kind] = 0;
        }
        m_returnChanged.notify_all();
    }

private:
    std::atomic<int> m_armed{0};  // failures and holds waiting: the calls skip the lock while 0
    std::mutex m_lock;
    std::condition_variable m_parkedChanged;
    std::deque<ArmedFailure> m_failures[eCallKindCount];
    int m_holds[eCallKindCount] = {};
    std::vector<std::function<void()>> m_parked[eCallKindCount];
    int m_returnHolds[eCallKindCount] = {};
    int m_returnsParked[eCallKindCount] = {};
    int m_returnsReleased[eCallKindCount] = {};
    std::condition_variable m_returnChanged;
};

struct Connected
{
    DriverControls* controls;
    DriverAccess* layer;
};

// The driver registers its hooks with the layer on first use; until then the layer runs as in a
// host's process.
const Connected& Driver()
{
    // Never destroyed: pool threads may still meet the hooks during static destruction.
    static const Connected s_connected = [] {
        auto* controls = new DriverControls;
        DriverAccess& layer = ConnectDriver(controls);
        return Connected{controls, &layer};
    }();
    return s_connected;
}

DriverControls& Controls() { return *Driver().controls; }
DriverAccess& Layer() { return *Driver().layer; }

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool EqualNoCase(const std::string& left, const std::string& right)
{
    return left.size() == right.size() && strncasecmp(left.data(), right.data(), left.size()) == 0;
}

// Takes the place of a connection: the core asks it for body bytes and hands it response bytes,
// while a test feeds it through Append and looks at it through Wait and Snapshot. The two sides
// may be on different threads, so the fields are used under m_lock, and callbacks into the core
// run after that lock is released.
class DriverPeer : public RequestPeer
{
public:
    // Parks the read and lets Satisfy answer it at once if the body allows; otherwise a later
    // Append does. One slot is enough, because HttpReceiveRequestEntityBody refuses a second read
    // while one is active.
    void ReadBody(size_t maxBytes, bool fill, BodyDone done) override
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_pendingMax = maxBytes;
        m_pendingFill = fill;
        m_pending = std::move(done);
        Satisfy(guard);
    }

    void Send(std::unique_ptr<ResponseHead> head, std::string data, bool last, bool disconnect, SendDone done) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            SentCall call;
            // A head comes with the response call and null with the later body calls, which tells
            // the two kinds apart.
            call.kind = head ? CallKind::SendResponse : CallKind::SendBody;
            call.flags = (last ? 0 : HTTP_SEND_RESPONSE_FLAG_MORE_DATA) | (disconnect ? HTTP_SEND_RESPONSE_FLAG_DISCONNECT : 0);
            call.bytes = data.size();
            call.answer = ERROR_IO_PENDING;
            m_response.calls.push_back(call);
            if (head)
            {
                m_response.headerSent = true;
                m_response.statusCode = head->status;
                m_response.reason = head->reason;
                m_response.version = head->version;
                m_response.knownHeaders = head->known;
                m_response.unknownHeaders = head->unknown;
            }
            m_response.body += data;
            if (last)
                m_response.complete = true;
            m_changed.notify_all();
        }
        // The callback takes the core's lock, while the core calls BodyReadCalled with its lock
        // held and then takes m_lock; calling back under m_lock could deadlock. Waiters were woken
        // before this, so a test may see a complete response a moment before the core forgets the
        // request.
        done(NO_ERROR);
    }

    void Abort() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_response.complete)
            m_response.cancelled = true;
        m_pending = nullptr;
        m_changed.notify_all();
    }

    void AnswerDirect(USHORT status, const char* reason) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_response.headerSent = true;
        m_response.statusCode = status;
        m_response.reason = reason;
        m_response.complete = true;
        m_changed.notify_all();
    }

    void BodyReadCalled(ULONG asked, ULONG flags, ULONG answer, ULONG bytes) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        BodyReadCall call;
        call.asked = asked;
        call.flags = flags;
        call.answer = answer;
        call.bytes = bytes;
        m_response.bodyReads.push_back(call);
    }

    void BodyReadCompleted(ULONG result, ULONG bytes) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Searches from the newest record for a 997 without a completion, so the matching
        // BodyReadCalled must have been recorded first.
        for (auto it = m_response.bodyReads.rbegin(); it != m_response.bodyReads.rend(); ++it)
        {
            if (it->answer != ERROR_IO_PENDING || it->completed)
                continue;
            it->completed = true;
            it->completion = result;
            it->bytes = bytes;
            break;
        }
    }

    // The end may come with an empty piece and still matters to a pending read, which then
    // finishes with what is left even if it asked for a full buffer.
    void Append(const std::string& piece, bool end)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_body += piece;
        if (end)
            m_ended = true;
        Satisfy(guard);
    }

    void Gone()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_response.complete)
            m_response.cancelled = true;
        m_pending = nullptr;
        m_changed.notify_all();
    }

    // A cancelled request also answers true; the captured response tells the two apart.
    bool Wait(std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, deadline, [&] { return m_response.complete || m_response.cancelled; });
    }

    CapturedResponse Snapshot()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_response;
    }

private:
    // Hands over what the pending read may take; the callback runs without the peer's lock.
    void Satisfy(std::unique_lock<std::mutex>& guard)
    {
        if (!m_pending)
            return;
        const size_t available = m_body.size() - m_taken;
        // After the end, a read is answered even without bytes; the core turns that into
        // ERROR_HANDLE_EOF.
        if (available == 0 && !m_ended)
            return;
        // A read that wants a full buffer holds out: with 3 bytes there and 8 asked, it stays
        // pending until 5 more arrive or the body ends.
        if (m_pendingFill && available < m_pendingMax && !m_ended)
            return;
        const size_t bytes = std::min(available, m_pendingMax);
        std::string data = m_body.substr(m_taken, bytes);
        m_taken += bytes;
        m_body.erase(0, m_taken);
        m_taken = 0;
        m_response.bodyBytesRead += bytes;
        // The end is reported together with the last bytes. A finished body of 10 bytes read 4 at
        // a time gives 4, 4 and 2, and the third answer already has ended set.
        const bool ended = m_ended && m_body.empty();
        // The slot is emptied before the callback runs, because the next read may be started from
        // then on and fill it again.
        BodyDone done = std::move(m_pending);
        m_pending = nullptr;
        // OnBodyData calls BodyReadCompleted, which locks m_lock; that mutex is not recursive, so
        // the callback must not run with it held.
        guard.unlock();
        done(NO_ERROR, std::move(data), ended);
        guard.lock();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_body;
    size_t m_taken = 0;
    bool m_ended = false;
    BodyDone m_pending;
    size_t m_pendingMax = 0;
    bool m_pendingFill = false;
    CapturedResponse m_response;
};

struct Injected
{
    std::shared_ptr<DriverPeer> peer;
    HTTP_REQUEST_ID requestId = 0;
};

std::mutex s_lock;
// Entries are not erased, so the response of a request that has ended can still be read.
std::map<uint64_t, Injected> s_injected;
uint64_t s_nextInjected = 1;
HTTP_CONNECTION_ID s_nextConnection = 0x0300000000000001ull;

// Copies the shared pointer out under s_lock, so that a long Wait on one peer does not block the
// other driver calls.
std::shared_ptr<DriverPeer> PeerOf(uint64_t injected)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto found = s_injected.find(injected);
    return found == s_injected.end() ? nullptr : found->second.peer;
}

bool ParseAddress(const std::string& text, uint16_t port, sockaddr_storage& address)
{
    address = sockaddr_storage{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    if (inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1)
    {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        return true;
    }
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1)
    {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        return true;
    }
    return false;
}
}  // namespace

uint64_t InjectRequest(const InjectedRequest& request)
{
    IncomingRequest incoming;
    incoming.verb = request.verb;
    incoming.versionMajor = request.versionMajor;
    incoming.versionMinor = request.versionMinor;
    incoming.headers = request.headers;
    const size_t schemeEnd = request.url.find("://");
    incoming.scheme = Lower(request.url.substr(0, schemeEnd));
    const size_t hostAt = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t pathAt = request.url.find('/', hostAt);
    const std::string hostPort = request.url.substr(hostAt, pathAt == std::string::npos ? std::string::npos : pathAt - hostAt);
    incoming.target = pathAt == std::string::npos ? "/" : request.url.substr(pathAt);
    const size_t colon = hostPort.rfind(':');
    const bool hasPort = colon != std::string::npos && hostPort.find(']', colon) == std::string::npos;
    incoming.host = hasPort ? hostPort.substr(0, colon) : hostPort;
    incoming.port = hasPort ? static_cast<USHORT>(std::stoi(hostPort.substr(colon + 1)))
                            : static_cast<USHORT>(incoming.scheme == "https" ? 443 : 80);
    bool hasHost = false;
    for (const auto& header : request.headers)
    {
        if (!EqualNoCase(header.first, "Host"))
            continue;
        // As a connection does: the host that the request names, without its port.
        hasHost = true;
        const size_t portColon = header.second.rfind(':');
        const bool named = portColon != std::string::npos && header.second.find(']', portColon) == std::string::npos;
        incoming.host = named ? header.second.substr(0, portColon) : header.second;
    }
    if (!hasHost)
        incoming.headers.insert(incoming.headers.begin(), {"Host", hostPort});
    ParseAddress(request.remoteAddress, request.remotePort, incoming.remote);
    std::string localHost = incoming.host;
    if (!localHost.empty() && localHost.front() == '[')
        localHost = localHost.substr(1, localHost.size() - 2);
    if (!ParseAddress(localHost, incoming.port, incoming.local))
        ParseAddress("127.0.0.1", incoming.port, incoming.local);

    incoming.bodyComplete = request.bodyComplete && request.bodyPieces.empty();
    auto peer = std::make_shared<DriverPeer>();
    for (const std::string& piece : request.bodyPieces)
        peer->Append(piece, false);
    if (request.bodyComplete)
        peer->Append(std::string(), true);
    uint64_t injected = 0;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        injected = s_nextInjected++;
        incoming.connectionId = s_nextConnection++;
        s_injected[injected].peer = peer;
    }
    HTTP_REQUEST_ID requestId = 0;
    Layer().Arrive(std::move(incoming), peer, &requestId);
    std::lock_guard<std::mutex> guard(s_lock);
    s_injected[injected].requestId = requestId;
    return injected;
}

void AppendBody(uint64_t injected, const std::string& piece)
{
    if (std::shared_ptr<DriverPeer> peer = PeerOf(injected))
        peer->Append(piece, false);
}

void EndBody(uint64_t injected)
{
    if (std::shared_ptr<DriverPeer> peer = PeerOf(injected))
        peer->Append(std::string(), true);
}

void DisconnectClient(uint64_t injected)
{
    std::shared_ptr<DriverPeer> peer = PeerOf(injected);
    if (!peer)
        return;
    peer->Gone();
    Layer().PeerGone(RequestIdOf(injected));
}

HTTP_REQUEST_ID RequestIdOf(uint64_t injected)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto found = s_injected.find(injected);
    return found == s_injected.end() ? 0 : found->second.requestId;
}

bool WaitForResponse(uint64_t injected, std::chrono::milliseconds deadline)
{
    std::shared_ptr<DriverPeer> peer = PeerOf(injected);
    return peer && peer->Wait(deadline);
}

CapturedResponse Response(uint64_t injected)
{
    std::shared_ptr<DriverPeer> peer = PeerOf(injected);
    return peer ? peer->Snapshot() : CapturedResponse{};
}

void FailNextCall(CallKind kind, ULONG code, FailWhen when)
{
    Controls().Arm(static_cast<eCallKind>(kind), ArmedFailure{{code, when == FailWhen::OnCompletion}, true, 0});
}

void FailNextCall(CallKind kind, ULONG code, FailWhen when, ULONG configId)
{
    Controls().Arm(static_cast<eCallKind>(kind), ArmedFailure{{code, when == FailWhen::OnCompletion}, false, configId});
}

void ClearFailures() { Controls().Disarm(); }

void HoldNextCompletion(CallKind kind) { Controls().ArmHold(static_cast<eCallKind>(kind)); }
bool WaitUntilHeld(CallKind kind, std::chrono::milliseconds deadline)
{
    return Controls().WaitHeld(static_cast<eCallKind>(kind), deadline);
}
void ReleaseHeld(CallKind kind)
{
    for (auto& task : Controls().TakeParked(static_cast<eCallKind>(kind)))
        Layer().Post(std::move(task));
}

void HoldNextReturn(CallKind kind) { Controls().ArmReturnHold(static_cast<eCallKind>(kind)); }
bool WaitUntilReturnHeld(CallKind kind, std::chrono::milliseconds deadline)
{
    return Controls().WaitReturnHeld(static_cast<eCallKind>(kind), deadline);
}
void ReleaseReturn(CallKind kind) { Controls().ReleaseReturn(static_cast<eCallKind>(kind)); }

void SetListening(bool openPorts) { Layer().SetListening(openPorts); }
void SetConnectionLimit(size_t connections) { Layer().SetConnectionLimit(connections); }

std::vector<SslBinding> Bindings()
{
    std::vector<SslBinding> bindings;
    for (BindingView& view : Layer().State().bindings)
    {
        SslBinding binding;
        binding.address = view.address;
        binding.port = view.port;
        binding.hash = std::move(view.hash);
        binding.storeName = std::move(view.storeName);
        binding.appId = view.appId;
        binding.flags = view.flags;
        bindings.push_back(std::move(binding));
    }
    return bindings;
}

std::vector<std::pair<int, USHORT>> Timeouts() { return Layer().State().timeouts; }
std::vector<std::wstring> Urls() { return Layer().State().urls; }

OpenHandles CountOpenHandles()
{
    const LayerState state = Layer().State();
    OpenHandles handles;
    handles.sessions = state.sessions;
    handles.queues = state.queues;
    handles.threadpoolIos = state.threadpoolIos;
    handles.threads = state.threads;
    handles.stores = state.stores;
    handles.certificates = state.certificates;
    handles.keys = state.keys;
    handles.heapBlocks = state.heapBlocks;
    handles.requests = state.requests;
    handles.waiting = state.waiting;
    return handles;
}

ThreadpoolIoPairing ThreadpoolIoBalance()
{
    const LayerState state = Layer().State();
    ThreadpoolIoPairing pairing;
    pairing.endsWithoutStart = state.ioEndsWithoutStart;
    pairing.startsLeftOpen = state.ioStartsLeftOpen;
    return pairing;
}

size_t PoolThreads() { return Layer().State().poolThreads; }
size_t PoolThreadsHighWater() { return Layer().State().poolThreadsHighWater; }
size_t PoolThreadCap() { return Layer().State().poolThreadCap; }
}  // namespace WindowsPlatformDriver
