/*
 * Exercises HttpListener by calling it directly: how listeners link into a tree, how policies and
 * verbs are resolved, what a copy carries over, and which dump files a request leaves. Tree tests
 * use a server that is never started, so Register fails but still links child to parent. Tests
 * that need a true registration use a started server. Handling tests pass a message from
 * RequestWithVerb to HandleRequest, then read status, headers and body from that same message.
 * Parents are passed as plain pointers, so a parent is declared before the listeners that name it.
 * Dump tests redirect the home or data folder first, which keeps their files apart from the
 * user's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <vekCore/Time.h>
#include <vekHttpServer/HttpListener.h>
#include <vekHttpServer/HttpServer.h>

#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace
{
using Policy = HttpListener::SecurityPolicy;

HttpListener MakeListener(const std::wstring& operation, IBuildAPI* parent = nullptr,
                          HttpListener::RestPolicy rest = HttpListener::RestDisabled)
{
    // The result is built straight in the caller's variable with no copy in between, so the
    // address a test takes of its listener is the one that ends up in the tree.
    return HttpListener(HttpListener::AllowInsecureAccess, rest, operation, parent);
}

SmartPtr<HttpServer> UnstartedServer()
{
    return HttpServer::CreateOne(L"http://127.0.0.1:0", HttpServer::RestDisabled, 30, 30, nullptr, nullptr, nullptr,
                                 1);
}

// Counts overlapping hits too, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". An empty part would match at each position and at the end, giving the
// text's length plus one.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::vector<IBuildAPI*> ChildrenOf(IBuildAPI& node)
{
    // The view has to be a named variable: it holds the child lock while both ends of the range
    // are read. The lock goes when the function returns, so callers compare a snapshot and may
    // change the tree afterwards.
    auto view = node.AccessChildren();
    return std::vector<IBuildAPI*>(view->Begin(), view->End());
}

TEST(ListenerTree, OperationUrisConcatenateAcrossThreeLevelsAndTraceOnce)
{
    auto server = UnstartedServer();
    auto root = MakeListener(L"/api");
    auto items = MakeListener(L"/items", &root);
    auto detail = MakeListener(L"/detail", &items);

    // Capture starts before the first Register, since the link messages go to stderr at the moment
    // a child is attached.
    testing::internal::CaptureStderr();
    // Registration runs from the leaf upwards, so the full URIs checked below cannot depend on the
    // parents having registered first. The calls return false because the server is not running,
    // yet the links they made stay.
    EXPECT_FALSE(detail.Register(server));
    EXPECT_FALSE(items.Register(server));
    // A repeated attempt must not attach the child twice. The single-entry child list and the
    // trace count of one below both rest on this second call.
    EXPECT_FALSE(items.Register(server));
    EXPECT_FALSE(root.Register(server));
    const std::string trace = testing::internal::GetCapturedStderr();

    EXPECT_EQ(root.GetOperationURI(), L"/api");
    EXPECT_EQ(items.GetOperationURI(), L"/api/items");
    EXPECT_EQ(detail.GetOperationURI(), L"/api/items/detail");
    EXPECT_EQ(ChildrenOf(root), std::vector<IBuildAPI*>{&items});
    EXPECT_EQ(ChildrenOf(items), std::vector<IBuildAPI*>{&detail});
    // The line break pins the child's name to the end of the trace line. The parent's side is
    // matched only as a suffix, so a longer path before it would count as well.
    EXPECT_EQ(CountOf(trace, "/api registering /items\n"), 1u) << trace;
    EXPECT_EQ(CountOf(trace, "/items registering /detail\n"), 1u) << trace;
    EXPECT_FALSE(root.IsRegistered());
}

// A URI is the plain joining of the operations from the root down, so slashes come only from the
// operations themselves: "/api" and "items" give "/apiitems", and an empty root adds nothing in
// front of "/x".
TEST(ListenerTree, OperationsJoinWithoutSeparator)
{
    auto server = UnstartedServer();
    auto root = MakeListener(L"/api");
    auto glued = MakeListener(L"items", &root);
    auto emptyRoot = MakeListener(L"");
    auto child = MakeListener(L"/x", &emptyRoot);
    glued.Register(server);
    child.Register(server);
    EXPECT_EQ(glued.GetOperationURI(), L"/apiitems");
    EXPECT_EQ(child.GetOperationURI(), L"/x");
}

TEST(ListenerTree, RemoveOfUnregisteredListenerDetachesIt)
{
    auto server = UnstartedServer();
    auto root = MakeListener(L"/api");
    auto child = MakeListener(L"/items", &root);
    // Links the child without any registration, which leaves Remove with a tree link to undo but
    // nothing to take off the server.
    child.AddToParent();
    EXPECT_TRUE(root.HasChildren());
    EXPECT_TRUE(child.Remove(server));
    EXPECT_FALSE(root.HasChildren());
    EXPECT_EQ(child.GetParentBuilder(), nullptr);
    // The child is neither registered nor attached by now, and Remove reports success even when
    // given no server.
    EXPECT_TRUE(child.Remove(nullptr));
}

// The walk leaves out the node it starts from. The tree has /a1 below /a so that the orders
// differ: pre-order gives /a, /a1, /b, while a walk by levels would give /a, /b, /a1.
TEST(ListenerTree, BuildRecursiveTreeWalksPreOrderOrOnlyChildren)
{
    auto root = MakeListener(L"/r");
    auto a = MakeListener(L"/a", &root);
    auto a1 = MakeListener(L"/a1", &a);
    auto b = MakeListener(L"/b", &root);
    testing::internal::CaptureStderr();
    a.AddToParent();
    a1.AddToParent();
    b.AddToParent();
    testing::internal::GetCapturedStderr();

    std::deque<IBuildAPI*> all;
    IBuildAPI::BuildRecursiveTree(&all, &root, true);
    EXPECT_EQ(std::vector<IBuildAPI*>(all.begin(), all.end()), (std::vector<IBuildAPI*>{&a, &a1, &b}));

    std::deque<IBuildAPI*> direct;
    // With the flag false the walk stops at the direct children, so /a1 is left out.
    IBuildAPI::BuildRecursiveTree(&direct, &root, false);
    EXPECT_EQ(std::vector<IBuildAPI*>(direct.begin(), direct.end()), (std::vector<IBuildAPI*>{&a, &b}));

    // A null output or a null start node makes the call do nothing. The second call passes the
    // filled list, whose size of two shows that it is neither extended nor cleared.
    IBuildAPI::BuildRecursiveTree(nullptr, &root, true);
    IBuildAPI::BuildRecursiveTree(&direct, nullptr, true);
    EXPECT_EQ(direct.size(), 2u);

    // The walk released every lock: the tree can change again.
    b.RemoveFromParent();
    EXPECT_EQ(ChildrenOf(root), std::vector<IBuildAPI*>{&a});
}

TEST(ListenerTree, ChildrenViewHoldsTheLockWhileItLives)
{
    auto root = MakeListener(L"/r");
    auto a = MakeListener(L"/a", &root);
    testing::internal::CaptureStderr();
    a.AddToParent();
    testing::internal::GetCapturedStderr();
    {
        auto view = root.AccessChildren();
        auto copy = view;
        // Dropping the first handle leaves the children readable through its copy: both share one
        // view, and the lock lasts until the last handle is gone.
        view = nullptr;
        EXPECT_EQ(copy->Size(), 1u);
        HttpListener duplicate(root);
        // A copy's lock starts free even while the original's is held.
        EXPECT_EQ(ChildrenOf(duplicate), std::vector<IBuildAPI*>{&a});
    }
    // Placed after the block on purpose: the last view has ended there, so the child list can be
    // changed again.
    root.RemoveChild(&a);
    EXPECT_FALSE(root.HasChildren());
}

// Only security value 0 allows insecure access and only rest value 1 enables resources. Any other
// number tested here, negative ones included, acts as the stricter or disabled choice.
TEST(ListenerPolicies, OddValuesActAsTheirDefaults)
{
    struct Case
    {
        int security;
        int rest;
        bool insecureAllowed;
        bool resourceEnabled;
    };
    const Case cases[] = {{0, 1, true, true}, {1, 0, false, false}, {5, 2, false, false}, {-1, -1, false, false}};
    for (const auto& c : cases)
    {
        HttpListener listener(static_cast<Policy>(c.security), static_cast<HttpListener::RestPolicy>(c.rest), L"/p",
                              nullptr);
        EXPECT_EQ(listener.InsecureAccessAllowed(), c.insecureAllowed) << c.security;
        EXPECT_EQ(listener.ResourceEnabled(), c.resourceEnabled) << c.rest;
        // Each override moves to the opposite side. The row {5, 2} starts as denied and disabled,
        // is overridden with 0 and 1, and must then read allowed and enabled. The row {0, 1} goes
        // the other way through the undefined values 7 and 3.
        listener.OverrideSecurityPolicy(static_cast<Policy>(c.security == 0 ? 7 : 0));
        listener.OverrideRestPolicy(static_cast<HttpListener::RestPolicy>(c.rest == 1 ? 3 : 1));
        EXPECT_EQ(listener.InsecureAccessAllowed(), c.security != 0) << c.security;
        EXPECT_EQ(listener.ResourceEnabled(), c.rest != 1) << c.rest;
    }
}

// Each row pairs an override with a check that holds for a fresh MakeListener result. The check
// must still hold after the override on a registered listener, and must fail after the same
// override once the listener is removed.
TEST(ListenerPolicies, OverridesDoNothingWhileRegisteredAndTakeEffectAfterRemove)
{
    struct Case
    {
        const char* name;
        std::function<void(HttpListener&)> override;
        std::function<bool(const HttpListener&)> unchanged;
    };
    const Case cases[] = {
        {"operation", [](HttpListener& l) { l.OverrideOperation(L"/other"); },
         [](const HttpListener& l) { return l.GetOperation() == L"/p"; }},
        {"security", [](HttpListener& l) { l.OverrideSecurityPolicy(HttpListener::RequireSecureAccess); },
         [](const HttpListener& l) { return l.InsecureAccessAllowed(); }},
        {"rest", [](HttpListener& l) { l.OverrideRestPolicy(HttpListener::RestEnabled); },
         [](const HttpListener& l) { return !l.ResourceEnabled(); }},
    };
    vektest::StartedServer started(1);
    for (const auto& c : cases)
    {
        // A new listener for each row, because the second override leaves the previous one
        // changed.
        auto listener = MakeListener(L"/p");
        ASSERT_TRUE(listener.Register(started.Server())) << c.name;
        c.override(listener);
        EXPECT_TRUE(c.unchanged(listener)) << c.name;
        EXPECT_EQ(listener.GetOperationURI(), L"/p") << c.name;
        // Removal has to come before the second override, which takes effect only on an
        // unregistered listener. It also takes "/p" off the shared server before the next row
        // registers it.
        ASSERT_TRUE(listener.Remove(started.Server())) << c.name;
        c.override(listener);
        EXPECT_FALSE(c.unchanged(listener)) << c.name;
    }
}

// Suppressing and enabling flip one flag that starts off and needs no server. The WebSocket flag
// reads false on a plain listener.
TEST(ListenerFlags, RegisterLoggingFlagAndWebSocketFlag)
{
    auto listener = MakeListener(L"/p");
    EXPECT_FALSE(listener.IsRegisterLoggingSuppressed());
    listener.SuppressRegisterLogging();
    EXPECT_TRUE(listener.IsRegisterLoggingSuppressed());
    listener.EnableRegisterLogging();
    EXPECT_FALSE(listener.IsRegisterLoggingSuppressed());
    EXPECT_FALSE(listener.IsWebSocketEnabled());
    listener.OverrideOperation(L"/q");
    EXPECT_EQ(listener.GetOperation(), L"/q");
}

// Records which handler ran for which verb.
class RecordingListener : public HttpListener
{
public:
    RecordingListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/rec", nullptr) {}

    std::string lastHandler;

// Pastes the verb into the handler's name and also stores it as text, so MOVE yields
// HandleVerb_MOVE recording "MOVE". Both operators take the argument unexpanded, so a macro that
// happens to be called DELETE would not alter it. The override keyword turns a misspelt verb into
// a compile error.
#define VEK_RECORD(verb)                                                                                               \
    void HandleVerb_##verb(SmartPtr<HttpMessage> message) override                                                    \
    {                                                                                                                  \
        lastHandler = #verb;                                                                                           \
        message->Respond(eHttpStatusCode_OK);                                                                          \
    }
    VEK_RECORD(GET)
    VEK_RECORD(HEAD)
    VEK_RECORD(POST)
    VEK_RECORD(PUT)
    VEK_RECORD(DELETE)
    VEK_RECORD(TRACE)
    VEK_RECORD(CONNECT)
    VEK_RECORD(TRACK)
    VEK_RECORD(MOVE)
    VEK_RECORD(COPY)
    VEK_RECORD(PROPFIND)
    VEK_RECORD(PROPPATCH)
    VEK_RECORD(MKCOL)
    VEK_RECORD(LOCK)
    VEK_RECORD(UNLOCK)
    VEK_RECORD(SEARCH)
    VEK_RECORD(VEKMAP)
    VEK_RECORD(VEKPARAMS)
    VEK_RECORD(VEKREVERT)
#undef VEK_RECORD
};

// Has to list the same verbs as the VEK_RECORD lines above. A verb missing here goes untested, and
// one missing there gets the default 405 and fails the test.
const char* const c_tableVerbs[] = {"GET",  "HEAD",     "POST",      "PUT",   "DELETE", "TRACE",  "CONNECT",
                                    "TRACK", "MOVE",    "COPY",      "PROPFIND", "PROPPATCH", "MKCOL", "LOCK",
                                    "UNLOCK", "SEARCH", "VEKMAP",    "VEKPARAMS", "VEKREVERT"};

// The verb is set as text, so made-up verbs take the same route as known ones. HandleRequest is
// called directly on a chosen listener, so the URL need not match its operation: the "/plain"
// listener below answers "/rec" too.
SmartPtr<HttpMessage> RequestWithVerb(const std::string& verb)
{
    auto message = HttpMessage::CreateOne();
    message->SetRequestVerb_Custom(verb);
    message->SetRequestURL("/rec");
    return message;
}

TEST(ListenerHandling, EveryVerbOfTheTableReachesItsOverride)
{
    RecordingListener listener;
    for (const char* verb : c_tableVerbs)
    {
        auto message = RequestWithVerb(verb);
        // Cleared before each request, otherwise a handler that never ran could pass on the name
        // left by the previous verb.
        listener.lastHandler.clear();
        listener.HandleRequest(message);
        EXPECT_EQ(listener.lastHandler, verb) << verb;
        EXPECT_EQ(message->GetStatus(), eHttpStatusCode_OK) << verb;
    }
    // OPTIONS is a standard verb without a handler here and BREW is unknown. Both must end in 405
    // without reaching an override.
    for (const char* verb : {"OPTIONS", "BREW"})
    {
        auto message = RequestWithVerb(verb);
        listener.lastHandler.clear();
        listener.HandleRequest(message);
        EXPECT_EQ(listener.lastHandler, "") << verb;
        EXPECT_EQ(message->GetStatus(), eHttpStatusCode_MethodNotAllowed) << verb;
    }
}

// A multimap keeps repeated names, so a count of one proves that a header was not sent twice.
// Names compare with case, and the order between different names is lost.
std::multimap<std::string, std::string> HeadersOf(const SmartPtr<HttpMessage>& message)
{
    std::multimap<std::string, std::string> headers;
    for (const auto& [name, value] : message->GetResponseHeaders())
        headers.emplace(name, value);
    return headers;
}

TEST(ListenerHandling, DefaultAnswerIs405WithNoCacheKeepAliveAndVerbText)
{
    auto listener = MakeListener(L"/plain");
    // The loop variable is a std::string rather than a pointer so that the expected body text can
    // be joined with plus signs.
    for (const std::string verb : {"PUT", "GET", "VEKREVERT", "BREW"})
    {
        auto message = RequestWithVerb(verb);
        listener.HandleRequest(message);
        EXPECT_EQ(message->GetStatus(), eHttpStatusCode_MethodNotAllowed) << verb;
        EXPECT_EQ(message->AccessResponseBody()->ToString(),
                  "The verb: '" + verb + "' is not supported for this operation.\r\n")
            << verb;
        // The body must be marked complete as well as filled, or code that waits on the event
        // before reading would be held up.
        EXPECT_TRUE(message->AccessResponseBody()->ReadyEvent().IsSet()) << verb;
        const auto headers = HeadersOf(message);
        EXPECT_EQ(headers.count("Connection"), 1u) << verb;
        EXPECT_EQ(headers.find("Connection")->second, "keep-alive") << verb;
        EXPECT_EQ(headers.count("Cache-Control"), 1u) << verb;
        EXPECT_EQ(headers.count("Content-Type"), 1u) << verb;
        EXPECT_EQ(headers.find("Content-Type")->second, eHttpMimeType_ToString(eHttpMimeType_TextPlain)) << verb;
    }
}

// Takes the listener's child lock through a view, giving up after the deadline (the
// listener is then left to the thread that still waits for it).
bool ChildLockIsFree(const std::shared_ptr<HttpListener>& listener)
{
    // The flag is shared with the thread, not kept on this stack, because the detached thread may
    // still be blocked when the function has already returned.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    // The attempt runs on its own thread so that a held lock costs the test five seconds rather
    // than hanging it. Capturing both pointers by value keeps the listener and the flag alive for
    // as long as the thread needs them.
    std::thread([listener, taken] {
        // The view is a temporary, so the lock is taken and given back within this one statement,
        // before the flag is set.
        listener->AccessChildren();
        *taken = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*taken && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read once more after the loop, so a lock obtained just as the deadline passes still counts
    // as free.
    return *taken;
}

TEST(ListenerCopies, EveryFieldButTheLockIsCopied)
{
    vektest::TempHome home;
    vektest::ScopedEnv data("XDG_DATA_HOME", home / "data");
    vektest::StartedServer started(1);
    auto parent = MakeListener(L"/parent");
    auto child = MakeListener(L"/child");
    // Both policies are the opposite of those the assignment target starts with, so a field the
    // assignment forgot would show up in the checks.
    HttpListener source(HttpListener::RequireSecureAccess, HttpListener::RestEnabled, L"/source", &parent);
    source.AddStandardHeader("X-Source", "s");
    source.SuppressRegisterLogging();
    source.EnableDumpAllComms();
    testing::internal::CaptureStderr();
    source.AddChild(&child);
    // Registering also links the source under the parent, which is where the URI "/parent/source"
    // and the parent's single child come from.
    ASSERT_TRUE(source.Register(started.Server()));
    testing::internal::GetCapturedStderr();

    struct Case
    {
        const char* name;
        std::function<std::shared_ptr<HttpListener>()> copy;
    };
    const Case cases[] = {
        {"copy constructor", [&] { return std::make_shared<HttpListener>(source); }},
        {"copy assignment",
         [&] {
             // The target begins with its own operation, policies and header. X-Target must be
             // gone afterwards: assignment replaces the header list and does not merge the two.
             auto target = std::make_shared<HttpListener>(HttpListener::AllowInsecureAccess, HttpListener::RestDisabled,
                                                          L"/target", nullptr);
             target->AddStandardHeader("X-Target", "t");
             *target = source;
             return target;
         }},
    };
    for (const auto& c : cases)
    {
        std::shared_ptr<HttpListener> copy;
        {
            // The source's lock is held while it is copied; the copy's must not be.
            auto held = source.AccessChildren();
            // Copying has to finish while this same thread holds the source's child lock.
            copy = c.copy();
            ASSERT_TRUE(ChildLockIsFree(copy)) << c.name;
        }
        EXPECT_EQ(copy->GetOperation(), L"/source") << c.name;
        EXPECT_EQ(copy->GetOperationURI(), L"/parent/source") << c.name;
        EXPECT_EQ(copy->GetParentBuilder(), &parent) << c.name;
        EXPECT_EQ(ChildrenOf(*copy), std::vector<IBuildAPI*>{&child}) << c.name;
        // Only the registered state is carried over. The copy is not entered anywhere by being
        // made, as the parent's child list at the end of the loop shows.
        EXPECT_TRUE(copy->IsRegistered()) << c.name;
        EXPECT_FALSE(copy->InsecureAccessAllowed()) << c.name;
        EXPECT_TRUE(copy->ResourceEnabled()) << c.name;
        EXPECT_FALSE(copy->IsWebSocketEnabled()) << c.name;
        EXPECT_TRUE(copy->IsRegisterLoggingSuppressed()) << c.name;

        // Removes the dumps of the previous row, so the folder found below can only come from this
        // copy's request.
        std::filesystem::remove_all(home / "data");
        // The copy is a plain HttpListener without verb handlers, so this gets the default answer,
        // which must carry the standard headers as well.
        auto message = RequestWithVerb("POST");
        copy->HandleRequest(message);
        const auto headers = HeadersOf(message);
        EXPECT_EQ(headers.count("X-Source"), 1u) << c.name;
        EXPECT_EQ(headers.count("X-Target"), 0u) << c.name;
        // Dumps on: the request's ".uri" file is written.
        EXPECT_TRUE(std::filesystem::is_directory(home / "data/Kelmor Design/Velmet/Platform/request")) << c.name;
        // Neither a child of the parent nor known to the server.
        EXPECT_EQ(ChildrenOf(parent), std::vector<IBuildAPI*>{&source}) << c.name;
    }
    const HttpListener& itself = source;
    // Assigning a listener to itself must keep its fields and registration intact, so the Remove
    // that follows can still succeed.
    source = itself;
    EXPECT_EQ(source.GetOperation(), L"/source");
    EXPECT_TRUE(source.Remove(started.Server()));
}

// Names are grouped without regard to case but sent as they were given. Added as X-A, X-B, x-a,
// the headers must come out with x-a directly after X-A and X-B outside the pair.
TEST(ListenerHandling, StandardHeadersOfOneNameGoOutSideBySide)
{
    auto listener = MakeListener(L"/h");
    listener.AddStandardHeader("X-A", "1");
    listener.AddStandardHeader("X-B", "b");
    listener.AddStandardHeader("x-a", "2");
    auto message = RequestWithVerb("GET");
    listener.HandleRequest(message);
    // The raw header list is searched here because HeadersOf would lose the order that this test
    // is about.
    const auto& headers = message->GetResponseHeaders();
    auto first = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "X-A"; });
    ASSERT_NE(first, headers.end());
    // X-A could be the last header, and reading the element after it would then run past the end.
    ASSERT_NE(std::next(first), headers.end());
    EXPECT_EQ(std::next(first)->first, "x-a");
    EXPECT_EQ(std::next(first)->second, "2");
    EXPECT_EQ(std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "X-B"; }), 1);
}

// Answers GET with a body and POST with nothing.
class BodyListener : public HttpListener
{
public:
    BodyListener() : HttpListener(AllowInsecureAccess, RestDisabled, L"/dump", nullptr) {}
    void HandleVerb_GET(SmartPtr<HttpMessage> message) override
    {
        // The status is set before the body is filled, and the response dump is still expected to
        // hold the whole text.
        message->Respond(eHttpStatusCode_OK);
        message->AccessResponseBody()->SetMessage(std::string("line one\nline two"));
    }
    void HandleVerb_POST(SmartPtr<HttpMessage> message) override { message->Respond(eHttpStatusCode_OK); }
};

struct DumpFiles
{
    std::map<std::string, std::string> requestFiles;
    std::map<std::string, std::string> responseFiles;
};

// Maps file names to contents for both subfolders. The error code keeps a missing folder from
// throwing: the iterator is then already at its end and the map stays empty, which is how a
// request without a response dump shows up.
DumpFiles ReadDumps(const std::string& folder)
{
    DumpFiles dumps;
    // The pairs carry pointers, so writing through the copied pair still fills the maps in dumps.
    for (auto [sub, target] : {std::pair{"request", &dumps.requestFiles}, std::pair{"response", &dumps.responseFiles}})
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder + "/" + sub, ignored))
            (*target)[entry.path().filename().string()] = vektest::ReadFile(entry.path().string());
    }
    return dumps;
}

TEST(ListenerDumps, ThreeFilesShareOneNumberAndEmptyBodiesWriteNone)
{
    vektest::TempHome home;
    vektest::ScopedEnv data("XDG_DATA_HOME", home / "data");
    const std::string folder = home / "data/Kelmor Design/Velmet/Platform";
    BodyListener listener;
    listener.EnableDumpAllComms();

    auto withBody = RequestWithVerb("GET");
    withBody->SetRequestURL("/dump/with?x=1");
    withBody->AccessRequestBody()->SetMessage(std::string("request body"));
    listener.HandleRequest(withBody);
    auto dumps = ReadDumps(folder);
    // Sizes are asserted before the first element is read, since begin() of an empty map must not
    // be dereferenced.
    ASSERT_EQ(dumps.requestFiles.size(), 2u);
    ASSERT_EQ(dumps.responseFiles.size(), 1u);
    // The shared number is the file name up to its first dot, so "12.data" would give "12".
    // Looking up the request files under it proves that the three names agree.
    const std::string number = dumps.responseFiles.begin()->first.substr(0, dumps.responseFiles.begin()->first.find('.'));
    EXPECT_EQ(dumps.responseFiles.begin()->first, number + ".data");
    EXPECT_EQ(dumps.requestFiles[number + ".uri"], "/dump/with?x=1");
    EXPECT_EQ(dumps.requestFiles[number + ".data"], "request body");
    EXPECT_EQ(dumps.responseFiles[number + ".data"], "line one\nline two");

    // Clears the first request's files so that the second one can be counted alone.
    std::filesystem::remove_all(folder);
    auto empty = RequestWithVerb("POST");
    empty->SetRequestURL("/dump/empty");
    listener.HandleRequest(empty);
    dumps = ReadDumps(folder);
    ASSERT_EQ(dumps.requestFiles.size(), 1u);
    // A request with an empty body leaves only its ".uri" file, and an empty answer leaves no
    // response file.
    EXPECT_EQ(dumps.requestFiles.begin()->second, "/dump/empty");
    EXPECT_NE(dumps.requestFiles.begin()->first.find(".uri"), std::string::npos);
    EXPECT_TRUE(dumps.responseFiles.empty());
}

TEST(ListenerDumps, NoDumpsUnlessEnabledAndFolderTextIsFixed)
{
    // The constant keeps its unexpanded form with backslashes. The paths checked below show it
    // resolved beneath .local/share in the home folder, with the remaining parts as subfolders.
    EXPECT_EQ(DefaultPlatformFolder, "%localappdata%\\Kelmor Design\\Velmet\\Platform");
    vektest::TempHome home;
    BodyListener listener;
    // The request without dumps must come first, as the folder's absence proves nothing once a
    // dump has been written.
    listener.HandleRequest(RequestWithVerb("GET"));
    EXPECT_FALSE(std::filesystem::exists(home / ".local/share/Kelmor Design"));
    listener.EnableDumpAllComms();
    listener.HandleRequest(RequestWithVerb("GET"));
    EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Kelmor Design/Velmet/Platform/request"));
}

TEST(ListenerDumps, DumpFilesAreReadableByTheUserAloneAndTheirFoldersToo)
{
    vektest::TempHome home;
    vektest::ScopedEnv data("XDG_DATA_HOME", home / "data");
    const std::string folder = home / "data/Kelmor Design/Velmet/Platform";
    BodyListener listener;
    listener.EnableDumpAllComms();
    auto message = RequestWithVerb("GET");
    message->AccessRequestBody()->SetMessage(std::string("request body"));
    listener.HandleRequest(message);
    // An older file with wider rights is narrowed when it is written again.
    const std::string older = home / "older.data";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the rights are changed and the file is rewritten.
    std::ofstream(older) << "old";
    // Set explicitly so that the starting rights do not depend on the process's umask.
    std::filesystem::permissions(older, std::filesystem::perms(0644));
    EXPECT_TRUE(HttpListener::WriteDumpFile(older, "new", 3));
    EXPECT_EQ(vektest::ReadFile(older), "new");

    const auto modeOf = [](const std::string& path) {
        // The mask keeps the set-id and sticky bits, so a folder with mode 01700 would fail the
        // comparison with 0700.
        return static_cast<int>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
    };
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    {
        EXPECT_EQ(modeOf(entry.path().string()), entry.is_directory() ? 0700 : 0600) << entry.path();
        files += entry.is_regular_file();
    }
    // One request with a body and an answer gives a ".uri" file and two ".data" files. Without
    // this count the loop would also pass on a folder holding no files.
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(modeOf(older), 0600);
    // Checked separately because the recursive walk starts below the folder and never visits it.
    EXPECT_EQ(modeOf(folder), 0700);
}

TEST(ListenerDumps, UnwritableDumpIsSkipped)
{
    vektest::TempHome home;
    // A regular file stands where a folder would be needed, so creation fails whatever rights the
    // test runs with. The failure is reported as false, while the missing "ok" folder in the next
    // call is created.
    std::ofstream(home / "blocker") << "file";
    EXPECT_FALSE(HttpListener::WriteDumpFile(home / "blocker/inside/x.uri", "x", 1));
    EXPECT_TRUE(HttpListener::WriteDumpFile(home / "ok/x.uri", "x", 1));
    EXPECT_EQ(vektest::ReadFile(home / "ok/x.uri"), "x");
}
} // namespace
