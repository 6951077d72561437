#include "WholeFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SecretText.h"

namespace
{
constexpr size_t c_firstStreamPiece = 65536;

WholeFileRead _Outcome(WholeFileRead::Outcome outcome, int errorNumber = 0, uint64_t size = 0)
{
    WholeFileRead result;
    result.outcome = outcome;
    result.errorNumber = errorNumber;
    result.size = size;
    return result;
}

// Reads to the end into a buffer of expected + 1 bytes, so that a file as long as it says
// ends in one allocation; a longer one grows the buffer up to the bound.
WholeFileRead _ReadToEnd(int fd, size_t expected, size_t maxBytes, std::string& content)
{
    // One byte past the bound must fit in a size_t.
    if (maxBytes == SIZE_MAX)
        --maxBytes;
    std::string buffer(expected < maxBytes ? expected + 1 : maxBytes + 1, '\0');
    size_t got = 0;
    for (;;)
    {
        if (got == buffer.size())
        {
            if (got > maxBytes)
            {
                WipeSecret(buffer);
                return _Outcome(WholeFileRead::eTooLarge);
            }
            std::string larger(got <= maxBytes / 2 ? got * 2 : maxBytes + 1, '\0');
            std::memcpy(larger.data(), buffer.data(), got);
            WipeSecret(buffer);
            buffer.swap(larger);
        }
        const ssize_t piece = read(fd, buffer.data() + got, buffer.size() - got);
        if (piece == 0)
            break;
        if (piece < 0 && errno == EINTR)
            continue;
        if (piece < 0)
        {
            const int readError = errno;
            WipeSecret(buffer);
            return _Outcome(WholeFileRead::eReadFailed, readError);
        }
        got += size_t(piece);
    }
    buffer.resize(got);
    content.swap(buffer);
    WipeSecret(buffer);
    return _Outcome(WholeFileRead::eRead, 0, got);
}

struct FileClose
{
    int fd;
    ~FileClose() { close(fd); }
};
} // namespace

WholeFileRead ReadWholeFile(const std::string& path, size_t maxBytes, std::string& content)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer; with it, opening returns at once
    // and the type test below refuses the FIFO before anything reads it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return _Outcome(errno == ENOENT ? WholeFileRead::eMissing : WholeFileRead::eOpenFailed, errno);
    const FileClose closer{fd};
    struct stat info = {};
    if (fstat(fd, &info) != 0)
        return _Outcome(WholeFileRead::eReadFailed, errno);
    if (S_ISDIR(info.st_mode))
        return _Outcome(WholeFileRead::eFolder);
    if (!S_ISREG(info.st_mode))
        return _Outcome(WholeFileRead::eNotRegular);
    const uint64_t size = uint64_t(info.st_size);
    if (size > maxBytes)
        return _Outcome(WholeFileRead::eTooLarge, 0, size);
    // A file that grows past the bound while it is read is refused with its size unknown.
    return _ReadToEnd(fd, size_t(size), maxBytes, content);
}

WholeFileRead ReadWholeStream(int fd, size_t maxBytes, std::string& content)
{
    return _ReadToEnd(fd, c_firstStreamPiece < maxBytes ? c_firstStreamPiece : maxBytes, maxBytes, content);
}
