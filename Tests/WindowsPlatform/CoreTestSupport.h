/*
 * Gives tests of the HTTP layer a ready queue and a way to start overlapped calls and wait for
 * their completions. A test injects a request, takes its id with Probe, then starts calls through
 * Async, which pairs each one with the thread-pool I/O object. Completions arrive in
 * CompletionLog::Routine and are filed under the address of their OVERLAPPED, so every call whose
 * completion is examined needs its own structure, alive until it completes. The log is shared
 * between the test's thread and the pool's threads under one lock.
 */
#pragma once

// What the core's tests share: a session, a queue and its thread-pool I/O with a completion
// log that notices a completion run inside the call that started it.

#include <gtest/gtest.h>

#include <WindowsPlatform/Driver/WindowsPlatformDriver.h>
#include <WindowsPlatform/WindowsPlatform.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace coretest
{
using namespace std::chrono_literals;
namespace driver = WindowsPlatformDriver;

// One flag per thread: a completion on a pool thread sees its own false, and only one run on the
// calling thread inside the call sees true.
inline thread_local bool t_insideCall = false;

// Runs one call of the layer, marked so that a completion on this thread inside it shows.
template <class Call>
ULONG Calling(Call call)
{
    t_insideCall = true;
    const ULONG answer = call();
    t_insideCall = false;
    return answer;
}

struct Completion
{
    ULONG result = 0;
    ULONG_PTR bytes = 0;
};

class CompletionLog
{
public:
    // The context is the log that SetUp gave to CreateThreadpoolIo.
    static VOID CALLBACK Routine(PTP_CALLBACK_INSTANCE, PVOID context, PVOID overlapped, ULONG result,
                                 ULONG_PTR bytes, PTP_IO)
    {
        static_cast<CompletionLog*>(context)->Add(static_cast<OVERLAPPED*>(overlapped), result, bytes);
    }

    // Runs on the completion's thread before it is logged (for tests that block there).
    std::function<void(OVERLAPPED*, ULONG)> onCompletion;

    // True once at least count completions have arrived for this address, false at the deadline.
    // Completions that came before the wait count too, so none can be missed.
    bool WaitFor(OVERLAPPED* overlapped, size_t count = 1, std::chrono::milliseconds deadline = 5s)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, deadline, [&] { return m_byOverlapped[overlapped].size() >= count; });
    }
    // Returns a copy, empty when nothing has completed, so the caller can read it without the
    // lock.
    std::vector<Completion> Of(OVERLAPPED* overlapped)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_byOverlapped[overlapped];
    }
    size_t Total()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_total;
    }
    bool RanInsideACall()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_insideCall;
    }

private:
    void Add(OVERLAPPED* overlapped, ULONG result, ULONG_PTR bytes)
    {
        // Called without the lock, so a hook that blocks does not stop other threads from using
        // the log. The completion becomes visible to WaitFor only after the hook returns.
        if (onCompletion)
            onCompletion(overlapped, result);
        std::lock_guard<std::mutex> guard(m_lock);
        // Once set, it stays set for the rest of the test.
        m_insideCall = m_insideCall || t_insideCall;
        m_byOverlapped[overlapped].push_back(Completion{result, bytes});
        ++m_total;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<OVERLAPPED*, std::vector<Completion>> m_byOverlapped;
    size_t m_total = 0;
    bool m_insideCall = false;
};

// A session and a queue with one URL and a thread-pool I/O object.
class CoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        driver::SetListening(false);
        ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr), 0u);
        ASSERT_EQ(HttpCreateServerSession(HTTPAPI_VERSION_1, &m_session, 0), 0u);
        ASSERT_EQ(HttpCreateRequestQueue(HTTPAPI_VERSION_1, nullptr, nullptr, 0, &m_queue), 0u);
        // From here on, completions of overlapped calls on the queue go to m_log.
        m_io = CreateThreadpoolIo(m_queue, &CompletionLog::Routine, &m_log, nullptr);
        ASSERT_NE(m_io, nullptr);
        ASSERT_EQ(HttpAddUrl(m_queue, L"http://*:8080/api/", nullptr), 0u);
    }
    void TearDown() override
    {
        // Null when the test has closed the queue itself; m_io below follows the same rule.
        if (m_queue)
        {
            HttpShutdownRequestQueue(m_queue);
            HttpCloseRequestQueue(m_queue);
        }
        if (m_io)
            CloseThreadpoolIo(m_io);
        HttpCloseServerSession(m_session);
        HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
    }

    // Takes the next request with the synchronous probe; answers its id.
    HTTP_REQUEST_ID Probe(ULONG expected = ERROR_MORE_DATA)
    {
        // The buffer holds the fixed structure and nothing more, so a request normally answers
        // ERROR_MORE_DATA with its id filled in and the full size in bytes. It starts zeroed, so a
        // probe that takes no request answers id 0.
        alignas(8) unsigned char probe[sizeof(HTTP_REQUEST)] = {};
        ULONG bytes = 0;
        const ULONG answer = HttpReceiveHttpRequest(m_queue, HTTP_NULL_ID, 0, reinterpret_cast<PHTTP_REQUEST>(probe),
                                                    sizeof probe, &bytes, nullptr);
        EXPECT_EQ(answer, expected);
        m_lastNeeded = bytes;
        return reinterpret_cast<PHTTP_REQUEST>(probe)->RequestId;
    }

    // Starts an asynchronous call the way the back-end does.
    template <class Call>
    ULONG Async(Call call)
    {
        // Must come before each overlapped call, to announce the completion that may follow.
        StartThreadpoolIo(m_io);
        const ULONG answer = Calling(call);
        // A call that fails at once brings no completion, so the announcement is taken back.
        if (answer != NO_ERROR && answer != ERROR_IO_PENDING)
            CancelThreadpoolIo(m_io);
        return answer;
    }

    // An overlapped receive of request id (HTTP_NULL_ID: the next one) into buffer.
    ULONG Receive(HTTP_REQUEST_ID id, OVERLAPPED& overlapped, void* buffer, ULONG length)
    {
        overlapped = OVERLAPPED{};
        return Async([&] {
            return HttpReceiveHttpRequest(m_queue, id, 0, static_cast<PHTTP_REQUEST>(buffer), length, nullptr,
                                          &overlapped);
        });
    }

    // Sends only the head. The body sets Content-Length and is not sent: for "hi" the header says
    // 2, and the bytes must follow through SendBody.
    ULONG SendResponse(HTTP_REQUEST_ID id, OVERLAPPED& overlapped, USHORT status, const std::string& body, ULONG flags)
    {
        HTTP_RESPONSE response{};
        response.StatusCode = status;
        response.pReason = "OK";
        response.ReasonLength = 2;
        // Named so that the header's pointer stays valid until the call below returns.
        const std::string length = std::to_string(body.size());
        response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = length.c_str();
        response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength = static_cast<USHORT>(length.size());
        // The numbers are the lengths of "X-Custom" and "yes".
        HTTP_UNKNOWN_HEADER custom{8, 3, "X-Custom", "yes"};
        response.Headers.UnknownHeaderCount = 1;
        response.Headers.pUnknownHeaders = &custom;
        overlapped = OVERLAPPED{};
        return Async([&] {
            return HttpSendHttpResponse(m_queue, id, flags, &response, nullptr, nullptr, nullptr, 0, &overlapped,
                                        nullptr);
        });
    }

    ULONG SendBody(HTTP_REQUEST_ID id, OVERLAPPED& overlapped, const std::string& piece, ULONG flags)
    {
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = const_cast<char*>(piece.data());
        chunk.FromMemory.BufferLength = static_cast<ULONG>(piece.size());
        overlapped = OVERLAPPED{};
        return Async([&] {
            return HttpSendResponseEntityBody(m_queue, id, flags, 1, &chunk, nullptr, nullptr, 0, &overlapped, nullptr);
        });
    }

    // Asks for the buffer to be filled, so one read may join several pieces of the body.
    ULONG ReadBody(HTTP_REQUEST_ID id, OVERLAPPED& overlapped, char* buffer, ULONG length)
    {
        ULONG bytes = 0;
        overlapped = OVERLAPPED{};
        return Async([&] {
            return HttpReceiveRequestEntityBody(m_queue, id, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER, buffer,
                                                length, &bytes, &overlapped);
        });
    }

    HTTP_SERVER_SESSION_ID m_session = 0;
    HANDLE m_queue = nullptr;
    PTP_IO m_io = nullptr;
    CompletionLog m_log;
    // The size reported by the last Probe, used to allocate the buffer for receiving the same
    // request by id.
    ULONG m_lastNeeded = 0;
};

inline driver::InjectedRequest Get(const std::string& path, std::vector<std::string> body = {})
{
    driver::InjectedRequest request;
    // Looks at body before it is moved from below; a request with any body piece becomes a POST.
    request.verb = body.empty() ? "GET" : "POST";
    request.url = "http://127.0.0.1:8080" + path;
    request.bodyPieces = std::move(body);
    return request;
}

// A request whose body goes on arriving until the test ends it.
inline driver::InjectedRequest Streaming(const std::string& path, std::vector<std::string> body)
{
    driver::InjectedRequest request = Get(path, std::move(body));
    request.bodyComplete = false;
    return request;
}
}  // namespace coretest
