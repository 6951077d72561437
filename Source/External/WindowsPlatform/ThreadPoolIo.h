#pragma once

// Thread-pool I/O of the Windows platform: an I/O object bound to a request queue, whose
// completion routine runs on a pool thread once for every asynchronous call on that queue
// that answered 0 or 997.

#include "WinTypes.h"

struct TP_IO;
struct TP_CALLBACK_INSTANCE;
struct TP_CALLBACK_ENVIRON;
typedef TP_IO* PTP_IO;
typedef TP_CALLBACK_INSTANCE* PTP_CALLBACK_INSTANCE;
typedef TP_CALLBACK_ENVIRON* PTP_CALLBACK_ENVIRON;

typedef VOID (*PTP_WIN32_IO_CALLBACK)(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped,
                                      ULONG ioResult, ULONG_PTR numberOfBytesTransferred, PTP_IO io);

// Binds a request queue handle to the completion routine; null (GetLastError tells why) when
// the handle is not an open queue or the queue already has an I/O object. The environment
// must be null (the default pool).
WINDOWSPLATFORM_API PTP_IO CreateThreadpoolIo(HANDLE handle, PTP_WIN32_IO_CALLBACK callback, PVOID context,
                                              PTP_CALLBACK_ENVIRON environment);
// One before every asynchronous call on the bound handle.
WINDOWSPLATFORM_API VOID StartThreadpoolIo(PTP_IO io);
// Takes back a StartThreadpoolIo whose call failed at once.
WINDOWSPLATFORM_API VOID CancelThreadpoolIo(PTP_IO io);
// Releases the object; completions still due are delivered, and the object goes once the
// last of them has returned.
WINDOWSPLATFORM_API VOID CloseThreadpoolIo(PTP_IO io);
