#pragma once

// The basic types, error codes, threads, process heap, UUIDs and 64-bit time calls of the
// Windows platform, as this system's Windows code uses them, for building that code on Linux.
// Widths follow the platform (a ULONG is 32 bits); wide text is the Linux wchar_t.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "WindowsPlatformExport.h"

#ifndef WINAPI
#  define WINAPI
#endif
#ifndef CALLBACK
#  define CALLBACK
#endif
#ifndef TRUE
#  define TRUE 1
#endif
#ifndef FALSE
#  define FALSE 0
#endif

typedef void VOID;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef wchar_t WCHAR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef DWORD* LPDWORD;
typedef BOOL* PBOOL;
typedef char* LPSTR;
typedef char* PSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef wchar_t* LPWSTR;
typedef wchar_t* PWSTR;
typedef const wchar_t* LPCWSTR;
typedef const wchar_t* PCWSTR;
typedef LONG HRESULT;
typedef LONG RPC_STATUS;
typedef int errno_t;
#if !defined(__time64_t)
typedef int64_t __time64_t;
#endif

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Codes answered by GetLastError and by the calls of this layer. Their table with the meaning
// each has here is in README.md ("Windows HTTP Server API stand-in").
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_NETNAME = 1214;
constexpr DWORD ERROR_CONNECTION_INVALID = 1229;
constexpr DWORD ERROR_CONNECTION_ABORTED = 1236;
constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_INVALID_STATE = 5023;
constexpr RPC_STATUS RPC_S_OK = 0;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID UUID;

struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union
    {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* PSECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

inline void ZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }

// The calling thread's last error, set by the calls that report failure through it.
WINDOWSPLATFORM_API DWORD GetLastError();
WINDOWSPLATFORM_API void SetLastError(DWORD code);

// Threads: flags 0 only (a suspended start is not offered); the handle stays valid, and the
// thread's state with it, until CloseHandle, also after the thread has ended.
WINDOWSPLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                        LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                                        DWORD creationFlags, LPDWORD threadId);
// Waits for a thread handle to be signalled (the thread has ended).
WINDOWSPLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINDOWSPLATFORM_API BOOL CloseHandle(HANDLE handle);
WINDOWSPLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// The process heap: blocks from malloc, counted so that tests can see what is left.
WINDOWSPLATFORM_API HANDLE GetProcessHeap();
WINDOWSPLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
WINDOWSPLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);

// A random (version 4) UUID from the system's random source.
WINDOWSPLATFORM_API RPC_STATUS UuidCreate(UUID* uuid);

// Seconds since 1970 as a 64-bit number, and its UTC broken-down form (0 or EINVAL).
WINDOWSPLATFORM_API __time64_t _time64(__time64_t* destination);
WINDOWSPLATFORM_API errno_t _gmtime64_s(struct tm* destination, const __time64_t* source);
