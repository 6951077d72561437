/*
 * Drives the HTTP server over loopback sockets, or calls its back-end directly, and checks
 * routing, framing, limits, timeouts, logging, restart and behaviour when descriptors run out.
 * Most tests start a StartedServer, register LambdaListener handlers on it, talk to it through
 * Exchange or a RawConnection, and remove the listeners again before the scope ends. Handlers run
 * on the server's worker threads, so counters they share with the test body are atomic and log
 * lines are awaited rather than read at once. Tests that depend on order, or on a worker
 * surviving, start the server with a single worker. The last test forks a child, because it lowers
 * the descriptor limit of its process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <vekCore/SignalledObject.h>
#include <vekHttpServer/detail/HttpSimpleServerImpl.h>

#include "AcceptBackOff.h"
#include "ServerTestSupport.h"

namespace
{
using vektest::Exchange;
using vektest::Get;
using vektest::LambdaListener;
using vektest::RawConnection;
using vektest::RawResponse;
using vektest::RespondText;
using vektest::StartedServer;

// Answers with the requested resource and the arguments it was given.
void DescribeRequest(SmartPtr<HttpMessage>& message)
{
    // The answer spells out how the server split the target: with a listener on "/api", a GET of
    // "/api/items/7" comes back as "url=/api/items/7 resource=/items/7". Tests compare this text
    // literally, so its format is part of their expectations.
    std::string text = "url=" + message->GetRequestURL() + " resource=" + message->GetRequestedResource();
    for (const auto& [name, value] : message->GetRequestArguments())
        text += " [" + name + "|" + value + "]";
    // Arguments follow as " [name|value]" in the order the message holds them; the brackets and
    // the bar keep an empty name or value visible, as in " [|v]".
    RespondText(message, text);
}

// A lookup tries the whole path and then shorter ones, cut at slashes. "/api/items/7" ends at
// "/api" and leaves "/items/7" as the resource, while "/apix" does not match "/api" because the
// cut falls on slashes and not inside a name.
TEST(PlainRouting, WalkUpFindsSubResourcesAndStopsAtARefusedHit)
{
    // Declared ahead of the listeners and so destroyed after them; that is why the test takes the
    // listeners off the server itself before it ends.
    StartedServer started;
    LambdaListener api(L"/api", DescribeRequest, HttpListener::RestEnabled);
    LambdaListener closed(L"/closed", DescribeRequest, HttpListener::RestDisabled);
    LambdaListener everything(L"", DescribeRequest, HttpListener::RestEnabled);
    ASSERT_TRUE(api.Register(started.Server()));
    ASSERT_TRUE(closed.Register(started.Server()));

    struct Case
    {
        const char* target;
        int status;
        const char* body;
    };
    // The stage text goes into the failure message, since "/closed/x" and "/apix" are requested in
    // both stages and would otherwise be hard to tell apart.
    auto check = [&](const std::vector<Case>& cases, const char* stage) {
        for (const auto& c : cases)
        {
            const RawResponse response = Exchange(started.Port(), Get(c.target));
            EXPECT_EQ(response.Status(), c.status) << stage << " " << c.target;
            // Only served requests have their body compared; the empty body in the 404 rows is a
            // filler and is not checked.
            if (c.status == 200)
            {
                EXPECT_EQ(response.body, c.body) << stage << " " << c.target;
            }
        }
    };
    check({
              {"/API", 200, "url=/API resource="},
              {"/api/items/7", 200, "url=/api/items/7 resource=/items/7"},
              {"/api/", 200, "url=/api/ resource=/"},
              {"/apix", 404, ""},
              {"/closed", 200, "url=/closed resource="},
              {"/closed/x", 404, ""},
              {"/nothing/here", 404, ""},
              {"/a%20b", 404, ""},
          },
          "without root");
    // The catch-all listener joins late on purpose. "/apix" and other unmatched paths now reach
    // it, yet "/closed/x" stays a 404: the walk meets "/closed" first, which takes no
    // sub-resources, and ends there instead of going on to the root.
    ASSERT_TRUE(everything.Register(started.Server()));
    check({
              {"/closed/x", 404, ""},
              {"/other", 200, "url=/other resource=/other"},
              {"/apix", 200, "url=/apix resource=/apix"},
          },
          "with root");
    EXPECT_TRUE(api.Remove(started.Server()));
    EXPECT_TRUE(closed.Remove(started.Server()));
    EXPECT_TRUE(everything.Remove(started.Server()));
    // With the three listeners gone, a path that was served at the start must miss again, which
    // shows that removal reached the routing table.
    EXPECT_EQ(Exchange(started.Port(), Get("/api")).Status(), 404);
}

// Dispatch is called directly on a back-end that was never started, so the message can be
// inspected after a miss; over a socket a 404 would not show the resource that was left in it.
TEST(PlainRouting, ALookupLeavesTheCutOffPathAsTheRequestedResourceAlsoOnAMiss)
{
    HttpSimpleServerImpl backEnd("127.0.0.1", 0, nullptr, nullptr, 1);
    LambdaListener api(L"/api", DescribeRequest, HttpListener::RestEnabled);
    LambdaListener closed(L"/closed", DescribeRequest, HttpListener::RestDisabled);
    // Without a server Register only computes the operation URIs that the back-end keys on.
    EXPECT_FALSE(api.Register(nullptr));
    EXPECT_FALSE(closed.Register(nullptr));
    struct Case
    {
        const char* path;
        bool withListeners;
        int status;
        const char* resource;
    };
    // The first three rows run with nothing registered and keep the whole path as the resource.
    // "/closed/x/y" is refused at "/closed", but the message still carries "/x/y", the part cut
    // off before the refusal.
    const Case cases[] = {
        {"/nothing/here", false, 404, "/nothing/here"},
        {"/nothing", false, 404, "/nothing"},
        {"/", false, 404, "/"},
        {"/apix", true, 404, "/apix"},
        {"/closed/x/y", true, 404, "/x/y"},
        {"/api/items/7", true, 200, "/items/7"},
        {"/api", true, 200, ""},
    };
    for (const auto& c : cases)
    {
        // Rows are independent of one another: the listeners are added for the row that wants them
        // and taken off at the end of the same pass.
        if (c.withListeners)
        {
            ASSERT_TRUE(backEnd.registerListener(&api));
            ASSERT_TRUE(backEnd.registerListener(&closed));
        }
        // The message is built by hand with just the verb and the URL, which is as much as the
        // lookup needs here.
        auto message = HttpMessage::CreateOne();
        message->SetRequestVerb_Custom("GET");
        message->SetRequestURL(c.path);
        backEnd.Dispatch(message);
        EXPECT_EQ(message->GetStatusNumber(), c.status) << c.path;
        EXPECT_EQ(message->GetRequestedResource(), c.resource) << c.path;
        // Removal is expected to return true in the rows without listeners too, so removing a
        // listener that is not registered counts as success.
        EXPECT_TRUE(backEnd.removeListener(&api));
        EXPECT_TRUE(backEnd.removeListener(&closed));
    }
}

// Percent-decoding comes before the split, so an encoded separator takes effect: "n=a%26b" becomes
// "n=a&b" and yields n=a plus a second argument b. Swapping the two steps would change what
// handlers receive.
TEST(PlainRouting, QueryArgumentsAreDecodedThenSplit)
{
    StartedServer started;
    LambdaListener probe(L"/p", DescribeRequest);
    ASSERT_TRUE(probe.Register(started.Server()));
    struct Case
    {
        const char* query;
        const char* arguments;
    };
    // A piece without "=" serves as both name and value, so "flag" gives [flag|flag]. Only the
    // first "=" separates, so "a=b=c" gives a with "b=c". Empty pieces count: "&&" has three of
    // them and yields three empty pairs, while a bare "?" yields none.
    const Case cases[] = {
        {"?a=1&b=2", " [a|1] [b|2]"},
        {"?a=b=c", " [a|b=c]"},
        {"?flag", " [flag|flag]"},
        {"?a=", " [a|]"},
        {"?=v", " [|v]"},
        {"?a=1&", " [a|1] [|]"},
        {"?&&", " [|] [|] [|]"},
        {"?", ""},
        {"?n=a%26b", " [n|a] [b|b]"},
        {"?x=1&y", " [x|1] [y|y]"},
        {"?s=%20%3D", " [s| =]"},
    };
    for (const auto& c : cases)
    {
        const RawResponse response = Exchange(started.Port(), Get(std::string("/p") + c.query));
        EXPECT_EQ(response.body, std::string("url=/p resource=") + c.arguments) << c.query;
    }
    EXPECT_TRUE(probe.Remove(started.Server()));
}

// ParseRequestArgs follows different rules from the query handling of a live request: no decoding,
// a value that ends at the second "=", an empty value for a bare name, and no pairs for empty
// pieces. The two tables must not be merged.
TEST(PlainRequestArgs, SplitsWithoutDecodingAndSkipsNothingThatIsMissing)
{
    struct Case
    {
        const char* query;
        std::vector<std::pair<std::string, std::string>> arguments;
    };
    // For "a=b=c" the value is "b" and the rest is dropped; for "n=a%26b" the value stays "a%26b",
    // because nothing is decoded and no new "&" appears.
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=b=c", {{"a", "b"}}},
        {"=v", {{"", "v"}}},
        {"a=1&", {{"a", "1"}}},
        {"", {}},
        {"flag", {{"flag", ""}}},
        {"a=", {{"a", ""}}},
        {"&&", {}},
        {"n=a%26b", {{"n", "a%26b"}}},
    };
    for (const auto& c : cases)
    {
        auto message = HttpMessage::CreateOne();
        HttpSimpleServerImpl::ParseRequestArgs(c.query, message);
        // Compares the complete list of pairs, so an extra, missing or reordered argument fails
        // the row as well.
        EXPECT_EQ(message->GetRequestArguments(), c.arguments) << c.query;
    }
}

TEST(PlainConnections, IllegalTargetsGetTheBadRequestAnswerByteForByte)
{
    // Incremented on a worker thread and read by the test thread, hence atomic.
    std::atomic<int> calls{0};
    StartedServer started;
    // A catch-all listener, so that an illegal target which slipped past the check would reach a
    // handler and show up in the counter.
    LambdaListener root(L"", [&](SmartPtr<HttpMessage>& message) {
        ++calls;
        RespondText(message, "reached");
    }, HttpListener::RestEnabled);
    ASSERT_TRUE(root.Register(started.Server()));
    // This answer is fixed text and differs from a handler's answer: it has another Server value
    // and no Date. The length 22 is that of "Illegal request-target"; a change of the text needs a
    // change of the number.
    const std::string expected = "HTTP/1.1 400 Bad Request\r\n"
                                 "Server: Boost.Beast/266\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Content-Length: 22\r\n"
                                 "\r\n"
                                 "Illegal request-target";
    // Covers ".." as a path segment, inside a name and in the query, a target without a leading
    // slash, and an absolute URL.
    for (const char* target : {"/../x", "/a..b", "/p?x=..", "*", "http://127.0.0.1/x"})
    {
        RawConnection connection(started.Port());
        RawResponse response;
        ASSERT_TRUE(connection.Send(Get(target)) && connection.ReadResponse(response)) << target;
        EXPECT_EQ(response.raw, expected) << target;
        // The connection stays for the next request.
        ASSERT_TRUE(connection.Send(Get("/fine")) && connection.ReadResponse(response)) << target;
        EXPECT_EQ(response.body, "reached") << target;
    }
    // One call per target comes from the "/fine" request that follows it; the five illegal targets
    // themselves must add nothing.
    EXPECT_EQ(calls.load(), 5);
    EXPECT_TRUE(root.Remove(started.Server()));
}

// The address a "Starting session %p with valid executor" line gives.
std::string SessionOf(const std::string& startLine)
{
    // Cuts out what stands between the two fixed texts: "debug [HTTP2] Starting session 0x5a10
    // with valid executor" gives "0x5a10". The address differs from run to run, so expected lines
    // have to be built from it.
    const std::string before = "Starting session ";
    const size_t start = startLine.find(before);
    const size_t end = startLine.find(" with valid executor");
    // A line of another shape gives "?", which makes the caller's comparison fail with readable
    // output instead of computing a substring from positions that were not found.
    if (start == std::string::npos || end == std::string::npos)
        return "?";
    return startLine.substr(start + before.size(), end - start - before.size());
}

// The lines a connection wrote, in order, with the worker lines left out.
std::vector<std::string> SessionLines(const vektest::RecordingLogger& logger, size_t from)
{
    // The starting index is the log size taken before the connection was opened. Worker lines are
    // dropped because a thread may log its start late, in the middle of a session's lines.
    std::vector<std::string> lines;
    const auto all = logger.Lines();
    for (size_t index = from; index < all.size(); ++index)
        if (all[index].find("HttpSimpleServerImpl: worker") == std::string::npos)
            lines.push_back(all[index]);
    return lines;
}

// Pins the exact wording and order of the log for one connection, so changing a message in the
// server means changing it here.
TEST(PlainConnections, SessionLinesFollowTheRoadOfEachRequest)
{
    vektest::RecordingLogger logger;
    // With a single worker the lines of a session cannot mix with those of another thread serving
    // requests.
    StartedServer started(1, nullptr, &logger);
    LambdaListener probe(L"/p", [](SmartPtr<HttpMessage>& message) { RespondText(message, "ok"); });
    ASSERT_TRUE(probe.Register(started.Server()));

    size_t from = logger.Lines().size();
    {
        RawConnection connection(started.Port());
        RawResponse response;
        // Four requests on one connection take four roads: with a query, without one, refused as
        // illegal, and not found. The last target holds "%s%n", which must turn up in the log as
        // plain text and not be read as format directives.
        for (const char* target : {"/p?x=1", "/p", "/../x", "/q%s%n"})
            ASSERT_TRUE(connection.Send(Get(target)) && connection.ReadResponse(response)) << target;
    }
    // The connection ends with the scope above, and the server notices the end on its own thread;
    // reading the log without this wait could miss the last line.
    ASSERT_TRUE(logger.WaitForContaining("on_read(): EOF has been received"));
    std::vector<std::string> lines = SessionLines(logger, from);
    ASSERT_FALSE(lines.empty());
    std::string session = SessionOf(lines[0]);
    // The refused target writes a single error line and no "sending response" line, unlike the
    // three requests that go through dispatch.
    std::vector<std::string> expected = {
        "debug [HTTP2] Starting session " + session + " with valid executor",
        "debug [HTTP2] handle_request(): GET request received (with QS): /p?x=1",
        "debug [HTTP2] sending response with code 200",
        "debug [HTTP2] handle_request(): GET request received: /p",
        "debug [HTTP2] sending response with code 200",
        "error [HTTP2] handle_request() illegal request-target: '/../x'",
        "debug [HTTP2] handle_request(): GET request received: /q%s%n",
        "debug [HTTP2] sending response with code 404",
        "debug [HTTP2] Session " + session + " on_read(): EOF has been received",
    };
    EXPECT_EQ(lines, expected);
    // rfind with position 0 can match only at the start, so this is a prefix test for the
    // hexadecimal address.
    EXPECT_EQ(session.rfind("0x", 0), 0u) << session;

    // Second part, with a fresh index: a header line without a colon makes the parser fail, so the
    // connection closes with no request line and no response line in the log.
    from = logger.Lines().size();
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send("GET /p HTTP/1.1\r\nBad Header\r\n\r\n"));
        EXPECT_TRUE(connection.WaitForClose());
    }
    ASSERT_TRUE(logger.WaitForContaining("on_read(): boost::error: "));
    lines = SessionLines(logger, from);
    // Just the start line and the parse error are expected. The size is asserted because both
    // entries are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    session = SessionOf(lines[0]);
    EXPECT_EQ(lines[1], "debug [HTTP2] Session " + session + " on_read(): boost::error: bad field");
    EXPECT_TRUE(probe.Remove(started.Server()));
}

// A handler cannot override the headers the server owns: its Server, Date and Content-Length
// values are replaced, while its other headers are passed on.
TEST(PlainConnections, ServerDateAndLengthReplaceTheHandlersAndComeFirst)
{
    StartedServer started;
    // "X-Between" stands between the two cookies on purpose, to show that fields of one name are
    // brought together while their own order, a=1 before b=2, is kept.
    LambdaListener headers(L"/h", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, "four");
        message->AddResponseHeader("Server", "mine");
        message->AddResponseHeader("Date", "yesterday");
        message->AddResponseHeader("Content-Length", "999");
        message->AddResponseHeader("Set-Cookie", "a=1");
        message->AddResponseHeader("X-Between", "x");
        message->AddResponseHeader("Set-Cookie", "b=2");
    });
    ASSERT_TRUE(headers.Register(started.Server()));
    const RawResponse response = Exchange(started.Port(), Get("/h"));
    ASSERT_EQ(response.Status(), 200) << response.raw;
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (const auto& header : response.headers)
        names.push_back(header.first);
    // Beast keeps fields of one name together, in the order they were added.
    const std::vector<std::string> expectedNames = {"Server", "Date", "Content-Length", "Content-Type",
                                                    "Set-Cookie", "Set-Cookie", "X-Between"};
    // The server's three fields come first, then the content type and the handler's own fields;
    // the positions 4 and 5 used for the cookies below rely on this order.
    EXPECT_EQ(names, expectedNames) << response.raw;
    EXPECT_EQ(response.Header("Server"), "Tessaly Http System Server 1.1");
    // The length of "four", not the 999 the handler asked for. A wrong length would make a client
    // misplace the end of the answer.
    EXPECT_EQ(response.Header("Content-Length"), "4");
    EXPECT_EQ(response.headers[4].second, "a=1");
    EXPECT_EQ(response.headers[5].second, "b=2");
    // "%a, %d %b %Y %H:%M:%S GMT"
    const std::string date = response.Header("Date");
    // The format has fixed width, for example "Thu, 01 Jan 1970 00:00:00 GMT" with 29 characters:
    // the comma is at index 3 and " GMT" starts at 25. The size is asserted first, so the substr
    // calls stay in range.
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ") << date;
    EXPECT_EQ(date.substr(25), " GMT") << date;
    EXPECT_TRUE(headers.Remove(started.Server()));
}

// On a connection that stays open, a client needs the explicit zero to know that the answer is
// complete after its header.
TEST(PlainConnections, EmptyBodyCarriesContentLengthZero)
{
    StartedServer started;
    LambdaListener empty(L"/e", [](SmartPtr<HttpMessage>& message) { message->Respond(eHttpStatusCode_Accepted); });
    ASSERT_TRUE(empty.Register(started.Server()));
    const RawResponse response = Exchange(started.Port(), Get("/e"));
    EXPECT_EQ(response.Status(), 202);
    EXPECT_EQ(response.Header("Content-Length"), "0");
    EXPECT_TRUE(empty.Remove(started.Server()));
}

// The version sets the default and the Connection header overrides it in both directions; the four
// combinations are tried in turn.
TEST(PlainConnections, Http10ClosesAndHttp11KeepsTheConnection)
{
    StartedServer started;
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hi"); });
    ASSERT_TRUE(hello.Register(started.Server()));
    {
        RawConnection connection(started.Port());
        RawResponse response;
        // HTTP/1.0 without a Connection header: the answer repeats the client's version and the
        // server then closes.
        ASSERT_TRUE(connection.Send("GET /hello HTTP/1.0\r\n\r\n") && connection.ReadResponse(response));
        EXPECT_EQ(response.statusLine, "HTTP/1.0 200 OK");
        EXPECT_TRUE(connection.WaitForClose());
    }
    {
        RawConnection connection(started.Port());
        RawResponse response;
        // Three requests on one socket show that the connection lasts beyond a single further
        // request.
        for (int round = 0; round < 3; ++round)
        {
            ASSERT_TRUE(connection.Send(Get("/hello")) && connection.ReadResponse(response)) << round;
            EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK") << round;
            EXPECT_EQ(response.body, "hi") << round;
        }
        // Sent on the same connection as the rounds before, so the close is caused by this header
        // and not by the connection being new.
        ASSERT_TRUE(connection.Send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n") &&
                    connection.ReadResponse(response));
        EXPECT_TRUE(connection.WaitForClose());
    }
    {
        RawConnection connection(started.Port());
        RawResponse response;
        ASSERT_TRUE(connection.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") &&
                    connection.ReadResponse(response));
        // A second request on the same socket is the proof that the HTTP/1.0 connection was kept,
        // and it may use another version than the first.
        ASSERT_TRUE(connection.Send(Get("/hello")) && connection.ReadResponse(response));
        EXPECT_EQ(response.body, "hi");
    }
    EXPECT_TRUE(hello.Remove(started.Server()));
}

TEST(PlainConnections, PipelinedRequestsAreAnsweredInOrder)
{
    StartedServer started;
    LambdaListener echo(L"/n", DescribeRequest, HttpListener::RestEnabled);
    ASSERT_TRUE(echo.Register(started.Server()));
    RawConnection connection(started.Port());
    // Both requests leave in one Send, before any answer is read, so the second usually sits in
    // the server's read buffer while the first is handled. It must be neither lost nor answered
    // first.
    ASSERT_TRUE(connection.Send(Get("/n/first") + Get("/n/second")));
    RawResponse first;
    RawResponse second;
    ASSERT_TRUE(connection.ReadResponse(first));
    ASSERT_TRUE(connection.ReadResponse(second));
    EXPECT_EQ(first.body, "url=/n/first resource=/first");
    EXPECT_EQ(second.body, "url=/n/second resource=/second");
    EXPECT_TRUE(echo.Remove(started.Server()));
}

// A request whose header fields, from the first field line to the empty line, take that many bytes.
std::string RequestWithFieldsOf(size_t fieldBytes, size_t bodyBytes)
{
    // The start line stays outside the count. The filler takes what the other fields leave: for
    // 200 field bytes and an empty body, 7 bytes of "X-Pad: " and 23 of the ending leave 170 times
    // "p". The field size must be at least as large as those two parts, or the unsigned
    // subtraction wraps.
    const std::string startLine = "POST /size HTTP/1.1\r\n";
    const std::string end = "\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
    const std::string pad = "X-Pad: ";
    return startLine + pad + std::string(fieldBytes - pad.size() - end.size(), 'p') + end + std::string(bodyBytes, 'x');
}

// Each limit is tried at its exact size and one byte above it, which would reveal an off-by-one in
// either direction.
TEST(PlainConnections, HeaderAndBodyLimitsServeTheirSizeAndDropOneByteMore)
{
    vektest::RecordingLogger logger;
    StartedServer started(2, nullptr, &logger);
    // The handler returns the size of the body it received, so a row at the limit passes only when
    // the whole body arrived.
    LambdaListener size(L"/size", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    constexpr size_t c_headerLimit = 8192;
    constexpr size_t c_bodyLimit = 1024 * 1024;
    // Beast counts the header limit from the first field line on.
    constexpr size_t c_startLine = sizeof "POST /size HTTP/1.1\r\n" - 1;
    struct Case
    {
        const char* name;
        size_t fieldBytes;
        size_t bodyBytes;
        // Null means the request must be served; otherwise this is the end of the log line that
        // has to explain why the connection was dropped.
        const char* readError;
    };
    // The start line is 21 bytes, so the first row has 8171 field bytes and a whole header of
    // exactly 8192. The second row has 8192 field bytes, thus 8213 in total, and is still served,
    // which shows that the start line is not counted.
    const Case cases[] = {
        {"whole header at the limit", c_headerLimit - c_startLine, 0, nullptr},
        {"fields at the limit", c_headerLimit, 0, nullptr},
        {"fields one byte over", c_headerLimit + 1, 0, "header limit exceeded"},
        {"body at the limit", 200, c_bodyLimit, nullptr},
        {"body one byte over", 200, c_bodyLimit + 1, "body limit exceeded"},
    };
    for (const auto& c : cases)
    {
        RawConnection connection(started.Port());
        // The result is kept and not asserted right away, because a server that refuses the
        // request may close while the client is still sending.
        const bool sent = connection.Send(RequestWithFieldsOf(c.fieldBytes, c.bodyBytes));
        RawResponse response;
        if (!c.readError)
        {
            ASSERT_TRUE(sent && connection.ReadResponse(response)) << c.name;
            EXPECT_EQ(response.body, std::to_string(c.bodyBytes)) << c.name;
        }
        else
        {
            // Over the limit there is no error answer, just a closed connection, so the log line
            // is the one place where the cause can be seen.
            EXPECT_FALSE(connection.ReadResponse(response)) << c.name << response.raw;
            EXPECT_TRUE(connection.WaitForClose()) << c.name;
            EXPECT_TRUE(logger.WaitForContaining(std::string(" on_read(): boost::error: ") + c.readError)) << c.name;
        }
    }
    EXPECT_TRUE(size.Remove(started.Server()));
}

// Answers preflights itself and refuses requests that carry "X-Refuse".
class CrossOrigin : public HttpServer::PreHandleCrossOriginIF
{
public:
    void HandlePreflight(SmartPtr<HttpMessage> message) override
    {
        // The preflight answer is complete here; the request does not go on to a listener, even if
        // one is registered for its path.
        message->Respond(eHttpStatusCode_NoContent);
        message->AddResponseHeader("Access-Control-Allow-Origin", "*");
    }
    bool AdmitRequest(SmartPtr<HttpMessage> message) override
    {
        std::string value;
        // Without the header the value stays empty and the request is admitted. "throw" leads to
        // an exception and other text to a plain refusal, so the test can tell the two failure
        // paths apart.
        GetSingleHeaderValue(message->m_requestHeaders, "X-Refuse", value);
        if (value == "throw")
            throw std::runtime_error("admission failed");
        return value.empty();
    }
};

// With a cross-origin handler, OPTIONS goes to HandlePreflight and other verbs must pass
// AdmitRequest before they reach a listener. Without one, OPTIONS is answered with an error.
TEST(PlainDispatch, OptionsGoesToTheCrossOriginHandlerOrIsRefused)
{
    std::atomic<int> calls{0};
    auto countCalls = [&](SmartPtr<HttpMessage>& message) {
        ++calls;
        RespondText(message, "handled");
    };
    {
        // The server gets a pointer to this object, so it is declared first and destroyed last.
        CrossOrigin crossOrigin;
        StartedServer started(2, &crossOrigin);
        LambdaListener target(L"/t", countCalls);
        ASSERT_TRUE(target.Register(started.Server()));
        // HTTP/1.0 with keep-alive, so that Beast leaves the "Connection" header standing.
        RawResponse response = Exchange(started.Port(), "OPTIONS /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(response.Status(), 204);
        EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(response.Header("Connection"), "keep-alive");
        // The handler set no Cache-Control header; the server adds it to the preflight answer.
        EXPECT_NE(response.Header("Cache-Control").find("no-cache"), std::string::npos);

        // A plain refusal gives 500 with the server's general text, whereas an exception gives 500
        // with the exception's own message.
        response = Exchange(started.Port(), Get("/t", "X-Refuse: yes\r\n"));
        EXPECT_EQ(response.Status(), 500);
        EXPECT_EQ(response.body, "The server is in a corrupted state. Please contact your system administrator.");
        response = Exchange(started.Port(), Get("/t", "X-Refuse: throw\r\n"));
        EXPECT_EQ(response.Status(), 500);
        EXPECT_EQ(response.body, "admission failed");
        EXPECT_EQ(Exchange(started.Port(), Get("/t")).body, "handled");
        EXPECT_TRUE(target.Remove(started.Server()));
    }
    {
        // This server has no cross-origin handler, so even an OPTIONS request for a registered
        // path must stop before the listener.
        StartedServer started;
        LambdaListener target(L"/t", countCalls);
        ASSERT_TRUE(target.Register(started.Server()));
        const RawResponse response = Exchange(started.Port(), "OPTIONS /t HTTP/1.1\r\n\r\n");
        EXPECT_EQ(response.Status(), 500);
        EXPECT_EQ(response.body, "Cross-Origin Handling is not enabled or is not available");
        EXPECT_TRUE(target.Remove(started.Server()));
    }
    // The counter spans both servers. Of the five requests, just the plain GET without "X-Refuse"
    // may reach the listener.
    EXPECT_EQ(calls.load(), 1);
}

TEST(PlainDispatch, ThrowingHandlersNeitherLoseTheWorkerNorHoldTheListener)
{
    vektest::RecordingLogger logger;
    // A single worker makes the test strict: if an exception ended that thread for good, the later
    // requests would never be answered.
    StartedServer started(1, nullptr, &logger);
    // The resource picks the outcome: a standard exception, a thrown int that no handler for
    // std::exception catches, or a normal answer.
    LambdaListener thrower(L"/throw", [](SmartPtr<HttpMessage>& message) {
        const std::string kind = message->GetRequestedResource();
        if (kind == "/standard")
            throw std::logic_error("handler broke");
        if (kind == "/other")
            throw 42;
        RespondText(message, "fine");
    }, HttpListener::RestEnabled);
    ASSERT_TRUE(thrower.Register(started.Server()));

    // A standard exception becomes a 500 answer with its message as the body; this happens within
    // the request and leaves the event loop running.
    RawResponse response = Exchange(started.Port(), Get("/throw/standard"));
    EXPECT_EQ(response.Status(), 500);
    EXPECT_EQ(response.body, "handler broke");

    // Not a standard exception: that connection is dropped, the one worker goes on.
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send(Get("/throw/other")));
        EXPECT_TRUE(connection.WaitForClose());
        EXPECT_TRUE(connection.Pending().empty());
    }
    EXPECT_EQ(Exchange(started.Port(), Get("/throw/ok")).body, "fine");
    // Exactly one: the int got out of the event loop, the logic_error did not.
    EXPECT_EQ(logger.CountContaining("left its event loop by an exception"), 1u);
    // Removal is refused while a listener is locked by a running call, so success here shows that
    // both exceptions released it.
    EXPECT_TRUE(thrower.Remove(started.Server()));
}

TEST(PlainConnections, UnwritableAnswersBecomeInternalServerErrors)
{
    StartedServer started(1);
    // The body is set in any case, and statuses such as 204, 304 and 100 allow none, so the server
    // cannot write these answers as given and sends a 500 instead.
    LambdaListener odd(L"/odd", [](SmartPtr<HttpMessage>& message) {
        const std::string kind = message->GetRequestedResource();
        message->AccessResponseBody()->SetMessage(std::string("body"));
        // Assigned directly to the field to get a value outside the enumeration. "/unanswered"
        // matches no branch, so that request returns without any status being set.
        if (kind == "/outside")
            message->m_status = static_cast<eHttpStatusCode>(eHttpStatusCode_Count + 5);
        else if (kind == "/nocontent")
            message->Respond(eHttpStatusCode_NoContent);
        else if (kind == "/notmodified")
            message->Respond(eHttpStatusCode_NotModified);
        else if (kind == "/continue")
            message->Respond(eHttpStatusCode_Continue);
    }, HttpListener::RestEnabled);
    ASSERT_TRUE(odd.Register(started.Server()));
    // One connection serves the five cases, which shows that a replaced answer leaves the stream
    // in order for the next request.
    RawConnection connection(started.Port());
    for (const char* kind : {"/outside", "/nocontent", "/notmodified", "/continue", "/unanswered"})
    {
        RawResponse response;
        ASSERT_TRUE(connection.Send(Get(std::string("/odd") + kind)) && connection.ReadResponse(response)) << kind;
        EXPECT_EQ(response.Status(), 500) << kind;
        EXPECT_NE(response.body.find("cannot carry this answer"), std::string::npos) << kind;
    }
    EXPECT_TRUE(odd.Remove(started.Server()));
}

// Two signals put the threads in a known order: the handler reports that it has been entered, the
// test tries to remove the listener, and then the handler is let go.
TEST(PlainListeners, RemovalIsRefusedWhileAHandlerRuns)
{
    // Both signals are captured by reference in the handler, so they are declared before the
    // server and outlive it.
    SignalledObject entered;
    SignalledObject release;
    StartedServer started;
    LambdaListener slow(L"/slow", [&](SmartPtr<HttpMessage>& message) {
        entered.Set();
        // The wait has a time limit, so a failed assertion in the test thread cannot block the
        // worker for good.
        release.WaitFor(vektest::c_waitMs);
        RespondText(message, "done");
    });
    ASSERT_TRUE(slow.Register(started.Server()));
    RawConnection connection(started.Port());
    ASSERT_TRUE(connection.Send(Get("/slow")));
    // Without this wait the removal could run before the handler has started, and would then
    // succeed.
    ASSERT_TRUE(entered.WaitFor(vektest::c_waitMs));

    // The refusal is reported on stderr. Capture covers just the one call, so other output is
    // neither swallowed nor mistaken for the message.
    testing::internal::CaptureStderr();
    const bool removedWhileBusy = slow.Remove(started.Server());
    const std::string trace = testing::internal::GetCapturedStderr();
    // The handler is released before the results are checked, so the request can finish whatever
    // the checks say.
    release.Set();
    EXPECT_FALSE(removedWhileBusy);
    EXPECT_TRUE(slow.IsRegistered());
    EXPECT_NE(trace.find("Listener couldn't be locked for removal: /slow"), std::string::npos) << trace;

    RawResponse response;
    ASSERT_TRUE(connection.ReadResponse(response));
    EXPECT_EQ(response.body, "done");
    // The same call succeeds once the answer has arrived; a refused removal leaves the listener
    // registered and can simply be tried again.
    EXPECT_TRUE(slow.Remove(started.Server()));
    EXPECT_FALSE(slow.IsRegistered());
    EXPECT_EQ(Exchange(started.Port(), Get("/slow")).Status(), 404);
}

// The routing table is keyed by the URI without regard to letter case, so "/Case" and "/case"
// share one entry and the later registration replaces the earlier one.
TEST(PlainListeners, LastRegistrationOfAUriWinsInAnyLetterCase)
{
    vektest::RecordingLogger logger;
    StartedServer started(2, nullptr, &logger);
    LambdaListener first(L"/Case", [](SmartPtr<HttpMessage>& message) { RespondText(message, "first"); });
    LambdaListener second(L"/case", [](SmartPtr<HttpMessage>& message) { RespondText(message, "second"); });
    LambdaListener never(L"/never", DescribeRequest);
    ASSERT_TRUE(first.Register(started.Server()));
    ASSERT_TRUE(second.Register(started.Server()));
    // Registering the same listener again is accepted and changes nothing for the requests below.
    ASSERT_TRUE(second.Register(started.Server()));
    EXPECT_EQ(Exchange(started.Port(), Get("/CASE")).body, "second");
    // Removal goes by URI: removing "first" takes away the shared entry, although "second" was the
    // one being served, so the next request is a 404.
    EXPECT_TRUE(first.Remove(started.Server()));
    EXPECT_EQ(Exchange(started.Port(), Get("/case")).Status(), 404);
    // Both calls succeed for a listener that was never registered, but the log line about it
    // appears once for the two together.
    EXPECT_TRUE(never.Remove(started.Server()));
    EXPECT_TRUE(started.Server()->RemoveListener(&never));
    EXPECT_EQ(logger.CountContaining("debug [HTTP2] removeListener(): specified listener 0x"), 1u);
    EXPECT_TRUE(second.Remove(started.Server()));
}

TEST(PlainServer, BindFailureIsAnErrorWithoutWorkers)
{
    // Address reuse is on, yet a port that a listening socket holds still fails to bind.
    vektest::RecordingLogger logger;
    StartedServer holder;
    // Points a second server with three configured workers at the port that the first one already
    // listens on.
    auto second = HttpServer::CreateOne(L"http://127.0.0.1", holder.Port(), HttpServer::RestDisabled, 30, 30, &logger,
                                        nullptr, nullptr, 3);
    second->StartServer();
    EXPECT_TRUE(second->HasError());
    EXPECT_FALSE(second->IsRunning());
    LambdaListener listener(L"/x", DescribeRequest);
    // Registration does not depend on running.
    EXPECT_TRUE(listener.Register(second));
    EXPECT_TRUE(listener.Remove(second));
    // Stopping a server that never came up has to work too; it logs zero active workers even
    // though three were configured.
    second->StopServer();
    EXPECT_EQ(logger.CountContaining("error [HTTP2] listener/bind: boost::error: "), 1u);
    // The bind error must end the start before any worker thread is created.
    EXPECT_EQ(logger.CountContaining("is starting"), 0u);
    // The text is compared letter for letter with what the server logs, "Numer" included.
    EXPECT_EQ(logger.CountContaining("error [HTTP2] HttpSimpleServerImpl: got stop() call. Numer of active workers: 0"), 1u);
}

TEST(PlainServer, RestartRightAfterAStopWithOpenKeepAliveConnectionsBindsAtOnce)
{
    StartedServer started;
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hi"); });
    for (int round = 0; round < 3; ++round)
    {
        // Each round needs a new registration, because the previous round removed the listener
        // before the stop.
        ASSERT_TRUE(hello.Register(started.Server())) << round;
        RawConnection kept(started.Port());
        RawResponse response;
        // The request makes sure that the server has accepted the connection, so that the stop
        // finds an open one to close.
        ASSERT_TRUE(kept.Send(Get("/hello")) && kept.ReadResponse(response)) << round;
        EXPECT_TRUE(hello.Remove(started.Server()));
        // The server closes the kept connection first, so its side lingers.
        started.Server()->StopServer();
        EXPECT_TRUE(kept.WaitForClose()) << round;
        // Binds the same port again while the closed connection may still occupy it in the TCP
        // stack; without address reuse this would fail for some time.
        started.Server()->StartServer();
        ASSERT_FALSE(started.Server()->HasError()) << round;
        // The listener is gone, so 404 is the right answer; what matters is that the restarted
        // server accepts and answers at all.
        EXPECT_EQ(Exchange(started.Port(), Get("/hello")).Status(), 404) << round;
    }
}

// With zero workers the socket is bound and listening, and the server counts as running, but no
// thread runs the accept handler.
TEST(PlainServer, NoWorkersMeansRunningButNothingAccepted)
{
    vektest::RecordingLogger logger;
    const int port = vektest::FreeLoopbackPort();
    auto server = HttpServer::CreateOne(L"http://127.0.0.1", port, HttpServer::RestDisabled, 30, 30, &logger, nullptr,
                                        nullptr, 0);
    server->StartServer();
    EXPECT_TRUE(server->IsRunning());
    EXPECT_FALSE(server->HasError());
    // The backlog takes the connection; nobody ever answers it.
    RawConnection connection(port);
    // Sending works because the kernel completes the handshake and buffers the bytes without help
    // from the server.
    ASSERT_TRUE(connection.Send(Get("/x")));
    RawResponse response;
    server->StopServer();
    EXPECT_EQ(logger.CountContaining("is starting"), 0u);
    EXPECT_EQ(logger.CountContaining("Numer of active workers: 0"), 1u);
    // After the stop the client's read ends without an answer, so a request that was never
    // accepted does not get a late one.
    EXPECT_FALSE(connection.ReadResponse(response));
}

TEST(PlainServer, WorkersLogTheirStartAndTheServerStaysRunningAfterStop)
{
    vektest::RecordingLogger logger;
    const int port = vektest::FreeLoopbackPort();
    // Here the port is part of the URL instead of a separate argument, unlike in the tests above.
    auto server = HttpServer::CreateOne(L"http://127.0.0.1:" + std::to_wstring(port), HttpServer::RestDisabled, 30, 30,
                                        &logger, nullptr, nullptr, 3);
    server->StartServer();
    ASSERT_FALSE(server->HasError());
    EXPECT_FALSE(server->IsSecureServer());
    // Same back-end twice: the second start does nothing.
    server->StartServer();
    EXPECT_EQ(Exchange(port, Get("/none")).Status(), 404);
    // A worker thread logs when it first runs; one that the system starts only after the
    // stop would log a count the others had already given back.
    EXPECT_TRUE(logger.WaitForContaining("is starting", 3));
    server->StopServer();
    // A worker logs the number of workers active before it, so three workers produce the counts 0,
    // 1 and 2, each once. A repeated second start would produce further lines.
    for (const char* count : {"workers: 0", "workers: 1", "workers: 2"})
        EXPECT_EQ(logger.CountContaining(std::string("is starting. Number of active ") + count), 1u) << count;
    EXPECT_EQ(logger.CountContaining("debug [HTTP2] HttpSimpleServerImpl: worker 0x"), 3u);
}

TEST(PlainServer, UnresolvableHostListensEverywhereOnASystemPort)
{
    vektest::RecordingLogger logger;
    // Names under ".invalid" are reserved and do not resolve, so the resolver fails on any
    // machine, with or without a network.
    HttpSimpleServerImpl backEnd("http://host.invalid", 80, &logger, nullptr, 1);
    backEnd.start();
    // A failed lookup is logged but is not fatal: the back-end starts anyway and reports no error.
    EXPECT_FALSE(backEnd.HasError());
    EXPECT_TRUE(backEnd.isRunning());
    backEnd.stop();
    // The back-end's own flag stays set after stop(), whereas HttpServer reports that it is not
    // running after StopServer, as the restart test below shows.
    EXPECT_TRUE(backEnd.isRunning());
    const auto lines = logger.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "error [HTTP2] _resolveHost(): TCP resolver has failed for address host.invalid and port 80");
    EXPECT_EQ(lines[1], "error [HTTP2] Failed to resolve host from address [http://host.invalid] and port [80]");
}

TEST(PlainServer, DieAndSetIsRunningChangeOnlyTheFlags)
{
    // The back-end is never started here, so the two calls have no socket or worker to act on and
    // their effect on the flags can be seen alone.
    HttpSimpleServerImpl backEnd("127.0.0.1", 0, nullptr, nullptr, 1);
    EXPECT_FALSE(backEnd.isRunning());
    backEnd._SetIsRunning();
    EXPECT_TRUE(backEnd.isRunning());
    // Clears the running flag and sets the error flag in one call.
    backEnd._DieDueToError();
    EXPECT_FALSE(backEnd.isRunning());
    EXPECT_TRUE(backEnd.HasError());
}

TEST(PlainServer, DestroyingAServerStopsItsBackEnd)
{
    vektest::RecordingLogger logger;
    const int port = vektest::FreeLoopbackPort();
    {
        // The inner scope destroys the server without a call to StopServer. The logger lives
        // outside it, so that the destructor can still write and the test can read the result.
        auto server = HttpServer::CreateOne(L"http://127.0.0.1", port, HttpServer::RestDisabled, 30, 30, &logger,
                                            nullptr, nullptr, 2);
        server->StartServer();
        ASSERT_TRUE(server->IsRunning());
    }
    EXPECT_EQ(logger.CountContaining("got stop() call"), 1u);
}

TEST(PlainServer, RestartNeedsListenersRegisteredAgain)
{
    StartedServer started;
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hi"); });
    ASSERT_TRUE(hello.Register(started.Server()));
    // Stops while the listener is still registered. The listener keeps reporting itself as
    // registered, and Remove still succeeds on the stopped server.
    started.Server()->StopServer();
    EXPECT_FALSE(started.Server()->IsRunning());
    EXPECT_TRUE(hello.IsRegistered());
    EXPECT_TRUE(hello.Remove(started.Server()));
    started.Server()->StartServer();
    // Between stop and start another process may have taken the port. That says nothing about the
    // server, so the test is skipped rather than failed.
    if (started.Server()->HasError())
        GTEST_SKIP() << "the port was taken while the server was stopped";
    // The restarted server does not serve the listener on its own; the path works again only after
    // the new registration below.
    EXPECT_EQ(Exchange(started.Port(), Get("/hello")).Status(), 404);
    ASSERT_TRUE(hello.Register(started.Server()));
    EXPECT_EQ(Exchange(started.Port(), Get("/hello")).body, "hi");
    EXPECT_TRUE(hello.Remove(started.Server()));
}
} // namespace

namespace
{
// The resident memory of this process, in KiB.
long ResidentKiB()
{
    // The server runs in the same process as the test, so its buffers show in this figure. The
    // line looks like "VmRSS:     5120 kB": the cut at 6 removes the label, and stol skips the
    // blanks and stops at the unit, giving 5120. Without such a line the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string ChunkedPost(const std::string& target)
{
    // Just the header; the caller appends the chunks and the closing zero chunk, or leaves them
    // out to keep the request open.
    return "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// These requests never end, yet hold little or no body data, so a limit on the body alone would
// not stop them. The bytes read for framing need a bound of their own.
TEST(PlainLimits, EndlessFramingEndsTheConnectionWithBoundedMemory)
{
    vektest::RecordingLogger logger;
    StartedServer started(2, nullptr, &logger);
    std::atomic<int> calls{0};
    LambdaListener size(L"/size", [&](SmartPtr<HttpMessage>& message) {
        ++calls;
        RespondText(message, std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    constexpr size_t c_flood = 64 * 1024 * 1024;
    struct Case
    {
        const char* name;
        std::string start;
        char filler;
    };
    // The filler repeats at a place where the parser waits for an end that never comes: in a chunk
    // extension, in a trailer after a complete one-byte chunk, in the digits of a chunk size,
    // which stays 0 however long it gets, and in a header field.
    const Case cases[] = {
        {"chunk extension", ChunkedPost("/size") + "5;ext=", 'e'},
        {"trailer", ChunkedPost("/size") + "1\r\nx\r\n0\r\nX-Trailer: ", 't'},
        {"chunk-size digits", ChunkedPost("/size"), '0'},
        {"header field", "GET /size HTTP/1.1\r\nX-Field: ", 'f'},
    };
    for (const auto& c : cases)
    {
        const std::string piece(65536, c.filler);
        const long before = ResidentKiB();
        RawConnection connection(started.Port());
        size_t sent = 0;
        // Sends 64 KiB pieces until the server has closed and Send fails. A server that kept
        // reading would take 1024 pieces, reach 64 MiB and fail the check below.
        if (connection.Send(c.start))
            while (sent < c_flood && connection.Send(piece))
                sent += piece.size();
        EXPECT_LT(sent, c_flood) << c.name;
        EXPECT_TRUE(connection.WaitForClose()) << c.name;
        // The connection is closed without an answer of any kind.
        EXPECT_TRUE(connection.Pending().empty()) << c.name;
        // Far below the flood: what the server read stayed within its bound.
        EXPECT_LT(ResidentKiB() - before, 16 * 1024) << c.name;
    }
    EXPECT_EQ(calls.load(), 0);
    // At least three of the four floods must have ended through this error.
    EXPECT_GE(logger.CountContaining("on_read(): boost::error: buffer overflow"), 3u);
    // A normal request afterwards shows that the workers survived the floods.
    EXPECT_EQ(Exchange(started.Port(), Get("/size")).body, "0");
    EXPECT_TRUE(size.Remove(started.Server()));
}

// A 1 MiB body in chunks of the given size, then a GET pipelined behind it.
std::string ChunkedMebibyteThenGet(size_t chunkSize)
{
    // With chunks of 1000 the loop writes 1048 full ones and a last one of 576 bytes, whose size
    // line is "240" in hexadecimal. The chunk size must not be zero, or the loop would not
    // advance.
    constexpr size_t c_total = 1024 * 1024;
    std::string request = ChunkedPost("/size");
    // Room enough for the 16 hexadecimal digits of a 64-bit size, the line end and the terminating
    // zero.
    char sizeLine[32];
    for (size_t done = 0; done < c_total; done += chunkSize)
    {
        const size_t length = std::min(chunkSize, c_total - done);
        std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", length);
        request += sizeLine;
        request.append(length, 'c');
        request += "\r\n";
    }
    // The zero chunk and the empty line end the body, and the GET follows with no gap, so the
    // server's last read may already hold part of it.
    return request + "0\r\n\r\n" + Get("/size");
}

// The body is exactly as large as the limit allows, so framing bytes must not count towards it.
TEST(PlainLimits, AMebibyteBodyIsServedHoweverItIsChunkedAndThePipelinedRequestIsKept)
{
    StartedServer started;
    LambdaListener size(L"/size", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    // One-byte chunks are the extreme case: "1\r\nc\r\n" takes 6 bytes for each body byte, so
    // about 6 MiB travel for a body of 1 MiB. A single chunk of 1 MiB is the other end.
    for (const size_t chunkSize : {size_t(1), size_t(1000), size_t(65536), size_t(100000), size_t(1024 * 1024)})
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send(ChunkedMebibyteThenGet(chunkSize))) << chunkSize;
        RawResponse first;
        RawResponse second;
        ASSERT_TRUE(connection.ReadResponse(first) && connection.ReadResponse(second)) << chunkSize;
        EXPECT_EQ(first.body, std::to_string(1024 * 1024)) << chunkSize;
        // The answer "0" belongs to the pipelined GET, which has no body; losing bytes read beyond
        // the first body would make it fail.
        EXPECT_EQ(second.body, "0") << chunkSize;
    }
    EXPECT_TRUE(size.Remove(started.Server()));
}

// A connection reuses the room of one body for the next: no byte of an earlier, larger body
// may show in a later, smaller one, however the bodies come.
TEST(PlainConnections, BodiesOfChangingSizesOnOneConnectionComeBackExactly)
{
    StartedServer started;
    LambdaListener echo(L"/echo", [](SmartPtr<HttpMessage>& message) {
        message->Respond(eHttpStatusCode_OK);
        // The answer is made from the request's body itself, so leftover or missing bytes would
        // come straight back to the client.
        message->AccessResponseBody()->TakeContent(*message->AccessRequestBody());
    });
    ASSERT_TRUE(echo.Register(started.Server()));
    const auto post = [](const std::string& body) {
        return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Large and small bodies alternate and each has its own letter, so a byte left over from an
    // earlier body would be noticed. The largest is exactly at the body limit.
    const std::string bodies[] = {std::string(65536, 'a'), std::string(10, 'b'), std::string(),
                                  std::string(200000, 'c'), std::string(3, 'd'), std::string(1024 * 1024, 'e'),
                                  std::string(1, 'f')};
    RawConnection connection(started.Port());
    // All at once (pipelined), then one by one.
    std::string all;
    for (const auto& body : bodies)
        all += post(body);
    // A chunked request closes the batch, so the change from Content-Length to chunked framing on
    // one connection is covered too.
    ASSERT_TRUE(connection.Send(all + ChunkedPost("/echo") + "2\r\ngh\r\n0\r\n\r\n"));
    for (const auto& body : bodies)
    {
        RawResponse response;
        ASSERT_TRUE(connection.ReadResponse(response)) << body.size();
        EXPECT_EQ(response.body, body) << body.size();
    }
    RawResponse chunked;
    ASSERT_TRUE(connection.ReadResponse(chunked));
    EXPECT_EQ(chunked.body, "gh");
    // The second pass waits for each answer before sending the next body, so the server's buffer
    // holds no following request while it reads.
    for (const auto& body : bodies)
    {
        RawResponse response;
        ASSERT_TRUE(connection.Send(post(body)) && connection.ReadResponse(response)) << body.size();
        EXPECT_EQ(response.body, body) << body.size();
    }
    EXPECT_TRUE(echo.Remove(started.Server()));
}

TEST(PlainLimits, ZeroOrLessGivesTheDefaultTimeouts)
{
    struct Case
    {
        int idle;
        int headerWait;
        int expectedIdle;
        int expectedHeaderWait;
    };
    // The two values are judged separately: {-5, 7} gives 120 for the idle time and keeps 7 for
    // the header wait, and {9, -1} the other way round.
    const Case cases[] = {{0, 0, 120, 120}, {-5, 7, 120, 7}, {9, -1, 9, 120}, {1, 2, 1, 2}};
    for (const auto& c : cases)
    {
        HttpSimpleServerImpl backEnd("127.0.0.1", 0, nullptr, nullptr, 1, c.idle, c.headerWait);
        EXPECT_EQ(backEnd.GetIdleConnectionTimeout(), c.expectedIdle) << c.idle;
        EXPECT_EQ(backEnd.GetHeaderWaitTimeout(), c.expectedHeaderWait) << c.headerWait;
    }
    // Leaving both arguments out must lead to the same default as passing zero.
    HttpSimpleServerImpl plain("127.0.0.1", 0, nullptr, nullptr, 1);
    EXPECT_EQ(plain.GetIdleConnectionTimeout(), HttpSimpleServerImpl::c_defaultTimeoutSeconds);
    EXPECT_EQ(plain.GetHeaderWaitTimeout(), HttpSimpleServerImpl::c_defaultTimeoutSeconds);
}

// Two clocks apply: the idle time while no request has begun, and the header wait from the first
// byte of a request until its header is complete.
TEST(PlainLimits, SlowOrSilentClientsAreDroppedAfterTheirTime)
{
    using std::chrono::milliseconds;
    vektest::RecordingLogger logger;
    // The two times differ, so the log line and the duration both show which clock ended the
    // connection.
    constexpr int c_idleSeconds = 1;
    constexpr int c_headerWaitSeconds = 2;
    StartedServer started(2, nullptr, &logger, c_idleSeconds, c_headerWaitSeconds);
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hi"); });
    ASSERT_TRUE(hello.Register(started.Server()));
    struct Case
    {
        const char* name;
        std::function<void(RawConnection&)> behave;
        const char* line;
        // Lower bound for the life of the connection, 100 ms under the configured time to leave
        // room for timer inaccuracy.
        int atLeastMs;
    };
    const Case cases[] = {
        {"silent", [](RawConnection&) {}, "idle for 1 s", 900},
        {"idle keep-alive",
         [](RawConnection& connection) {
             RawResponse response;
             EXPECT_TRUE(connection.Send(Get("/hello")) && connection.ReadResponse(response));
         },
         "idle for 1 s", 900},
        {"half header", [](RawConnection& connection) { connection.Send("GET /hello HTTP/1.1\r\nHost: a"); },
         "no complete request header within 2 s", 1900},
        // Bytes keep arriving, faster than the idle time, yet the header never completes.
        {"one byte at a time",
         [](RawConnection& connection) {
             // 129 bytes at one per 100 ms would take almost 13 seconds, so the two-second header
             // wait strikes long before the sender is done. Restarting that clock on each byte
             // would let such a client stay.
             connection.SendInPieces("GET /hello HTTP/1.1\r\nX-Slow: " + std::string(100, 's'), 1, milliseconds(100));
         },
         "no complete request header within 2 s", 1900},
    };
    for (const auto& c : cases)
    {
        // Several cases share one text, so the test waits for one line more than there were before
        // and not for just any match.
        const size_t linesBefore = logger.CountContaining(c.line);
        // Taken before connecting, so the measured span cannot be shorter than the time the server
        // waited.
        const auto start = std::chrono::steady_clock::now();
        RawConnection connection(started.Port());
        c.behave(connection);
        EXPECT_TRUE(connection.WaitForClose()) << c.name;
        const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(elapsed.count(), c.atLeastMs) << c.name;
        EXPECT_TRUE(logger.WaitForContaining(c.line, linesBefore + 1)) << c.name;
    }
    EXPECT_TRUE(hello.Remove(started.Server()));
}

TEST(PlainLimits, LargeTransfersThatKeepMovingAreNeverCut)
{
    using std::chrono::milliseconds;
    // Both timeouts are one second, while each transfer below takes about three. They pass only if
    // progress renews the time.
    StartedServer started(2, nullptr, nullptr, 1, 1);
    constexpr size_t c_answerSize = 16 * 1024 * 1024;
    LambdaListener transfer(L"/transfer", [](SmartPtr<HttpMessage>& message) {
        const size_t received = message->AccessRequestBody()->GetSize();
        // One handler for both directions: a request with a body gets its size back, and one
        // without gets the 16 MiB answer.
        RespondText(message, received > 0 ? std::to_string(received) : std::string(c_answerSize, 'a'));
    });
    ASSERT_TRUE(transfer.Register(started.Server()));

    // A body that takes three idle times to arrive.
    {
        RawConnection connection(started.Port());
        const std::string body(1024 * 1024, 'b');
        const std::string request =
            "POST /transfer HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // 64 KiB every 200 ms splits the 1 MiB body and its header into 17 pieces, a little over
        // three seconds in total, with gaps far below the idle time.
        EXPECT_EQ(connection.SendInPieces(request, 64 * 1024, milliseconds(200)), request.size());
        RawResponse response;
        ASSERT_TRUE(connection.ReadResponse(response));
        EXPECT_EQ(response.body, std::to_string(body.size()));
    }
    // An answer that the client takes three idle times to read.
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send(Get("/transfer")));
        const auto start = std::chrono::steady_clock::now();
        size_t expected = 0;
        // Asks for 256 KiB more in each pass and then rests 50 ms. At most 60 passes fit into
        // three seconds, so at most 15 of the 16 MiB are requested here and the answer is still
        // under way when the loop ends.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
        {
            expected += 256 * 1024;
            if (!connection.WaitForBytes(expected))
                break;
            std::this_thread::sleep_for(milliseconds(50));
        }
        RawResponse response;
        // Reads the rest at full speed; the size check then shows that nothing was cut off during
        // the slow phase.
        ASSERT_TRUE(connection.ReadResponse(response));
        EXPECT_EQ(response.body.size(), c_answerSize);
    }
    EXPECT_TRUE(transfer.Remove(started.Server()));
}

// A HEAD answer must describe the body without sending it. A stray body would be taken for the
// start of the next answer, so a pipelined GET serves as the detector.
TEST(PlainConnections, HeadAnswersKeepTheirHeaderAndSendNoBody)
{
    StartedServer started(1);
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hello"); },
                         HttpListener::RestEnabled);
    LambdaListener odd(L"/odd", [](SmartPtr<HttpMessage>& message) {
        message->AccessResponseBody()->SetMessage(std::string("body"));
        message->Respond(eHttpStatusCode_NoContent);
    });
    ASSERT_TRUE(hello.Register(started.Server()));
    ASSERT_TRUE(odd.Register(started.Server()));
    struct Case
    {
        const char* target;
        int status;
        // Null where the length is not pinned: the error text is then only required not to be
        // announced as zero bytes.
        const char* contentLength;
    };
    // The lengths are those a GET would have: 5 for "hello", 22 for the illegal-target text. The
    // rows cover a handler's answer, a refusal, a replaced answer and a miss.
    const Case cases[] = {
        {"/hello", 200, "5"},
        {"/../x", 400, "22"},
        {"/odd", 500, nullptr},
        {"/missing", 404, "0"},
    };
    for (const auto& c : cases)
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send("HEAD " + std::string(c.target) + " HTTP/1.1\r\n\r\n" + Get("/hello/after")))
            << c.target;
        RawResponse head;
        // The flag tells the reader that no body follows; without it the reader would wait for the
        // number of bytes that Content-Length announces.
        ASSERT_TRUE(connection.ReadResponse(head, true)) << c.target;
        EXPECT_EQ(head.Status(), c.status) << c.target;
        if (c.contentLength)
        {
            EXPECT_EQ(head.Header("Content-Length"), c.contentLength) << c.target;
        }
        else
        {
            EXPECT_NE(head.Header("Content-Length"), "0") << c.target;
        }
        // The GET behind it reads its own answer, not the bytes of a body.
        RawResponse after;
        ASSERT_TRUE(connection.ReadResponse(after)) << c.target;
        EXPECT_EQ(after.statusLine, "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(after.body, "hello") << c.target;
        // Nothing may be left over after the two answers.
        EXPECT_TRUE(connection.Pending().empty()) << c.target;
    }
    EXPECT_TRUE(hello.Remove(started.Server()));
    EXPECT_TRUE(odd.Remove(started.Server()));
}

// A client that sends "Expect: 100-continue" holds back its body until it is told to go on. The
// interim answer may be sent only if the body is wanted and one is due.
TEST(PlainConnections, ExpectContinueIsAnsweredOnlyForAnAcceptedHeaderWithABodyToCome)
{
    StartedServer started(1);
    LambdaListener size(L"/size", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    const std::string continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string header;
        std::string body;
        bool continues;
        // Zero stands for no answer at all: the connection is closed once the header has been
        // read.
        int status;
    };
    // HTTP/1.0 knows no interim answers, so that row gets none and is still served. The last row
    // announces 1048577 bytes, one above the limit, and is dropped on the header alone.
    const Case cases[] = {
        {"length", "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "12345", true, 200},
        {"any letter case", "POST /size HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", "12345", true,
         200},
        {"chunked", "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n", true, 200},
        {"no body", "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", false, 200},
        {"HTTP/1.0", "POST /size HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "12345", false, 200},
        {"illegal target", "POST /../size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "12345",
         false, 400},
        {"no expectation", "POST /size HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "12345", false, 200},
        {"body over the limit", "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", "",
         false, 0},
    };
    for (const auto& c : cases)
    {
        RawConnection connection(started.Port());
        ASSERT_TRUE(connection.Send(c.header)) << c.name;
        if (c.status == 0)
        {
            EXPECT_TRUE(connection.WaitForClose()) << c.name;
            EXPECT_TRUE(connection.Pending().empty()) << c.name;
            continue;
        }
        // The interim answer must arrive while the body is still unsent. It is then taken out of
        // the buffer, so that ReadResponse starts at the final answer.
        if (c.continues)
        {
            ASSERT_TRUE(connection.WaitForBytes(continueLine.size())) << c.name;
            EXPECT_EQ(connection.Pending(), continueLine) << c.name;
            connection.DropPending(continueLine.size());
        }
        else
        {
            // Nothing comes before the body has been sent, unless no body is due.
            EXPECT_EQ(connection.WaitForBytes(1, c.body.empty() ? vektest::c_waitMs : 300), c.body.empty()) << c.name;
        }
        // In the row with the illegal target the 400 comes only after this, so the server reads
        // the announced body and the connection stays in step.
        ASSERT_TRUE(connection.Send(c.body)) << c.name;
        RawResponse response;
        ASSERT_TRUE(connection.ReadResponse(response)) << c.name << connection.Pending();
        EXPECT_EQ(response.Status(), c.status) << c.name << response.raw;
    }
    EXPECT_TRUE(size.Remove(started.Server()));
}

// If "chunked" is not the last coding, the end of the body cannot be determined. The server can
// then not find the next request either, so it refuses and closes.
TEST(PlainConnections, ATransferEncodingNotEndingInChunkedIsRefusedWithoutReadingItsBody)
{
    std::atomic<int> calls{0};
    StartedServer started(1);
    LambdaListener size(L"/size", [&](SmartPtr<HttpMessage>& message) {
        ++calls;
        RespondText(message, std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    // Unlike the illegal-target answer, this one carries "Connection: close". The length 29 is
    // that of "Unsupported Transfer-Encoding".
    const std::string refused = "HTTP/1.1 400 Bad Request\r\n"
                                "Server: Boost.Beast/266\r\n"
                                "Content-Type: text/html\r\n"
                                "Connection: close\r\n"
                                "Content-Length: 29\r\n"
                                "\r\n"
                                "Unsupported Transfer-Encoding";
    struct Case
    {
        const char* name;
        const char* codings;
        bool served;
    };
    // "xchunked" guards against matching just the end of the word. "gzip, chunked" is accepted,
    // and the handler sees the 3 bytes "abc" as sent, so the gzip coding is not undone.
    const Case cases[] = {
        {"unknown coding", "xchunked", false},
        {"chunked not last", "chunked, gzip", false},
        {"only gzip", "gzip", false},
        {"chunked", "chunked", true},
        {"chunked last", "gzip, chunked", true},
    };
    int served = 0;
    for (const Case& c : cases)
    {
        RawConnection connection(started.Port());
        // Chunked framing follows either way: a refused request must not have read it.
        ASSERT_TRUE(connection.Send(std::string("POST /size HTTP/1.1\r\nTransfer-Encoding: ") + c.codings +
                                    "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"))
            << c.name;
        RawResponse response;
        ASSERT_TRUE(connection.ReadResponse(response)) << c.name << connection.Pending();
        if (c.served)
        {
            // Counts the rows that should reach the handler, so the final comparison still holds
            // when rows are added to the table.
            ++served;
            EXPECT_EQ(response.body, "3") << c.name;
            continue;
        }
        EXPECT_EQ(response.raw, refused) << c.name;
        EXPECT_TRUE(connection.WaitForClose()) << c.name;
    }
    EXPECT_EQ(calls.load(), served);
    EXPECT_TRUE(size.Remove(started.Server()));
}

// Runs the curl program through a shell, so curl must be installed. It checks that a client
// written independently of this test agrees with the server.
TEST(RealClientsOfThePlainBackEnd, CurlGetsContinueWithoutWaitingAndHeadWithoutBody)
{
    StartedServer started;
    LambdaListener size(L"/size", [](SmartPtr<HttpMessage>& message) {
        RespondText(message, "size " + std::to_string(message->AccessRequestBody()->GetSize()));
    });
    ASSERT_TRUE(size.Register(started.Server()));
    const std::string url = "'http://127.0.0.1:" + std::to_string(started.Port()) + "/size'";
    // Without a 100 Continue curl would send the body only after the five seconds.
    const std::string post = vektest::RunCommand("head -c 4000 /dev/zero | curl -s -v --max-time 10 "
                                                 "--expect100-timeout 5 -H 'Expect: 100-continue' --data-binary @- " +
                                                 url + " 2>&1");
    // The verbose output shows three things: the interim answer came, the body of 4000 bytes
    // arrived, and curl did not give up waiting and send the body unasked.
    EXPECT_NE(post.find("< HTTP/1.1 100 Continue"), std::string::npos) << post;
    EXPECT_NE(post.find("size 4000"), std::string::npos) << post;
    EXPECT_EQ(post.find("Done waiting for 100-continue"), std::string::npos) << post;
    int exitCode = -1;
    // The URL is given twice, so that one curl run makes two HEAD requests and can reuse the
    // connection; an unexpected body after the first would disturb the second.
    const std::string head = vektest::RunCommand("curl -s -I --max-time 10 " + url + " " + url, &exitCode);
    EXPECT_EQ(exitCode, 0) << head;
    EXPECT_EQ(head.find("size"), std::string::npos) << head;
    // Six is the length of "size 0", the body a GET would return here.
    EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;
    EXPECT_TRUE(size.Remove(started.Server()));
}
} // namespace

namespace
{
// In a child process: the server runs out of descriptors while a client waits, and serves
// it once descriptors are free again. Returns what went wrong, or nothing.
std::string ServeThroughADescriptorShortage()
{
    // Runs in the forked child and must not use test macros, since their results would stay in the
    // child. Failures go back as text instead.
    vektest::RecordingLogger logger;
    StartedServer started(1, nullptr, &logger);
    LambdaListener hello(L"/hello", [](SmartPtr<HttpMessage>& message) { RespondText(message, "hi"); });
    if (!hello.Register(started.Server()))
        return "not registered";
    // A small table, so that filling it is quick.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // dup returns the lowest free descriptor, which serves as a measure of how many are in use;
    // the new soft limit leaves about 32 above it.
    const int highest = dup(0);
    close(highest);
    limit.rlim_cur = static_cast<rlim_t>(highest + 32);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "setrlimit failed";
    std::vector<int> spare;
    // Takes descriptors until open fails, which means that the table is full.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        spare.push_back(fd);
    // One descriptor for the client; none is left for the server to accept it with.
    close(spare.back());
    spare.pop_back();
    // No accept can fail before the client's connection waits.
    const auto shortageStarted = std::chrono::steady_clock::now();
    // The client's socket takes the one free descriptor. The kernel still completes the
    // connection, but accept needs a descriptor of its own and fails.
    RawConnection client(started.Port());
    if (!client.Send(Get("/hello")))
        return "send failed";
    if (!logger.WaitForContaining("error [HTTP2] listener/on_accept: boost::error: Too many open files"))
        return "no accept failure";
    // Gives the server time for several retries, so that a pause that does not grow would show in
    // their number.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Counted before the descriptors are released, so that lines written after the recovery are
    // not included.
    const size_t linesWhileShort = logger.Lines().size();
    for (const int fd : spare)
        close(fd);
    const auto shortage = std::chrono::steady_clock::now() - shortageStarted;
    RawResponse response;
    // The client was never dropped: its connection waited in the backlog and its request is
    // answered once accept works again.
    if (!client.ReadResponse(response) || response.body != "hi")
        return "not served after the shortage: " + response.raw;
    const std::string suppressed = " further failures while out of resources were not logged";
    if (!logger.WaitForContaining(suppressed))
        return "no count of suppressed failures";
    // Reads the number of unlogged failures from the log line. The allowed maximum depends on the
    // measured length of the shortage, so a slow machine with a longer shortage is allowed more
    // retries.
    const auto retries = vektest::CountBefore(logger.Lines(), suppressed);
    if (!retries || *retries > vektest::MostRetriesWithin(shortage))
        return "the pause between retries did not grow: " + std::to_string(retries.value_or(0)) + " retries in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(shortage).count()) + " ms";
    // Two lines for the whole shortage, however many retries there were; otherwise a long shortage
    // would flood the log.
    if (logger.CountContaining("listener/on_accept") != 2)
        return "accept lines: " + std::to_string(logger.CountContaining("listener/on_accept"));
    if (linesWhileShort > 20)
        return "lines while short: " + std::to_string(linesWhileShort);
    hello.Remove(started.Server());
    return std::string();
}

TEST(PlainServer, AcceptBacksOffWhileOutOfDescriptorsAndServesWhenTheyAreFree)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks open a pipe to probe memory; without a descriptor
    // they report every type check as a fault.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // The pipe carries the failure text from the child to the parent; the exit code alone would
    // say only that something went wrong.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The shortage is made in a child process, so the lowered limit and the exhausted table do not
    // touch the tests that run in the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(report[0]);
        std::string failure;
        // An exception must not leave this block, or the child would return into the test
        // framework as a second copy of the test run.
        try
        {
            failure = ServeThroughADescriptorShortage();
        }
        catch (const std::exception& error)
        {
            failure = error.what();
        }
        if (!failure.empty() && write(report[1], failure.data(), failure.size()) < 0)
            _exit(2);
        // _exit ends the child without exit handlers and without flushing the stream buffers
        // copied from the parent, so no output appears twice.
        _exit(failure.empty() ? 0 : 1);
    }
    // The parent has to close its own write end. Otherwise the read below would never see the end
    // of the data and would block when the child wrote nothing.
    close(report[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls instead of blocking, so a child that hangs is killed after 60 seconds and cannot hold
    // up the test run. The waitpid after the kill reaps it and stores the signal as its status.
    while (waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char text[4096];
    // Read after the child has ended; the short message fits into the pipe's buffer, so the child
    // did not need a reader in order to finish.
    const ssize_t length = read(report[0], text, sizeof text);
    close(report[0]);
    // A child that was killed fails WIFEXITED, so a timeout counts as a failure even though no
    // text was written.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string("no report"));
}
} // namespace
