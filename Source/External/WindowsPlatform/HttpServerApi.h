#pragma once

// The Windows HTTP Server API as this system's HTTP Server API back-end calls it: server
// sessions, request queues with their URLs, the machine's service configuration (timeouts and
// SSL certificate bindings), and the request, body, response and cancel calls. Records keep
// the platform's field names and, on this 64-bit Linux build, the platform's 64-bit sizes.

#include "ThreadPoolIo.h"
#include "WinTypes.h"

typedef ULONGLONG HTTP_OPAQUE_ID;
typedef HTTP_OPAQUE_ID HTTP_REQUEST_ID;
typedef HTTP_OPAQUE_ID HTTP_CONNECTION_ID;
typedef HTTP_OPAQUE_ID HTTP_RAW_CONNECTION_ID;
typedef HTTP_OPAQUE_ID HTTP_URL_CONTEXT;
typedef HTTP_OPAQUE_ID HTTP_SERVER_SESSION_ID;
typedef HTTP_SERVER_SESSION_ID* PHTTP_SERVER_SESSION_ID;
constexpr HTTP_OPAQUE_ID HTTP_NULL_ID = 0;

struct HTTPAPI_VERSION
{
    USHORT HttpApiMajorVersion;
    USHORT HttpApiMinorVersion;
};
#define HTTPAPI_VERSION_1 (HTTPAPI_VERSION{1, 0})
#define HTTPAPI_VERSION_2 (HTTPAPI_VERSION{2, 0})

constexpr ULONG HTTP_INITIALIZE_SERVER = 0x00000001;
constexpr ULONG HTTP_INITIALIZE_CONFIG = 0x00000002;

// Flags of the receive, body and send calls.
constexpr ULONG HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY = 0x00000001;
constexpr ULONG HTTP_RECEIVE_REQUEST_ENTITY_BODY_FLAG_FILL_BUFFER = 0x00000001;
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_DISCONNECT = 0x00000001;
constexpr ULONG HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x00000002;

struct HTTP_VERSION
{
    USHORT MajorVersion;
    USHORT MinorVersion;
};

enum HTTP_VERB
{
    HttpVerbUnparsed = 0,
    HttpVerbUnknown = 1,
    HttpVerbInvalid = 2,
    HttpVerbOPTIONS = 3,
    HttpVerbGET = 4,
    HttpVerbHEAD = 5,
    HttpVerbPOST = 6,
    HttpVerbPUT = 7,
    HttpVerbDELETE = 8,
    HttpVerbTRACE = 9,
    HttpVerbCONNECT = 10,
    HttpVerbTRACK = 11,
    HttpVerbMOVE = 12,
    HttpVerbCOPY = 13,
    HttpVerbPROPFIND = 14,
    HttpVerbPROPPATCH = 15,
    HttpVerbMKCOL = 16,
    HttpVerbLOCK = 17,
    HttpVerbUNLOCK = 18,
    HttpVerbSEARCH = 19,
    HttpVerbMaximum = 20
};

// Index of a known header in the request record (0 to 40) and in the response record (0 to 19
// shared with the request, 20 to 29 the response's own).
enum HTTP_HEADER_ID
{
    HttpHeaderCacheControl = 0,
    HttpHeaderConnection = 1,
    HttpHeaderDate = 2,
    HttpHeaderKeepAlive = 3,
    HttpHeaderPragma = 4,
    HttpHeaderTrailer = 5,
    HttpHeaderTransferEncoding = 6,
    HttpHeaderUpgrade = 7,
    HttpHeaderVia = 8,
    HttpHeaderWarning = 9,
    HttpHeaderAllow = 10,
    HttpHeaderContentLength = 11,
    HttpHeaderContentType = 12,
    HttpHeaderContentEncoding = 13,
    HttpHeaderContentLanguage = 14,
    HttpHeaderContentLocation = 15,
    HttpHeaderContentMd5 = 16,
    HttpHeaderContentRange = 17,
    HttpHeaderExpires = 18,
    HttpHeaderLastModified = 19,

    HttpHeaderAccept = 20,
    HttpHeaderAcceptCharset = 21,
    HttpHeaderAcceptEncoding = 22,
    HttpHeaderAcceptLanguage = 23,
    HttpHeaderAuthorization = 24,
    HttpHeaderCookie = 25,
    HttpHeaderExpect = 26,
    HttpHeaderFrom = 27,
    HttpHeaderHost = 28,
    HttpHeaderIfMatch = 29,
    HttpHeaderIfModifiedSince = 30,
    HttpHeaderIfNoneMatch = 31,
    HttpHeaderIfRange = 32,
    HttpHeaderIfUnmodifiedSince = 33,
    HttpHeaderMaxForwards = 34,
    HttpHeaderProxyAuthorization = 35,
    HttpHeaderReferer = 36,
    HttpHeaderRange = 37,
    HttpHeaderTe = 38,
    HttpHeaderTranslate = 39,
    HttpHeaderUserAgent = 40,
    HttpHeaderRequestMaximum = 41,

    HttpHeaderAcceptRanges = 20,
    HttpHeaderAge = 21,
    HttpHeaderEtag = 22,
    HttpHeaderLocation = 23,
    HttpHeaderProxyAuthenticate = 24,
    HttpHeaderRetryAfter = 25,
    HttpHeaderServer = 26,
    HttpHeaderSetCookie = 27,
    HttpHeaderVary = 28,
    HttpHeaderWwwAuthenticate = 29,
    HttpHeaderResponseMaximum = 30,

    HttpHeaderMaximum = 41
};

struct HTTP_KNOWN_HEADER
{
    USHORT RawValueLength; // bytes, without a terminating zero
    PCSTR pRawValue;
};
typedef HTTP_KNOWN_HEADER* PHTTP_KNOWN_HEADER;

struct HTTP_UNKNOWN_HEADER
{
    USHORT NameLength;
    USHORT RawValueLength;
    PCSTR pName;
    PCSTR pRawValue;
};
typedef HTTP_UNKNOWN_HEADER* PHTTP_UNKNOWN_HEADER;

struct HTTP_REQUEST_HEADERS
{
    USHORT UnknownHeaderCount;
    PHTTP_UNKNOWN_HEADER pUnknownHeaders;
    USHORT TrailerCount;
    PHTTP_UNKNOWN_HEADER pTrailers;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
};

struct HTTP_RESPONSE_HEADERS
{
    USHORT UnknownHeaderCount;
    PHTTP_UNKNOWN_HEADER pUnknownHeaders;
    USHORT TrailerCount;
    PHTTP_UNKNOWN_HEADER pTrailers;
    HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
};

// The URL as the layer understood it, wide; lengths in bytes without the terminating zero.
// pFullUrl is scheme, host, port, path and query.
struct HTTP_COOKED_URL
{
    USHORT FullUrlLength;
    USHORT HostLength;
    USHORT AbsPathLength;
    USHORT QueryStringLength;
    PCWSTR pFullUrl;
    PCWSTR pHost;
    PCWSTR pAbsPath;
    PCWSTR pQueryString;
};

// Socket addresses in the Linux layout (IPv4 family 2, IPv6 family 10).
struct HTTP_TRANSPORT_ADDRESS
{
    PSOCKADDR pRemoteAddress;
    PSOCKADDR pLocalAddress;
};

enum HTTP_DATA_CHUNK_TYPE
{
    HttpDataChunkFromMemory = 0,
    HttpDataChunkFromFileHandle = 1,
    HttpDataChunkFromFragmentCache = 2,
    HttpDataChunkMaximum = 4
};

// Only chunks from memory are sent by this layer; other kinds answer 87.
struct HTTP_DATA_CHUNK
{
    HTTP_DATA_CHUNK_TYPE DataChunkType;
    union
    {
        struct
        {
            PVOID pBuffer;
            ULONG BufferLength;
        } FromMemory;
    };
};
typedef HTTP_DATA_CHUNK* PHTTP_DATA_CHUNK;

struct HTTP_SSL_INFO;
struct HTTP_REQUEST_INFO;
struct HTTP_RESPONSE_INFO;
struct HTTP_LOG_DATA;
typedef HTTP_SSL_INFO* PHTTP_SSL_INFO;
typedef HTTP_REQUEST_INFO* PHTTP_REQUEST_INFO;
typedef HTTP_RESPONSE_INFO* PHTTP_RESPONSE_INFO;
typedef HTTP_LOG_DATA* PHTTP_LOG_DATA;

// The received request: this fixed part, followed in the caller's buffer by the texts and
// tables that its pointers name. sizeof(HTTP_REQUEST) is the smallest buffer a receive fills.
// The layer never carries the body in the record (EntityChunkCount 0), nor SSL or request
// information (null); Flags is 0.
struct HTTP_REQUEST
{
    ULONG Flags;
    HTTP_CONNECTION_ID ConnectionId;
    HTTP_REQUEST_ID RequestId;
    HTTP_URL_CONTEXT UrlContext;
    HTTP_VERSION Version;
    HTTP_VERB Verb;
    USHORT UnknownVerbLength; // bytes
    USHORT RawUrlLength;      // bytes
    PCSTR pUnknownVerb;       // the verb text when Verb is HttpVerbUnknown, zero-terminated
    PCSTR pRawUrl;            // the request target as received, zero-terminated
    HTTP_COOKED_URL CookedUrl;
    HTTP_TRANSPORT_ADDRESS Address;
    HTTP_REQUEST_HEADERS Headers;
    ULONGLONG BytesReceived;
    USHORT EntityChunkCount;
    PHTTP_DATA_CHUNK pEntityChunks;
    HTTP_RAW_CONNECTION_ID RawConnectionId;
    PHTTP_SSL_INFO pSslInfo;
    USHORT RequestInfoCount;
    PHTTP_REQUEST_INFO pRequestInfo;
};
typedef HTTP_REQUEST* PHTTP_REQUEST;

// The response record. Version 0.0 sends the response in the request's version. Only
// Headers.KnownHeaders, the unknown headers, StatusCode, pReason and the entity chunks are read;
// trailers and response information are not supported (a non-zero count answers 87).
struct HTTP_RESPONSE
{
    ULONG Flags;
    HTTP_VERSION Version;
    USHORT StatusCode;
    USHORT ReasonLength;
    PCSTR pReason;
    HTTP_RESPONSE_HEADERS Headers;
    USHORT EntityChunkCount;
    PHTTP_DATA_CHUNK pEntityChunks;
    USHORT ResponseInfoCount;
    PHTTP_RESPONSE_INFO pResponseInfo;
};
typedef HTTP_RESPONSE* PHTTP_RESPONSE;

enum HTTP_CACHE_POLICY_TYPE
{
    HttpCachePolicyNocache = 0,
    HttpCachePolicyUserInvalidates = 1,
    HttpCachePolicyTimeToLive = 2,
    HttpCachePolicyMaximum = 3
};
// Accepted and ignored: the layer caches nothing.
struct HTTP_CACHE_POLICY
{
    HTTP_CACHE_POLICY_TYPE Policy;
    ULONG SecondsToLive;
};
typedef HTTP_CACHE_POLICY* PHTTP_CACHE_POLICY;

// Service configuration.
enum HTTP_SERVICE_CONFIG_ID
{
    HttpServiceConfigIPListenList = 0,
    HttpServiceConfigSSLCertInfo = 1,
    HttpServiceConfigUrlAclInfo = 2,
    HttpServiceConfigTimeout = 3,
    HttpServiceConfigMax = 4
};

enum HTTP_SERVICE_CONFIG_TIMEOUT_KEY
{
    IdleConnectionTimeout = 0,
    HeaderWaitTimeout = 1
};
typedef USHORT HTTP_SERVICE_CONFIG_TIMEOUT_PARAM; // seconds; 0 means the layer's default

struct HTTP_SERVICE_CONFIG_TIMEOUT_SET
{
    HTTP_SERVICE_CONFIG_TIMEOUT_KEY KeyDesc;
    HTTP_SERVICE_CONFIG_TIMEOUT_PARAM ParamDesc;
};
typedef HTTP_SERVICE_CONFIG_TIMEOUT_SET* PHTTP_SERVICE_CONFIG_TIMEOUT_SET;

// Key of a binding: an IPv4 (SOCKADDR_IN) or IPv6 (SOCKADDR_IN6) address and port.
struct HTTP_SERVICE_CONFIG_SSL_KEY
{
    PSOCKADDR pIpPort;
};

constexpr DWORD HTTP_SERVICE_CONFIG_SSL_FLAG_USE_DS_MAPPER = 0x00000001;
constexpr DWORD HTTP_SERVICE_CONFIG_SSL_FLAG_NEGOTIATE_CLIENT_CERT = 0x00000002;
constexpr DWORD HTTP_SERVICE_CONFIG_SSL_FLAG_NO_RAW_FILTER = 0x00000004;

struct HTTP_SERVICE_CONFIG_SSL_PARAM
{
    ULONG SslHashLength;
    PVOID pSslHash;            // SHA-1 hash of the certificate in the named store
    GUID AppId;
    PWSTR pSslCertStoreName;   // store name as CertOpenStore takes it
    DWORD DefaultCertCheckMode;
    DWORD DefaultRevocationFreshnessTime;
    DWORD DefaultRevocationUrlRetrievalTimeout;
    PWSTR pDefaultSslCtlIdentifier;
    PWSTR pDefaultSslCtlStoreName;
    DWORD DefaultFlags;
};

struct HTTP_SERVICE_CONFIG_SSL_SET
{
    HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
    HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};
typedef HTTP_SERVICE_CONFIG_SSL_SET* PHTTP_SERVICE_CONFIG_SSL_SET;

static_assert(sizeof(HTTP_SERVICE_CONFIG_TIMEOUT_SET) == 8, "timeout record keeps the platform's size");
static_assert(sizeof(HTTP_SERVICE_CONFIG_SSL_SET) == 88, "SSL record keeps the platform's size");
static_assert(sizeof(HTTP_REQUEST) == 864, "request record keeps the platform's size");

// Every call answers a code of the table in README.md; none of them sets GetLastError.
WINDOWSPLATFORM_API ULONG HttpInitialize(HTTPAPI_VERSION version, ULONG flags, PVOID reserved);
WINDOWSPLATFORM_API ULONG HttpTerminate(ULONG flags, PVOID reserved);

WINDOWSPLATFORM_API ULONG HttpCreateServerSession(HTTPAPI_VERSION version, PHTTP_SERVER_SESSION_ID serverSessionId,
                                                  ULONG reserved);
WINDOWSPLATFORM_API ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID serverSessionId);

// Timeouts (configuration id 3, record size 8) and SSL bindings (configuration id 1, record
// size 88). A set of an existing key answers 183; a binding copies its hash and store name.
WINDOWSPLATFORM_API ULONG HttpSetServiceConfiguration(HANDLE serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                                      PVOID configInformation, ULONG configInformationLength,
                                                      LPOVERLAPPED overlapped);
WINDOWSPLATFORM_API ULONG HttpDeleteServiceConfiguration(HANDLE serviceHandle, HTTP_SERVICE_CONFIG_ID configId,
                                                         PVOID configInformation, ULONG configInformationLength,
                                                         LPOVERLAPPED overlapped);

WINDOWSPLATFORM_API ULONG HttpCreateRequestQueue(HTTPAPI_VERSION version, PCWSTR name,
                                                 PSECURITY_ATTRIBUTES securityAttributes, ULONG flags,
                                                 PHANDLE requestQueueHandle);
// New receives then fail, a pending receive completes with 995; requests already received go
// on until the queue is closed.
WINDOWSPLATFORM_API ULONG HttpShutdownRequestQueue(HANDLE requestQueueHandle);
// Cancels what is left, removes the queue's URLs and makes the handle invalid (6).
WINDOWSPLATFORM_API ULONG HttpCloseRequestQueue(HANDLE requestQueueHandle);

// URLs "http://host:port/path/" or "https://...", host "*", "+" or a name; compared exactly as
// given for registration, ignoring letter case for routing.
WINDOWSPLATFORM_API ULONG HttpAddUrl(HANDLE requestQueueHandle, PCWSTR fullyQualifiedUrl, PVOID reserved);
WINDOWSPLATFORM_API ULONG HttpRemoveUrl(HANDLE requestQueueHandle, PCWSTR fullyQualifiedUrl);

// requestId 0 takes the next new request; another id receives that request again. Without an
// overlapped structure the call blocks until a request arrives or the queue is shut down.
WINDOWSPLATFORM_API ULONG HttpReceiveHttpRequest(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG flags,
                                                 PHTTP_REQUEST requestBuffer, ULONG requestBufferLength,
                                                 PULONG bytesReturned, LPOVERLAPPED overlapped);
// 38 answers (at once or on completion) only with 0 bytes, once the whole body has been read.
WINDOWSPLATFORM_API ULONG HttpReceiveRequestEntityBody(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId,
                                                       ULONG flags, PVOID entityBuffer, ULONG entityBufferLength,
                                                       PULONG bytesReturned, LPOVERLAPPED overlapped);
WINDOWSPLATFORM_API ULONG HttpSendHttpResponse(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId, ULONG flags,
                                               PHTTP_RESPONSE httpResponse, PHTTP_CACHE_POLICY cachePolicy,
                                               PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                               LPOVERLAPPED overlapped, PHTTP_LOG_DATA logData);
WINDOWSPLATFORM_API ULONG HttpSendResponseEntityBody(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId,
                                                     ULONG flags, USHORT entityChunkCount,
                                                     PHTTP_DATA_CHUNK entityChunks, PULONG bytesSent,
                                                     PVOID reserved1, ULONG reserved2, LPOVERLAPPED overlapped,
                                                     PHTTP_LOG_DATA logData);
// Ends the request: its pending calls complete with 995, later calls answer 1229, and its
// connection is closed.
WINDOWSPLATFORM_API ULONG HttpCancelHttpRequest(HANDLE requestQueueHandle, HTTP_REQUEST_ID requestId,
                                                LPOVERLAPPED overlapped);
