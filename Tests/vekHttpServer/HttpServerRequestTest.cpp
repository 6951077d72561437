// The HTTP Server API back-end's request road, dispatch, response and completion record,
// through the platform layer's test driver.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>

#include "QxcrtTestSupport.h"
#include "SecureServerTestSupport.h"

namespace driver = WindowsPlatformDriver;
using vektest::KeyFile;
using vektest::LambdaListener;
using vektest::RespondText;
using vektest::TestKeyMaterial;

namespace
{
// Bounds the waits that should succeed. It is also how long Exchange blocks when a request gets no
// end, so requests whose end the layer is not told of are injected directly.
constexpr std::chrono::milliseconds c_deadline{10000};

// A secure server over a store with one good certificate, with an audit probe.
class SecureRoad
{
public:
    explicit SecureRoad(HttpServer::RestPolicy rest = HttpServer::RestEnabled,
                        HttpServer::PreHandleCrossOriginIF* crossOrigin = nullptr)
        : m_port(vektest::FreeLoopbackPort())
    {
        m_store.Add({"a"});
        m_server = HttpServer::CreateOne(L"https://127.0.0.1", m_port, rest, 30, 30, &m_logger, crossOrigin, &m_audit, 1);
        m_server->StartSecureServer(L"MY", L"", 2);
        if (!m_server->IsRunning())
            throw std::runtime_error("secure server did not start");
    }
    ~SecureRoad()
    {
        m_server->StopServer();
        // Every start of a thread-pool call was matched by its completion or a cancel.
        const driver::ThreadpoolIoPairing pairing = driver::ThreadpoolIoBalance();
        EXPECT_EQ(pairing.endsWithoutStart, 0u);
        EXPECT_EQ(pairing.startsLeftOpen, 0u);
    }

    const SmartPtr<HttpServer>& Server() const { return m_server; }
    int Port() const { return m_port; }
    vektest::RecordingLogger& Logger() { return m_logger; }
    vektest::RecordingAudit& Audit() { return m_audit; }

    driver::InjectedRequest Request(const std::string& verb, const std::string& target) const
    {
        driver::InjectedRequest request;
        request.verb = verb;
        request.url = "https://127.0.0.1:" + std::to_string(m_port) + target;
        return request;
    }
    // Injects the request and waits for its end.
    driver::CapturedResponse Exchange(const driver::InjectedRequest& request, uint64_t* injected = nullptr)
    {
        const uint64_t id = driver::InjectRequest(request);
        if (injected)
            *injected = id;
        EXPECT_TRUE(driver::WaitForResponse(id, c_deadline)) << request.url;
        return driver::Response(id);
    }
    // The audit is called by the context's end, right after the last send completed.
    std::vector<vektest::RecordingAudit::Call> WaitForAudits(size_t count)
    {
        const auto until = std::chrono::steady_clock::now() + c_deadline;
        while (m_audit.Calls().size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_audit.Calls();
    }
    // The audit of the one request to path; audits come in the order their contexts end.
    vektest::RecordingAudit::Call WaitForAuditOf(const std::string& path)
    {
        const auto until = std::chrono::steady_clock::now() + c_deadline;
        for (;;)
        {
            std::vector<vektest::RecordingAudit::Call> matching;
            for (const auto& call : m_audit.Calls())
                if (call.path == path)
                    matching.push_back(call);
            if (matching.size() == 1)
                return matching[0];
            if (matching.size() > 1 || std::chrono::steady_clock::now() >= until)
            {
                ADD_FAILURE() << matching.size() << " audits of " << path;
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    // Members are destroyed in reverse order, so the server declared last goes before the store,
    // logger and audit it uses.
    vektest::CertificateStore m_store;
    vektest::RecordingLogger m_logger;
    vektest::RecordingAudit m_audit;
    int m_port;
    SmartPtr<HttpServer> m_server;
};

// Looks up a header by its HTTP_HEADER_ID. The text "(none)" marks an absent header and keeps it
// distinct from one sent with an empty value.
std::string KnownHeader(const driver::CapturedResponse& response, int index)
{
    for (const auto& [id, value] : response.knownHeaders)
        if (id == index)
            return value;
    return "(none)";
}

// Looks up a header that was sent by name. The comparison is exact in letter case, and the first
// match is returned.
std::string UnknownHeader(const driver::CapturedResponse& response, const std::string& name)
{
    for (const auto& [key, value] : response.unknownHeaders)
        if (key == name)
            return value;
    return "(none)";
}

// Holds copies of the message's fields, so they can be examined after the handler has returned and
// the message is gone.
struct SeenRequest
{
    std::string verb, url, resource, body;
    HttpMessage::HeaderList arguments;
    StandardHeaderMap headers;
    uint64_t connectionId = 0, requestId = 0;
};

// Keeps what the handler saw of the last request and answers "ok".
LambdaListener::Handler Recorder(SeenRequest& seen, std::mutex& lock)
{
    // The handler runs on a server thread and captures both arguments by reference, so tests
    // declare them before the listener. Readers take the same lock, which also makes them wait
    // until the handler has finished recording.
    return [&seen, &lock](SmartPtr<HttpMessage>& message) {
        std::lock_guard<std::mutex> hold(lock);
        seen.verb = message->GetRequestVerbAsString();
        seen.url = message->GetRequestURL();
        seen.resource = message->GetRequestedResource();
        seen.body = message->AccessRequestBody()->ToString();
        seen.arguments = message->GetRequestArguments();
        seen.headers = message->m_requestHeaders;
        seen.connectionId = message->m_connectionId;
        seen.requestId = message->m_requestId;
        RespondText(message, "ok");
    };
}

// Follows one request with escapes, special headers and a body in two pieces through to the
// handler, the audit and the log.
TEST(SecureRequestRoad, TheReceivedRequestBecomesTheMessageTheHandlerSees)
{
    SecureRoad road;
    SeenRequest seen;
    std::mutex lock;
    // Registered for /api and accepting paths below it, so the request for /api/items/7 reaches it
    // by walking up, with /items/7 left over as the resource.
    LambdaListener listener(L"/api", Recorder(seen, lock), HttpListener::RestEnabled);
    ASSERT_TRUE(listener.Register(road.Server()));

    auto request = road.Request("VEKMAP", "/api/items%2F7?a=1&x=%26y");
    // Four kinds of header: one the platform knows by id, which is listed under the name of its
    // constant; one without a value, which is dropped; one unknown, which keeps its name; and the
    // user agent, which the audit reports.
    request.headers = {{"Translate", "f"}, {"X-Empty", ""}, {"X-Custom", "custom"}, {"User-Agent", "tester/1"}};
    request.bodyPieces = {"hello ", "body"};
    uint64_t injected = 0;
    const auto response = road.Exchange(request, &injected);
    EXPECT_EQ(response.statusCode, 200);

    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen.verb, "VEKMAP");
    // The request URL is the decoded full URL without its query; the walk up uses the decoded path.
    EXPECT_EQ(seen.url, "https://127.0.0.1:" + std::to_string(road.Port()) + "/api/items/7");
    EXPECT_EQ(seen.resource, "/items/7");
    EXPECT_EQ(seen.body, "hello body");
    // The query is decoded before it is split. "a=1&x=%26y" becomes "a=1&x=&y", so the escaped
    // ampersand acts as a separator: x ends up empty and y becomes an argument of its own, with
    // its name as its value.
    const HttpMessage::HeaderList arguments{{"a", "1"}, {"x", ""}, {"y", "y"}};
    EXPECT_EQ(seen.arguments, arguments);
    EXPECT_EQ(seen.headers.count("HttpHeaderTranslate"), 1u);
    EXPECT_EQ(seen.headers.count("Translate"), 0u);
    EXPECT_EQ(seen.headers.count("X-Empty"), 0u);
    EXPECT_EQ(seen.headers.count("X-Custom"), 1u);
    EXPECT_EQ(seen.requestId, driver::RequestIdOf(injected));

    const auto audits = road.WaitForAudits(1);
    ASSERT_EQ(audits.size(), 1u);
    const auto& audit = audits[0];
    EXPECT_EQ(audit.connectionId, seen.connectionId);
    EXPECT_EQ(audit.requestId, seen.requestId);
    EXPECT_EQ(audit.clientAddress, "127.0.0.1");
    EXPECT_EQ(audit.userAgent, "tester/1");
    EXPECT_EQ(audit.scheme, "HTTPS");
    EXPECT_EQ(audit.versionMajor, 1);
    EXPECT_EQ(audit.versionMinor, 1);
    // The audit and the log wrap a verb outside the known set in Unknown(...), while the handler
    // sees the bare verb.
    EXPECT_EQ(audit.verb, "Unknown(VEKMAP)");
    EXPECT_EQ(audit.path, "/api/items/7");
    EXPECT_EQ(audit.query, "a=1&x=&y");
    EXPECT_EQ(audit.statusText, "OK");
    EXPECT_GE(audit.total, 0.0f);
    EXPECT_GE(audit.netProcess, 0.0f);
    EXPECT_EQ(audit.external, 0.0f);
    EXPECT_FALSE(audit.failed);
    EXPECT_TRUE(road.Logger().WaitForContaining("timing Request 'Unknown(VEKMAP)': '/api/items/7' - status 200 -  recorded "));
}

TEST(SecureRequestRoad, EachRequestWritesOneCompletionRecordWithItsTimings)
{
    SecureRoad road;
    LambdaListener listener(L"/t", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, "ok");
        message->m_externalTime = 0.5f;
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    road.Exchange(road.Request("GET", "/t?q=1"));
    road.Exchange(road.Request("GET", "/t/missing"));
    const auto handledAudit = road.WaitForAuditOf("/t");
    const auto missingAudit = road.WaitForAuditOf("/t/missing");
    // The handler said it waited half a second elsewhere: more than it took in all.
    EXPECT_EQ(handledAudit.external, 0.5f);
    EXPECT_EQ(handledAudit.netProcess, 0.0f);
    EXPECT_EQ(handledAudit.query, "q=1");
    EXPECT_EQ(missingAudit.statusText, "Not Found");
    EXPECT_EQ(missingAudit.netProcess, 0.0f);
    EXPECT_EQ(missingAudit.totalLessProcess, missingAudit.total);

    const std::regex handled("timing Request 'GET': '/t' - status 200 -  recorded [0-9.]+ s \\(ServerOverhead: "
                             "-?[0-9.]+ s, ProcessTime 0\\.000000 s, ExternalTime: 0\\.500000 s, EndTick: [0-9]+\\)");
    const std::regex missing("timing Request 'GET': '/t/missing' - status 404 - recorded [0-9.]+ s \\(ServerOverhead: "
                             "0 s, ProcessTime 0 s, ExternalTime: 0 s, EndTick: [0-9]+\\)");
    size_t records = 0, handledRecords = 0, missingRecords = 0;
    for (const auto& line : road.Logger().Lines())
    {
        records += line.rfind("timing ", 0) == 0;
        handledRecords += std::regex_match(line, handled);
        missingRecords += std::regex_match(line, missing);
    }
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(handledRecords, 1u);
    EXPECT_EQ(missingRecords, 1u);
}

// The query as sent, without its question mark, and the name and value pairs in the order the
// handler should see them.
struct QueryCase
{
    const char* query;
    HttpMessage::HeaderList arguments;
};

TEST(SecureRequestRoad, TheQuerySplitsIntoArgumentsAfterDecoding)
{
    // "a=1&&b" has an empty middle part, which gives an empty pair, and a bare b, whose name is
    // also its value. An empty part at the end is dropped, so "a&" gives one pair and "&" gives
    // one empty pair. Parts split at their first equals sign: "x=1=2" gives x and "1=2", and
    // "%3D=v" decodes to "==v", giving an empty name and "=v".
    const QueryCase cases[] = {
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", "b"}}},
        {"a&", {{"a", "a"}}},
        {"", {}},
        {"x=1=2", {{"x", "1=2"}}},
        {"%3D=v&k%3Dw", {{"", "=v"}, {"k", "w"}}},
        {"&", {{"", ""}}},
    };
    SecureRoad road;
    SeenRequest seen;
    std::mutex lock;
    LambdaListener listener(L"/q", Recorder(seen, lock));
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto& c : cases)
    {
        // The empty case sends no question mark at all, so it tests a URL without a query.
        const std::string target = std::string("/q") + (*c.query ? "?" : "") + c.query;
        EXPECT_EQ(road.Exchange(road.Request("GET", target)).statusCode, 200) << c.query;
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(seen.arguments, c.arguments) << c.query;
    }
}

TEST(SecureRequestRoad, TheRemoteAddressIsGivenForBothFamilies)
{
    SecureRoad road;
    LambdaListener listener(L"/r", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    size_t count = 0;
    for (const char* address : {"192.168.7.9", "::1", "fe80::1:2"})
    {
        auto request = road.Request("GET", "/r");
        request.remoteAddress = address;
        road.Exchange(request);
        // The audit follows the answer: the next request waits for it.
        const auto audits = road.WaitForAudits(++count);
        ASSERT_EQ(audits.size(), count) << address;
        EXPECT_EQ(audits.back().clientAddress, address);
    }
}

// A server policy and the status expected for a path that lies two levels below the listener's.
struct WalkCase
{
    HttpServer::RestPolicy policy;
    USHORT status;
};

TEST(SecureRequestRoad, OnlyTheRestPolicyOneWalksUpThePath)
{
    const WalkCase cases[] = {
        {HttpServer::RestDisabled, 404}, {HttpServer::RestEnabled, 200}, {static_cast<HttpServer::RestPolicy>(2), 404}};
    for (const auto& c : cases)
    {
        SecureRoad road(c.policy);
        SeenRequest seen;
        std::mutex lock;
        LambdaListener listener(L"/api", Recorder(seen, lock), HttpListener::RestEnabled);
        ASSERT_TRUE(listener.Register(road.Server()));
        EXPECT_EQ(road.Exchange(road.Request("GET", "/api/x/y")).statusCode, c.status) << c.policy;
        EXPECT_EQ(road.Exchange(road.Request("GET", "/API")).statusCode, 200) << c.policy;
        EXPECT_EQ(road.WaitForAuditOf("/api/x/y").statusText, c.status == 200 ? "OK" : "Not Found") << c.policy;
        EXPECT_EQ(road.WaitForAuditOf("/API").statusText, "OK") << c.policy;
    }
}

// The layer keeps two URLs here, but the back-end's own table ignores letter case and has room for
// one of the listeners. The later registration takes the entry.
TEST(SecureRequestRoad, TheUriTableKeepsTheListenerRegisteredLastUnderAnyLetterCase)
{
    SecureRoad road;
    LambdaListener lower(L"/case", [](SmartPtr<HttpMessage>& message) { RespondText(message, "lower"); });
    LambdaListener upper(L"/CASE", [](SmartPtr<HttpMessage>& message) { RespondText(message, "upper"); });
    ASSERT_TRUE(lower.Register(road.Server()));
    ASSERT_TRUE(upper.Register(road.Server()));
    // The request spells the path like the first listener and still reaches the second.
    EXPECT_EQ(road.Exchange(road.Request("GET", "/case")).body, "upper");
    // Removing the one that lost the entry leaves the other reachable.
    EXPECT_TRUE(lower.Remove(road.Server()));
    // Removal has to check whose entry it is about to delete. Going by the path alone would have
    // removed the second listener's entry together with the first.
    EXPECT_EQ(road.Exchange(road.Request("GET", "/Case")).body, "upper");
    EXPECT_TRUE(upper.Remove(road.Server()));
}

// Checks how a response is divided into send calls, and which headers the back-end insists on
// setting itself.
TEST(SecureResponse, GoesOutAsHeadersThenPiecesOfAtMost64KiB)
{
    SecureRoad road;
    // 131172 bytes: two full pieces of 65536 and a rest of 100.
    const std::string large(2 * 65536 + 100, 'z');
    LambdaListener listener(L"/big", [&](SmartPtr<HttpMessage>& message) {
        RespondText(message, large);
        // Server, Date and Content-Length belong to the back-end. The handler's values must be
        // replaced and must not go out as additional unknown headers either; X-Handler shows that
        // other headers pass through.
        message->AddResponseHeader("Server", "mine");
        message->AddResponseHeader("Date", "yesterday");
        message->AddResponseHeader("Content-Length", "1");
        message->AddResponseHeader("X-Handler", "yes");
    });
    LambdaListener empty(L"/empty", [](SmartPtr<HttpMessage>& message) { message->Respond(eHttpStatusCode_NoContent); });
    ASSERT_TRUE(listener.Register(road.Server()));
    ASSERT_TRUE(empty.Register(road.Server()));

    const auto response = road.Exchange(road.Request("GET", "/big"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, large);
    ASSERT_EQ(response.calls.size(), 4u);
    // Flags and body bytes per call. The first call sends headers alone, then come the three
    // pieces. Flag 2 is on each call that has another one after it, and the last call has 0.
    const std::vector<std::pair<ULONG, uint64_t>> expected{{2, 0}, {2, 65536}, {2, 65536}, {0, 100}};
    for (size_t index = 0; index < expected.size(); ++index)
    {
        EXPECT_EQ(response.calls[index].kind, index == 0 ? driver::CallKind::SendResponse : driver::CallKind::SendBody);
        EXPECT_EQ(response.calls[index].flags, expected[index].first) << index;
        EXPECT_EQ(response.calls[index].bytes, expected[index].second) << index;
    }
    EXPECT_EQ(KnownHeader(response, HttpHeaderServer), "Tessaly Http System Server 1.1");
    EXPECT_EQ(KnownHeader(response, HttpHeaderContentLength), std::to_string(large.size()));
    // Only the form is checked, since the time itself varies.
    EXPECT_TRUE(std::regex_match(KnownHeader(response, HttpHeaderDate),
                                 std::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
        << KnownHeader(response, HttpHeaderDate);
    EXPECT_EQ(UnknownHeader(response, "X-Handler"), "yes");
    EXPECT_EQ(UnknownHeader(response, "Content-Type"), "text/plain; charset=utf-8");
    for (const auto& [name, value] : response.unknownHeaders)
        EXPECT_TRUE(name != "Server" && name != "Date" && name != "Content-Length") << name;

    const auto nothing = road.Exchange(road.Request("GET", "/empty"));
    EXPECT_EQ(nothing.statusCode, 204);
    ASSERT_EQ(nothing.calls.size(), 1u);
    // With no body the header send is also the last call, so it carries no flag 2.
    EXPECT_EQ(nothing.calls[0].flags, 0u);
    EXPECT_EQ(KnownHeader(nothing, HttpHeaderContentLength), "0");
}

// Whichever send fails, and however the failure arrives, the request is cancelled and its audit is
// marked as failed. The context must end even when the cancel itself is refused.
TEST(SecureResponse, AFailedSendCancelsTheRequestAndAuditsItFailed)
{
    struct Case
    {
        const char* name;
        driver::CallKind kind;
        driver::FailWhen when;
        bool cancelFails;
    };
    const Case cases[] = {
        {"header send at once", driver::CallKind::SendResponse, driver::FailWhen::AtOnce, false},
        {"header send on completion", driver::CallKind::SendResponse, driver::FailWhen::OnCompletion, false},
        {"body send at once", driver::CallKind::SendBody, driver::FailWhen::AtOnce, false},
        {"body send on completion", driver::CallKind::SendBody, driver::FailWhen::OnCompletion, false},
        {"a cancel that cannot start", driver::CallKind::SendBody, driver::FailWhen::AtOnce, true},
    };
    // One server serves all the cases, so a context that got stuck in one case would show up in
    // the next. The audits therefore accumulate and count grows with them.
    SecureRoad road;
    // The body must not be empty, because otherwise SendBody would not be called and the failures
    // aimed at it would stay armed.
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "some body"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    size_t count = 0;
    for (const auto& c : cases)
    {
        driver::FailNextCall(c.kind, 1236, c.when);
        if (c.cancelFails)
            driver::FailNextCall(driver::CallKind::CancelRequest, 1229, driver::FailWhen::AtOnce);
        uint64_t injected = 0;
        // Without a cancel the layer is never told; the context ends all the same.
        if (c.cancelFails)
            injected = driver::InjectRequest(road.Request("GET", "/x"));
        else
            road.Exchange(road.Request("GET", "/x"), &injected);
        // The audit is the sign that the context has ended, and it comes in each case, also where
        // the layer reports no end of the request.
        const auto audits = road.WaitForAudits(++count);
        ASSERT_EQ(audits.size(), count) << c.name;
        EXPECT_TRUE(audits.back().failed) << c.name;
        EXPECT_EQ(driver::Response(injected).cancelled, !c.cancelFails) << c.name;
    }
    // The road is still open.
    EXPECT_EQ(road.Exchange(road.Request("GET", "/x")).statusCode, 200);
}

// A failed read of the body does not fail the request as a whole: the client still gets a complete
// 500 response with a fixed text.
TEST(SecureRequestRoad, ABodyThatCannotBeReadIsAnswered500WithoutTheHandler)
{
    SecureRoad road;
    // Atomic because the handler would run on a server thread while the test reads the counter on
    // its own.
    std::atomic<int> handled{0};
    LambdaListener listener(L"/x", [&](SmartPtr<HttpMessage>& message) {
        ++handled;
        RespondText(message, "ok");
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto when : {driver::FailWhen::AtOnce, driver::FailWhen::OnCompletion})
    {
        driver::FailNextCall(driver::CallKind::ReceiveBody, 1236, when);
        auto request = road.Request("POST", "/x");
        request.bodyPieces = {"payload"};
        const auto response = road.Exchange(request);
        EXPECT_EQ(response.statusCode, 500);
        EXPECT_EQ(response.body, "The request body could not be read");
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(road.Logger().CountContaining("the request body could not be read [Error: 1236]"), 2u);
}

// A body of 1 MiB, which is 16 times 65536, is read in pieces of fixed size and put together
// before the handler sees it.
TEST(SecureRequestRoad, ALargeBodyArrivesWholeThroughPieces)
{
    SecureRoad road;
    SeenRequest seen;
    std::mutex lock;
    LambdaListener listener(L"/upload", Recorder(seen, lock));
    ASSERT_TRUE(listener.Register(road.Server()));
    const std::string body(1 << 20, 'b');
    auto request = road.Request("POST", "/upload");
    // The pieces of 300000 and 748576 bytes do not line up with the reads: the fifth read starts
    // at 262144 and takes bytes from both. The reads are full even so.
    request.bodyPieces = {body.substr(0, 300000), body.substr(300000)};
    uint64_t injected = 0;
    EXPECT_EQ(road.Exchange(request, &injected).statusCode, 200);
    const auto response = driver::Response(injected);
    EXPECT_EQ(response.bodyBytesRead, body.size());
    // Sixteen full pieces, then a read that meets the end.
    ASSERT_EQ(response.bodyReads.size(), 17u);
    for (size_t index = 0; index < response.bodyReads.size(); ++index)
    {
        const auto& read = response.bodyReads[index];
        EXPECT_EQ(read.asked, 65536u) << index;
        EXPECT_EQ(read.flags, 1u) << index;
        const bool last = index == 16;
        EXPECT_EQ(read.bytes, last ? 0u : 65536u) << index;
        // The end may be reported by the call itself or by its completion, so 38 is looked for in
        // both places.
        EXPECT_TRUE(last ? (read.answer == 38 || read.completion == 38) : read.answer != 38) << index;
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen.body, body);
}

// A path that cannot be decoded does not reach a handler. The body is still read in full before
// the answer goes out.
TEST(SecureRequestRoad, APathThatIsNotUtf8IsAnswered500AfterItsBody)
{
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a valid continuation byte.
    auto request = road.Request("POST", "/x/%C3%28");
    request.bodyPieces = {"after the path"};
    uint64_t injected = 0;
    const auto response = road.Exchange(request, &injected);
    EXPECT_EQ(response.statusCode, 500);
    // All 14 bytes of the body were consumed although the request had already been found faulty.
    EXPECT_EQ(driver::Response(injected).bodyBytesRead, 14u);
    EXPECT_EQ(road.Exchange(road.Request("GET", "/x")).statusCode, 200);
}

// The HTTP Server API stores header lengths, the reason length and the number of unknown headers
// in 16 bits. Values over 65535 would wrap, so such a response is replaced by a 500 that says why.
TEST(SecureResponse, WhatTheRecordCannotCarryIsAnswered500AndLogged)
{
    struct Case
    {
        const char* name;
        // Alters the finished response of the handler; it runs after RespondText, so the response
        // is valid up to that point.
        std::function<void(SmartPtr<HttpMessage>&)> spoil;
    };
    const Case cases[] = {
        {"a long header value", [](SmartPtr<HttpMessage>& m) { m->AddResponseHeader("X-Long", std::string(70000, 'v')); }},
        {"a long header name", [](SmartPtr<HttpMessage>& m) { m->AddResponseHeader(std::string(70000, 'n'), "v"); }},
        {"a long reason", [](SmartPtr<HttpMessage>& m) { m->m_statusText = std::string(70000, 'r'); }},
        {"too many headers",
         [](SmartPtr<HttpMessage>& m) {
             // 65536 headers are one more than a 16-bit count can hold, even before Content-Type
             // is added.
             for (int index = 0; index < 65536; ++index)
                 m->AddResponseHeader("X-Many", "v");
         }},
    };
    SecureRoad road;
    // Read by the handler on a server thread. Setting it between exchanges works because Exchange
    // waits for the end of one request before the next is injected.
    const Case* current = nullptr;
    LambdaListener listener(L"/x", [&](SmartPtr<HttpMessage>& message) {
        RespondText(message, "ok");
        current->spoil(message);
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto& c : cases)
    {
        current = &c;
        const auto response = road.Exchange(road.Request("GET", "/x"));
        EXPECT_EQ(response.statusCode, 500) << c.name;
        EXPECT_EQ(response.body.rfind("The response cannot be sent: ", 0), 0u) << c.name;
        // The replacement starts from an empty header list; had the handler's headers been kept,
        // the 500 could not be sent either.
        EXPECT_EQ(response.unknownHeaders.size(), 1u) << c.name; // the error's Content-Type
    }
    EXPECT_EQ(road.Logger().CountContaining("- the response cannot be sent: "), 4u);
}

// Removal must not return while the handler is running, because the caller may destroy the
// listener right after it.
TEST(SecureRequestRoad, RemovalWaitsForAHandlerThatStillRuns)
{
    SecureRoad road;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    LambdaListener listener(L"/slow", [&](SmartPtr<HttpMessage>& message) {
        // A promise can be set once. A second request reaching this handler would throw here, so
        // the final request relies on the listener being gone.
        entered.set_value();
        // The wait is bounded so that the handler ends even if the test leaves early without
        // releasing it.
        released.wait_for(c_deadline);
        RespondText(message, "done");
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    const uint64_t injected = driver::InjectRequest(road.Request("GET", "/slow"));
    ASSERT_EQ(entered.get_future().wait_for(c_deadline), std::future_status::ready);
    auto removal = std::async(std::launch::async, [&] { return listener.Remove(road.Server()); });
    // The handler is known to have been entered, so a timeout here means that removal is really
    // waiting for it.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(removal.wait_for(c_deadline), std::future_status::ready);
    EXPECT_TRUE(removal.get());
    ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline));
    // The response of the running request is still delivered in full, although its listener was
    // being removed.
    EXPECT_EQ(driver::Response(injected).body, "done");
    // Gone from the tables: the next request finds no listener.
    EXPECT_EQ(road.Exchange(road.Request("GET", "/slow")).statusCode, 404);
}

// The stop begins while the last body piece is held, so the request ends in the middle of it. The
// record then gives HTTP as the scheme, although the request came in over https.
TEST(SecureRequestRoad, ARequestThatEndsDuringTheStopIsAuditedAsHttp)
{
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    driver::HoldNextCompletion(driver::CallKind::SendBody);
    const uint64_t injected = driver::InjectRequest(road.Request("GET", "/x"));
    ASSERT_TRUE(driver::WaitUntilHeld(driver::CallKind::SendBody, c_deadline));
    EXPECT_TRUE(listener.Remove(road.Server()));
    auto stopped = std::async(std::launch::async, [&] { road.Server()->StopServer(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    driver::ReleaseHeld(driver::CallKind::SendBody);
    ASSERT_EQ(stopped.wait_for(c_deadline), std::future_status::ready);
    EXPECT_TRUE(driver::Response(injected).complete);
    // No polling is needed: StopServer returns after the last context has ended, and the audit is
    // part of that end.
    const auto audits = road.Audit().Calls();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].scheme, "HTTP");
    EXPECT_FALSE(audits[0].failed);
}

// An exception from a handler is caught by the back-end, and its text becomes the body of the 500.
TEST(SecureRequestRoad, AHandlerThatThrowsIsAnswered500AndLeavesTheGate)
{
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>&) { throw std::runtime_error("handler failed"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    const auto response = road.Exchange(road.Request("GET", "/x"));
    EXPECT_EQ(response.statusCode, 500);
    EXPECT_EQ(response.body, "handler failed");
    // Would block if the exception had skipped the departure from the gate, since removal waits
    // until no request is inside.
    EXPECT_TRUE(listener.Remove(road.Server()));
}

// The last request context uses the back-end until it ends, while the stop allows the back-end to
// be deleted. The context must therefore be finished with it before it signals its end.
TEST(SecureRequestRoad, TheLastContextLetsGoOfTheBackEndBeforeItCanBeDeleted)
{
    vektest::CertificateStore store;
    store.Add({"a"});
    vektest::RecordingLogger logger;
    // Repeated because the outcome depends on timing: the request may be at a different point each
    // time the stop arrives.
    for (int round = 0; round < 20; ++round)
    {
        const int port = vektest::FreeLoopbackPort();
        auto server = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger,
                                            nullptr, nullptr, 1);
        server->StartSecureServer(L"MY", L"", 2);
        ASSERT_TRUE(server->IsRunning());
        LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
        ASSERT_TRUE(listener.Register(server));
        driver::InjectedRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
        // The answer is deliberately not awaited, so that the request overlaps with the removal
        // and the stop. The server pointer goes out of scope at the end of the round.
        driver::InjectRequest(request);
        // Stopped and deleted while the request may still be finishing.
        EXPECT_TRUE(listener.Remove(server));
        server->StopServer();
    }
}

// A request whose receive fails has no verb, path or query to report, yet it still gets an audit
// and a timing line, with Unknown in their place.
TEST(SecureRequestRoad, AReceiveThatFailsOnCompletionIsRecordedAsUnknown)
{
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    driver::FailNextCall(driver::CallKind::ReceiveRequestById, 1236, driver::FailWhen::OnCompletion);
    driver::InjectRequest(road.Request("GET", "/x"));
    // Waiting for the audit replaces waiting for a response, which this request does not get in
    // the regular way.
    const auto audits = road.WaitForAudits(1);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].verb, "Unknown");
    EXPECT_EQ(audits[0].path, "Unknown");
    EXPECT_EQ(audits[0].query, "Unknown");
    EXPECT_EQ(audits[0].statusText, "Internal Server Error");
    EXPECT_TRUE(audits[0].failed);
    EXPECT_TRUE(road.Logger().WaitForContaining("timing Request 'Unknown': 'Unknown' - status 500 - recorded "));
}

// A host logger that throws std::bad_alloc from the lines that contain a text, a number of times.
class ThrowingLogger : public vektest::RecordingLogger
{
public:
    ThrowingLogger(std::string trigger, int throws) : m_trigger(std::move(trigger)), m_throwsLeft(throws) {}
    void LogError(const char* format, ...) override
    {
        char text[4096];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        if (std::strstr(text, m_trigger.c_str()) && m_throwsLeft.fetch_sub(1) > 0)
            throw std::bad_alloc();
        RecordingLogger::LogError("%s", text);
    }

private:
    std::string m_trigger;
    std::atomic<int> m_throwsLeft;
};

TEST(SecureRequestRoad, AStageThatThrowsStillEndsItsRequest)
{
    struct Case
    {
        const char* name;
        const char* trigger;
        int throws;
        bool failBodyRead;
        bool spoilAnswer;
        int status;  // 0: cancelled without an answer
    };
    const Case cases[] = {
        // A body read that throws fails the body as a failed read does.
        {"a body read", "the request body could not be read", 1, true, false, 500},
        // Once the answer is under way, the request is cancelled.
        {"the answer", "the response cannot be sent", 1000, false, true, 0},
    };
    for (const auto& c : cases)
    {
        vektest::CertificateStore store;
        store.Add({"a"});
        ThrowingLogger logger(c.trigger, c.throws);
        vektest::RecordingAudit audit;
        const int port = vektest::FreeLoopbackPort();
        auto server = HttpServer::CreateOne(L"https://127.0.0.1", port, HttpServer::RestEnabled, 30, 30, &logger,
                                            nullptr, &audit, 1);
        server->StartSecureServer(L"MY", L"", 2);
        ASSERT_TRUE(server->IsRunning()) << c.name;
        LambdaListener listener(L"/x", [&](SmartPtr<HttpMessage>& message) {
            RespondText(message, "ok");
            if (c.spoilAnswer)
                message->AddResponseHeader("X-Long", std::string(70000, 'v'));
        });
        ASSERT_TRUE(listener.Register(server)) << c.name;
        if (c.failBodyRead)
            driver::FailNextCall(driver::CallKind::ReceiveBody, 1236, driver::FailWhen::OnCompletion);
        driver::InjectedRequest request;
        request.verb = "POST";
        request.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
        request.bodyPieces = {"payload"};
        const uint64_t injected = driver::InjectRequest(request);
        ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline)) << c.name;
        const auto response = driver::Response(injected);
        EXPECT_EQ(response.cancelled, c.status == 0) << c.name;
        EXPECT_EQ(response.statusCode, c.status) << c.name;
        EXPECT_TRUE(logger.WaitForContaining("An HTTP request stage failed: std::bad_alloc")) << c.name;
        EXPECT_TRUE(listener.Remove(server)) << c.name;
        auto stopped = std::async(std::launch::async, [&] { server->StopServer(); });
        ASSERT_EQ(stopped.wait_for(c_deadline), std::future_status::ready) << c.name;
        const auto audits = audit.Calls();
        ASSERT_EQ(audits.size(), 1u) << c.name;
        EXPECT_EQ(audits[0].failed, c.status == 0) << c.name;
        EXPECT_EQ(driver::CountOpenHandles().requests, 0u) << c.name;
    }
}

TEST(SecureRequestRoad, AReceiveByIdThatFailsCancelsTheRequest)
{
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto when : {driver::FailWhen::AtOnce, driver::FailWhen::OnCompletion})
    {
        driver::FailNextCall(driver::CallKind::ReceiveRequestById, 87, when);
        const uint64_t injected = driver::InjectRequest(road.Request("GET", "/x"));
        ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline));
        const auto response = driver::Response(injected);
        EXPECT_TRUE(response.cancelled);
        EXPECT_FALSE(response.headerSent);
    }
    const auto audits = road.WaitForAudits(2);
    ASSERT_EQ(audits.size(), 2u);
    for (const auto& call : audits)
    {
        EXPECT_EQ(call.statusText, "Internal Server Error");
        EXPECT_TRUE(call.failed);
    }
}

// QXCRT bodies.

TEST(SecureQxcrt, EveryAnswerOfAnEncryptedRequestIsEncrypted)
{
    // Gives the server the same key as the cipher below, which plays the client's part. It is set
    // up before the server and stays until after the server is gone.
    KeyFile key(TestKeyMaterial());
    Crypt_AES_256 cipher(TestKeyMaterial());
    SecureRoad road;
    LambdaListener echo(L"/echo", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, "seen:" + message->AccessRequestBody()->ToString());
    });
    ASSERT_TRUE(echo.Register(road.Server()));

    std::string body = "secret";
    cipher.EncryptInPlace(body, 0);
    auto request = road.Request("POST", "/echo");
    // Sent in lower case to show that the value is matched regardless of case. The answer uses the
    // upper-case form.
    request.headers = {{"QXCRT", "aes256"}};
    request.bodyPieces = {body};
    auto response = road.Exchange(request);
    ASSERT_EQ(response.statusCode, 200);
    EXPECT_EQ(UnknownHeader(response, "QXCRT"), "AES256");
    // The length must be that of the encrypted body. It is checked before the decryption below,
    // which changes the captured body in place.
    EXPECT_EQ(KnownHeader(response, HttpHeaderContentLength), std::to_string(response.body.size()));
    cipher.DecryptInPlace(response.body, 0);
    EXPECT_EQ(response.body, "seen:secret");

    // Not found by the back-end (the URL is registered), with an empty body: still marked.
    auto missing = road.Request("GET", "/echo/nowhere");
    missing.headers = {{"QXCRT", "AES256"}};
    response = road.Exchange(missing);
    EXPECT_EQ(response.statusCode, 404);
    // The marker follows the request's header and not the handler, so answers made by the back-end
    // itself carry it as well.
    EXPECT_EQ(UnknownHeader(response, "QXCRT"), "AES256");

    // A body that does not decrypt is the client's fault: 500 with the reason, encrypted.
    request.bodyPieces = {"not encrypted at all"};
    response = road.Exchange(request);
    EXPECT_EQ(response.statusCode, 500);
    EXPECT_EQ(UnknownHeader(response, "QXCRT"), "AES256");
    // Decrypting without an exception shows that the error text was encrypted too and did not go
    // out as plain text under the marker.
    EXPECT_NO_THROW(cipher.DecryptInPlace(response.body, 0));
    EXPECT_EQ(road.Logger().CountContaining("QXCRT request body could not be decrypted"), 1u);
    // Lines of this back-end do not carry the [HTTP2] prefix, also not those about QXCRT bodies.
    for (const auto& line : road.Logger().Lines())
        EXPECT_EQ(line.find("[HTTP2] "), std::string::npos) << line;
}

TEST(SecureQxcrt, AnAnswerThatCannotBeEncryptedIs500InTheClear)
{
    vektest::ScopedEnv noKey(c_bodyEncryptionKeyFileVariable, std::nullopt);
    SecureRoad road;
    LambdaListener listener(L"/x", [](SmartPtr<HttpMessage>& message) { RespondText(message, "answer"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    auto request = road.Request("GET", "/x");
    request.headers = {{"QXCRT", "aes256"}};
    const auto response = road.Exchange(request);
    EXPECT_EQ(response.statusCode, 500);
    EXPECT_EQ(response.body, "QXCRT body encryption is not available on this server");
    EXPECT_EQ(UnknownHeader(response, "QXCRT"), "(none)");
    EXPECT_EQ(road.Logger().CountContaining("QXCRT response body could not be encrypted"), 1u);
    // The secure back-end's lines go out as written, without a prefix.
    EXPECT_EQ(road.Logger().Count("error QXCRT request refused: QXCRT body encryption is not configured: "
                                  "the environment variable VEK_QXCRT_KEY_FILE is not set"),
              1u);
}
// Finer points of the road, each driven to the state it depends on.

// Polls the condition until it holds or the deadline passes.
template <class Condition>
bool WaitUntil(Condition&& condition)
{
    const auto until = std::chrono::steady_clock::now() + c_deadline;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A body read of the request is pending: called, answered 997 and not yet completed.
bool WaitForPendingBodyRead(uint64_t injected, size_t reads)
{
    return WaitUntil([&] {
        const auto response = driver::Response(injected);
        return response.bodyReads.size() == reads && response.bodyReads.back().answer == ERROR_IO_PENDING &&
               !response.bodyReads.back().completed;
    });
}

TEST(SecureBodyEnd, AReadPendingWhenTheBodyEndsCompletesWithTheEndAndTheRequestGoesOn)
{
    struct Case
    {
        const char* name;
        std::string before;  // what arrives before the read that the end completes
        size_t reads;        // that read's number
    };
    const Case cases[] = {
        {"no body before the end", "", 1},
        {"one full piece before the end", std::string(65536, 'f'), 2},
    };
    SecureRoad road;
    SeenRequest seen;
    std::mutex lock;
    LambdaListener listener(L"/up", Recorder(seen, lock));
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto& c : cases)
    {
        auto request = road.Request("POST", "/up");
        request.bodyComplete = false;
        if (!c.before.empty())
            request.bodyPieces = {c.before};
        const uint64_t injected = driver::InjectRequest(request);
        ASSERT_TRUE(WaitForPendingBodyRead(injected, c.reads)) << c.name;
        driver::EndBody(injected);
        ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline)) << c.name;
        const auto response = driver::Response(injected);
        EXPECT_EQ(response.statusCode, 200) << c.name;
        ASSERT_EQ(response.bodyReads.size(), c.reads) << c.name;
        EXPECT_TRUE(response.bodyReads.back().completed) << c.name;
        EXPECT_EQ(response.bodyReads.back().completion, static_cast<ULONG>(ERROR_HANDLE_EOF)) << c.name;
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(seen.body, c.before) << c.name;
    }
    EXPECT_EQ(road.Logger().CountContaining("could not be read"), 0u);
}

// Answers preflights itself and refuses requests from one origin.
class RefusingCrossOrigin : public HttpServer::PreHandleCrossOriginIF
{
public:
    void HandlePreflight(SmartPtr<HttpMessage> message) override
    {
        ++preflights;
        RespondText(message, "preflight");
        message->AddResponseHeader("Access-Control-Allow-Origin", "https://friend.example");
    }
    bool AdmitRequest(SmartPtr<HttpMessage> message) override
    {
        std::string origin;
        GetSingleHeaderValue(message->m_requestHeaders, "Origin", origin);
        return origin != "https://foe.example";
    }
    std::atomic<int> preflights{0};
};

TEST(SecureCrossOrigin, TheHandlerAnswersPreflightsAndRefusesWhatItDoesNotAdmit)
{
    struct Case
    {
        const char* verb;
        const char* origin;
        USHORT status;
        const char* body;
        bool handled;
    };
    const Case cases[] = {
        {"OPTIONS", "https://friend.example", 200, "preflight", false},
        {"GET", "https://foe.example", 500,
         "The server is in a corrupted state. Please contact your system administrator.", false},
        {"GET", "https://friend.example", 200, "ok", true},
    };
    RefusingCrossOrigin crossOrigin;
    SecureRoad road(HttpServer::RestEnabled, &crossOrigin);
    SeenRequest seen;
    std::mutex lock;
    std::atomic<int> handled{0};
    auto record = Recorder(seen, lock);
    LambdaListener listener(L"/co", [&](SmartPtr<HttpMessage>& message) {
        ++handled;
        record(message);
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    for (const auto& c : cases)
    {
        const int before = handled;
        auto request = road.Request(c.verb, "/co");
        request.headers = {{"Origin", c.origin}};
        const auto response = road.Exchange(request);
        EXPECT_EQ(response.statusCode, c.status) << c.verb << " " << c.origin;
        EXPECT_EQ(response.body, c.body) << c.verb << " " << c.origin;
        EXPECT_EQ(handled - before, c.handled ? 1 : 0) << c.verb << " " << c.origin;
    }
    EXPECT_EQ(crossOrigin.preflights, 1);
}

TEST(SecureRequestRoad, AListenerRemovedWhileTheBodyIsStillComingIsNotRun)
{
    SecureRoad road;
    std::atomic<int> handled{0};
    for (int round = 0; round < 10; ++round)
    {
        LambdaListener listener(L"/gone", [&](SmartPtr<HttpMessage>& message) {
            ++handled;
            RespondText(message, "ran");
        });
        ASSERT_TRUE(listener.Register(road.Server()));
        auto request = road.Request("POST", "/gone");
        request.bodyComplete = false;
        request.bodyPieces = {"part"};
        const uint64_t injected = driver::InjectRequest(request);
        // Looked up when it was received; its body keeps it from the handler for now.
        ASSERT_TRUE(WaitForPendingBodyRead(injected, 1)) << round;
        ASSERT_TRUE(listener.Remove(road.Server())) << round;
        driver::EndBody(injected);
        ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline)) << round;
        EXPECT_EQ(driver::Response(injected).statusCode, 404) << round;
    }
    EXPECT_EQ(handled, 0);
}

TEST(SecureRequestRoad, TheRecordSplitsTheTimeOfAHandlerThatTakesAKnownTime)
{
    constexpr auto c_handlerTime = std::chrono::milliseconds(300);
    constexpr float c_external = 0.1f;
    SecureRoad road;
    LambdaListener listener(L"/slow", [&](SmartPtr<HttpMessage>& message) {
        // The time taken is what is measured here, not a wait for an event.
        std::this_thread::sleep_for(c_handlerTime);
        RespondText(message, "ok");
        message->m_externalTime = c_external;
    });
    ASSERT_TRUE(listener.Register(road.Server()));
    EXPECT_EQ(road.Exchange(road.Request("GET", "/slow")).statusCode, 200);
    const auto audit = road.WaitForAuditOf("/slow");
    const float handlerSeconds = std::chrono::duration<float>(c_handlerTime).count();
    EXPECT_GE(audit.total, handlerSeconds);
    EXPECT_EQ(audit.external, c_external);
    // The handler's time less what it spent elsewhere.
    EXPECT_GE(audit.netProcess, handlerSeconds - c_external - 0.001f);
    // The time outside the handler, and the three parts make up the whole.
    EXPECT_GE(audit.totalLessProcess, 0.0f);
    EXPECT_NEAR(audit.totalLessProcess + audit.netProcess + audit.external, audit.total, 0.001f);

    const std::regex record("timing Request 'GET': '/slow' - status 200 -  recorded ([0-9.]+) s \\(ServerOverhead: "
                            "(-?[0-9.]+) s, ProcessTime ([0-9.]+) s, ExternalTime: ([0-9.]+) s, EndTick: [0-9]+\\)");
    size_t records = 0;
    for (const auto& line : road.Logger().Lines())
    {
        std::smatch figures;
        if (!std::regex_match(line, figures, record))
            continue;
        ++records;
        const double total = std::stod(figures[1]), overhead = std::stod(figures[2]),
                     process = std::stod(figures[3]), external = std::stod(figures[4]);
        EXPECT_NEAR(total, audit.total, 1e-5) << line;
        EXPECT_NEAR(overhead, audit.totalLessProcess, 1e-5) << line;
        EXPECT_NEAR(process, audit.netProcess, 1e-5) << line;
        EXPECT_NEAR(external, c_external, 1e-5) << line;
        EXPECT_NEAR(overhead + process + external, total, 1e-5) << line;
    }
    EXPECT_EQ(records, 1u);
}

TEST(SecureRequestRoad, AnHttp10RequestIsRecordedAndAnsweredAsOne)
{
    SecureRoad road;
    LambdaListener listener(L"/old", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(listener.Register(road.Server()));
    auto request = road.Request("GET", "/old");
    request.versionMinor = 0;
    const auto response = road.Exchange(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.version.MajorVersion, 1);
    EXPECT_EQ(response.version.MinorVersion, 0);
    const auto audit = road.WaitForAuditOf("/old");
    EXPECT_EQ(audit.versionMajor, 1);
    EXPECT_EQ(audit.versionMinor, 0);
}

TEST(SecureRequestRoad, TheNotFoundAnswerIsSentWithoutHoldingTheListenerTables)
{
    SecureRoad road;
    LambdaListener known(L"/known", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    LambdaListener other(L"/other", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(known.Register(road.Server()));
    // The sender is kept just past its send, whose completion ends the request meanwhile.
    driver::HoldNextReturn(driver::CallKind::SendResponse);
    // The platform passes it on by its URL's prefix; the back-end finds no listener for it.
    const uint64_t injected = driver::InjectRequest(road.Request("GET", "/known/missing"));
    ASSERT_TRUE(driver::WaitUntilReturnHeld(driver::CallKind::SendResponse, c_deadline));
    ASSERT_TRUE(driver::WaitForResponse(injected, c_deadline));
    EXPECT_EQ(driver::Response(injected).statusCode, 404);
    EXPECT_EQ(road.WaitForAuditOf("/known/missing").statusText, "Not Found");
    // Once the request is over its sender holds nothing of the back-end, which stop may
    // then delete; the tables are free for a registration.
    auto registered = std::async(std::launch::async, [&] { return other.Register(road.Server()); });
    const bool done = registered.wait_for(c_deadline) == std::future_status::ready;
    driver::ReleaseReturn(driver::CallKind::SendResponse);
    ASSERT_TRUE(done);
    EXPECT_TRUE(registered.get());
    EXPECT_EQ(road.Exchange(road.Request("GET", "/other")).statusCode, 200);
}
} // namespace
