#pragma once

#include <string>

#include "vekHttpExport.h"

// Verbs, numbered as the Windows HTTP Server API numbers them, with the custom verbs after.
enum eHttpVerb : int
{
    eHttpVerb_Unparsed = 0,
    eHttpVerb_Unknown = 1,
    eHttpVerb_Invalid = 2,
    eHttpVerb_OPTIONS = 3,
    eHttpVerb_GET = 4,
    eHttpVerb_HEAD = 5,
    eHttpVerb_POST = 6,
    eHttpVerb_PUT = 7,
    eHttpVerb_DELETE = 8,
    eHttpVerb_TRACE = 9,
    eHttpVerb_CONNECT = 10,
    eHttpVerb_TRACK = 11,
    eHttpVerb_MOVE = 12,
    eHttpVerb_COPY = 13,
    eHttpVerb_PROPFIND = 14,
    eHttpVerb_PROPPATCH = 15,
    eHttpVerb_MKCOL = 16,
    eHttpVerb_LOCK = 17,
    eHttpVerb_UNLOCK = 18,
    eHttpVerb_SEARCH = 19,
    eHttpVerb_VEKMAP = 20,
    eHttpVerb_VEKPARAMS = 21,
    eHttpVerb_VEKREVERT = 22,
    eHttpVerb_Count
};

// A value outside the table gives eHttpVerb_Unknown.
VEKHTTP_API eHttpVerb eHttpVerb_FromIntValue(int value);
VEKHTTP_API int eHttpVerb_ToValue(eHttpVerb verb);
// The verb's name ("GET"); the three non-verbs give "Unparsed", "Unknown" and "Invalid".
VEKHTTP_API std::string eHttpVerb_ToString(eHttpVerb verb);
// The verb of a name, matched exactly (methods are case-sensitive); eHttpVerb_Unknown else.
VEKHTTP_API eHttpVerb eHttpVerb_FromString(const std::string& name);

// The standard statuses in order of their numbers, eHttpStatusCode_None first.
enum eHttpStatusCode : int
{
    eHttpStatusCode_None = 0,
    eHttpStatusCode_Continue,
    eHttpStatusCode_SwitchingProtocols,
    eHttpStatusCode_Processing,
    eHttpStatusCode_EarlyHints,
    eHttpStatusCode_OK,
    eHttpStatusCode_Created,
    eHttpStatusCode_Accepted,
    eHttpStatusCode_NonAuthoritativeInformation,
    eHttpStatusCode_NoContent,
    eHttpStatusCode_ResetContent,
    eHttpStatusCode_PartialContent,
    eHttpStatusCode_MultiStatus,
    eHttpStatusCode_AlreadyReported,
    eHttpStatusCode_IMUsed,
    eHttpStatusCode_MultipleChoices,
    eHttpStatusCode_MovedPermanently,
    eHttpStatusCode_Found,
    eHttpStatusCode_SeeOther,
    eHttpStatusCode_NotModified,
    eHttpStatusCode_UseProxy,
    eHttpStatusCode_TemporaryRedirect,
    eHttpStatusCode_PermanentRedirect,
    eHttpStatusCode_BadRequest,
    eHttpStatusCode_Unauthorized,
    eHttpStatusCode_PaymentRequired,
    eHttpStatusCode_Forbidden,
    eHttpStatusCode_NotFound,                    // 27
    eHttpStatusCode_MethodNotAllowed,            // 28
    eHttpStatusCode_NotAcceptable,
    eHttpStatusCode_ProxyAuthenticationRequired,
    eHttpStatusCode_RequestTimeout,
    eHttpStatusCode_Conflict,
    eHttpStatusCode_Gone,
    eHttpStatusCode_LengthRequired,
    eHttpStatusCode_PreconditionFailed,
    eHttpStatusCode_PayloadTooLarge,
    eHttpStatusCode_UriTooLong,
    eHttpStatusCode_UnsupportedMediaType,
    eHttpStatusCode_RangeNotSatisfiable,
    eHttpStatusCode_ExpectationFailed,
    eHttpStatusCode_ImATeapot,
    eHttpStatusCode_MisdirectedRequest,
    eHttpStatusCode_UnprocessableContent,
    eHttpStatusCode_Locked,
    eHttpStatusCode_FailedDependency,
    eHttpStatusCode_TooEarly,
    eHttpStatusCode_UpgradeRequired,
    eHttpStatusCode_PreconditionRequired,
    eHttpStatusCode_TooManyRequests,
    eHttpStatusCode_RequestHeaderFieldsTooLarge,
    eHttpStatusCode_UnavailableForLegalReasons,
    eHttpStatusCode_InternalServerError,         // 52
    eHttpStatusCode_NotImplemented,
    eHttpStatusCode_BadGateway,
    eHttpStatusCode_ServiceUnavailable,
    eHttpStatusCode_GatewayTimeout,
    eHttpStatusCode_HttpVersionNotSupported,
    eHttpStatusCode_VariantAlsoNegotiates,
    eHttpStatusCode_InsufficientStorage,
    eHttpStatusCode_LoopDetected,
    eHttpStatusCode_NotExtended,
    eHttpStatusCode_NetworkAuthenticationRequired,
    eHttpStatusCode_Count
};

// The HTTP number (404); eHttpStatusCode_None and values outside the table give 0.
VEKHTTP_API int eHttpStatusCode_ToValue(eHttpStatusCode code);
// The reason phrase ("Not Found"); empty for eHttpStatusCode_None and values outside the table.
VEKHTTP_API std::string eHttpStatusCode_ToString(eHttpStatusCode code);
// The code of an HTTP number; eHttpStatusCode_None when the table has none.
VEKHTTP_API eHttpStatusCode eHttpStatusCode_FromValue(int httpNumber);

enum eHttpMimeType : int
{
    eHttpMimeType_TextPlain = 0,
    eHttpMimeType_TextHtml,
    eHttpMimeType_ApplicationJson,
    eHttpMimeType_ApplicationXml,
    eHttpMimeType_ApplicationOctetStream,
    eHttpMimeType_Count
};

// The Content-Type text of a MIME type; empty outside the table.
VEKHTTP_API std::string eHttpMimeType_ToString(eHttpMimeType type);

// The percent-decoded text. A "%" not followed by two hexadecimal digits stays as written;
// "+" is kept (it means a blank only in form bodies).
VEKHTTP_API std::string UriDecode(const std::string& text);
