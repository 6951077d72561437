/*
 * Checks the parts a request or response is built from, without a server or a socket. The tables
 * for verbs and status codes are tested for fixed numbers and for conversions that agree in both
 * directions. The message tests follow header lists, verbs and status through successive changes
 * on one object, so each expectation there depends on the calls before it. The body buffer is
 * filled in pieces, completed, read back from a moving position and then used again.
 */
#include <gtest/gtest.h>

#include <vekHttp/HttpMessage.h>
#include <vekHttp/WebSockFrame.h>

namespace
{
TEST(HttpTypes, VerbAndStatusNumbersAreFixed)
{
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_Unknown), 1);
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_OPTIONS), 3);
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_GET), 4);
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_SEARCH), 19);
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_VEKMAP), 20);
    EXPECT_EQ(eHttpVerb_ToValue(eHttpVerb_VEKREVERT), 22);
    // A number outside the table maps to Unknown.
    EXPECT_EQ(eHttpVerb_FromIntValue(99), eHttpVerb_Unknown);
    // Starts at OPTIONS, which leaves Unknown out, and requires each name to lead back to its own
    // verb.
    for (int value = eHttpVerb_OPTIONS; value < eHttpVerb_Count; ++value)
    {
        const auto verb = eHttpVerb_FromIntValue(value);
        EXPECT_EQ(eHttpVerb_FromString(eHttpVerb_ToString(verb)), verb) << value;
    }
    // Verb names are matched with regard to case.
    EXPECT_EQ(eHttpVerb_FromString("get"), eHttpVerb_Unknown);

    // The enumerator is a position in the table and not the number sent to the client: NotFound
    // sits at 27 and stands for 404.
    EXPECT_EQ(static_cast<int>(eHttpStatusCode_NotFound), 27);
    EXPECT_EQ(static_cast<int>(eHttpStatusCode_MethodNotAllowed), 28);
    EXPECT_EQ(static_cast<int>(eHttpStatusCode_InternalServerError), 52);
    EXPECT_EQ(eHttpStatusCode_ToValue(eHttpStatusCode_NotFound), 404);
    EXPECT_EQ(eHttpStatusCode_ToValue(eHttpStatusCode_MethodNotAllowed), 405);
    EXPECT_EQ(eHttpStatusCode_ToValue(eHttpStatusCode_InternalServerError), 500);
    EXPECT_EQ(eHttpStatusCode_ToString(eHttpStatusCode_OK), "OK");
    EXPECT_EQ(eHttpStatusCode_ToValue(static_cast<eHttpStatusCode>(999)), 0);
    // Numbers rise through the table, so it has no slip.
    for (int code = 2; code < eHttpStatusCode_Count; ++code)
        EXPECT_GT(eHttpStatusCode_ToValue(static_cast<eHttpStatusCode>(code)),
                  eHttpStatusCode_ToValue(static_cast<eHttpStatusCode>(code - 1))) << code;
    EXPECT_EQ(eHttpStatusCode_FromValue(404), eHttpStatusCode_NotFound);
}

TEST(UriDecode, DecodesEscapesAndKeepsMalformedOnes)
{
    struct Case
    {
        std::string input;
        std::string expected;
    };
    // An escape needs two hex digits, otherwise its percent sign is kept and decoding goes on with
    // the next character. In "%%41" the first sign is followed by "%4", so it stays, and "%41"
    // then becomes "A". A plus sign is not turned into a space.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%41%6a", "Aj"},
        {"%26%3D", "&="},
        {"a+b", "a+b"},
        {"%", "%"},
        {"%4", "%4"},
        {"ab%", "ab%"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UriDecode(c.input), c.expected) << c.input;
}

TEST(HttpMessage, VerbsFromTextAndTheirNames)
{
    auto message = HttpMessage::CreateOne();
    // Text that names a known verb also sets the enumerator; for the unknown "BREW" below, the
    // enumerator is Unknown and the text is kept.
    message->SetRequestVerb_Custom("VEKPARAMS");
    EXPECT_EQ(message->GetRequestVerb(), eHttpVerb_VEKPARAMS);
    EXPECT_EQ(message->GetRequestVerbAsString(), "VEKPARAMS");
    message->SetRequestVerb_Custom("BREW");
    EXPECT_EQ(message->GetRequestVerb(), eHttpVerb_Unknown);
    EXPECT_EQ(message->GetRequestVerbAsString(), "BREW");
    // Setting a verb by enumerator must also displace the custom text left from before.
    message->SetRequestVerb(eHttpVerb_PUT);
    EXPECT_EQ(message->GetRequestVerbAsString(), "PUT");
}

TEST(HttpMessage, ResponseHeadersAppendReplaceAndErase)
{
    auto message = HttpMessage::CreateOne();
    message->AddResponseHeader("Set-Cookie", "a=1");
    message->AddResponseHeader("X-Other", "o");
    // Plain adding keeps both entries, although the names differ only in case, since a response
    // may carry several cookies.
    message->AddResponseHeader("set-cookie", "b=2");
    message->AddResponseHeaderUnique("QXCRT", "AES256");
    message->AddResponseHeaderUnique("qxcrt", "AES256");
    using Headers = HttpMessage::HeaderList;
    EXPECT_EQ(message->GetResponseHeaders(),
              (Headers{{"Set-Cookie", "a=1"}, {"X-Other", "o"}, {"set-cookie", "b=2"}, {"QXCRT", "AES256"}}));
    // The first entry with a matching name keeps its place and spelling and takes the new value;
    // further matches are removed. So "c=3" appears under "Set-Cookie" at the front, and "b=2" is
    // gone.
    message->AddResponseHeaderUnique("SET-COOKIE", "c=3");
    EXPECT_EQ(message->GetResponseHeaders(),
              (Headers{{"Set-Cookie", "c=3"}, {"X-Other", "o"}, {"QXCRT", "AES256"}}));
    message->EraseResponseHeaders("x-other");
    EXPECT_EQ(message->GetResponseHeaders(), (Headers{{"Set-Cookie", "c=3"}, {"QXCRT", "AES256"}}));
}

TEST(HttpMessage, RespondSetsStatusTextAndErrorsCarryTheirText)
{
    auto message = HttpMessage::CreateOne();
    message->Respond(eHttpStatusCode_NotFound);
    EXPECT_EQ(message->GetStatusNumber(), 404);
    EXPECT_EQ(message->GetStatusText(), "Not Found");
    // The error replaces the 404 set before and completes the body, so its ready event is set
    // without a separate call.
    message->RespondWithError(eHttpStatusCode_InternalServerError, "boom");
    EXPECT_EQ(message->GetStatusNumber(), 500);
    EXPECT_EQ(message->AccessResponseBody()->ToString(), "boom");
    EXPECT_TRUE(message->AccessResponseBody()->ReadyEvent().IsSet());
}

TEST(HttpMessageBuffer, ReadsOnFromThePositionAndResets)
{
    auto body = HttpMessageBuffer::CreateOne();
    // Allocate hands out room to write into, and Commit then says how many of those bytes count.
    std::memcpy(body->Allocate(3), "abc", 3);
    body->Commit(3);
    std::memcpy(body->Allocate(2), "de", 2);
    body->CommitAndComplete(2);
    EXPECT_TRUE(body->ReadyEvent().IsSet());
    EXPECT_EQ(body->GetSize(), 5u);
    // Four zeroed bytes leave a terminator behind the three that are read.
    char out[4] = {};
    EXPECT_EQ(body->ReadBytes(out, 3), 3u);
    EXPECT_STREQ(out, "abc");
    // Only "de" is left, so the call returns fewer bytes than asked for; the next one returns 0,
    // which marks the end.
    EXPECT_EQ(body->ReadBytes(out, 3), 2u);
    EXPECT_EQ(body->ReadBytes(out, 3), 0u);
    body->Reset();
    EXPECT_EQ(body->GetSize(), 0u);
    body->SetMessage(std::string("xyz"));
    EXPECT_EQ(body->ToString(), "xyz");

    auto frame = WebSockFrame::CreateOnReceived("payload");
    EXPECT_EQ(frame->GetPayload(), "payload");
}
} // namespace
