#pragma once

// Texts that the HTTP servers put on the wire, kept in one place since clients see them
// byte for byte. Private to the library.

// The "Server" of normal answers of the plain back-end.
inline constexpr const char* c_serverName = "Tessaly Http System Server 1.1";
// The "Date" of those answers, for strftime in UTC.
inline constexpr const char* c_dateFormat = "%a, %d %b %Y %H:%M:%S GMT";

// The plain back-end's answer to a bad request target.
inline constexpr const char* c_illegalTargetReason = "Illegal request-target";
inline constexpr const char* c_badRequestContentType = "text/html";
// Its answer, of the same form, to a Transfer-Encoding whose last coding is not chunked.
inline constexpr const char* c_unknownFramingReason = "Unsupported Transfer-Encoding";
// The "Server" text of that answer and of the WebSocket handshake. Written out rather than
// taken from the installed Beast: clients see this exact text.
inline constexpr const char* c_beastServerText = "Boost.Beast/266";

// QXCRT body encryption: the header, the request value that asks for it (any letter case)
// and the response value that says it was done.
inline constexpr const char* c_qxcrtHeader = "QXCRT";
inline constexpr const char* c_qxcrtRequestValue = "aes256";
inline constexpr const char* c_qxcrtResponseValue = "AES256";
// What both back-ends answer when the key is not usable; where the key file lies and why it
// failed stays in the log.
inline constexpr const char* c_keyUnavailableAnswer = "QXCRT body encryption is not available on this server";
// Their log lines for a refused or undecryptable QXCRT request.
inline constexpr char c_keyFailureLine[] = "QXCRT request refused: %s";
inline constexpr char c_decryptionFailureLine[] = "QXCRT request body could not be decrypted: %s";
