#include "RecordFile_Linux.h"

#include <cerrno>
#include <cstring>
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


namespace vekOsDetail
{
const char* const c_unableToRead = "Unable to read file";
const char* const c_unableToWrite = "Unable to write file";
const char* const c_unableToTruncate = "Unable to truncate file";

namespace
{
constexpr mode_t c_createdFileMode = 0700;

int OpenFlags(LockedFile::eMode mode)
{
    // Close-on-exec: a program launched meanwhile must not inherit the lock.
    switch (mode)
    {
    case LockedFile::eReadOnly:
        return O_RDONLY | O_CLOEXEC;
    case LockedFile::eReadWrite:
        return O_RDWR | O_CLOEXEC;
    case LockedFile::eReadWriteCreate:
        break;
    }
    return O_RDWR | O_CREAT | O_CLOEXEC;
}

void WriteAll(int file, int64_t position, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t written = pwrite(file, data, size, position);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw std::runtime_error(c_unableToWrite);
        data += written;
        size -= static_cast<size_t>(written);
        position += written;
    }
}

void Truncate(int file, int64_t size)
{
    while (ftruncate(file, size) != 0)
        if (errno != EINTR)
            throw std::runtime_error(c_unableToTruncate);
}

// Claims the disk space of a file that grows before a byte of it is overwritten, so a
// full disk shows while the records behind the change are still intact.
void Reserve(int file, int64_t currentSize, int64_t finalSize)
{
    if (finalSize > c_maxFileSize)
        throw std::runtime_error(c_unableToWrite);
    if (finalSize <= currentSize)
        return;
    if (posix_fallocate(file, currentSize, finalSize - currentSize) != 0)
    {
        // A partial reservation may have moved the end; the content is still whole.
        (void)ftruncate(file, currentSize);
        throw std::runtime_error(c_unableToWrite);
    }
}

void ReadToEnd(int file, std::string& buffer, size_t chunkSize, int64_t& endPosition)
{
    while (ReadChunk(file, buffer, chunkSize, endPosition) > 0)
    {
    }
}

// The first occurrence of key at or after from that starts the buffer or follows a line
// feed. The buffer starts at the file's start or at a line feed, so both are line starts.
// Sixteen candidate positions are tested at once on three bytes (a line feed before, the
// key's last two bytes at their places); the few that pass are compared whole. The key
// ends with its delimiter, which is what makes the filter selective.
size_t FindAtLineStart(const std::string& buffer, const std::string& key, size_t from)
{
    const char* const text = buffer.data();
    const size_t keySize = key.size();
    if (keySize == 0 || buffer.size() < keySize)
        return std::string::npos;
    const size_t lastStart = buffer.size() - keySize;
    const auto matchesAt = [&](size_t at) {
        return (at == 0 || text[at - 1] == '\n') && memcmp(text + at, key.data(), keySize) == 0;
    };
    size_t at = from;
    if (at == 0)
    {
        if (matchesAt(0))
            return 0;
        at = 1;
    }
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i lastByte = _mm_set1_epi8(key[keySize - 1]);
    const __m128i beforeLastByte = _mm_set1_epi8(key[keySize >= 2 ? keySize - 2 : 0]);
    const size_t beforeLastOffset = keySize >= 2 ? keySize - 2 : 0;
    for (; at + 15 <= lastStart; at += 16)
    {
        const auto load = [&](size_t offset) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + offset));
        };
        const __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at - 1));
        __m128i candidates = _mm_and_si128(_mm_cmpeq_epi8(previous, lineFeed), _mm_cmpeq_epi8(load(keySize - 1), lastByte));
        candidates = _mm_and_si128(candidates, _mm_cmpeq_epi8(load(beforeLastOffset), beforeLastByte));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(candidates)); mask != 0; mask &= mask - 1)
        {
            const size_t candidate = at + static_cast<size_t>(__builtin_ctz(mask));
            if (memcmp(text + candidate, key.data(), keySize) == 0)
                return candidate;
        }
    }
    for (; at <= lastStart; ++at)
        if (matchesAt(at))
            return at;
    return std::string::npos;
}

} // namespace

bool LockedFile::Open(const std::string& path, eMode mode)
{
    Close();
    do
        m_file = open(path.c_str(), OpenFlags(mode), c_createdFileMode);
    while (m_file < 0 && errno == EINTR);
    if (m_file < 0)
        return false;
    int locked;
    do
        locked = flock(m_file, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    m_locked = locked == 0;
    return m_locked;
}

namespace
{
// Makes the folders of the path exactly as written: the path is already final, so no
// reference is expanded and no backslash is taken for a separator.
void MakeParentFolders(const std::string& path)
{
    const size_t lastSeparator = path.rfind('/');
    if (lastSeparator == std::string::npos)
        return;
    for (size_t separator = path.find('/', 1); separator != std::string::npos && separator <= lastSeparator;
         separator = path.find('/', separator + 1))
        mkdir(path.substr(0, separator).c_str(), c_createdFileMode);
}
} // namespace

bool LockedFile::OpenOrCreate(const std::string& path)
{
    // The common case finds the file, and then needs no folder made.
    if (Open(path, eReadWrite))
        return true;
    if (m_file >= 0 || errno != ENOENT)
        return false;
    MakeParentFolders(path);
    return Open(path, eReadWriteCreate);
}

void LockedFile::Close()
{
    if (m_file < 0)
        return;
    // Unlocked explicitly: a child forked meanwhile shares the open file and would hold
    // the lock until it exits or execs.
    if (m_locked)
        flock(m_file, LOCK_UN);
    close(m_file);
    m_file = -1;
    m_locked = false;
}

size_t ReadChunk(int file, std::string& buffer, size_t chunkSize, int64_t& endPosition)
{
    const size_t oldSize = buffer.size();
    buffer.resize(oldSize + chunkSize);
    ssize_t got;
    do
        got = read(file, &buffer[oldSize], chunkSize);
    while (got < 0 && errno == EINTR);
    if (got < 0 || endPosition + got > c_maxFileSize)
    {
        buffer.resize(oldSize);
        throw std::runtime_error(c_unableToRead);
    }
    buffer.resize(oldSize + static_cast<size_t>(got));
    endPosition += got;
    return static_cast<size_t>(got);
}

RecordSearch FindRecord(int file, const std::string& key, size_t chunkSize)
{
    RecordSearch search;
    std::string& buffer = search.buffer;
    int64_t bufferStart = 0;
    size_t searchFrom = 0;
    for (size_t chunkStart = buffer.size(); ReadChunk(file, buffer, chunkSize, search.endPosition) > 0;
         chunkStart = buffer.size())
    {
        const size_t at = FindAtLineStart(buffer, key, searchFrom);
        if (at == std::string::npos)
        {
            // The last line feed stays, so a key that begins right after it is still
            // seen at a line start once the next chunk is appended. Only the new chunk is
            // searched: before it the buffer holds no line feed but the one it starts with,
            // so a long line costs no rescan per chunk.
            const void* found = memrchr(buffer.data() + chunkStart, '\n', buffer.size() - chunkStart);
            const size_t lastLineFeed = found ? static_cast<const char*>(found) - buffer.data() : 0;
            if (lastLineFeed > 0)
            {
                buffer.erase(0, lastLineFeed);
                bufferStart += static_cast<int64_t>(lastLineFeed);
            }
            // Occurrences that lay wholly inside the buffer were judged already.
            searchFrom = buffer.size() >= key.size() ? buffer.size() - key.size() + 1 : 0;
            continue;
        }
        const size_t valueStart = at + key.size();
        size_t scanFrom = valueStart;
        size_t lineEnd;
        while ((lineEnd = buffer.find('\n', scanFrom)) == std::string::npos)
        {
            scanFrom = buffer.size();
            if (ReadChunk(file, buffer, chunkSize, search.endPosition) == 0)
                break;
        }
        search.valuePosition = bufferStart + static_cast<int64_t>(valueStart);
        if (lineEnd == std::string::npos)
        {
            search.value.assign(buffer, valueStart, std::string::npos);
            buffer.clear();
        }
        else
        {
            search.value.assign(buffer, valueStart, lineEnd - valueStart);
            buffer.erase(0, lineEnd);
        }
        return search;
    }
    return search;
}

void SetRecord(int file, const std::string& key, const std::string& value, size_t chunkSize)
{
    RecordSearch search = FindRecord(file, key, chunkSize);
    if (search.valuePosition < 0)
    {
        // The buffer holds the file's last line, so its last byte is the file's.
        std::string record;
        record.reserve(key.size() + value.size() + 2);
        if (search.endPosition > 0 && !search.buffer.empty() && search.buffer.back() != '\n')
            record += '\n';
        record += key;
        record += value;
        record += '\n';
        Reserve(file, search.endPosition, search.endPosition + static_cast<int64_t>(record.size()));
        WriteAll(file, search.endPosition, record.data(), record.size());
        return;
    }
    if (value.size() == search.value.size())
    {
        if (value != search.value)
            WriteAll(file, search.valuePosition, value.data(), value.size());
        return;
    }
    std::string& rest = search.buffer;
    ReadToEnd(file, rest, chunkSize, search.endPosition);
    const bool needsLineFeed = rest.empty() || rest.front() != '\n';
    const int64_t finalSize = search.valuePosition + static_cast<int64_t>(value.size() + needsLineFeed + rest.size());
    Reserve(file, search.endPosition, finalSize);
    int64_t position = search.valuePosition;
    WriteAll(file, position, value.data(), value.size());
    position += static_cast<int64_t>(value.size());
    if (needsLineFeed)
        WriteAll(file, position++, "\n", 1);
    WriteAll(file, position, rest.data(), rest.size());
    if (finalSize < search.endPosition)
        Truncate(file, finalSize);
}

void EraseRecord(int file, const std::string& key, RecordSearch& search, size_t chunkSize)
{
    std::string& rest = search.buffer;
    if (!rest.empty() && rest.front() == '\n')
        rest.erase(0, 1);
    ReadToEnd(file, rest, chunkSize, search.endPosition);
    const int64_t recordPosition = search.valuePosition - static_cast<int64_t>(key.size());
    if (!rest.empty())
        WriteAll(file, recordPosition, rest.data(), rest.size());
    Truncate(file, recordPosition + static_cast<int64_t>(rest.size()));
}
} // namespace vekOsDetail
