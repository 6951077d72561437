/*
 * Exercises the HTTP Server API calls on a request queue, with a driver interface that plays the
 * client and can inject failures and delays. A typical test injects a request, learns its id from
 * Probe, starts overlapped calls on that id and waits in m_log for their completions, then looks
 * at what the driver captured for the client. The log tells completions apart by the address of
 * their OVERLAPPED, so calls to be told apart need one each, and it must live until its completion
 * has run. A test that closes the queue or the threadpool object itself also clears the fixture's
 * member.
 */
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "CoreTestSupport.h"

using namespace coretest;

namespace
{
// Receives request id again into a buffer of its full size; answers the buffer.
std::vector<unsigned char> ReceiveById(HANDLE queue, HTTP_REQUEST_ID id, ULONG size, ULONG expected = NO_ERROR)
{
    // The received record holds pointers into this buffer. Returning the vector moves or elides
    // it, which leaves the storage where it is and the pointers valid; a copy of the vector would
    // still point into the first one.
    std::vector<unsigned char> buffer(size + 64);
    ULONG bytes = 0;
    EXPECT_EQ(HttpReceiveHttpRequest(queue, id, 0, reinterpret_cast<PHTTP_REQUEST>(buffer.data()),
                                     static_cast<ULONG>(buffer.size()), &bytes, nullptr),
              expected);
    return buffer;
}

// The API gives lengths in bytes, so the count is divided by the size of a character. Each
// character is cut to one byte, which suits the ASCII URLs used here.
std::string Narrow(PCWSTR text, USHORT bytes)
{
    std::string narrow;
    for (size_t i = 0; i < bytes / sizeof(wchar_t); ++i)
        narrow.push_back(static_cast<char>(text[i]));
    return narrow;
}
}  // namespace

TEST_F(CoreFixture, EveryPendingCallCompletesExactlyOnceAndNeverInsideTheCall)
{
    const uint64_t injected = driver::InjectRequest(Get("/api/items", {"abc", "de"}));
    const HTTP_REQUEST_ID id = Probe();
    ASSERT_NE(id, 0u);

    // Probe leaves the size of the whole record in m_lastNeeded; the receive by id needs a buffer
    // of that size to succeed.
    std::vector<unsigned char> record(m_lastNeeded);
    OVERLAPPED receive{};
    ASSERT_EQ(Receive(id, receive, record.data(), m_lastNeeded), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&receive));
    EXPECT_EQ(m_log.Of(&receive)[0].result, NO_ERROR);

    char body[16];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, body, sizeof body), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&read));
    // The pieces "abc" and "de" come together in one read: 3 + 2 = 5 bytes, although the buffer
    // has room for 16.
    EXPECT_EQ(m_log.Of(&read)[0].bytes, 5u);

    // Failures at once are followed by nothing.
    OVERLAPPED unknown{};
    // No request has this id, so the refusal is the call's own answer and no completion may
    // follow.
    EXPECT_EQ(ReadBody(id + 1000, unknown, body, sizeof body), ERROR_CONNECTION_INVALID);
    // The failure is used up by the next SendResponse, so the send after that one goes through.
    driver::FailNextCall(driver::CallKind::SendResponse, ERROR_NOT_ENOUGH_MEMORY, driver::FailWhen::AtOnce);
    OVERLAPPED refused{};
    EXPECT_EQ(SendResponse(id, refused, 200, "", 0), ERROR_NOT_ENOUGH_MEMORY);

    OVERLAPPED send{};
    // The flag keeps the response open; the SendBody below, with flags 0, ends it.
    ASSERT_EQ(SendResponse(id, send, 200, "hi", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&send));
    OVERLAPPED last{};
    ASSERT_EQ(SendBody(id, last, "hi", 0), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&last));
    ASSERT_TRUE(driver::WaitForResponse(injected, 5s));

    std::this_thread::sleep_for(100ms);  // room for a stray second completion to show
    // The receive, the read, the send and the last body part make four. The two refused calls add
    // nothing.
    EXPECT_EQ(m_log.Total(), 4u);
    for (OVERLAPPED* overlapped : {&receive, &read, &send, &last})
        EXPECT_EQ(m_log.Of(overlapped).size(), 1u);
    EXPECT_TRUE(m_log.Of(&unknown).empty());
    EXPECT_TRUE(m_log.Of(&refused).empty());
    EXPECT_FALSE(m_log.RanInsideACall());
    EXPECT_EQ(driver::CountOpenHandles().requests, 0u);
}

TEST_F(CoreFixture, AFailureOnCompletionAnswersPendingAndCompletesWithItsCode)
{
    driver::InjectRequest(Get("/api/x", {"body"}));
    const HTTP_REQUEST_ID id = Probe();
    // Unlike a failure at once, this one lets the call answer pending, and the code arrives only
    // with the completion.
    driver::FailNextCall(driver::CallKind::ReceiveBody, ERROR_CONNECTION_ABORTED, driver::FailWhen::OnCompletion);
    char body[8];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, body, sizeof body), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(m_log.Of(&read)[0].result, ERROR_CONNECTION_ABORTED);
}

TEST_F(CoreFixture, TheProbeBlocksUntilARequestArrivesAndHasNoCompletion)
{
    std::promise<HTTP_REQUEST_ID> probed;
    std::future<HTTP_REQUEST_ID> answer = probed.get_future();
    // Probe blocks while the queue is empty, so it needs a thread of its own; otherwise the
    // injection below would never be reached.
    std::thread receiver([&] { probed.set_value(Probe()); });
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    driver::InjectRequest(Get("/api/"));
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    // Probe wrote m_lastNeeded on that thread; joining it puts the write before the read below.
    receiver.join();
    EXPECT_NE(answer.get(), 0u);
    // The bare structure is not enough, because the URL and the other variable data lie behind it.
    EXPECT_GT(m_lastNeeded, sizeof(HTTP_REQUEST));
    std::this_thread::sleep_for(50ms);  // a negative window: the probe has no completion to show
    EXPECT_EQ(m_log.Total(), 0u);
}

TEST_F(CoreFixture, ShutdownWakesTheProbeWhileAReceivedRequestStillReadsAndAnswers)
{
    const uint64_t injected = driver::InjectRequest(Get("/api/a", {"payload"}));
    const HTTP_REQUEST_ID id = Probe();

    std::promise<ULONG> probed;
    std::future<ULONG> answer = probed.get_future();
    std::thread receiver([&] {
        // The bytes are read as an HTTP_REQUEST, whose 64-bit ids and pointers need this
        // alignment; a plain char array does not promise it.
        alignas(8) unsigned char probe[sizeof(HTTP_REQUEST)];
        ULONG bytes = 0;
        probed.set_value(HttpReceiveHttpRequest(m_queue, HTTP_NULL_ID, 0, reinterpret_cast<PHTTP_REQUEST>(probe),
                                                sizeof probe, &bytes, nullptr));
    });
    // Shows that the call is already blocked when the shutdown comes. Otherwise it might start
    // after the shutdown, which is the case tested separately below.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(HttpShutdownRequestQueue(m_queue), NO_ERROR);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    receiver.join();
    EXPECT_EQ(answer.get(), ERROR_OPERATION_ABORTED);

    alignas(8) unsigned char probe[sizeof(HTTP_REQUEST)];
    OVERLAPPED late{};
    // A receive for a new request that starts after the shutdown is refused in its answer instead
    // of being left pending.
    EXPECT_EQ(Async([&] {
                  return HttpReceiveHttpRequest(m_queue, HTTP_NULL_ID, 0, reinterpret_cast<PHTTP_REQUEST>(probe),
                                                sizeof probe, nullptr, &late);
              }),
              ERROR_OPERATION_ABORTED);
    // The queue takes no new requests now, so the driver's client gets 503 without any receive.
    const uint64_t refused = driver::InjectRequest(Get("/api/b"));
    EXPECT_EQ(driver::Response(refused).statusCode, 503);

    char body[32];
    OVERLAPPED read{};
    // Shutdown stops only the intake. The request received before it still delivers its body and
    // accepts a response.
    ASSERT_EQ(ReadBody(id, read, body, sizeof body), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(std::string(body, m_log.Of(&read)[0].bytes), "payload");
    OVERLAPPED send{};
    ASSERT_EQ(SendResponse(id, send, 200, "", 0), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&send));
    ASSERT_TRUE(driver::WaitForResponse(injected, 5s));
    EXPECT_TRUE(driver::Response(injected).complete);

    ASSERT_EQ(HttpCloseRequestQueue(m_queue), NO_ERROR);
    // After the shutdown the handle was still usable; after the close it is not, for this call or
    // for adding a URL.
    EXPECT_EQ(HttpShutdownRequestQueue(m_queue), ERROR_INVALID_HANDLE);
    EXPECT_EQ(HttpAddUrl(m_queue, L"http://*:8080/other/", nullptr), ERROR_INVALID_HANDLE);
    // The handle is closed already, so the fixture must not keep it.
    m_queue = nullptr;
}

TEST_F(CoreFixture, APendingReceiveCompletesWithAnErrorAtShutdown)
{
    alignas(8) unsigned char probe[sizeof(HTTP_REQUEST)];
    OVERLAPPED receive{};
    // The overlapped form of the blocked probe: with no request waiting it stays pending, and the
    // shutdown must end it through a completion rather than leave it unanswered.
    ASSERT_EQ(Receive(HTTP_NULL_ID, receive, probe, sizeof probe), ERROR_IO_PENDING);
    ASSERT_EQ(HttpShutdownRequestQueue(m_queue), NO_ERROR);
    ASSERT_TRUE(m_log.WaitFor(&receive));
    EXPECT_EQ(m_log.Of(&receive)[0].result, ERROR_OPERATION_ABORTED);
}

TEST_F(CoreFixture, ARequestIsReceivedAgainByIdAfterAProbeThatFitAndOneThatDidNot)
{
    struct Case
    {
        const char* name;
        // 16384 bytes hold the whole record. The bare structure has no room for the URL behind it,
        // so that probe answers ERROR_MORE_DATA.
        size_t probeSize;
        ULONG expected;
    } cases[] = {{"fits", 16384, NO_ERROR}, {"does not fit", sizeof(HTTP_REQUEST), ERROR_MORE_DATA}};
    // One for each case and outside the loop: with a reused address, the wait in the second round
    // would already be met by the completion of the first.
    OVERLAPPED receives[2] = {};
    int index = 0;
    for (const Case& c : cases)
    {
        OVERLAPPED& receive = receives[index++];
        SCOPED_TRACE(c.name);
        driver::InjectRequest(Get("/api/again?q=1"));
        std::vector<unsigned char> probe(c.probeSize);
        ULONG needed = 0;
        ASSERT_EQ(HttpReceiveHttpRequest(m_queue, HTTP_NULL_ID, 0, reinterpret_cast<PHTTP_REQUEST>(probe.data()),
                                         static_cast<ULONG>(probe.size()), &needed, nullptr),
                  c.expected);
        // The id is filled in even when the rest did not fit, and it is the only way to receive
        // the same request again.
        const HTTP_REQUEST_ID id = reinterpret_cast<PHTTP_REQUEST>(probe.data())->RequestId;
        ASSERT_NE(id, 0u);
        std::vector<unsigned char> record(needed);
        ASSERT_EQ(Receive(id, receive, record.data(), needed), ERROR_IO_PENDING);
        ASSERT_TRUE(m_log.WaitFor(&receive));
        EXPECT_EQ(m_log.Of(&receive)[0].result, NO_ERROR);
        EXPECT_EQ(std::string(reinterpret_cast<PHTTP_REQUEST>(record.data())->pRawUrl), "/api/again?q=1");
        // Ends the request, so that it is not still open while the next case runs.
        HttpCancelHttpRequest(m_queue, id, nullptr);
    }
}

TEST_F(CoreFixture, TheRecordCarriesWhatTheConnectionReceived)
{
    driver::InjectedRequest request = Get("/api/items/7?x=%41&y");
    request.versionMinor = 0;
    request.remoteAddress = "::1";
    request.remotePort = 50123;
    // Host, Translate, User-Agent and Accept have slots of their own; the three X- headers go to
    // the list of unknown ones. "Accept" and "accept" are one header sent twice, X-Empty has no
    // value, and X-Long makes the record much larger than the structure.
    request.headers = {{"Host", "example.test:8080"}, {"Translate", "f"}, {"User-Agent", "probe/1"},
                       {"X-First", "one"},           {"Accept", "a"},     {"accept", "b"},
                       {"X-Empty", ""},              {"X-Long", std::string(3000, 'v')}};
    driver::InjectRequest(request);
    const HTTP_REQUEST_ID id = Probe();
    std::vector<unsigned char> buffer = ReceiveById(m_queue, id, m_lastNeeded);
    const HTTP_REQUEST& record = *reinterpret_cast<PHTTP_REQUEST>(buffer.data());

    EXPECT_EQ(record.RequestId, id);
    EXPECT_NE(record.ConnectionId, 0u);
    EXPECT_EQ(record.Version.MajorVersion, 1);
    EXPECT_EQ(record.Version.MinorVersion, 0);
    EXPECT_EQ(record.Verb, HttpVerbGET);
    // The raw URL keeps %41 as it was sent, without decoding.
    EXPECT_EQ(std::string(record.pRawUrl, record.RawUrlLength), "/api/items/7?x=%41&y");
    EXPECT_EQ(Narrow(record.CookedUrl.pFullUrl, record.CookedUrl.FullUrlLength),
              "http://example.test:8080/api/items/7?x=%41&y");
    // The path stops before the query, and the query string below keeps its question mark.
    EXPECT_EQ(Narrow(record.CookedUrl.pAbsPath, record.CookedUrl.AbsPathLength), "/api/items/7");
    EXPECT_EQ(Narrow(record.CookedUrl.pQueryString, record.CookedUrl.QueryStringLength), "?x=%41&y");
    ASSERT_NE(record.Address.pRemoteAddress, nullptr);
    EXPECT_EQ(record.Address.pRemoteAddress->sa_family, 10);
    const auto* remote = reinterpret_cast<const unsigned char*>(record.Address.pRemoteAddress);
    // 8 + 15 = 23 is the last byte of the address, the only one in ::1 that is not zero.
    EXPECT_EQ(remote[8 + 15], 1);  // ::1, sixteen bytes from byte 8
    // Translate and User-Agent are expected in slots 39 and 40, so they do not count among the
    // unknown headers.
    EXPECT_EQ(std::string(record.Headers.KnownHeaders[39].pRawValue), "f");
    EXPECT_EQ(std::string(record.Headers.KnownHeaders[40].pRawValue), "probe/1");
    // Two lines of the same header are joined in the order sent, with a comma and a space.
    EXPECT_EQ(std::string(record.Headers.KnownHeaders[HttpHeaderAccept].pRawValue), "a, b");
    EXPECT_EQ(std::string(record.Headers.KnownHeaders[HttpHeaderHost].pRawValue), "example.test:8080");
    ASSERT_EQ(record.Headers.UnknownHeaderCount, 3);
    EXPECT_EQ(std::string(record.Headers.pUnknownHeaders[0].pName, record.Headers.pUnknownHeaders[0].NameLength),
              "X-First");
    // A header without a value is still listed, with length 0, and keeps its place between the
    // other two.
    EXPECT_EQ(record.Headers.pUnknownHeaders[1].RawValueLength, 0);
    EXPECT_EQ(std::string(record.Headers.pUnknownHeaders[2].pRawValue, record.Headers.pUnknownHeaders[2].RawValueLength),
              std::string(3000, 'v'));

    // Every pointer of the record points into the caller's own buffer.
    const auto inside = [&](const void* pointer) {
        // The lower bound lies behind the structure itself: variable data that overlapped the
        // fixed fields would fail here, as would a pointer into the layer's own memory.
        const auto* at = static_cast<const unsigned char*>(pointer);
        return at >= buffer.data() + sizeof(HTTP_REQUEST) && at < buffer.data() + buffer.size();
    };
    EXPECT_TRUE(inside(record.pRawUrl));
    EXPECT_TRUE(inside(record.CookedUrl.pFullUrl));
    EXPECT_TRUE(inside(record.CookedUrl.pHost));
    EXPECT_TRUE(inside(record.CookedUrl.pAbsPath));
    EXPECT_TRUE(inside(record.CookedUrl.pQueryString));
    EXPECT_TRUE(inside(record.Address.pRemoteAddress));
    EXPECT_TRUE(inside(record.Address.pLocalAddress));
    EXPECT_TRUE(inside(record.Headers.pUnknownHeaders));
    for (USHORT index = 0; index < record.Headers.UnknownHeaderCount; ++index)
    {
        EXPECT_TRUE(inside(record.Headers.pUnknownHeaders[index].pName)) << index;
        EXPECT_TRUE(inside(record.Headers.pUnknownHeaders[index].pRawValue)) << index;
    }
    for (int index = 0; index < HttpHeaderRequestMaximum; ++index)
    {
        const PCSTR value = record.Headers.KnownHeaders[index].pRawValue;
        // Slots of headers that were not sent hold null, which is fine; any other value must lie
        // in the buffer.
        EXPECT_TRUE(!value || inside(value)) << index;
    }
}

TEST_F(CoreFixture, VerbsArriveInThePlatformsNumbering)
{
    struct Case
    {
        const char* verb;
        HTTP_VERB code;
        // Set for verbs without a code of their own. These arrive as HttpVerbUnknown with their
        // text beside it; for the others the text pointer must be null.
        const char* unknownText;
    } cases[] = {{"OPTIONS", HttpVerbOPTIONS, nullptr}, {"GET", HttpVerbGET, nullptr},
                 {"DELETE", HttpVerbDELETE, nullptr},   {"PROPPATCH", HttpVerbPROPPATCH, nullptr},
                 {"SEARCH", HttpVerbSEARCH, nullptr},   {"VEKMAP", HttpVerbUnknown, "VEKMAP"},
                 {"BREW", HttpVerbUnknown, "BREW"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.verb);
        driver::InjectedRequest request = Get("/api/v");
        request.verb = c.verb;
        driver::InjectRequest(request);
        const HTTP_REQUEST_ID id = Probe();
        std::vector<unsigned char> buffer = ReceiveById(m_queue, id, m_lastNeeded);
        const HTTP_REQUEST& record = *reinterpret_cast<PHTTP_REQUEST>(buffer.data());
        EXPECT_EQ(record.Verb, c.code);
        if (c.unknownText)
        {
            EXPECT_EQ(std::string(record.pUnknownVerb, record.UnknownVerbLength), c.unknownText);
            const auto* text = reinterpret_cast<const unsigned char*>(record.pUnknownVerb);
            // The verb's text must have been copied into the caller's buffer like the other
            // variable data.
            EXPECT_TRUE(text > buffer.data() && text < buffer.data() + buffer.size());
        }
        else
            EXPECT_EQ(record.pUnknownVerb, nullptr);
        HttpCancelHttpRequest(m_queue, id, nullptr);
    }
}

TEST_F(CoreFixture, TheBodyComesInPiecesAndTheEndOfDataComesAloneWithZeroBytes)
{
    // 3 + 5 + 2 = 10 bytes, read four at a time: "abcd", "efgh", "ij", then the end of data. That
    // makes the four entries checked below.
    driver::InjectedRequest request = Get("/api/upload", {"abc", "defgh", "ij"});
    const uint64_t injected = driver::InjectRequest(request);
    const HTTP_REQUEST_ID id = Probe();
    std::string received;
    std::vector<std::pair<ULONG, ULONG_PTR>> reads;
    // Ten reads are an upper limit that keeps the loop finite should the end never come; four are
    // expected.
    OVERLAPPED overlapped[10] = {};
    for (int i = 0; i < 10; ++i)
    {
        char buffer[4];
        OVERLAPPED& read = overlapped[i];
        const ULONG answer = ReadBody(id, read, buffer, sizeof buffer);
        // The end may be told by the call itself or by its completion. Either is accepted, but it
        // must carry no bytes and is never mixed with the last piece of data.
        if (answer == ERROR_HANDLE_EOF)
        {
            reads.emplace_back(answer, 0);
            break;
        }
        ASSERT_EQ(answer, ERROR_IO_PENDING);
        ASSERT_TRUE(m_log.WaitFor(&read));
        const Completion completion = m_log.Of(&read)[0];
        reads.emplace_back(completion.result, completion.bytes);
        if (completion.result == ERROR_HANDLE_EOF)
        {
            EXPECT_EQ(completion.bytes, 0u);
            break;
        }
        received.append(buffer, completion.bytes);
    }
    EXPECT_EQ(received, "abcdefghij");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0], (std::pair<ULONG, ULONG_PTR>{0, 4}));  // the buffer is filled across pieces
    EXPECT_EQ(reads[2], (std::pair<ULONG, ULONG_PTR>{0, 2}));
    EXPECT_EQ(reads[3].first, ERROR_HANDLE_EOF);
    EXPECT_EQ(driver::Response(injected).bodyBytesRead, 10u);
}

TEST_F(CoreFixture, ABodyStillArrivingIsWaitedFor)
{
    // The body stays open after "ab", so a read into four bytes has too little to fill its buffer
    // and too little to know that the body is over.
    const uint64_t injected = driver::InjectRequest(Streaming("/api/stream", {"ab"}));
    const HTTP_REQUEST_ID id = Probe();
    char buffer[4];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, buffer, sizeof buffer), ERROR_IO_PENDING);
    // A short wait that is meant to run out: the read must not complete with only two bytes.
    EXPECT_FALSE(m_log.WaitFor(&read, 1, 100ms));
    // 2 + 2 bytes fill the buffer, and that completes the read although the body has not ended.
    driver::AppendBody(injected, "cd");
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(std::string(buffer, m_log.Of(&read)[0].bytes), "abcd");
    OVERLAPPED end{};
    // Nothing is left to read, so this call waits until EndBody settles that no more will come.
    ASSERT_EQ(ReadBody(id, end, buffer, sizeof buffer), ERROR_IO_PENDING);
    driver::EndBody(injected);
    ASSERT_TRUE(m_log.WaitFor(&end));
    EXPECT_EQ(m_log.Of(&end)[0].result, ERROR_HANDLE_EOF);
}

TEST_F(CoreFixture, SendsGoOutInOrderWithTheirFlagsInTheRequestsVersion)
{
    driver::InjectedRequest request = Get("/api/page");
    // Makes it an HTTP/1.0 request; the captured response must carry the same version and not a
    // fixed 1.1.
    request.versionMinor = 0;
    const uint64_t injected = driver::InjectRequest(request);
    const HTTP_REQUEST_ID id = Probe();
    OVERLAPPED head{}, first{}, second{};
    ASSERT_EQ(SendResponse(id, head, 201, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&head));
    ASSERT_EQ(SendBody(id, first, std::string(70000, 'a'), HTTP_SEND_RESPONSE_FLAG_MORE_DATA), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&first));
    ASSERT_EQ(SendBody(id, second, "tail", 0), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&second));
    ASSERT_TRUE(driver::WaitForResponse(injected, 5s));

    const driver::CapturedResponse response = driver::Response(injected);
    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(response.version.MajorVersion, 1);
    EXPECT_EQ(response.version.MinorVersion, 0);
    // The head, the 70000 bytes and "tail" remain three separate calls in the order sent, each
    // with its own flags; their bodies add up to 70004 bytes.
    ASSERT_EQ(response.calls.size(), 3u);
    EXPECT_EQ(response.calls[0].flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    EXPECT_EQ(response.calls[1].flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    EXPECT_EQ(response.calls[1].bytes, 70000u);
    // The missing flag marks the end of the response, which is what makes the request over.
    EXPECT_EQ(response.calls[2].flags, 0u);
    EXPECT_EQ(response.body, std::string(70000, 'a') + "tail");
    ASSERT_EQ(response.unknownHeaders.size(), 1u);
    EXPECT_EQ(response.unknownHeaders[0], (std::pair<std::string, std::string>{"X-Custom", "yes"}));

    // The request is over: later calls on its id are refused at once.
    OVERLAPPED after{};
    EXPECT_EQ(SendBody(id, after, "x", 0), ERROR_CONNECTION_INVALID);
}

TEST_F(CoreFixture, CancelEndsThePendingCallsAndTheRequest)
{
    // One byte of an open body cannot fill the eight-byte buffer, so the cancel is sure to find
    // the read still waiting.
    const uint64_t injected = driver::InjectRequest(Streaming("/api/slow", {"a"}));
    const HTTP_REQUEST_ID id = Probe();
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, buffer, sizeof buffer), ERROR_IO_PENDING);
    OVERLAPPED cancel{};
    // The cancel is an overlapped call with a completion of its own: it reports success, while the
    // read it ended reports ERROR_OPERATION_ABORTED.
    ASSERT_EQ(Async([&] { return HttpCancelHttpRequest(m_queue, id, &cancel); }), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&read));
    ASSERT_TRUE(m_log.WaitFor(&cancel));
    EXPECT_EQ(m_log.Of(&read)[0].result, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(m_log.Of(&cancel)[0].result, NO_ERROR);
    EXPECT_TRUE(driver::Response(injected).cancelled);
    OVERLAPPED again{};
    // The request is gone after the first cancel, so the second is refused at once.
    EXPECT_EQ(Async([&] { return HttpCancelHttpRequest(m_queue, id, &again); }), ERROR_CONNECTION_INVALID);
}

TEST_F(CoreFixture, ClosingTheQueueEndsEveryRequestWhereverItStands)
{
    // Enough requests for their ids to spread over all the layer's tables.
    constexpr int c_received = 80;
    std::vector<uint64_t> injected;
    std::vector<HTTP_REQUEST_ID> ids;
    for (int i = 0; i < c_received; ++i)
    {
        injected.push_back(driver::InjectRequest(Streaming("/api/slow", {"a"})));
        ids.push_back(Probe());
    }
    // Sized once and never grown: the pending calls keep the addresses of these elements, and a
    // reallocation would leave them dangling.
    std::vector<OVERLAPPED> reads(c_received);
    std::vector<std::array<char, 8>> buffers(c_received);
    // Each read waits for a body that fills its buffer.
    for (int i = 0; i < c_received; ++i)
        ASSERT_EQ(ReadBody(ids[i], reads[i], buffers[i].data(), buffers[i].size()), ERROR_IO_PENDING);
    // Still queued when the queue closes. It was never handed out, so its client gets a 503, while
    // the received ones are cancelled.
    const uint64_t waiting = driver::InjectRequest(Get("/api/never-received"));
    // Taken before the close and checked after it: 80 received requests and the waiting one make
    // 81.
    const size_t before = driver::CountOpenHandles().requests;

    ASSERT_EQ(HttpCloseRequestQueue(m_queue), NO_ERROR);
    for (int i = 0; i < c_received; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(m_log.WaitFor(&reads[i]));
        EXPECT_EQ(m_log.Of(&reads[i])[0].result, ERROR_OPERATION_ABORTED);
        EXPECT_TRUE(driver::Response(injected[i]).cancelled);
    }
    ASSERT_TRUE(driver::WaitForResponse(waiting, 5s));
    EXPECT_EQ(driver::Response(waiting).statusCode, 503);
    EXPECT_EQ(before, static_cast<size_t>(c_received) + 1);
    EXPECT_EQ(driver::CountOpenHandles().requests, 0u);
    OVERLAPPED after{};
    // The queue handle itself is invalid now, so the answer differs from the
    // ERROR_CONNECTION_INVALID given for a finished request on an open queue.
    EXPECT_EQ(ReadBody(ids[0], after, buffers[0].data(), buffers[0].size()), ERROR_INVALID_HANDLE);
    m_queue = nullptr;
    // No completion came twice.
    for (int i = 0; i < c_received; ++i)
        EXPECT_EQ(m_log.Of(&reads[i]).size(), 1u);
}

TEST_F(CoreFixture, AClientThatGoesAwayEndsItsPendingCalls)
{
    const uint64_t injected = driver::InjectRequest(Streaming("/api/gone", {"a"}));
    const HTTP_REQUEST_ID id = Probe();
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, buffer, sizeof buffer), ERROR_IO_PENDING);
    // The pending read then ends with ERROR_CONNECTION_ABORTED, which tells a lost client from a
    // cancel or a closed queue; both of those give ERROR_OPERATION_ABORTED.
    driver::DisconnectClient(injected);
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(m_log.Of(&read)[0].result, ERROR_CONNECTION_ABORTED);
    OVERLAPPED send{};
    // The disconnect ended the request as well, so a response is refused at once and nothing is
    // left to complete.
    EXPECT_EQ(SendResponse(id, send, 200, "", 0), ERROR_CONNECTION_INVALID);
}

TEST_F(CoreFixture, AHeldCompletionWaitsForItsRelease)
{
    driver::InjectRequest(Get("/api/held", {"xyz"}));
    const HTTP_REQUEST_ID id = Probe();
    // Must be set before the read starts. The call still answers pending, and only its completion
    // is kept back.
    driver::HoldNextCompletion(driver::CallKind::ReceiveBody);
    char buffer[8];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, buffer, sizeof buffer), ERROR_IO_PENDING);
    // Makes sure that the completion has arrived and is being held. Without this, the silence
    // checked next might only mean that it was slow.
    ASSERT_TRUE(driver::WaitUntilHeld(driver::CallKind::ReceiveBody, 5s));
    EXPECT_FALSE(m_log.WaitFor(&read, 1, 100ms));
    driver::ReleaseHeld(driver::CallKind::ReceiveBody);
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(std::string(buffer, m_log.Of(&read)[0].bytes), "xyz");
}

TEST_F(CoreFixture, UrlsAreAddedAsWrittenAndRoutedIgnoringCase)
{
    // This exact URL is registered already, so adding it again is refused.
    EXPECT_EQ(HttpAddUrl(m_queue, L"http://*:8080/api/", nullptr), ERROR_ALREADY_EXISTS);
    // Registration compares the text as written, so the same URL in capitals counts as another
    // one.
    EXPECT_EQ(HttpAddUrl(m_queue, L"http://*:8080/API/", nullptr), NO_ERROR);
    EXPECT_EQ(HttpAddUrl(m_queue, L"not a url", nullptr), ERROR_INVALID_PARAMETER);
    // Port 8080 already serves http, and one port cannot serve both schemes.
    EXPECT_EQ(HttpAddUrl(m_queue, L"https://*:8080/tls/", nullptr), ERROR_SHARING_VIOLATION);
    // Only the two accepted URLs count; the three refused calls left nothing behind.
    EXPECT_EQ(driver::Urls().size(), 2u);
    EXPECT_EQ(HttpRemoveUrl(m_queue, L"http://*:8080/API/"), NO_ERROR);
    EXPECT_EQ(HttpRemoveUrl(m_queue, L"http://*:8080/API/"), ERROR_NOT_FOUND);

    // Only the lower-case URL is left, and it still matches a path in mixed case.
    driver::InjectRequest(Get("/Api/Mixed"));
    EXPECT_NE(Probe(), 0u);
    // Begins with "/api" but not with "/api/": a prefix matches whole path segments only, so this
    // path belongs to nobody.
    const uint64_t elsewhere = driver::InjectRequest(Get("/apiary"));
    EXPECT_EQ(driver::Response(elsewhere).statusCode, 404);
}

TEST_F(CoreFixture, TimeoutSettingsAnswerAlreadyExistsUntilDeleted)
{
    HTTP_SERVICE_CONFIG_TIMEOUT_SET idle{IdleConnectionTimeout, 30};
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr), NO_ERROR);
    // A second set does not replace the first. The new value gets in only after a delete, and the
    // list at the end therefore shows 45.
    idle.ParamDesc = 45;
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr), NO_ERROR);
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr), NO_ERROR);
    HTTP_SERVICE_CONFIG_TIMEOUT_SET header{HeaderWaitTimeout, 7};
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &header, sizeof header, nullptr), NO_ERROR);
    // 6 bytes cover the two members without the padding behind them, and the full structure size
    // is required. The size is judged before the existing setting, or the answer would be
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &header, 6, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(driver::Timeouts(), (std::vector<std::pair<int, USHORT>>{{0, 45}, {1, 7}}));
}

TEST_F(CoreFixture, CloseThreadpoolIoDuringACompletionLeavesItsStateAlive)
{
    driver::InjectRequest(Get("/api/late", {"z"}));
    const HTTP_REQUEST_ID id = Probe();
    // The first promise tells the test that the completion is running; the second keeps it running
    // until the test has closed the threadpool object.
    std::promise<void> entered, leave;
    std::shared_future<void> leaving = leave.get_future().share();
    // The promise can be set only once, which is enough because this test makes a single
    // overlapped call.
    m_log.onCompletion = [&](OVERLAPPED*, ULONG) {
        entered.set_value();
        leaving.wait();
    };
    char buffer[4];
    OVERLAPPED read{};
    ASSERT_EQ(ReadBody(id, read, buffer, sizeof buffer), ERROR_IO_PENDING);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    // The completion is inside its routine at this point, so the object's state must outlive the
    // close until the routine returns.
    CloseThreadpoolIo(m_io);
    // Closed already, so the fixture must not keep it.
    m_io = nullptr;
    leave.set_value();
    // A completion is logged after its routine has returned, so the count below is read when
    // nothing uses the object any more.
    ASSERT_TRUE(m_log.WaitFor(&read));
    EXPECT_EQ(driver::CountOpenHandles().threadpoolIos, 0u);
}

TEST_F(CoreFixture, ThePoolGrowsWhileItsThreadsAreBlocked)
{
    // Every completion waits for all the others: they finish only if each has a thread.
    constexpr int c_requests = 12;
    std::mutex lock;
    std::condition_variable allThere;
    int arrived = 0;
    bool timedOut = false;
    m_log.onCompletion = [&](OVERLAPPED*, ULONG) {
        std::unique_lock<std::mutex> guard(lock);
        ++arrived;
        allThere.notify_all();
        // Waiting releases the lock, so the other completions can count themselves in. The limit
        // turns a pool that is too small into a failed check instead of a test that hangs.
        if (!allThere.wait_for(guard, 10s, [&] { return arrived >= c_requests; }))
            timedOut = true;
    };
    std::vector<HTTP_REQUEST_ID> ids;
    for (int i = 0; i < c_requests; ++i)
    {
        driver::InjectRequest(Get("/api/block", {"b"}));
        ids.push_back(Probe());
    }
    std::vector<OVERLAPPED> reads(c_requests);
    std::vector<char> buffers(c_requests * 4);
    // Each read gets four bytes of its own in the shared vector: read 3 writes from index 12.
    for (int i = 0; i < c_requests; ++i)
        ASSERT_EQ(ReadBody(ids[i], reads[i], &buffers[i * 4], 4), ERROR_IO_PENDING);
    // Longer than the ten seconds inside the routine, so even completions that gave up are logged
    // before the locals they refer to go away.
    for (int i = 0; i < c_requests; ++i)
        ASSERT_TRUE(m_log.WaitFor(&reads[i], 1, 15s));
    EXPECT_FALSE(timedOut);
    // All twelve completions were blocked at the same moment, which takes at least twelve threads;
    // the pool must still keep to its cap.
    EXPECT_GE(driver::PoolThreadsHighWater(), static_cast<size_t>(c_requests));
    EXPECT_LE(driver::PoolThreadsHighWater(), driver::PoolThreadCap());
}

TEST_F(CoreFixture, ACompletionThatWaitsForTheCompletionOfItsOwnCallIsNotLeftWaiting)
{
    // A cancel made inside the receive's completion completes at once: its completion is
    // queued by that pool thread, which then blocks until another thread has run it.
    driver::InjectRequest(Get("/api/own"));
    const HTTP_REQUEST_ID id = Probe();
    std::vector<unsigned char> record(m_lastNeeded);
    OVERLAPPED receive{};
    OVERLAPPED cancel{};
    ULONG cancelAnswer = 0;
    bool cancelSeen = false;
    m_log.onCompletion = [&](OVERLAPPED* overlapped, ULONG) {
        // The cancel's completion comes through this same routine. It must return at once, both to
        // avoid a second cancel and to let the wait below end.
        if (overlapped != &receive)
            return;
        cancelAnswer = Async([&] { return HttpCancelHttpRequest(m_queue, id, &cancel); });
        cancelSeen = m_log.WaitFor(&cancel, 1, 5s);
    };
    ASSERT_EQ(Receive(id, receive, record.data(), m_lastNeeded), ERROR_IO_PENDING);
    // Outlasts the five seconds that the routine may wait, so the two results below are written
    // before they are read.
    ASSERT_TRUE(m_log.WaitFor(&receive, 1, 10s));
    EXPECT_EQ(cancelAnswer, ERROR_IO_PENDING);
    EXPECT_TRUE(cancelSeen);
}

TEST_F(CoreFixture, ACompletionThatWaitsForItsOwnCallIsNotLeftWaitingWhileOtherCompletionsRun)
{
    // A chain of one-byte reads, each started from the completion of the one before, keeps a
    // pool thread taking tasks all the while.
    driver::InjectRequest(Get("/api/busy", {std::string(1 << 20, 'x')}));
    const HTTP_REQUEST_ID busy = Probe();
    driver::InjectRequest(Get("/api/own"));
    const HTTP_REQUEST_ID id = Probe();
    std::vector<unsigned char> record(m_lastNeeded);
    // The chain uses the one read structure again and again. That works because each new read
    // starts only from the completion of the one before, and the log counts them under the same
    // address.
    OVERLAPPED read{}, receive{}, cancel{};
    char byte = 0;
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::promise<size_t> chainEnded;  // with the number of reads, the last one included
    ULONG cancelAnswer = 0;
    bool cancelSeen = false;
    m_log.onCompletion = [&](OVERLAPPED* overlapped, ULONG result) {
        if (overlapped == &read)
        {
            // Counted before the next read starts, so the number includes the completion now
            // running.
            const size_t done = ++reads;
            // The chain ends on the stop flag, on a failed read or on a read that was not
            // accepted. In each case no further read is under way, so the promise is set just
            // once.
            if (stop || result != NO_ERROR || ReadBody(busy, read, &byte, 1) != ERROR_IO_PENDING)
                chainEnded.set_value(done);
            return;
        }
        if (overlapped != &receive)
            return;
        cancelAnswer = Async([&] { return HttpCancelHttpRequest(m_queue, id, &cancel); });
        cancelSeen = m_log.WaitFor(&cancel, 1, 5s);
    };
    ASSERT_EQ(ReadBody(busy, read, &byte, 1), ERROR_IO_PENDING);
    // After a hundred completions the chain is well under way, so the receive below really meets a
    // busy pool.
    ASSERT_TRUE(m_log.WaitFor(&read, 100));
    ASSERT_EQ(Receive(id, receive, record.data(), m_lastNeeded), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&receive, 1, 10s));
    // The next completion of the chain sees this and starts no further read; the number of reads
    // then comes through the promise.
    stop = true;
    std::future<size_t> ended = chainEnded.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    // Logged once its routine is over: nothing of the chain runs past this test.
    ASSERT_TRUE(m_log.WaitFor(&read, ended.get()));
    EXPECT_EQ(cancelAnswer, ERROR_IO_PENDING);
    EXPECT_TRUE(cancelSeen);
}

TEST_F(CoreFixture, FailuresAndHoldsAimedAtTheReceiveByIdPassTheProbeAndTheOtherWayRound)
{
    driver::InjectRequest(Get("/api/first"));
    driver::FailNextCall(driver::CallKind::ReceiveRequestById, ERROR_NOT_ENOUGH_MEMORY, driver::FailWhen::AtOnce);
    // Armed together with the failure. The call that fails at once has no completion to hold, so
    // the hold stays for the next receive by id.
    driver::HoldNextCompletion(driver::CallKind::ReceiveRequestById);
    const HTTP_REQUEST_ID first = Probe();  // without an overlapped structure: neither is taken
    ASSERT_NE(first, 0u);

    std::vector<unsigned char> record(m_lastNeeded);
    auto receiveById = [&](HTTP_REQUEST_ID id, OVERLAPPED& overlapped) {
        return Async([&] {
            return HttpReceiveHttpRequest(m_queue, id, 0, reinterpret_cast<PHTTP_REQUEST>(record.data()),
                                          static_cast<ULONG>(record.size()), nullptr, &overlapped);
        });
    };
    OVERLAPPED refused{};
    EXPECT_EQ(receiveById(first, refused), ERROR_NOT_ENOUGH_MEMORY);
    OVERLAPPED held{};
    ASSERT_EQ(receiveById(first, held), ERROR_IO_PENDING);
    ASSERT_TRUE(driver::WaitUntilHeld(driver::CallKind::ReceiveRequestById, 5s));
    // The completion is already known to be held, so this silence shows that it waits for the
    // release.
    EXPECT_FALSE(m_log.WaitFor(&held, 1, 100ms));
    driver::ReleaseHeld(driver::CallKind::ReceiveRequestById);
    ASSERT_TRUE(m_log.WaitFor(&held));
    EXPECT_EQ(m_log.Of(&held)[0].result, NO_ERROR);
    EXPECT_TRUE(m_log.Of(&refused).empty());

    // Aimed at the probe, the failure leaves the receive by id alone.
    driver::FailNextCall(driver::CallKind::ReceiveRequest, ERROR_NOT_ENOUGH_MEMORY, driver::FailWhen::AtOnce);
    OVERLAPPED again{};
    ASSERT_EQ(receiveById(first, again), ERROR_IO_PENDING);
    ASSERT_TRUE(m_log.WaitFor(&again));
    EXPECT_EQ(m_log.Of(&again)[0].result, NO_ERROR);
    // Injected before the probes, because a probe that escaped the failure would otherwise block
    // on an empty queue.
    driver::InjectRequest(Get("/api/second"));
    // The failed probe takes no request off the queue, so the next probe still finds this one.
    EXPECT_EQ(Probe(ERROR_NOT_ENOUGH_MEMORY), 0u);
    EXPECT_NE(Probe(), 0u);
}

TEST_F(CoreFixture, AConfigurationFailureAimedAtAnIdLeavesTheOtherIdsAlone)
{
    HTTP_SERVICE_CONFIG_TIMEOUT_SET idle{IdleConnectionTimeout, 30};
    HTTP_SERVICE_CONFIG_TIMEOUT_SET header{HeaderWaitTimeout, 7};
    // Start from no settings, whatever stood before. The answers are ignored because there may be
    // nothing to delete.
    HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr);
    HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &header, sizeof header, nullptr);

    // The last argument limits the failure to one kind of configuration. The timeout calls below
    // must pass it by without using it up.
    driver::FailNextCall(driver::CallKind::SetConfiguration, ERROR_NO_SUCH_LOGON_SESSION, driver::FailWhen::AtOnce,
                         HttpServiceConfigSSLCertInfo);
    driver::FailNextCall(driver::CallKind::DeleteConfiguration, ERROR_ACCESS_DENIED, driver::FailWhen::AtOnce,
                         HttpServiceConfigSSLCertInfo);
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr), NO_ERROR);
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigTimeout, &header, sizeof header, nullptr), NO_ERROR);
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &header, sizeof header, nullptr),
              NO_ERROR);

    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8443);
    unsigned char hash[20] = {1, 2, 3};
    HTTP_SERVICE_CONFIG_SSL_SET binding{};
    binding.KeyDesc.pIpPort = reinterpret_cast<PSOCKADDR>(&address);
    binding.ParamDesc.pSslHash = hash;
    binding.ParamDesc.SslHashLength = sizeof hash;
    EXPECT_EQ(HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &binding, sizeof binding, nullptr),
              ERROR_NO_SUCH_LOGON_SESSION);
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &binding, sizeof binding, nullptr),
              ERROR_ACCESS_DENIED);
    // Each failure was taken once: the layer answers for itself again.
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &binding, sizeof binding, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(driver::Bindings().empty());
    // The header timeout was deleted above, so only the idle one remains, with its value of 30.
    EXPECT_EQ(driver::Timeouts(), (std::vector<std::pair<int, USHORT>>{{0, 30}}));
    // Removes the last setting made here, so none of them outlasts the test.
    EXPECT_EQ(HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigTimeout, &idle, sizeof idle, nullptr), NO_ERROR);
}

TEST_F(CoreFixture, TheBodyReadsAreListedWithTheirSizeFlagsBytesAndAnswers)
{
    const std::string mebibyte(1 << 20, 'x');
    const uint64_t injected = driver::InjectRequest(Get("/api/large", {mebibyte}));
    const HTTP_REQUEST_ID id = Probe();
    std::vector<char> buffer(65536);
    ULONG answer = NO_ERROR;
    OVERLAPPED overlapped[20] = {};  // one each: completions are told apart by it
    // Stops at the end of data. The limit of 20 leaves room above the 17 reads expected: 1048576 /
    // 65536 = 16 full ones and one that finds the end.
    for (int i = 0; i < 20 && answer != ERROR_HANDLE_EOF; ++i)
    {
        OVERLAPPED& read = overlapped[i];
        answer = ReadBody(id, read, buffer.data(), static_cast<ULONG>(buffer.size()));
        if (answer == ERROR_IO_PENDING)
        {
            ASSERT_TRUE(m_log.WaitFor(&read));
        }
    }
    ULONG bytes = 1;
    // Made directly, without an overlapped structure and with flags 0, so that the list also holds
    // a synchronous read that differs in size and flags.
    EXPECT_EQ(HttpReceiveRequestEntityBody(m_queue, id, 0, buffer.data(), 100, &bytes, nullptr), ERROR_HANDLE_EOF);

    const std::vector<driver::BodyReadCall> reads = driver::Response(injected).bodyReads;
    // 16 full reads, the one that met the end, and the direct call make 18.
    ASSERT_EQ(reads.size(), 18u);
    for (size_t i = 0; i < 16; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].asked, 65536u);
        EXPECT_EQ(reads[i].flags, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER);
        EXPECT_EQ(reads[i].answer, ERROR_IO_PENDING);
        EXPECT_TRUE(reads[i].completed);
        EXPECT_EQ(reads[i].completion, NO_ERROR);
        EXPECT_EQ(reads[i].bytes, 65536u);
    }
    // The end was already known when this read was made, so the call answered it itself instead of
    // going pending.
    EXPECT_EQ(reads[16].answer, ERROR_HANDLE_EOF);
    EXPECT_EQ(reads[16].bytes, 0u);
    EXPECT_EQ(reads[17].asked, 100u);
    EXPECT_EQ(reads[17].flags, 0u);
    EXPECT_EQ(reads[17].answer, ERROR_HANDLE_EOF);
    // A call answered at once has no completion, and the list must not claim one.
    EXPECT_FALSE(reads[17].completed);
}
