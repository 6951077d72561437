#pragma once

// Sockets of the servers are not handed to programs the host starts: each is marked
// close-on-exec as soon as it exists. Private to the library.

#include <fcntl.h>

inline void MarkCloseOnExec(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0)
        fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}
