#include "HttpTypes.h"

#include <cctype>

#include <vekCore/TextHelpers.h>

namespace
{
// Indexed by eHttpVerb.
const char* const c_verbNames[eHttpVerb_Count] = {
    "Unparsed", "Unknown", "Invalid", "OPTIONS", "GET", "HEAD", "POST", "PUT",
    "DELETE", "TRACE", "CONNECT", "TRACK", "MOVE", "COPY", "PROPFIND", "PROPPATCH",
    "MKCOL", "LOCK", "UNLOCK", "SEARCH", "VEKMAP", "VEKPARAMS", "VEKREVERT"};

// One status: the number sent on the wire and its reason phrase. The numbers have gaps, so the
// enum value is a plain index: 27 leads to 404.
struct StatusEntry
{
    int number;
    const char* reason;
};

// Indexed by eHttpStatusCode.
const StatusEntry c_statuses[eHttpStatusCode_Count] = {
    {0, ""},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* const c_mimeTypes[eHttpMimeType_Count] = {
    "text/plain; charset=utf-8", "text/html; charset=utf-8", "application/json", "application/xml",
    "application/octet-stream"};
} // namespace

eHttpVerb eHttpVerb_FromIntValue(int value)
{
    return (value >= 0 && value < eHttpVerb_Count) ? static_cast<eHttpVerb>(value) : eHttpVerb_Unknown;
}

int eHttpVerb_ToValue(eHttpVerb verb)
{
    return static_cast<int>(verb);
}

std::string eHttpVerb_ToString(eHttpVerb verb)
{
    // The detour through eHttpVerb_FromIntValue keeps the index inside the table, so a verb of 99
    // reads as "Unknown".
    return c_verbNames[eHttpVerb_FromIntValue(verb)];
}

eHttpVerb eHttpVerb_FromString(const std::string& name)
{
    // Starts at the first real verb, so a request whose method text is "Invalid" or "Unparsed"
    // comes out as eHttpVerb_Unknown and not as one of the marker values.
    for (int value = eHttpVerb_OPTIONS; value < eHttpVerb_Count; ++value)
        if (name == c_verbNames[value])
            return static_cast<eHttpVerb>(value);
    return eHttpVerb_Unknown;
}

int eHttpStatusCode_ToValue(eHttpStatusCode code)
{
    return (code >= 0 && code < eHttpStatusCode_Count) ? c_statuses[code].number : 0;
}

std::string eHttpStatusCode_ToString(eHttpStatusCode code)
{
    return (code >= 0 && code < eHttpStatusCode_Count) ? c_statuses[code].reason : "";
}

eHttpStatusCode eHttpStatusCode_FromValue(int httpNumber)
{
    // Skips the eHttpStatusCode_None entry; 0 and unlisted numbers such as 299 both fall through
    // to the return below.
    for (int code = 1; code < eHttpStatusCode_Count; ++code)
        if (c_statuses[code].number == httpNumber)
            return static_cast<eHttpStatusCode>(code);
    return eHttpStatusCode_None;
}

std::string eHttpMimeType_ToString(eHttpMimeType type)
{
    return (type >= 0 && type < eHttpMimeType_Count) ? c_mimeTypes[type] : "";
}

// Decodes in a single pass and never looks at its own output again: "%2541" becomes "%41", not
// "A". "%00" puts a zero byte into the result, so its length counts, not the first zero.
std::string UriDecode(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t position = 0; position < text.size(); ++position)
    {
        const char character = text[position];
        // Both digits must lie inside the text: "%41" has size 3 and passes at position 0 (2 < 3),
        // "%4" has size 2 and is copied as written.
        if (character == '%' && position + 2 < text.size())
        {
            const int high = HexValue(text[position + 1]);
            const int low = HexValue(text[position + 2]);
            if (high >= 0 && low >= 0)
            {
                // For "%2F" this is 2 * 16 + 15 = 47, the slash.
                decoded += static_cast<char>(high * 16 + low);
                // Passes the two digits; the loop's own increment passes the "%".
                position += 2;
                continue;
            }
        }
        decoded += character;
    }
    return decoded;
}
