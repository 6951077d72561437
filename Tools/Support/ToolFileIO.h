#pragma once

// Whole writes on a file descriptor for the command-line tools: every byte, going on after
// an interrupted call. Whole reads are vekCrypto's ReadWholeFile and ReadWholeStream,
// which the libraries use too.

#include <cerrno>
#include <string>

#include <unistd.h>

namespace vektool
{
// false on a write error, with errno saying why.
inline bool WriteAll(int fd, const std::string& content)
{
    for (size_t done = 0; done < content.size();)
    {
        const ssize_t written = write(fd, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}
} // namespace vektool
