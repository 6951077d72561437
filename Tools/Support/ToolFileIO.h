#pragma once

// Whole reads and writes on a file descriptor for the command-line tools: a read to the
// end, a write of every byte, both going on after an interrupted call.

#include <cerrno>
#include <string>

#include <unistd.h>

namespace vektool
{
// false on a read error, with errno saying why.
inline bool ReadAll(int fd, std::string& content)
{
    char piece[65536];
    for (;;)
    {
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got == 0)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        content.append(piece, size_t(got));
    }
}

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
