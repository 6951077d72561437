/*
 * Drives each request as a small state machine on the thread pool. The receive thread makes a
 * Context for each request and starts its first asynchronous call; from then on OnCompletion picks
 * the next step by the stage: read the body to its end, send the headers, send the answer piece by
 * piece, finish. A context has at most one operation pending, so its fields need no lock, while
 * the counters shared by all requests are guarded by m_lock. Failures lead to Finish too, directly
 * or through Cancel, and Stop waits for the contexts still active before it closes the handles.
 */
#pragma once

// A small server on the HTTP Server API calls, the way a back-end drives them: a receive thread
// with the synchronous probe, then per request an asynchronous receive by id, the body in
// pieces of 64 KiB, and the answer in pieces of 64 KiB. "/hello" answers "Hello World!",
// "/echo" the size of the body and the number of pieces it came in, and any other path its
// own text.

#include <WindowsPlatform/WindowsPlatform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace responder
{
class TestResponder
{
public:
    TestResponder() = default;
    TestResponder(const TestResponder&) = delete;
    TestResponder& operator=(const TestResponder&) = delete;
    ~TestResponder() { Stop(); }

    // Answers 0, or the first failing code.
    ULONG Start(const std::vector<std::wstring>& urls)
    {
        HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG, nullptr);
        ULONG code = HttpCreateServerSession(HTTPAPI_VERSION_1, &m_session, 0);
        if (code == NO_ERROR)
            code = HttpCreateRequestQueue(HTTPAPI_VERSION_1, nullptr, nullptr, 0, &m_queue);
        if (code == NO_ERROR)
        {
            // Ties the queue to the thread pool, so that the end of an asynchronous call on it
            // runs OnCompletion. The callback takes its responder from the Context, not from the
            // pointer given here.
            m_io = CreateThreadpoolIo(m_queue, &TestResponder::OnCompletion, this, nullptr);
            code = m_io ? NO_ERROR : GetLastError();
        }
        for (const std::wstring& url : urls)
        {
            if (code != NO_ERROR)
                break;
            code = HttpAddUrl(m_queue, url.c_str(), nullptr);
            if (code == NO_ERROR)
                m_urls.push_back(url);
        }
        if (code != NO_ERROR)
        {
            // The thread has not been started at this point and m_io may be null; Stop checks
            // both.
            Stop();
            return code;
        }
        // Started last, because the loop uses m_queue and m_io from its first request on.
        m_thread = CreateThread(nullptr, 0, &TestResponder::ReceiveLoop, this, 0, nullptr);
        return NO_ERROR;
    }

    ULONG RemoveUrl(const std::wstring& url) { return HttpRemoveUrl(m_queue, url.c_str()); }

    // The order matters. Shutting the queue down makes the thread's waiting receive fail, which
    // ends its loop. The thread is joined before the wait on m_active, since it is the one that
    // raises that count. The queue is closed before the thread pool object bound to it. A null
    // m_queue means there is nothing to stop, so the destructor may follow an explicit Stop.
    void Stop()
    {
        if (!m_queue)
            return;
        HttpShutdownRequestQueue(m_queue);
        if (m_thread)
        {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
            m_thread = nullptr;
        }
        {
            std::unique_lock<std::mutex> guard(m_lock);
            // Requests still in work get up to 20 seconds to reach Finish; after that the closing
            // goes on regardless.
            m_idle.wait_for(guard, std::chrono::seconds(20), [&] { return m_active == 0; });
        }
        HttpCloseRequestQueue(m_queue);
        m_queue = nullptr;
        if (m_io)
            CloseThreadpoolIo(m_io);
        m_io = nullptr;
        HttpCloseServerSession(m_session);
        m_session = 0;
    }

    // Waits until count requests have failed (their client went away, or a call failed).
    bool WaitForFailures(size_t count, std::chrono::milliseconds deadline)
    {
        // m_failed is a running total that is never reset, so count is the total expected: after
        // one earlier failure, waiting for the next one takes 2. Answers false when the deadline
        // passes first.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, deadline, [&] { return m_failed >= count; });
    }
    size_t Completed()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completed;
    }

private:
    // Names the operation whose completion is awaited. It is set before the call starts, because
    // the completion may run on another thread before the call returns.
    enum class Stage
    {
        eReceived,
        eBodyRead,
        eSent,
        eCancelled
    };

    // Everything one request needs between its callbacks. It is made in ReceiveLoop and deleted in
    // Finish; the buffers the pending call works on live here, so they outlast the method that
    // started it.
    struct Context
    {
        OVERLAPPED overlapped{};  // first: the completion leads back to the context
        Stage stage = Stage::eReceived;
        TestResponder* owner = nullptr;
        HTTP_REQUEST_ID id = 0;
        std::vector<unsigned char> record;
        std::string path;
        std::string body;
        size_t pieces = 0;
        std::vector<char> chunk = std::vector<char>(65536);
        std::string answer;
        std::string length;
        size_t sent = 0;
        bool failed = false;
    };

    static DWORD WINAPI ReceiveLoop(LPVOID parameter)
    {
        auto* self = static_cast<TestResponder*>(parameter);
        for (;;)
        {
            // Room for the bare structure only. ERROR_MORE_DATA is therefore an expected result:
            // the id is filled in, bytes tells the full size needed, and the request can be
            // fetched again by its id.
            alignas(8) unsigned char probe[sizeof(HTTP_REQUEST)];
            ULONG bytes = 0;
            const ULONG code = HttpReceiveHttpRequest(self->m_queue, HTTP_NULL_ID, 0,
                                                      reinterpret_cast<PHTTP_REQUEST>(probe), sizeof probe, &bytes,
                                                      nullptr);
            // Any other code ends the thread, including the one caused by the shutdown in Stop.
            if (code != NO_ERROR && code != ERROR_MORE_DATA)
                return 0;
            auto* context = new Context;
            context->owner = self;
            context->id = reinterpret_cast<PHTTP_REQUEST>(probe)->RequestId;
            // The pointers inside the received HTTP_REQUEST lead into this same buffer, so it must
            // not be resized once the receive has started.
            context->record.resize(bytes);
            {
                // Counted before the call starts: its completion could otherwise reach Finish
                // first and take the unsigned count below zero.
                std::lock_guard<std::mutex> guard(self->m_lock);
                ++self->m_active;
            }
            context->stage = Stage::eReceived;
            // StartThreadpoolIo must come before each asynchronous call. When the call fails at
            // once no completion follows, and CancelThreadpoolIo takes the announcement back. When
            // it succeeds, even with NO_ERROR, the callback runs and may already have deleted the
            // context, so the context is not touched again here.
            StartThreadpoolIo(self->m_io);
            const ULONG started =
                HttpReceiveHttpRequest(self->m_queue, context->id, 0, reinterpret_cast<PHTTP_REQUEST>(context->record.data()),
                                       bytes, nullptr, &context->overlapped);
            if (started != NO_ERROR && started != ERROR_IO_PENDING)
            {
                CancelThreadpoolIo(self->m_io);
                context->failed = true;
                self->Finish(context);
            }
        }
    }

    static VOID CALLBACK OnCompletion(PTP_CALLBACK_INSTANCE, PVOID, PVOID overlapped, ULONG result, ULONG_PTR bytes,
                                      PTP_IO)
    {
        auto* context = reinterpret_cast<Context*>(overlapped);
        TestResponder* self = context->owner;
        switch (context->stage)
        {
        case Stage::eReceived:
        {
            if (result != NO_ERROR)
            {
                context->failed = true;
                return self->Finish(context);
            }
            const auto* record = reinterpret_cast<const HTTP_REQUEST*>(context->record.data());
            // The length is needed because it, not a terminator, bounds the URL. The query is cut
            // off: "/echo?x=1" gives "/echo", and without a question mark the whole text stays.
            const std::string raw(record->pRawUrl, record->RawUrlLength);
            context->path = raw.substr(0, raw.find('?'));
            return self->ReadBody(context);
        }
        case Stage::eBodyRead:
            if (result == NO_ERROR)
            {
                context->body.append(context->chunk.data(), bytes);
                ++context->pieces;
                return self->ReadBody(context);
            }
            // The end of the body can be reported here or straight from the call in ReadBody; both
            // ways lead to Respond.
            if (result == ERROR_HANDLE_EOF)
                return self->Respond(context);
            context->failed = true;
            return self->Finish(context);
        case Stage::eSent:
            if (result != NO_ERROR)
                return self->Cancel(context);
            // Reached after the headers and after each piece of the answer; SendNext decides
            // whether anything is left.
            return self->SendNext(context);
        case Stage::eCancelled:
            return self->Finish(context);
        }
    }

    // Calls itself through OnCompletion until the end of the body. The flag asks for a full buffer
    // before completing, so only the last piece may be shorter: 100000 bytes arrive as 65536 and
    // 34464, which makes 2 pieces, and the next read reports the end.
    void ReadBody(Context* context)
    {
        // The structure still holds the state of the previous operation, so it is cleared before
        // each reuse.
        context->overlapped = OVERLAPPED{};
        context->stage = Stage::eBodyRead;
        ULONG bytes = 0;
        StartThreadpoolIo(m_io);
        const ULONG code =
            HttpReceiveRequestEntityBody(m_queue, context->id, HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER,
                                         context->chunk.data(), 65536, &bytes, &context->overlapped);
        if (code == NO_ERROR || code == ERROR_IO_PENDING)
            return;
        CancelThreadpoolIo(m_io);
        if (code == ERROR_HANDLE_EOF)
            return Respond(context);
        context->failed = true;
        Finish(context);
    }

    void Respond(Context* context)
    {
        // Only the end of the path is compared, so "/base/hello" matches as well. The size test
        // comes first because the subtraction would wrap around on a shorter path.
        if (context->path.size() >= 6 && context->path.compare(context->path.size() - 6, 6, "/hello") == 0)
            context->answer = "Hello World!";
        else if (context->path.size() >= 5 && context->path.compare(context->path.size() - 5, 5, "/echo") == 0)
            context->answer = "received " + std::to_string(context->body.size()) + " bytes in " +
                              std::to_string(context->pieces) + " pieces";
        else
            context->answer = "path " + context->path;
        // The body goes out in later calls, so the header states the length of the whole answer:
        // "Hello World!" gives "12".
        context->length = std::to_string(context->answer.size());
        HTTP_RESPONSE response{};
        response.StatusCode = 200;
        response.pReason = "OK";
        response.ReasonLength = 2;
        response.Headers.KnownHeaders[HttpHeaderContentLength].pRawValue = context->length.c_str();
        response.Headers.KnownHeaders[HttpHeaderContentLength].RawValueLength =
            static_cast<USHORT>(context->length.size());
        response.Headers.KnownHeaders[HttpHeaderContentType].pRawValue = "text/plain";
        response.Headers.KnownHeaders[HttpHeaderContentType].RawValueLength = 10;
        context->overlapped = OVERLAPPED{};
        context->stage = Stage::eSent;
        StartThreadpoolIo(m_io);
        // The more-data flag keeps the response open for the pieces that SendNext adds.
        const ULONG code = HttpSendHttpResponse(m_queue, context->id,
                                                context->answer.empty() ? 0 : HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
                                                &response, nullptr, nullptr, nullptr, 0, &context->overlapped, nullptr);
        if (code != NO_ERROR && code != ERROR_IO_PENDING)
        {
            CancelThreadpoolIo(m_io);
            Cancel(context);
        }
    }

    void SendNext(Context* context)
    {
        if (context->sent >= context->answer.size())
            return Finish(context);
        // An answer of 70000 characters goes out as 65536 and then 4464. The buffer points into
        // the context's answer, which must stay unchanged until the completion.
        const size_t piece = std::min<size_t>(65536, context->answer.size() - context->sent);
        HTTP_DATA_CHUNK chunk{};
        chunk.DataChunkType = HttpDataChunkFromMemory;
        chunk.FromMemory.pBuffer = &context->answer[context->sent];
        chunk.FromMemory.BufferLength = static_cast<ULONG>(piece);
        // Advanced before the call because the flag depends on it: once sent reaches the size, the
        // more-data flag is left out and this piece ends the response.
        context->sent += piece;
        context->overlapped = OVERLAPPED{};
        context->stage = Stage::eSent;
        StartThreadpoolIo(m_io);
        const ULONG code = HttpSendResponseEntityBody(
            m_queue, context->id, context->sent < context->answer.size() ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : 0, 1,
            &chunk, nullptr, nullptr, 0, &context->overlapped, nullptr);
        if (code != NO_ERROR && code != ERROR_IO_PENDING)
        {
            CancelThreadpoolIo(m_io);
            Cancel(context);
        }
    }

    // Gives up a request whose response could not be sent. The cancellation is asynchronous too,
    // so the context lives until its completion, or is finished here if the call does not start.
    void Cancel(Context* context)
    {
        context->failed = true;
        context->overlapped = OVERLAPPED{};
        context->stage = Stage::eCancelled;
        StartThreadpoolIo(m_io);
        const ULONG code = HttpCancelHttpRequest(m_queue, context->id, &context->overlapped);
        if (code != NO_ERROR && code != ERROR_IO_PENDING)
        {
            CancelThreadpoolIo(m_io);
            Finish(context);
        }
    }

    // The last step of each request, reached once per context. The flag is copied first because
    // the context is deleted before the counters change.
    void Finish(Context* context)
    {
        const bool failed = context->failed;
        delete context;
        std::lock_guard<std::mutex> guard(m_lock);
        if (failed)
            ++m_failed;
        else
            ++m_completed;
        // Notified with the lock held, so a waiter cannot leave its wait while this method still
        // uses the condition variables.
        m_changed.notify_all();
        if (--m_active == 0)
            m_idle.notify_all();
    }

    HTTP_SERVER_SESSION_ID m_session = 0;
    HANDLE m_queue = nullptr;
    PTP_IO m_io = nullptr;
    HANDLE m_thread = nullptr;
    std::vector<std::wstring> m_urls;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_idle;
    // Contexts made but not yet finished; guarded by m_lock, like the two totals below.
    size_t m_active = 0;
    size_t m_failed = 0;
    size_t m_completed = 0;
};
}  // namespace responder
