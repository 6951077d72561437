// The HTTP Server API's in-process core: sessions, queues, URLs, the service configuration and
// the life of every request between its connection and the caller's completions.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string_view>
#include <unordered_map>

#include "HttpServerApi.h"
#include "detail/CertificateStore.h"
#include "detail/DriverHooks.h"
#include "detail/Handles.h"
#include "detail/HttpServerApi.h"
#include "detail/Network.h"
#include "detail/Text.h"

namespace WindowsPlatformDetail
{
namespace
{
// Requests that wait for a receive on one queue; more are answered 503.
constexpr size_t c_maxWaitingRequests = 1024;

// Request header names by their index in the record.
const char* const c_knownRequestHeaders[HttpHeaderRequestMaximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade", "Via",
    "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset", "Accept-Encoding",
    "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host", "If-Match", "If-Modified-Since",
    "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization", "Referer", "Range",
    "TE", "Translate", "User-Agent"};

// The order must follow the HTTP_VERB enumerators from HttpVerbOPTIONS on, because VerbCode adds
// the index to that value: "POST" at index 3 becomes HttpVerbOPTIONS + 3, which is HttpVerbPOST.
const char* const c_knownVerbs[] = {"OPTIONS", "GET",  "HEAD",     "POST",      "PUT",   "DELETE", "TRACE",
                                    "CONNECT", "TRACK", "MOVE",    "COPY",      "PROPFIND", "PROPPATCH", "MKCOL",
                                    "LOCK",    "UNLOCK", "SEARCH"};

// The comparison is exact, case included, so "get" is HttpVerbUnknown; BuildRecord then passes the
// verb on as text.
HTTP_VERB VerbCode(const std::string& verb)
{
    for (size_t i = 0; i < sizeof c_knownVerbs / sizeof c_knownVerbs[0]; ++i)
        if (verb == c_knownVerbs[i])
            return static_cast<HTTP_VERB>(HttpVerbOPTIONS + static_cast<int>(i));
    return HttpVerbUnknown;
}

// Ignores case and answers -1 for a name outside the table, which sends the header to the record's
// array of unknown headers.
int KnownRequestHeaderIndex(const std::string& name)
{
    for (int i = 0; i < HttpHeaderRequestMaximum; ++i)
        if (EqualNoCase(name, c_knownRequestHeaders[i]))
            return i;
    return -1;
}

// One call of the caller that has not completed yet. Receives wait in a queue's idleReceives, body
// reads and sends in their slot of the Request. Code that completes an op in a slot copies it
// first and clears active, so the slot is free for the next call.
struct PendingOp
{
    bool active = false;
    eCallKind kind = eCallReceiveRequest;
    OVERLAPPED* overlapped = nullptr;
    std::shared_ptr<TP_IO> io;
    // Decided when the op is made; Deliver then parks the finished completion with the driver
    // instead of posting it.
    bool held = false;
    // Tells this call from an earlier one in the same slot, so that an answer arriving late from
    // the connection is not taken for the new call's.
    uint64_t token = 0;
    // The caller's memory, written when the completion task runs and not before, so it must stay
    // valid until then. The same holds for bodyBuffer.
    PHTTP_REQUEST requestBuffer = nullptr;
    ULONG requestLength = 0;
    void* bodyBuffer = nullptr;
    ULONG bodyLength = 0;
    // The byte count an overlapped send reports when it succeeds; the data itself has already gone
    // to the peer.
    ULONG sendBytes = 0;
    std::shared_ptr<RequestPeer> bodyPeer;  // told of the body read's completion
};

struct Queue;

struct Request
{
    // The id, data, record, peer and queue are set before Arrive puts the request into its shard
    // and stay as they are, so whoever holds a shared_ptr to the request may read them without a
    // lock.
    HTTP_REQUEST_ID id = 0;
    IncomingRequest data;
    size_t recordSize = 0;  // bytes of the full record, fixed at arrival
    // The record laid out once at arrival, at its own address; receives copy it and move its
    // pointers to the caller's buffer.
    std::unique_ptr<uint8_t[]> record;
    std::shared_ptr<RequestPeer> peer;
    // Keeps the Queue object alive after its handle is closed, for as long as anything still holds
    // the request.
    std::shared_ptr<Queue> queue;
    // The rest changes under the lock of the request's shard.
    bool received = false;
    // Set when the request arrived with its whole body or a read has reported the end. From then
    // on a body read answers ERROR_HANDLE_EOF without asking the peer.
    bool bodyEnded = false;
    // Set as soon as a response head is handed over, before the peer has sent it, so a second
    // response is refused while the first is still on its way. Entity body sends require it.
    bool headSent = false;
    // Set by a send without the MORE_DATA flag. No further send is accepted, and the request is
    // forgotten once that send succeeds.
    bool finalSent = false;
    PendingOp body;
    PendingOp send;
};

// Under the core's lock; io is changed under every shard's lock as well, so that a call on a
// request may read it under its shard's lock alone.
struct Queue
{
    uintptr_t handle = 0;
    // Set once and not cleared again. Arrivals are then answered 503 and receives
    // ERROR_OPERATION_ABORTED, while requests already received can still be answered.
    bool shutdown = false;
    // At most one of waiting and idleReceives holds anything: an arrival goes to an idle receive
    // first, and a receive becomes idle just when no request waits.
    std::deque<std::shared_ptr<Request>> waiting;
    std::deque<PendingOp> idleReceives;
    std::condition_variable_any wake;  // with the core's lock
    std::shared_ptr<TP_IO> io;
};

// A registered URL prefix. The text is compared as given to find duplicates and to remove the
// entry; routing uses the parsed fields alone.
struct UrlEntry
{
    std::wstring text;
    uintptr_t queue = 0;
    bool secure = false;
    std::string host;  // lower case; "*" or "+" for any host
    USHORT port = 0;
    std::string path;  // lower case
};

// Identifies a certificate binding by family, address and port. The address has 4 bytes for IPv4
// and 16 for IPv6, and FindBinding relies on that length to build the any-address key.
struct BindingKey
{
    int family = AF_INET;
    std::string address;  // raw address bytes
    USHORT port = 0;
    bool operator<(const BindingKey& other) const
    {
        return std::tie(family, address, port) < std::tie(other.family, other.address, other.port);
    }
};

// An SSL binding as stored. The pointers inside param are null, because they led to the caller's
// memory; hash and storeName hold the copies that count.
struct Binding
{
    std::vector<uint8_t> hash;
    std::wstring storeName;
    GUID appId{};
    HTTP_SERVICE_CONFIG_SSL_PARAM param{};
};

// The core's lock: held for a few table lookups at a time by every call, connection and
// completion, so a thread that finds it taken spins briefly before it sleeps.
class CoreMutex
{
public:
    // The adaptive type is the glibc feature that spins before sleeping. It is not recursive: a
    // thread that locks it twice blocks itself.
    CoreMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~CoreMutex() { pthread_mutex_destroy(&m_mutex); }
    CoreMutex(const CoreMutex&) = delete;
    CoreMutex& operator=(const CoreMutex&) = delete;
    // The lower-case names are those the standard library asks of a lockable type, so lock_guard,
    // unique_lock and condition_variable_any accept this class.
    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// The live requests by id, in shards: a request is in its shard from its arrival until it is
// forgotten, so one found there is live. The calls and completions of a received request take
// only its shard's lock, so that requests on other shards, and the core, never wait for them.
// A thread holds the core's lock before any shard's, and shards in ascending order.
struct alignas(64) RequestShard
{
    // The alignment of the struct puts each shard's lock on its own 64-byte boundary, so that
    // threads busy with neighbouring shards do not keep invalidating each other's cache line.
    CoreMutex lock;
    std::unordered_map<HTTP_REQUEST_ID, std::shared_ptr<Request>> requests;
};
constexpr size_t c_requestShards = 32;

struct Core
{
    CoreMutex lock;  // the sessions, the queues, the URLs and the service configuration
    std::set<HTTP_SERVER_SESSION_ID> sessions;
    std::map<uintptr_t, std::shared_ptr<Queue>> queues;
    std::array<RequestShard, c_requestShards> shards;
    std::vector<UrlEntry> urls;
    // Records which timeouts are set, so that setting one again can be refused even if its value
    // is 0. timeoutSeconds mirrors the values for readers without the lock.
    std::map<int, USHORT> timeouts;
    std::map<BindingKey, Binding> bindings;
    // A port is opened with its first URL and closed with its last. The flag keeps it to one
    // scheme for as long as an entry exists.
    std::map<USHORT, std::pair<int, bool>> portUsers;  // port: URLs on it, secure
    // While false, HttpAddUrl registers URLs without opening their ports.
    bool listening = true;
    // The two timeouts as well, for the connections to read without the lock (0: unset).
    std::atomic<USHORT> timeoutSeconds[2] = {};
    // Atomic because ops are made under different locks: the core's for a receive from the queue,
    // a shard's alone for body reads and sends.
    std::atomic<uint64_t> nextToken{1};
    // Counted up under the core's lock and not reused, so an old id cannot reach a newer request.
    // It starts above zero, which keeps it apart from HTTP_NULL_ID.
    HTTP_REQUEST_ID nextRequestId = 0x0100000000000001ull;
    HTTP_SERVER_SESSION_ID nextSessionId = 0x0200000000000001ull;
};

Core& TheCore()
{
    static Core* s_core = new Core;  // pool threads may still reach it during static destruction
    return *s_core;
}

RequestShard& ShardOf(Core& core, HTTP_REQUEST_ID id)
{
    // Ids are handed out in sequence, so neighbouring requests land on different shards: the first
    // id, 0x0100000000000001, goes to shard 1 and the next to shard 2.
    return core.shards[id % c_requestShards];
}

// Every shard's lock, for the rare change that calls on requests read (a queue's io).
class AllShards
{
public:
    // Locks in ascending order, as the rule for shards demands. The caller already holds the
    // core's lock and must hold no shard's lock, since the loop would then block on it.
    explicit AllShards(Core& core) : m_core(core)
    {
        for (RequestShard& shard : m_core.shards)
            shard.lock.lock();
    }
    ~AllShards()
    {
        for (auto shard = m_core.shards.rbegin(); shard != m_core.shards.rend(); ++shard)
            shard->lock.unlock();
    }
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;

private:
    Core& m_core;
};

// Completions due from inside a call on this thread are posted when the call returns, so that
// no completion runs before the call that started it has answered. The list is the thread's
// own and keeps its room from call to call.
thread_local int t_callDepth = 0;
// Points to the thread's list while a CallScope is open and is null otherwise; Schedule reads it
// to choose between deferring and posting at once.
thread_local std::vector<std::function<void()>>* t_deferred = nullptr;

std::vector<std::function<void()>>& DeferredTasks()
{
    thread_local std::vector<std::function<void()>> s_tasks;
    return s_tasks;
}

// Marks the time a call is inside the layer. Declare it before any lock guard in the same block:
// locals are destroyed in reverse order, so the lock is released first and the completions are
// posted after it.
class CallScope
{
public:
    CallScope()
    {
        // Scopes may nest, for example when a peer answers at once on the calling thread and
        // OnBodyData opens its own. Just the outermost one sets up the list, and it alone posts.
        if (t_callDepth++ == 0)
            t_deferred = &DeferredTasks();
    }
    ~CallScope()
    {
        if (--t_callDepth != 0)
            return;
        std::vector<std::function<void()>>& tasks = *t_deferred;
        // Cleared before the loop, so that anything scheduled while tasks are being posted goes
        // straight to the pool and does not grow the vector under the iteration.
        t_deferred = nullptr;
        for (auto& task : tasks)
            PostToPool(std::move(task));
        tasks.clear();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Inside a CallScope the task waits for the end of the outermost one; on a thread with no scope
// open it is posted at once.
void Schedule(std::function<void()> task)
{
    if (t_deferred)
        t_deferred->push_back(std::move(task));
    else
        PostToPool(std::move(task));
}

// The hold is asked for when the op is made, not when it finishes. The op shares ownership of io,
// so it can still complete through it after the queue has been detached from it.
PendingOp MakeOp(eCallKind kind, OVERLAPPED* overlapped, const std::shared_ptr<TP_IO>& io)
{
    PendingOp op;
    op.active = true;
    op.kind = kind;
    op.overlapped = overlapped;
    op.io = io;
    op.held = TakeHold(kind);
    op.token = TheCore().nextToken++;
    return op;
}

// The op of a synchronous call: it is answered on the caller's thread, not through a completion.
PendingOp MakeSyncOp(eCallKind kind)
{
    // No OVERLAPPED, no io and no hold are set. What matters is the token, by which the waiting
    // thread recognises its own call after it has locked the shard again.
    PendingOp op;
    op.active = true;
    op.kind = kind;
    op.token = TheCore().nextToken++;
    return op;
}

// Queues the completion of op; write fills the caller's buffers just before the routine runs.
void Deliver(const PendingOp& op, ULONG result, ULONG_PTR bytes, std::function<void()> write)
{
    // The values are copied out of op, so the caller may change or drop it right after this call.
    std::shared_ptr<TP_IO> io = op.io;
    OVERLAPPED* overlapped = op.overlapped;
    auto task = [io, overlapped, result, bytes, write = std::move(write)] {
        if (write)
            write();
        // The OVERLAPPED and the caller's buffer are filled before the callback, because the
        // callback may read both or free them.
        overlapped->Internal = result;
        overlapped->InternalHigh = bytes;
        // Without an io the buffer and the OVERLAPPED are still filled, but there is no routine to
        // call.
        if (io)
        {
            EndIoStart(*io);
            io->callback(nullptr, io->context, overlapped, result, bytes, io.get());
        }
    };
    if (op.held)
        ParkHeld(op.kind, std::move(task));
    else
        Schedule(std::move(task));
}

// ---- the request record ----

std::string AddressText(const sockaddr_storage& address)
{
    // Any family other than IPv6 is read as IPv4, the same choice as in AddressSize. The buffer
    // starts zeroed, so a failed conversion gives an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    return text;
}

size_t AddressSize(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Positions and lengths are counted in characters of full, not kept as pointers, so they hold
// wherever BuildRecord places the string.
struct CookedParts
{
    std::wstring full;
    size_t hostAt = 0, hostLength = 0, pathAt = 0, pathLength = 0, queryAt = 0, queryLength = 0;
};

std::string PathAndQuery(const std::string& target)
{
    // An absolute-form target carries scheme and host before its path.
    const size_t scheme = target.find("://");
    if (scheme != std::string::npos && target.compare(0, 1, "/") != 0)
    {
        const size_t path = target.find('/', scheme + 3);
        return path == std::string::npos ? "/" : target.substr(path);
    }
    return target;
}

// One wide string, appended to in place: the record is built for every request.
CookedParts Cook(const IncomingRequest& request)
{
    CookedParts parts;
    const std::string address = request.host.empty() ? AddressText(request.local) : std::string();
    // Refers to one of two strings without copying, which is why address is a named local: it has
    // to outlive the reference.
    const std::string& host = request.host.empty() ? address : request.host;
    const std::string pathAndQuery = PathAndQuery(request.target);
    const std::string_view pathPart(pathAndQuery);
    const size_t question = pathPart.find('?');
    // The longest text for a 16-bit port is ":65535", which takes 7 of the 8 bytes with its
    // terminating zero.
    char port[8];
    const int portLength = std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(request.port));
    std::wstring& full = parts.full;
    full.reserve(request.scheme.size() + 3 + host.size() + sizeof port + pathAndQuery.size());
    AppendWide(full, request.scheme);
    full += L"://";
    parts.hostAt = full.size();
    AppendWide(full, host);
    AppendWide(full, std::string_view(port, static_cast<size_t>(portLength)));
    parts.hostLength = full.size() - parts.hostAt;
    parts.pathAt = full.size();
    // Without a question mark the position is npos, and substr then takes the whole target as the
    // path. The question mark itself belongs to the query part.
    AppendWide(full, pathPart.substr(0, question));
    parts.pathLength = full.size() - parts.pathAt;
    parts.queryAt = full.size();
    if (question != std::string_view::npos)
        AppendWide(full, pathPart.substr(question));
    parts.queryLength = full.size() - parts.queryAt;
    return parts;
}

// Lays the record out into base (null: measures only); answers the bytes it needs.
size_t BuildRecord(const Request& request, uint8_t* base, size_t capacity)
{
    const IncomingRequest& data = request.data;
    // The variable parts follow the fixed struct in one block: unknown header array, addresses,
    // URL, verb, raw URL, then header texts. The fixed struct is assembled in a local and copied
    // to the front at the end, when its pointers are known.
    size_t used = sizeof(HTTP_REQUEST);
    auto place = [&](const void* source, size_t bytes, size_t align) -> uint8_t* {
        // Rounds the offset up to the next multiple of align: with used at 850 and align 8, 857 /
        // 8 * 8 gives 856. The result is aligned in memory as long as base itself is.
        used = (used + align - 1) / align * align;
        uint8_t* at = nullptr;
        if (base && used + bytes <= capacity)
        {
            at = base + used;
            if (source)
                std::memcpy(at, source, bytes);
        }
        // Counted even when nothing was written, so the total is right for a null or too small
        // base. Once one part has overrun the capacity, the later ones do not fit either and also
        // come back null.
        used += bytes;
        return at;
    };
    // Each text is placed with its terminating zero.
    auto placeText = [&](std::string_view text) -> PCSTR {
        const PCSTR at = reinterpret_cast<PCSTR>(place(text.data(), text.size(), 1));
        // Null when measuring or out of room, in which case there is no byte to terminate.
        if (uint8_t* end = place(nullptr, 1, 1))
            *end = 0;
        return at;
    };

    // A known header's value as it came, or, for one that repeats, its values joined by ", ".
    std::array<std::string_view, HttpHeaderRequestMaximum> known{};
    std::array<bool, HttpHeaderRequestMaximum> present{};
    // Owns the joined values that the views in known refer to. The other views point into
    // request.data, which does not change while the record is built.
    std::array<std::string, HttpHeaderRequestMaximum> joined;
    std::vector<const std::pair<std::string, std::string>*> unknown;
    for (const auto& header : data.headers)
    {
        const int index = KnownRequestHeaderIndex(header.first);
        if (index < 0)
        {
            unknown.push_back(&header);
            continue;
        }
        if (present[index])
        {
            // The first value moves into joined when the second one comes; later ones are
            // appended, so "a", "b" and "c" end as "a, b, c".
            if (joined[index].empty())
                joined[index] = std::string(known[index]);
            joined[index] += ", ";
            joined[index] += header.second;
            // The view is taken again after each append, because the string may have moved to a
            // larger buffer.
            known[index] = joined[index];
        }
        else
            known[index] = header.second;
        present[index] = true;
    }

    HTTP_REQUEST record{};
    record.ConnectionId = data.connectionId;
    record.RequestId = request.id;
    record.Version.MajorVersion = data.versionMajor;
    record.Version.MinorVersion = data.versionMinor;
    record.Verb = VerbCode(data.verb);

    // The array is reserved ahead of its texts and filled in the last loop, once the address of
    // each name and value is known.
    auto* unknownArray = reinterpret_cast<HTTP_UNKNOWN_HEADER*>(
        place(nullptr, unknown.size() * sizeof(HTTP_UNKNOWN_HEADER), alignof(HTTP_UNKNOWN_HEADER)));
    record.Headers.UnknownHeaderCount = static_cast<USHORT>(unknown.size());
    record.Headers.pUnknownHeaders = unknown.empty() ? nullptr : unknownArray;
    record.Address.pRemoteAddress =
        reinterpret_cast<PSOCKADDR>(place(&data.remote, AddressSize(data.remote), alignof(sockaddr_storage)));
    record.Address.pLocalAddress =
        reinterpret_cast<PSOCKADDR>(place(&data.local, AddressSize(data.local), alignof(sockaddr_storage)));

    const CookedParts cooked = Cook(request.data);
    // The URL is stored once; host, path and query point into it, so the host and path end by
    // their length and not by a zero. The lengths are in bytes: 8 characters of host give 8 *
    // sizeof(wchar_t).
    auto* full = reinterpret_cast<wchar_t*>(
        place(cooked.full.c_str(), (cooked.full.size() + 1) * sizeof(wchar_t), alignof(wchar_t)));
    record.CookedUrl.pFullUrl = full;
    record.CookedUrl.FullUrlLength = static_cast<USHORT>(cooked.full.size() * sizeof(wchar_t));
    record.CookedUrl.pHost = full ? full + cooked.hostAt : nullptr;
    record.CookedUrl.HostLength = static_cast<USHORT>(cooked.hostLength * sizeof(wchar_t));
    record.CookedUrl.pAbsPath = full ? full + cooked.pathAt : nullptr;
    record.CookedUrl.AbsPathLength = static_cast<USHORT>(cooked.pathLength * sizeof(wchar_t));
    // Null when the target has no query, so that the pointer and the zero length agree.
    record.CookedUrl.pQueryString = full && cooked.queryLength ? full + cooked.queryAt : nullptr;
    record.CookedUrl.QueryStringLength = static_cast<USHORT>(cooked.queryLength * sizeof(wchar_t));

    if (record.Verb == HttpVerbUnknown)
    {
        record.pUnknownVerb = placeText(data.verb);
        record.UnknownVerbLength = static_cast<USHORT>(data.verb.size());
    }
    record.pRawUrl = placeText(data.target);
    record.RawUrlLength = static_cast<USHORT>(data.target.size());
    for (int i = 0; i < HttpHeaderRequestMaximum; ++i)
    {
        if (!present[i])
            continue;
        record.Headers.KnownHeaders[i].pRawValue = placeText(known[i]);
        record.Headers.KnownHeaders[i].RawValueLength = static_cast<USHORT>(known[i].size());
    }
    for (size_t i = 0; i < unknown.size(); ++i)
    {
        // Built in a local and copied at the end, since the array is null when the record is just
        // measured or does not fit.
        HTTP_UNKNOWN_HEADER entry{};
        entry.NameLength = static_cast<USHORT>(unknown[i]->first.size());
        entry.RawValueLength = static_cast<USHORT>(unknown[i]->second.size());
        entry.pName = placeText(unknown[i]->first);
        entry.pRawValue = placeText(unknown[i]->second);
        if (unknownArray)
            std::memcpy(&unknownArray[i], &entry, sizeof entry);
    }

    if (base && used <= capacity)
        std::memcpy(base, &record, sizeof record);
    else if (base && capacity >= sizeof(HTTP_REQUEST))
    {
        // Only the fixed part with the ids and version: enough to receive it again by id.
        HTTP_REQUEST fixed{};
        fixed.ConnectionId = record.ConnectionId;
        fixed.RequestId = record.RequestId;
        fixed.Version = record.Version;
        fixed.Verb = record.Verb;
        std::memcpy(base, &fixed, sizeof fixed);
    }
    // A result above capacity tells the caller that the record was not laid out in full and how
    // much room it takes.
    return used;
}

// Room for the records of most requests; a larger one is laid out a second time.
constexpr size_t c_recordGuess = sizeof(HTTP_REQUEST) + 1024;

// Lays the request's record out once, into request.record.
void LayOutRecord(Request& request)
{
    // One pass is enough when the variable parts fit in 1024 bytes. Otherwise the first pass has
    // served as the measurement, and the second runs in a block of exactly that size. The id is
    // still 0 here when Arrive calls it; Arrive writes it into the finished record.
    request.record.reset(new uint8_t[c_recordGuess]);
    request.recordSize = BuildRecord(request, request.record.get(), c_recordGuess);
    if (request.recordSize <= c_recordGuess)
        return;
    request.record.reset(new uint8_t[request.recordSize]);
    BuildRecord(request, request.record.get(), request.recordSize);
}

// Shifts a pointer by the distance between two copies of the record. The arithmetic is unsigned
// and wraps around, so it also works when the target lies below the source. Null stays null, which
// keeps absent headers absent.
template <class T>
void Move(T*& pointer, uintptr_t delta)
{
    if (pointer)
        pointer = reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(pointer) + delta);
}

// Copies the laid-out record into base: whole when it fits, else only the fixed part with
// the ids and version, enough to receive it again by id.
void CopyRecord(const Request& request, uint8_t* base, size_t capacity)
{
    // The stored record is just read here, so several receives of the same request may copy it at
    // the same time.
    const auto& source = *reinterpret_cast<const HTTP_REQUEST*>(request.record.get());
    if (capacity < request.recordSize)
    {
        // Too small even for the fixed part: nothing is written. HttpReceiveHttpRequest refuses
        // such lengths before it gets here.
        if (capacity < sizeof(HTTP_REQUEST))
            return;
        HTTP_REQUEST fixed{};
        fixed.ConnectionId = source.ConnectionId;
        fixed.RequestId = source.RequestId;
        fixed.Version = source.Version;
        fixed.Verb = source.Verb;
        std::memcpy(base, &fixed, sizeof fixed);
        return;
    }
    std::memcpy(base, request.record.get(), request.recordSize);
    HTTP_REQUEST record;
    std::memcpy(&record, base, sizeof record);
    // With the stored record at 0x1000 and the buffer at 0x5000 the distance is 0x4000, and a raw
    // URL at 0x1400 moves to 0x5400. Without this step the caller's pointers would lead into the
    // layer's own copy, which goes away with the request.
    const uintptr_t delta = reinterpret_cast<uintptr_t>(base) - reinterpret_cast<uintptr_t>(request.record.get());
    Move(record.pUnknownVerb, delta);
    Move(record.pRawUrl, delta);
    Move(record.CookedUrl.pFullUrl, delta);
    Move(record.CookedUrl.pHost, delta);
    Move(record.CookedUrl.pAbsPath, delta);
    Move(record.CookedUrl.pQueryString, delta);
    Move(record.Address.pRemoteAddress, delta);
    Move(record.Address.pLocalAddress, delta);
    for (HTTP_KNOWN_HEADER& known : record.Headers.KnownHeaders)
        Move(known.pRawValue, delta);
    // Has to come before the loop, which reads and rewrites the entries through this pointer in
    // the caller's buffer.
    Move(record.Headers.pUnknownHeaders, delta);
    for (USHORT i = 0; i < record.Headers.UnknownHeaderCount; ++i)
    {
        HTTP_UNKNOWN_HEADER entry;
        std::memcpy(&entry, &record.Headers.pUnknownHeaders[i], sizeof entry);
        Move(entry.pName, delta);
        Move(entry.pRawValue, delta);
        std::memcpy(&record.Headers.pUnknownHeaders[i], &entry, sizeof entry);
    }
    std::memcpy(base, &record, sizeof record);
}

// The synchronous way to hand out a record. The full size is reported even with ERROR_MORE_DATA,
// so the caller can allocate that much and receive the request again by its id.
ULONG FillRecord(const Request& request, PHTTP_REQUEST buffer, ULONG length, PULONG bytesReturned)
{
    const size_t needed = request.recordSize;
    CopyRecord(request, reinterpret_cast<uint8_t*>(buffer), length);
    if (bytesReturned)
        *bytesReturned = static_cast<ULONG>(needed);
    return needed <= length ? NO_ERROR : ERROR_MORE_DATA;
}

// The overlapped counterpart of FillRecord. The result is settled now from the recorded size, but
// the copy is made in the completion task.
void DeliverReceive(const PendingOp& op, const std::shared_ptr<Request>& request)
{
    const size_t needed = request->recordSize;
    const ULONG result = needed <= op.requestLength ? NO_ERROR : ERROR_MORE_DATA;
    PHTTP_REQUEST buffer = op.requestBuffer;
    const ULONG length = op.requestLength;
    // The task owns a share of the request, so the record is still there if the request is ended
    // and forgotten before the task runs.
    std::shared_ptr<Request> keep = request;
    Deliver(op, result, needed, [keep, buffer, length] { CopyRecord(*keep, reinterpret_cast<uint8_t*>(buffer), length); });
}

// ---- lookups ----

// Under the core's lock.
std::shared_ptr<Queue> FindQueue(Core& core, HANDLE handle)
{
    // Null for a handle that was not issued for a queue or whose queue has been closed, since
    // closing erases the entry.
    auto found = core.queues.find(FromHandle(handle));
    return found == core.queues.end() ? nullptr : found->second;
}

// A live request received from the queue; under the shard's lock.
std::shared_ptr<Request> FindReceived(const RequestShard& shard, HANDLE handle, HTTP_REQUEST_ID id)
{
    auto found = shard.requests.find(id);
    if (found == shard.requests.end())
        return nullptr;
    const Request& request = *found->second;
    // A request that still waits on its queue is treated as unknown, and so is one that belongs to
    // another queue: knowing an id is not enough without the right handle.
    if (!request.received || request.queue->handle != FromHandle(handle))
        return nullptr;
    return found->second;
}

// Why a call on a request that is not found is refused: the queue or the request is unknown.
ULONG RefusalFor(Core& core, HANDLE handle)
{
    // Takes the core's lock, so the caller must have released any shard's lock first to keep the
    // lock order.
    std::lock_guard<CoreMutex> guard(core.lock);
    return FindQueue(core, handle) ? ERROR_CONNECTION_INVALID : ERROR_INVALID_HANDLE;
}

// A live request received from the queue, with its shard's lock held through guard; or the
// code that refuses the call, with no lock held. The queue is open while one of its requests
// is found: closing it ends them under their shards' locks.
ULONG LockReceived(Core& core, HANDLE handle, HTTP_REQUEST_ID id, std::unique_lock<CoreMutex>& guard,
                   std::shared_ptr<Request>& request)
{
    RequestShard& shard = ShardOf(core, id);
    guard = std::unique_lock<CoreMutex>(shard.lock);
    request = FindReceived(shard, handle, id);
    if (request)
        return NO_ERROR;
    // Released before RefusalFor takes the core's lock; holding it would reverse the order in
    // which the two may be taken.
    guard.unlock();
    return RefusalFor(core, handle);
}

// Applies a failure armed for kind, at once or through an overlapped call's completion; the call's answer
// then, or 0 when none is armed.
ULONG TakeCallFailure(eCallKind kind, OVERLAPPED* overlapped, const std::shared_ptr<TP_IO>& io)
{
    // A failure meant for the completion needs an OVERLAPPED to complete through, so a synchronous
    // call returns the code directly. Callers ask before they change the request, which leaves it
    // as it was and the call can be made again.
    const InjectedFailure failure = TakeFailure(kind);
    if (!failure.code || !failure.onCompletion || !overlapped)
        return failure.code;
    Deliver(MakeOp(kind, overlapped, io), failure.code, 0, nullptr);
    return ERROR_IO_PENDING;
}

// Hands the first waiting request to a receive; under the core's lock.
std::shared_ptr<Request> TakeWaiting(Core& core, Queue& queue)
{
    // The queue must not be empty; the callers check that under the same hold of the core's lock.
    std::shared_ptr<Request> request = queue.waiting.front();
    queue.waiting.pop_front();
    // The request is already in its shard, where other calls look at received under the shard's
    // lock, so it is changed under that lock too.
    std::lock_guard<CoreMutex> guard(ShardOf(core, request->id).lock);
    request->received = true;
    return request;
}

// Takes the request out of the tables. Under its shard's lock, and the core's as well for a
// request not yet received, which still waits on its queue.
void Forget(RequestShard& shard, const std::shared_ptr<Request>& request)
{
    // Just the tables let go of the request. Threads and completion tasks that hold a shared_ptr
    // to it can finish with it. The caller must pass a pointer of its own, since the map's is
    // destroyed here.
    shard.requests.erase(request->id);
    if (request->received)
        return;
    auto& waiting = request->queue->waiting;
    auto entry = std::find(waiting.begin(), waiting.end(), request);
    if (entry != waiting.end())
        waiting.erase(entry);
}

// Ends a request: its pending calls complete with code. Under the locks Forget asks for.
void EndRequest(RequestShard& shard, const std::shared_ptr<Request>& request, ULONG code)
{
    // Covers both slots. A slot is cleared before its completion is queued, so the same op is not
    // completed a second time; a late answer from the peer then finds no request under the id.
    for (PendingOp* op : {&request->body, &request->send})
    {
        if (!op->active)
            continue;
        op->active = false;
        Deliver(*op, code, 0, nullptr);
    }
    Forget(shard, request);
}

// The pieces of a URL prefix in the form Route compares: host and path in lower case and the port
// filled in, from the scheme if the text names none.
struct ParsedUrl
{
    bool secure = false;
    std::string host;
    USHORT port = 0;
    std::string path;
};

bool ParseUrl(const std::wstring& url, ParsedUrl& parsed)
{
    const std::string text = Narrow(url);
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    const std::string scheme = Lower(text.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
        return false;
    parsed.secure = scheme == "https";
    const size_t hostAt = schemeEnd + 3;
    const size_t pathAt = text.find('/', hostAt);
    std::string hostPort = text.substr(hostAt, pathAt == std::string::npos ? std::string::npos : pathAt - hostAt);
    parsed.path = Lower(pathAt == std::string::npos ? std::string("/") : text.substr(pathAt));
    std::string portText;
    // The colons inside an IPv6 literal must not be taken for the port's. In "[::1]:8080" the
    // bracket closes at 4, the host is "[::1]" with its brackets, and the port text starts at 6.
    if (!hostPort.empty() && hostPort[0] == '[')
    {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos)
            return false;
        parsed.host = hostPort.substr(0, close + 1);
        if (close + 1 < hostPort.size())
        {
            if (hostPort[close + 1] != ':')
                return false;
            portText = hostPort.substr(close + 2);
        }
    }
    else
    {
        const size_t colon = hostPort.rfind(':');
        parsed.host = hostPort.substr(0, colon);
        if (colon != std::string::npos)
            portText = hostPort.substr(colon + 1);
    }
    parsed.host = Lower(parsed.host);
    if (parsed.host.empty())
        return false;
    if (portText.empty())
        parsed.port = parsed.secure ? 443 : 80;
    else
    {
        // At most five digits and nothing else, so stoul below can neither throw nor overflow;
        // 99999 is the largest value that gets to the range check.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long port = std::stoul(portText);
        if (port == 0 || port > 65535)
            return false;
        parsed.port = static_cast<USHORT>(port);
    }
    return true;
}

bool PathMatches(const std::string& prefix, const std::string& path)
{
    // A prefix matches at a segment boundary: "/api" takes "/api" and "/api/x" but not "/apix".
    // The prefix must not be empty because back() is read; ParseUrl gives at least "/".
    if (path.compare(0, prefix.size(), prefix) == 0)
        return prefix.back() == '/' || path.size() == prefix.size() || path[prefix.size()] == '/';
    // "/api" reaches the URL "/api/".
    return prefix.back() == '/' && path.size() + 1 == prefix.size() && prefix.compare(0, path.size(), path) == 0;
}

// Called under the core's lock. The answer points into core.urls, so it must not be used after
// that lock is released or the list has changed.
const UrlEntry* Route(const Core& core, const IncomingRequest& request)
{
    const bool secure = request.scheme == "https";
    std::string path = PathAndQuery(request.target);
    // The query plays no part in routing, and the path is lowered because the entries are stored
    // in lower case.
    path = Lower(path.substr(0, path.find('?')));
    const std::string host = Lower(request.host);
    const UrlEntry* best = nullptr;
    for (const UrlEntry& entry : core.urls)
    {
        if (entry.secure != secure || entry.port != request.port)
            continue;
        const bool anyHost = entry.host == "*" || entry.host == "+";
        if (!anyHost && entry.host != host)
            continue;
        if (!PathMatches(entry.path, path))
            continue;
        const bool bestAnyHost = best && (best->host == "*" || best->host == "+");
        if (!best || entry.path.size() > best->path.size() ||
            (entry.path.size() == best->path.size() && bestAnyHost && !anyHost))
            best = &entry;
    }
    return best;
}

// Accepts 1.0 and 2.0 and nothing else.
bool VersionSupported(const HTTPAPI_VERSION& version)
{
    return (version.HttpApiMajorVersion == 1 || version.HttpApiMajorVersion == 2) && version.HttpApiMinorVersion == 0;
}

// Turns a socket address into the form the bindings are keyed by, with the port in host byte
// order. False for a missing address and for a family other than IPv4 and IPv6. It reads just the
// address, so FindBinding can use it with a set that holds nothing else.
bool ReadBindingKey(const HTTP_SERVICE_CONFIG_SSL_SET& set, BindingKey& key)
{
    const sockaddr* address = set.KeyDesc.pIpPort;
    if (!address)
        return false;
    key.family = address->sa_family;
    if (address->sa_family == AF_INET)
    {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
        key.address.assign(reinterpret_cast<const char*>(&ipv4->sin_addr), sizeof ipv4->sin_addr);
        key.port = ntohs(ipv4->sin_port);
        return true;
    }
    if (address->sa_family == AF_INET6)
    {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
        key.address.assign(reinterpret_cast<const char*>(&ipv6->sin6_addr), sizeof ipv6->sin6_addr);
        key.port = ntohs(ipv6->sin6_port);
        return true;
    }
    return false;
}

std::string KeyAddressText(const BindingKey& key)
{
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads as many bytes as the family implies; keys from ReadBindingKey have matching
    // lengths.
    inet_ntop(key.family, key.address.data(), text, sizeof text);
    return text;
}

// Peer work done once the core's lock is released.
struct AfterUnlock
{
    std::vector<std::shared_ptr<RequestPeer>> abort;
    std::vector<std::shared_ptr<RequestPeer>> unavailable;
    // The peers are called without the core's lock because one may call back into the layer, for
    // instance into PeerGone, which takes that lock itself.
    void Run()
    {
        for (auto& peer : abort)
            peer->Abort();
        for (auto& peer : unavailable)
            peer->AnswerDirect(503, "Service Unavailable");
    }
};

// Shared by shutting down and closing a queue; the caller holds the core's lock and an open
// CallScope, but no shard's lock. Requests already received are left alone.
void ShutDown(Core& core, Queue& queue, AfterUnlock& after)
{
    queue.shutdown = true;
    // Wakes all blocked receives at once; each finds the shutdown flag set and returns
    // ERROR_OPERATION_ABORTED.
    queue.wake.notify_all();
    for (const PendingOp& op : queue.idleReceives)
        Deliver(op, ERROR_OPERATION_ABORTED, 0, nullptr);
    queue.idleReceives.clear();
    while (!queue.waiting.empty())
    {
        std::shared_ptr<Request> request = queue.waiting.front();
        after.unavailable.push_back(request->peer);
        RequestShard& shard = ShardOf(core, request->id);
        std::lock_guard<CoreMutex> guard(shard.lock);
        // A waiting request has not been received, so Forget also takes it off queue.waiting. That
        // is what brings this loop to its end. The local shared_ptr keeps the request alive
        // meanwhile.
        Forget(shard, request);
    }
}

// The request of a call still pending under token, with its shard's lock held through guard;
// null when the call has completed meanwhile (cancelled).
std::shared_ptr<Request> LockPending(HTTP_REQUEST_ID id, PendingOp Request::*pending, uint64_t token,
                                     std::unique_lock<CoreMutex>& guard, RequestShard*& shard)
{
    // The member pointer selects the slot, body or send. The caller gets the shard as well,
    // because EndRequest and Forget need it. When the answer is null the lock is still held and is
    // released with the caller's guard.
    shard = &ShardOf(TheCore(), id);
    guard = std::unique_lock<CoreMutex>(shard->lock);
    auto found = shard->requests.find(id);
    if (found == shard->requests.end())
        return nullptr;
    const Request& request = *found->second;
    // The id alone is not enough: the slot may have been given to a newer call, whose token
    // differs.
    if (!(request.*pending).active || (request.*pending).token != token)
        return nullptr;
    return found->second;
}

// The peer's answer to an overlapped body read. It runs on whatever thread the peer answers on,
// finds the read again by id and token, and queues its completion.
void OnBodyData(HTTP_REQUEST_ID id, uint64_t token, ULONG result, std::string data, bool ended)
{
    CallScope scope;  // completions are posted once the lock is released
    std::unique_lock<CoreMutex> guard;
    RequestShard* shard = nullptr;
    std::shared_ptr<Request> request = LockPending(id, &Request::body, token, guard, shard);
    if (!request)
        return;
    // Copied before the slot is released: the caller may start its next read as soon as the lock
    // is free.
    PendingOp op = request->body;
    request->body.active = false;
    if (result != NO_ERROR)
    {
        if (op.bodyPeer)
            op.bodyPeer->BodyReadCompleted(result, 0);
        Deliver(op, result, 0, nullptr);
        // A failed read means the connection is lost for the whole request, so a send still
        // pending completes with ERROR_CONNECTION_ABORTED. The read itself is not completed twice,
        // since its slot is already clear.
        EndRequest(*shard, request, ERROR_CONNECTION_ABORTED);
        return;
    }
    if (ended)
        request->bodyEnded = true;
    // The end is reported alone. If it comes together with data, say "abc", this read completes
    // with 3 bytes and the next one answers ERROR_HANDLE_EOF.
    if (data.empty() && ended)
    {
        if (op.bodyPeer)
            op.bodyPeer->BodyReadCompleted(ERROR_HANDLE_EOF, 0);
        Deliver(op, ERROR_HANDLE_EOF, 0, nullptr);
        return;
    }
    // Keeps the copy in the completion task within the caller's buffer.
    if (data.size() > op.bodyLength)
        data.resize(op.bodyLength);
    void* buffer = op.bodyBuffer;
    // Read before data is moved into the task below, after which its size could no longer be
    // relied on.
    const size_t bytes = data.size();
    if (op.bodyPeer)
        op.bodyPeer->BodyReadCompleted(NO_ERROR, static_cast<ULONG>(bytes));
    Deliver(op, NO_ERROR, bytes, [buffer, data = std::move(data)] { std::memcpy(buffer, data.data(), data.size()); });
}

// The peer's answer to an overlapped send, found again by id and token as in OnBodyData.
void OnSent(HTTP_REQUEST_ID id, uint64_t token, ULONG result)
{
    CallScope scope;  // completions are posted once the lock is released
    std::unique_lock<CoreMutex> guard;
    RequestShard* shard = nullptr;
    std::shared_ptr<Request> request = LockPending(id, &Request::send, token, guard, shard);
    if (!request)
        return;
    PendingOp op = request->send;
    request->send.active = false;
    if (result != NO_ERROR)
    {
        Deliver(op, result, 0, nullptr);
        EndRequest(*shard, request, ERROR_CONNECTION_ABORTED);
        return;
    }
    Deliver(op, NO_ERROR, op.sendBytes, nullptr);
    // After the final part the request's life is over, and a later call with its id is refused.
    // After any other part the slot is free for the next entity body send.
    if (request->finalSent)
        Forget(*shard, request);
}

// Joins all chunks into one string, so the caller's memory is not needed after the call. Chunks
// must be in memory; a null buffer is allowed with length 0. On a refusal data may hold the chunks
// before the bad one, and callers drop it.
ULONG ValidateChunks(USHORT count, const HTTP_DATA_CHUNK* chunks, std::string& data)
{
    if (count && !chunks)
        return ERROR_INVALID_PARAMETER;
    for (USHORT i = 0; i < count; ++i)
    {
        if (chunks[i].DataChunkType != HttpDataChunkFromMemory)
            return ERROR_INVALID_PARAMETER;
        if (chunks[i].FromMemory.BufferLength && !chunks[i].FromMemory.pBuffer)
            return ERROR_INVALID_PARAMETER;
        data.append(static_cast<const char*>(chunks[i].FromMemory.pBuffer), chunks[i].FromMemory.BufferLength);
    }
    return NO_ERROR;
}

// Starts a send on request; the caller holds its shard's lock through guard, which this releases.
ULONG StartSend(RequestShard& shard, std::unique_lock<CoreMutex>& guard, const std::shared_ptr<Request>& request,
                eCallKind kind, OVERLAPPED* overlapped, std::shared_ptr<TP_IO> io, ULONG flags,
                std::unique_ptr<ResponseHead> head, std::string data, PULONG bytesSent)
{
    const bool last = !(flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    const bool disconnect = (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0;
    // Both flags are set before the lock is released, so that a send coming in meanwhile is judged
    // against this one.
    request->headSent = true;
    request->finalSent = last;
    // Copied while the lock is held, for use after it is released.
    std::shared_ptr<RequestPeer> peer = request->peer;
    const HTTP_REQUEST_ID id = request->id;
    const ULONG bytes = static_cast<ULONG>(data.size());
    if (!overlapped)
    {
        // Synchronous: wait for the connection to take it.
        request->send = MakeSyncOp(kind);
        const uint64_t token = request->send.token;
        // The wait must not hold the shard's lock, or other requests on the same shard would stand
        // still until the connection answers.
        guard.unlock();
        // Shared with the callback, because std::function needs something that can be copied and a
        // promise cannot.
        auto result = std::make_shared<std::promise<ULONG>>();
        std::future<ULONG> answer = result->get_future();
        peer->Send(std::move(head), std::move(data), last, disconnect, [result](ULONG code) { result->set_value(code); });
        const ULONG code = answer.get();
        guard.lock();
        // The lock was free during the wait, so the slot is settled here just if it still holds
        // this very call.
        if (request->send.active && request->send.token == token)
        {
            request->send.active = false;
            if (code != NO_ERROR)
                EndRequest(shard, request, ERROR_CONNECTION_ABORTED);
            else if (last)
                Forget(shard, request);
        }
        if (bytesSent && code == NO_ERROR)
            *bytesSent = bytes;
        // A synchronous caller gets one code for any failure, whereas an overlapped send completes
        // with the code the peer gave.
        return code == NO_ERROR ? NO_ERROR : ERROR_CONNECTION_INVALID;
    }
    PendingOp op = MakeOp(kind, overlapped, io);
    op.sendBytes = bytes;
    // In the slot before the lock is released and Send is called, so that OnSent finds it even if
    // the answer comes before Send returns.
    request->send = op;
    const uint64_t token = op.token;
    // OnSent takes this same lock; if the peer answered on this thread while it was held, the
    // thread would block itself.
    guard.unlock();
    // The callback carries the id and token instead of the request, so it does not keep an ended
    // request alive and simply finds nothing.
    peer->Send(std::move(head), std::move(data), last, disconnect, [id, token](ULONG code) { OnSent(id, token, code); });
    return ERROR_IO_PENDING;
}
}  // namespace

// ---- connections ----

ULONG AttachQueueIo(HANDLE handle, const std::shared_ptr<TP_IO>& io)
{
    // A queue takes one io at a time; a second one is refused until the first is detached.
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    std::shared_ptr<Queue> queue = FindQueue(core, handle);
    if (!queue)
        return ERROR_INVALID_HANDLE;
    if (queue->io)
        return ERROR_INVALID_PARAMETER;
    // Calls on a received request read queue->io under their shard's lock alone, so the pointer
    // may change just while all of those locks are held. The checks above need the core's lock
    // alone, as each writer holds it.
    AllShards shards(core);
    queue->io = io;
    return NO_ERROR;
}

// Stops later calls from using io. Ops already started keep their own shared_ptr and still
// complete through it.
void DetachQueueIo(const std::shared_ptr<TP_IO>& io)
{
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    AllShards shards(core);
    for (auto& entry : core.queues)
        if (entry.second->io == io)
            entry.second->io.reset();
}

// Entry point for a request read from a connection. It is routed to a queue and goes to an idle
// receive if there is one, else it waits. Without a queue for it the peer is told 404, with a full
// or shut down one 503, and the request is dropped.
eArrival Arrive(IncomingRequest incoming, std::shared_ptr<RequestPeer> peer, HTTP_REQUEST_ID* requestId)
{
    eArrival arrival = eArrival::eQueued;
    // Laid out once, before the lock: only the id is filled in later.
    auto request = std::make_shared<Request>();
    request->data = std::move(incoming);
    LayOutRecord(*request);
    std::shared_ptr<Queue> woken;
    {
        // The scope and the guard end with this block, so the lock is gone and the receive's
        // completion posted before any peer is answered.
        CallScope scope;
        Core& core = TheCore();
        std::lock_guard<CoreMutex> guard(core.lock);
        const UrlEntry* entry = Route(core, request->data);
        std::shared_ptr<Queue> queue = entry ? FindQueue(core, ToHandle(entry->queue)) : nullptr;
        if (!queue)
            arrival = eArrival::eNotFound;
        else if (queue->shutdown || queue->waiting.size() >= c_maxWaitingRequests)
            arrival = eArrival::eUnavailable;
        else
        {
            request->id = core.nextRequestId++;
            // The record was laid out while the id was still 0. This is the last change to it,
            // made before another thread can see the request.
            reinterpret_cast<HTTP_REQUEST*>(request->record.get())->RequestId = request->id;
            request->bodyEnded = request->data.bodyComplete;
            request->peer = peer;
            request->queue = queue;
            // Written before the request is published, so the id is in place by the time a receive
            // can hand the request out.
            if (requestId)
                *requestId = request->id;
            const bool receiving = !queue->idleReceives.empty();
            // Set before the request enters its shard, so no shard lock is needed and other
            // threads see its final value.
            request->received = receiving;
            {
                RequestShard& shard = ShardOf(core, request->id);
                std::lock_guard<CoreMutex> shardGuard(shard.lock);
                // A request that just waits is entered as well, so that PeerGone can find it by id
                // when its connection breaks.
                shard.requests.emplace(request->id, request);
            }
            if (receiving)
            {
                PendingOp op = queue->idleReceives.front();
                queue->idleReceives.pop_front();
                DeliverReceive(op, request);
            }
            else
            {
                queue->waiting.push_back(request);
                woken = queue;
            }
        }
    }
    // Outside the lock: the receive thread takes the lock as soon as it wakes.
    if (woken)
        woken->wake.notify_one();
    if (arrival == eArrival::eNotFound)
        peer->AnswerDirect(404, "Not Found");
    else if (arrival == eArrival::eUnavailable)
        peer->AnswerDirect(503, "Service Unavailable");
    return arrival;
}

// Ends the request of a connection that has gone; pending calls complete with
// ERROR_CONNECTION_ABORTED. An id that is already forgotten is ignored, so this may race with the
// final send.
void PeerGone(HTTP_REQUEST_ID requestId)
{
    CallScope scope;
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);  // the request may still wait on its queue
    RequestShard& shard = ShardOf(core, requestId);
    std::lock_guard<CoreMutex> shardGuard(shard.lock);
    auto found = shard.requests.find(requestId);
    // A copy of the pointer is passed on purpose. Forget erases the map's entry and then still
    // reads the request, which a reference into the map would not survive.
    if (found != shard.requests.end())
        EndRequest(shard, std::shared_ptr<Request>(found->second), ERROR_CONNECTION_ABORTED);
}

USHORT ConfiguredTimeout(int key)
{
    // Read for every request: without the lock.
    if (key == IdleConnectionTimeout || key == HeaderWaitTimeout)
        return TheCore().timeoutSeconds[key].load(std::memory_order_relaxed);
    return 0;
}

bool FindBinding(const sockaddr* local, BindingCopy& binding)
{
    BindingKey key;
    HTTP_SERVICE_CONFIG_SSL_SET probe{};
    // The set structure wants a pointer to non-const; ReadBindingKey just reads through it.
    probe.KeyDesc.pIpPort = const_cast<sockaddr*>(local);
    if (!ReadBindingKey(probe, key))
        return false;
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    auto found = core.bindings.find(key);
    if (found == core.bindings.end())
    {
        // Zero bytes of the same length, 4 or 16, make the any-address of the key's own family.
        key.address.assign(key.address.size(), '\0');
        found = core.bindings.find(key);
    }
    if (found == core.bindings.end() && key.family == AF_INET6)
    {
        // An IPv6 connection falls back to the IPv4 binding of its port as well.
        key.family = AF_INET;
        key.address.assign(4, '\0');
        found = core.bindings.find(key);
    }
    if (found == core.bindings.end())
        return false;
    // Copied out under the lock, so the caller's data stays good if the binding is deleted right
    // afterwards.
    binding.hash = found->second.hash;
    binding.storeName = found->second.storeName;
    binding.flags = found->second.param.DefaultFlags;
    return true;
}

// Changes what later HttpAddUrl calls do. It neither opens nor closes a port by itself.
void SetListening(bool openPorts)
{
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    core.listening = openPorts;
}

// Fills in the core's part of the driver's view. All but the request count is consistent, being
// read under one hold of the core's lock; the caller must not hold that lock already.
void ReadCoreState(LayerState& state)
{
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    for (const auto& entry : core.bindings)
    {
        BindingView view;
        view.address = KeyAddressText(entry.first);
        view.port = entry.first.port;
        view.hash = entry.second.hash;
        view.storeName = entry.second.storeName;
        view.appId = entry.second.appId;
        view.flags = entry.second.param.DefaultFlags;
        state.bindings.push_back(std::move(view));
    }
    state.timeouts.assign(core.timeouts.begin(), core.timeouts.end());
    for (const UrlEntry& entry : core.urls)
        state.urls.push_back(entry.text);
    state.sessions = core.sessions.size();
    state.queues = core.queues.size();
    for (const auto& entry : core.queues)
        state.waiting += entry.second->waiting.size();
    for (RequestShard& shard : core.shards)
    {
        // One shard at a time, so received requests may finish on other shards while this counts.
        // The sum includes requests that still wait on a queue.
        std::lock_guard<CoreMutex> shardGuard(shard.lock);
        state.requests += shard.requests.size();
    }
}
}  // namespace WindowsPlatformDetail

using namespace WindowsPlatformDetail;

// Just checks its arguments: at least one of the two flags and no other bit. Nothing is counted or
// remembered, so other calls do not depend on it.
ULONG HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved)
{
    if (!VersionSupported(version) || reserved || flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

// Checks its arguments like HttpInitialize and releases nothing: open sessions, queues and
// settings stay as they are.
ULONG HttpTerminate(ULONG flags, PVOID reserved)
{
    if (reserved || flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
        return ERROR_INVALID_PARAMETER;
    return NO_ERROR;
}

ULONG HttpCreateServerSession(HTTPAPI_VERSION version, PHTTP_SERVER_SESSION_ID serverSessionId, ULONG reserved)
{
    if (!VersionSupported(version) || !serverSessionId || reserved)
        return ERROR_INVALID_PARAMETER;
    // Comes after the argument checks and before any change, so an injected failure leaves no
    // session behind.
    if (const ULONG injected = TakeInjectedFailure(eCallCreateSession))
        return injected;
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    *serverSessionId = core.nextSessionId++;
    core.sessions.insert(*serverSessionId);
    return NO_ERROR;
}

// Erase reports whether the id was there, so closing a session twice gives ERROR_INVALID_HANDLE.
// Queues have no tie to a session and are not affected.
ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID serverSessionId)
{
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    return core.sessions.erase(serverSessionId) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

namespace
{
// What setting and deleting a configuration check alike; 0 when the call may go on.
ULONG CheckConfigCall(eCallKind kind, HANDLE serviceHandle, HTTP_SERVICE_CONFIG_ID configId, PVOID configInformation,
                      ULONG configInformationLength, LPOVERLAPPED overlapped)
{
    if (serviceHandle || overlapped || !configInformation)
        return ERROR_INVALID_PARAMETER;
    // Asked before the id and length are checked, so an armed failure also hides a wrong length.
    if (const ULONG injected = TakeConfigFailure(kind, static_cast<ULONG>(configId)).code)
        return injected;
    // The length must match exactly, because the callers cast the block to the structure right
    // after this check.
    if (configId == HttpServiceConfigTimeout)
        return configInformationLength == sizeof(HTTP_SERVICE_CONFIG_TIMEOUT_SET) ? NO_ERROR : ERROR_INVALID_PARAMETER;
    if (configId == HttpServiceConfigSSLCertInfo)
        return configInformationLength == sizeof(HTTP_SERVICE_CONFIG_SSL_SET) ? NO_ERROR : ERROR_INVALID_PARAMETER;
    return ERROR_INVALID_PARAMETER;
}
}  // namespace

ULONG HttpSetServiceConfiguration(HANDLE serviceHandle, HTTP_SERVICE_CONFIG_ID configId, PVOID configInformation,
                                  ULONG configInformationLength, LPOVERLAPPED overlapped)
{
    if (const ULONG code = CheckConfigCall(eCallSetConfiguration, serviceHandle, configId, configInformation,
                                           configInformationLength, overlapped))
        return code;
    Core& core = TheCore();
    if (configId == HttpServiceConfigTimeout)
    {
        const auto* set = static_cast<const HTTP_SERVICE_CONFIG_TIMEOUT_SET*>(configInformation);
        // These two keys are also the indexes into timeoutSeconds, which has two entries.
        if (set->KeyDesc != IdleConnectionTimeout && set->KeyDesc != HeaderWaitTimeout)
            return ERROR_INVALID_PARAMETER;
        std::lock_guard<CoreMutex> guard(core.lock);
        // An existing value is not replaced; it must be deleted before a new one can be set.
        if (!core.timeouts.emplace(set->KeyDesc, set->ParamDesc).second)
            return ERROR_ALREADY_EXISTS;
        core.timeoutSeconds[set->KeyDesc] = set->ParamDesc;
        return NO_ERROR;
    }
    if (configId == HttpServiceConfigSSLCertInfo)
    {
        const auto* set = static_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(configInformation);
        BindingKey key;
        // The key and the hash are needed, and the hash must be 1 to 64 bytes long.
        if (!ReadBindingKey(*set, key) || !set->ParamDesc.pSslHash || set->ParamDesc.SslHashLength == 0 ||
            set->ParamDesc.SslHashLength > 64)
            return ERROR_INVALID_PARAMETER;
        Binding binding;
        const auto* hash = static_cast<const uint8_t*>(set->ParamDesc.pSslHash);
        binding.hash.assign(hash, hash + set->ParamDesc.SslHashLength);
        // The platform's default store when none is named.
        binding.storeName = set->ParamDesc.pSslCertStoreName ? set->ParamDesc.pSslCertStoreName : L"MY";
        binding.appId = set->ParamDesc.AppId;
        binding.param = set->ParamDesc;
        // These pointers lead into the caller's memory, which may be gone after the call, so they
        // are not kept.
        binding.param.pSslHash = nullptr;
        binding.param.pSslCertStoreName = nullptr;
        binding.param.pDefaultSslCtlIdentifier = nullptr;
        binding.param.pDefaultSslCtlStoreName = nullptr;
        {
            // An early answer for a binding that exists already. The lock is then released, so
            // that the certificate lookup does not hold up the rest of the core.
            std::lock_guard<CoreMutex> guard(core.lock);
            if (core.bindings.count(key))
                return ERROR_ALREADY_EXISTS;
        }
        // Just the success of the lookup counts here; the certificate it finds is dropped, and the
        // binding stores the hash and store name.
        CertificateAndKey usable;
        if (FindCertificateByHash(binding.storeName, binding.hash, usable) != 0)
            return ERROR_NO_SUCH_LOGON_SESSION;
        std::lock_guard<CoreMutex> guard(core.lock);
        // Another thread may have added the same key during the lookup, so the insertion itself
        // decides.
        if (!core.bindings.emplace(key, std::move(binding)).second)
            return ERROR_ALREADY_EXISTS;
        return NO_ERROR;
    }
    return ERROR_INVALID_PARAMETER;
}

ULONG HttpDeleteServiceConfiguration(HANDLE serviceHandle, HTTP_SERVICE_CONFIG_ID configId, PVOID configInformation,
                                     ULONG configInformationLength, LPOVERLAPPED overlapped)
{
    if (const ULONG code = CheckConfigCall(eCallDeleteConfiguration, serviceHandle, configId, configInformation,
                                           configInformationLength, overlapped))
        return code;
    Core& core = TheCore();
    if (configId == HttpServiceConfigTimeout)
    {
        const auto* set = static_cast<const HTTP_SERVICE_CONFIG_TIMEOUT_SET*>(configInformation);
        std::lock_guard<CoreMutex> guard(core.lock);
        if (!core.timeouts.erase(set->KeyDesc))
            return ERROR_FILE_NOT_FOUND;
        // Keeps the mirror in step with the map: connections read 0 as unset. The test also keeps
        // the index within the two entries.
        if (set->KeyDesc == IdleConnectionTimeout || set->KeyDesc == HeaderWaitTimeout)
            core.timeoutSeconds[set->KeyDesc] = 0;
        return NO_ERROR;
    }
    if (configId == HttpServiceConfigSSLCertInfo)
    {
        // A binding is found by address and port alone; the hash and the other fields passed in
        // are not compared.
        BindingKey key;
        if (!ReadBindingKey(*static_cast<const HTTP_SERVICE_CONFIG_SSL_SET*>(configInformation), key))
            return ERROR_INVALID_PARAMETER;
        std::lock_guard<CoreMutex> guard(core.lock);
        return core.bindings.erase(key) ? NO_ERROR : ERROR_FILE_NOT_FOUND;
    }
    return ERROR_INVALID_PARAMETER;
}

ULONG HttpCreateRequestQueue(HTTPAPI_VERSION version, PCWSTR name, PSECURITY_ATTRIBUTES, ULONG flags,
                             PHANDLE requestQueueHandle)
{
    // Named and shared queues are not offered.
    if (!VersionSupported(version) || name || flags || !requestQueueHandle)
        return ERROR_INVALID_PARAMETER;
    if (const ULONG injected = TakeInjectedFailure(eCallCreateQueue))
        return injected;
    auto queue = std::make_shared<Queue>();
    // The handle is a plain number used as the key of core.queues, not a pointer to the queue.
    queue->handle = NewHandleValue();
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    core.queues.emplace(queue->handle, queue);
    *requestQueueHandle = ToHandle(queue->handle);
    return NO_ERROR;
}

// The queue stays known: received requests can still be answered and its URLs stay registered, but
// new arrivals get 503. Doing it twice changes nothing more, as the lists are then empty.
ULONG HttpShutdownRequestQueue(HANDLE requestQueueHandle)
{
    AfterUnlock after;
    {
        CallScope scope;
        Core& core = TheCore();
        std::lock_guard<CoreMutex> guard(core.lock);
        std::shared_ptr<Queue> queue = FindQueue(core, requestQueueHandle);
        if (!queue)
            return ERROR_INVALID_HANDLE;
        ShutDown(core, *queue, after);
    }
    after.Run();
    return NO_ERROR;
}

// Shuts the queue down, ends its received requests, removes its URLs and lastly forgets the
// handle. Connections and ports are dealt with after the core's lock is released.
ULONG HttpCloseRequestQueue(HANDLE requestQueueHandle)
{
    AfterUnlock after;
    std::vector<USHORT> closedPorts;
    {
        CallScope scope;
        Core& core = TheCore();
        std::lock_guard<CoreMutex> guard(core.lock);
        std::shared_ptr<Queue> queue = FindQueue(core, requestQueueHandle);
        if (!queue)
            return ERROR_INVALID_HANDLE;
        // Must come before AllShards: it takes shard locks one by one, and they cannot be taken
        // twice by one thread. It also leaves just received requests for the loop below.
        ShutDown(core, *queue, after);
        {
            AllShards shards(core);
            for (RequestShard& shard : core.shards)
            {
                // Collected first, because EndRequest erases from the map that is being searched.
                std::vector<std::shared_ptr<Request>> ending;
                for (const auto& entry : shard.requests)
                    if (entry.second->queue == queue)
                        ending.push_back(entry.second);
                for (const std::shared_ptr<Request>& request : ending)
                {
                    after.abort.push_back(request->peer);
                    EndRequest(shard, request, ERROR_OPERATION_ABORTED);
                }
            }
            queue->io.reset();
        }
        for (auto entry = core.urls.begin(); entry != core.urls.end();)
        {
            if (entry->queue != queue->handle)
            {
                ++entry;
                continue;
            }
            // With two URLs on port 8080 the count goes from 2 to 1 to 0, and just the last step
            // puts the port on the list to close.
            auto& users = core.portUsers[entry->port];
            if (--users.first == 0)
            {
                core.portUsers.erase(entry->port);
                closedPorts.push_back(entry->port);
            }
            entry = core.urls.erase(entry);
        }
        // A thread still blocked in a receive holds its own shared_ptr to the queue, so it can
        // wake and see the shutdown flag after this.
        core.queues.erase(queue->handle);
    }
    for (USHORT port : closedPorts)
        ClosePort(port);
    after.Run();
    return NO_ERROR;
}

// The queue handle is checked before the other arguments. The whole call runs under the core's
// lock, so two threads cannot add the same URL or open the same port side by side.
ULONG HttpAddUrl(HANDLE requestQueueHandle, PCWSTR fullyQualifiedUrl, PVOID reserved)
{
    Core& core = TheCore();
    std::lock_guard<CoreMutex> guard(core.lock);
    std::shared_ptr<Queue> queue = FindQueue(core, requestQueueHandle);
    if (!queue)
        return ERROR_INVALID_HANDLE;
    if (!fullyQualifiedUrl || reserved)
        return ERROR_INVALID_PARAMETER;
    if (const ULONG injected = TakeInjectedFailure(eCallAddUrl))
        return injected;
    ParsedUrl parsed;
    if (!ParseUrl(fullyQualifiedUrl, parsed))
        return ERROR_INVALID_PARAMETER;
    // Compares the texts exactly and across all queues, so a spelling that differs just in case
    // counts as another URL.
    for (const UrlEntry& entry : core.urls)
        if (entry.text == fullyQualifiedUrl)
            return ERROR_ALREADY_EXISTS;
    auto users = core.portUsers.find(parsed.port);
    if (users != core.portUsers.end() && users->second.second != parsed.secure)
        return ERROR_SHARING_VIOLATION;  // the port already serves the other scheme
    // The first URL on a port opens it; later ones share it.
    if (users == core.portUsers.end() && core.listening)
    {
        // Nothing has been registered yet, so a port that cannot be opened leaves the tables
        // unchanged.
        if (const ULONG code = OpenPort(parsed.secure, parsed.host, parsed.port))
            return code;
    }
    // Creates the entry with a count of 0 for a new port.
    auto& count = core.portUsers[parsed.port];
    ++count.first;
    count.second = parsed.secure;
    UrlEntry entry;
    entry.text = fullyQualifiedUrl;
    entry.queue = queue->handle;
    entry.secure = parsed.secure;
    entry.host = parsed.host;
    entry.port = parsed.port;
    entry.path = parsed.path;
    core.urls.push_back(std::move(entry));
    return NO_ERROR;
}

// The text must be the one given to HttpAddUrl and the URL must belong to this queue. Requests
// that were already routed by it are not touched.
ULONG HttpRemoveUrl(HANDLE requestQueueHandle, PCWSTR fullyQualifiedUrl)
{
    // 0 stands for nothing to close; ParseUrl refuses port 0, so no registered URL can have it.
    USHORT closedPort = 0;
    {
        Core& core = TheCore();
        std::lock_guard<CoreMutex> guard(core.lock);
        std::shared_ptr<Queue> queue = FindQueue(core, requestQueueHandle);
        if (!queue)
            return ERROR_INVALID_HANDLE;
        if (!fullyQualifiedUrl)
            return ERROR_INVALID_PARAMETER;
        if (const ULONG injected = TakeInjectedFailure(eCallRemoveUrl))
            return injected;
        auto entry = std::find_if(core.urls.begin(), core.urls.end(), [&](const UrlEntry& url) {
            return url.queue == queue->handle && url.text == fullyQualifiedUrl;
        });
        if (entry == core.urls.end())
            return ERROR_NOT_FOUND;
        auto users = core.portUsers.find(entry->port);
        if (users != core.portUsers.end() && --users->second.first == 0)
        {
            closedPort = entry->port;
            // The iterator is not used again; entry belongs to another container and is still
            // valid for the erase below.
            core.portUsers.erase(users);
        }
        core.urls.erase(entry);
        // With listening off there is no port to close.
        if (closedPort && !core.listening)
            closedPort = 0;
    }
    if (closedPort)
        ClosePort(closedPort);
    return NO_ERROR;
}

// Serves three cases: a known id again, usually with a larger buffer; the next request through a
// completion; and the next request by blocking the caller's thread.
ULONG HttpReceiveHttpRequest(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG, PHTTP_REQUEST requestBuffer,
                             ULONG requestBufferLength, PULONG bytesReturned, LPOVERLAPPED overlapped)
{
    CallScope scope;
    Core& core = TheCore();
    // The synchronous calls and the overlapped ones are aimed at apart.
    const eCallKind kind = overlapped ? eCallReceiveRequestById : eCallReceiveRequest;
    // Once the queue is known: the buffer, then a failure armed for the call.
    const auto admit = [&](const std::shared_ptr<TP_IO>& io) -> ULONG {
        // From here on the fixed part fits, so even a receive that ends in ERROR_MORE_DATA gives
        // the caller the id to ask again with.
        if (!requestBuffer || requestBufferLength < sizeof(HTTP_REQUEST))
            return ERROR_INSUFFICIENT_BUFFER;
        return TakeCallFailure(kind, overlapped, io);
    };
    const auto pendingReceive = [&](const std::shared_ptr<TP_IO>& io) {
        PendingOp op = MakeOp(kind, overlapped, io);
        op.requestBuffer = requestBuffer;
        op.requestLength = requestBufferLength;
        return op;
    };
    std::shared_ptr<Request> request;
    if (requestId != HTTP_NULL_ID)
    {
        // Again by id: the request's shard alone, unless it is not found.
        RequestShard& shard = ShardOf(core, requestId);
        std::unique_lock<CoreMutex> guard(shard.lock);
        request = FindReceived(shard, requestQueueHandle, requestId);
        if (request)
        {
            // A reference into the queue, good just while the shard's lock is held; the op made
            // from it takes its own share.
            const std::shared_ptr<TP_IO>& io = request->queue->io;
            if (const ULONG answer = admit(io))
                return answer;
            if (overlapped)
            {
                DeliverReceive(pendingReceive(io), request);
                return ERROR_IO_PENDING;
            }
            // The copy needs no lock: the record has not changed since arrival, and the local
            // shared_ptr keeps it alive.
            guard.unlock();
            return FillRecord(*request, requestBuffer, requestBufferLength, bytesReturned);
        }
    }
    // When the id was not found, the shard's lock went with the block above, so taking the core's
    // lock here keeps the order.
    std::unique_lock<CoreMutex> guard(core.lock);
    std::shared_ptr<Queue> queue = FindQueue(core, requestQueueHandle);
    if (!queue)
        return ERROR_INVALID_HANDLE;
    if (const ULONG answer = admit(queue->io))
        return answer;
    // The queue is known, so it is the request that is unknown, already finished, or not yet
    // received.
    if (requestId != HTTP_NULL_ID)
        return ERROR_CONNECTION_INVALID;
    if (queue->shutdown)
        return ERROR_OPERATION_ABORTED;
    if (overlapped)
    {
        PendingOp op = pendingReceive(queue->io);
        if (queue->waiting.empty())
        {
            // Arrive takes the receives from the front, so they are served in the order they were
            // made. Shutting down the queue completes those left.
            queue->idleReceives.push_back(op);
            return ERROR_IO_PENDING;
        }
        request = TakeWaiting(core, *queue);
        DeliverReceive(op, request);
        return ERROR_IO_PENDING;
    }
    // Blocks by design: the queue's shutdown is what ends the wait.
    queue->wake.wait(guard, [&] { return !queue->waiting.empty() || queue->shutdown; });
    // Shutdown goes first and leaves nothing to take, since it also empties the waiting list.
    if (queue->shutdown)
        return ERROR_OPERATION_ABORTED;
    request = TakeWaiting(core, *queue);
    guard.unlock();
    return FillRecord(*request, requestBuffer, requestBufferLength, bytesReturned);
}

// Reads the next part of a received request's body. The peer is told of the call and its answer on
// each path once the request is found.
ULONG HttpReceiveRequestEntityBody(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG flags,
                                   PVOID entityBuffer, ULONG entityBufferLength, PULONG bytesReturned,
                                   LPOVERLAPPED overlapped)
{
    CallScope scope;
    Core& core = TheCore();
    std::unique_lock<CoreMutex> guard;
    std::shared_ptr<Request> request;
    if (const ULONG code = LockReceived(core, requestQueueHandle, requestId, guard, request))
        return code;
    RequestShard& shard = ShardOf(core, requestId);
    // Used just until the lock is released below, because the queue's io may change after that.
    const std::shared_ptr<TP_IO>& io = request->queue->io;
    std::shared_ptr<RequestPeer> peer = request->peer;
    // A request has one slot for body reads, so a second read is refused while one is pending.
    if (!entityBuffer || entityBufferLength == 0 || request->body.active)
    {
        peer->BodyReadCalled(entityBufferLength, flags, ERROR_INVALID_PARAMETER, 0);
        return ERROR_INVALID_PARAMETER;
    }
    const InjectedFailure failure = TakeFailure(eCallReceiveBody);
    if (failure.code && (!failure.onCompletion || !overlapped))
    {
        peer->BodyReadCalled(entityBufferLength, flags, failure.code, 0);
        return failure.code;
    }
    // The failure goes through the completion. The peer is told first of the pending call and then
    // of its end, as with a real read, but it is not asked for data and the body stays unread.
    if (failure.code)
    {
        peer->BodyReadCalled(entityBufferLength, flags, ERROR_IO_PENDING, 0);
        peer->BodyReadCompleted(failure.code, 0);
        Deliver(MakeOp(eCallReceiveBody, overlapped, io), failure.code, 0, nullptr);
        return ERROR_IO_PENDING;
    }
    if (request->bodyEnded)
    {
        peer->BodyReadCalled(entityBufferLength, flags, ERROR_HANDLE_EOF, 0);
        if (bytesReturned)
            *bytesReturned = 0;
        return ERROR_HANDLE_EOF;
    }
    const bool fill = (flags & HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER) != 0;
    if (!overlapped)
    {
        request->body = MakeSyncOp(eCallReceiveBody);
        const uint64_t token = request->body.token;
        // Released while the thread waits, for the same reason as in StartSend.
        guard.unlock();
        struct Answer
        {
            ULONG result;
            std::string data;
            bool ended;
        };
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> future = promise->get_future();
        peer->ReadBody(entityBufferLength, fill, [promise](ULONG result, std::string data, bool ended) {
            promise->set_value(Answer{result, std::move(data), ended});
        });
        Answer answer = future.get();
        guard.lock();
        // The slot no longer holds this read, so the answer is dropped and the caller's buffer is
        // left alone.
        if (!request->body.active || request->body.token != token)
        {
            peer->BodyReadCalled(entityBufferLength, flags, ERROR_OPERATION_ABORTED, 0);
            return ERROR_OPERATION_ABORTED;
        }
        request->body.active = false;
        if (answer.result != NO_ERROR)
        {
            peer->BodyReadCalled(entityBufferLength, flags, answer.result, 0);
            // A failed read ends the whole request, and a send still pending completes with
            // ERROR_CONNECTION_ABORTED.
            EndRequest(shard, request, ERROR_CONNECTION_ABORTED);
            return answer.result;
        }
        if (answer.ended)
            request->bodyEnded = true;
        const size_t bytes = std::min<size_t>(answer.data.size(), entityBufferLength);
        std::memcpy(entityBuffer, answer.data.data(), bytes);
        if (bytesReturned)
            *bytesReturned = static_cast<ULONG>(bytes);
        // Data that comes with the end is returned with NO_ERROR. The next call then answers
        // ERROR_HANDLE_EOF from bodyEnded.
        const ULONG code = bytes == 0 && answer.ended ? ERROR_HANDLE_EOF : NO_ERROR;
        peer->BodyReadCalled(entityBufferLength, flags, code, static_cast<ULONG>(bytes));
        return code;
    }
    PendingOp op = MakeOp(eCallReceiveBody, overlapped, io);
    op.bodyBuffer = entityBuffer;
    op.bodyLength = entityBufferLength;
    op.bodyPeer = peer;
    // Said before ReadBody, so the peer hears of the call before it can hear of its completion.
    peer->BodyReadCalled(entityBufferLength, flags, ERROR_IO_PENDING, 0);
    // Stored before the lock is released, so that OnBodyData finds the read even if the peer
    // answers at once.
    request->body = op;
    const uint64_t token = op.token;
    guard.unlock();
    peer->ReadBody(entityBufferLength, fill, [requestId, token](ULONG result, std::string data, bool ended) {
        OnBodyData(requestId, token, result, std::move(data), ended);
    });
    return ERROR_IO_PENDING;
}

// Copies the response while no lock is held, then finds the request and starts the send. With the
// MORE_DATA flag, HttpSendResponseEntityBody has to follow until a part without it.
ULONG HttpSendHttpResponse(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG flags,
                           PHTTP_RESPONSE httpResponse, PHTTP_CACHE_POLICY, PULONG bytesSent, PVOID, ULONG,
                           LPOVERLAPPED overlapped, PHTTP_LOG_DATA)
{
    // Trailers and response infos are not supported, and a count of unknown headers without an
    // array is refused.
    if (!httpResponse || (flags & ~(HTTP_SEND_RESPONSE_FLAG_MORE_DATA | HTTP_SEND_RESPONSE_FLAG_DISCONNECT)) ||
        httpResponse->Headers.TrailerCount || httpResponse->ResponseInfoCount ||
        (httpResponse->Headers.UnknownHeaderCount && !httpResponse->Headers.pUnknownHeaders))
        return ERROR_INVALID_PARAMETER;
    // The record and everything it points at live on the caller's stack: taken now.
    auto head = std::make_unique<ResponseHead>();
    head->status = httpResponse->StatusCode;
    if (httpResponse->pReason)
        head->reason.assign(httpResponse->pReason, httpResponse->ReasonLength);
    head->version = httpResponse->Version;
    for (int i = 0; i < HttpHeaderResponseMaximum; ++i)
    {
        // The index names the header for the peer. Headers without a value are left out.
        const HTTP_KNOWN_HEADER& known = httpResponse->Headers.KnownHeaders[i];
        if (known.RawValueLength && known.pRawValue)
            head->known.emplace_back(i, std::string(known.pRawValue, known.RawValueLength));
    }
    for (USHORT i = 0; i < httpResponse->Headers.UnknownHeaderCount; ++i)
    {
        const HTTP_UNKNOWN_HEADER& unknown = httpResponse->Headers.pUnknownHeaders[i];
        // An unknown header must have a name, while an empty or missing value is sent as empty.
        if (!unknown.pName || !unknown.NameLength)
            return ERROR_INVALID_PARAMETER;
        head->unknown.emplace_back(std::string(unknown.pName, unknown.NameLength),
                                   unknown.pRawValue ? std::string(unknown.pRawValue, unknown.RawValueLength)
                                                     : std::string());
    }
    std::string data;
    if (const ULONG code = ValidateChunks(httpResponse->EntityChunkCount, httpResponse->pEntityChunks, data))
        return code;

    // The completion is queued when the call's scope ends; a held return comes after it.
    const ULONG answer = [&]() -> ULONG {
        CallScope scope;
        Core& core = TheCore();
        std::unique_lock<CoreMutex> guard;
        std::shared_ptr<Request> request;
        if (const ULONG code = LockReceived(core, requestQueueHandle, requestId, guard, request))
            return code;
        // A request gets one response head; anything more goes through HttpSendResponseEntityBody.
        if (request->headSent || request->send.active)
            return ERROR_INVALID_PARAMETER;
        // A version left at 0.0 is answered with the version the request came with.
        if (head->version.MajorVersion == 0 && head->version.MinorVersion == 0)
            head->version = HTTP_VERSION{request->data.versionMajor, request->data.versionMinor};
        const std::shared_ptr<TP_IO>& io = request->queue->io;
        // Comes before StartSend sets headSent, so after an injected failure the caller can still
        // send a response.
        if (const ULONG answer = TakeCallFailure(eCallSendResponse, overlapped, io))
            return answer;
        return StartSend(ShardOf(core, requestId), guard, request, eCallSendResponse, overlapped, io, flags,
                         std::move(head), std::move(data), bytesSent);
    }();
    // Runs for calls refused inside the lambda too, but not for those whose arguments were refused
    // earlier.
    ParkReturnIfHeld(eCallSendResponse);
    return answer;
}

// Sends a further part of a response whose head has gone out. A call with no chunks and without
// MORE_DATA is allowed and ends the response.
ULONG HttpSendResponseEntityBody(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG flags,
                                 USHORT entityChunkCount, PHTTP_DATA_CHUNK entityChunks, PULONG bytesSent, PVOID,
                                 ULONG, LPOVERLAPPED overlapped, PHTTP_LOG_DATA)
{
    if (flags & ~(HTTP_SEND_RESPONSE_FLAG_MORE_DATA | HTTP_SEND_RESPONSE_FLAG_DISCONNECT))
        return ERROR_INVALID_PARAMETER;
    std::string data;
    if (const ULONG code = ValidateChunks(entityChunkCount, entityChunks, data))
        return code;
    CallScope scope;
    Core& core = TheCore();
    std::unique_lock<CoreMutex> guard;
    std::shared_ptr<Request> request;
    if (const ULONG code = LockReceived(core, requestQueueHandle, requestId, guard, request))
        return code;
    // Needs a head already sent, no final part yet and no send still pending, so the parts go out
    // one at a time and in order.
    if (!request->headSent || request->finalSent || request->send.active)
        return ERROR_INVALID_PARAMETER;
    const std::shared_ptr<TP_IO>& io = request->queue->io;
    if (const ULONG answer = TakeCallFailure(eCallSendBody, overlapped, io))
        return answer;
    return StartSend(ShardOf(core, requestId), guard, request, eCallSendBody, overlapped, io, flags, nullptr,
                     std::move(data), bytesSent);
}

// Gives up a received request: its pending calls complete with ERROR_OPERATION_ABORTED, its id
// becomes unknown and the connection is aborted.
ULONG HttpCancelHttpRequest(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, LPOVERLAPPED overlapped)
{
    std::shared_ptr<RequestPeer> peer;
    ULONG answer = NO_ERROR;
    {
        CallScope scope;
        Core& core = TheCore();
        std::unique_lock<CoreMutex> guard;
        std::shared_ptr<Request> request;
        if (const ULONG code = LockReceived(core, requestQueueHandle, requestId, guard, request))
            return code;
        const InjectedFailure failure = TakeFailure(eCallCancelRequest);
        // A failure meant for the completion passes this point: the request is still cancelled,
        // and the code is reported below as the result of the cancel itself.
        if (failure.code && (!failure.onCompletion || !overlapped))
            return failure.code;
        peer = request->peer;
        EndRequest(ShardOf(core, requestId), request, ERROR_OPERATION_ABORTED);
        if (overlapped)
        {
            // Queued after the completions of the ended calls, in the same deferred list. Without
            // an armed failure the code is 0, which is NO_ERROR.
            Deliver(MakeOp(eCallCancelRequest, overlapped, request->queue->io), failure.code, 0, nullptr);
            answer = ERROR_IO_PENDING;
        }
    }
    // Called once the lock is released, through a pointer copied before the request was ended.
    peer->Abort();
    return answer;
}
