#include "RecordFile_Linux.h"

#include <cerrno>
#include <cstring>
#include <emmintrin.h>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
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
// The journal holds copies of the data: private to the user.
constexpr mode_t c_journalMode = 0600;
const char* const c_undoSuffix = ".Undo";
const char* const c_undoPartSuffix = ".Undo.part";
constexpr char c_undoMagic[8] = {'v', 'e', 'k', 'U', 'n', 'd', 'o', '1'};
// A write that stays inside one page of the file is whole or absent after a kill: the
// kernel gives way to a fatal signal only between pages.
constexpr int64_t c_pageSize = 4096;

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

// The journal: magic, device, inode, offset, old size, byte count (all 64-bit, host
// order: the file never leaves the machine), the old bytes, then a checksum of all before.
struct UndoHeader
{
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t offset = 0;
    int64_t oldSize = 0;
    uint64_t byteCount = 0;
};
constexpr size_t c_undoHeaderSize = sizeof(c_undoMagic) + 5 * sizeof(uint64_t);
constexpr size_t c_undoChecksumSize = sizeof(uint64_t);

uint64_t Rotate(uint64_t value, int bits)
{
    return (value << bits) | (value >> (64 - bits));
}

uint64_t MixWord(uint64_t accumulator, uint64_t word)
{
    return Rotate(accumulator + word * 0xC2B2AE3D27D4EB4FULL, 31) * 0x9E3779B185EBCA87ULL;
}

// Tells a journal that is whole from one that is not; four lanes keep it fast on the
// megabytes a large file's tail can hold.
uint64_t Checksum(const char* data, size_t size)
{
    uint64_t lanes[4] = {0x60EA27EEADC0B5D6ULL, 0xC2B2AE3D27D4EB4FULL, 0x9E3779B185EBCA87ULL, 0x165667B19E3779F9ULL};
    size_t at = 0;
    for (; at + 32 <= size; at += 32)
        for (size_t lane = 0; lane < 4; ++lane)
        {
            uint64_t word;
            memcpy(&word, data + at + 8 * lane, sizeof(word));
            lanes[lane] = MixWord(lanes[lane], word);
        }
    uint64_t hash = static_cast<uint64_t>(size) * 0x27D4EB2F165667C5ULL;
    for (uint64_t lane : lanes)
        hash = MixWord(hash, lane);
    for (; at < size; ++at)
        hash = MixWord(hash, static_cast<unsigned char>(data[at]));
    hash ^= hash >> 33;
    hash *= 0xFF51AFD7ED558CCDULL;
    return hash ^ (hash >> 29);
}

void AppendWord(std::string& image, uint64_t word)
{
    image.append(reinterpret_cast<const char*>(&word), sizeof(word));
}

uint64_t WordAt(const std::string& image, size_t at)
{
    uint64_t word;
    memcpy(&word, image.data() + at, sizeof(word));
    return word;
}

// Reads the journal's header and checks it against the locked file; false for a journal
// that is not whole or belongs to another file.
bool ParseJournal(const std::string& image, const struct stat& dataFile, UndoHeader& header)
{
    if (image.size() < c_undoHeaderSize + c_undoChecksumSize ||
        memcmp(image.data(), c_undoMagic, sizeof(c_undoMagic)) != 0)
        return false;
    size_t at = sizeof(c_undoMagic);
    header.device = WordAt(image, at);
    header.inode = WordAt(image, at += 8);
    header.offset = static_cast<int64_t>(WordAt(image, at += 8));
    header.oldSize = static_cast<int64_t>(WordAt(image, at += 8));
    header.byteCount = WordAt(image, at += 8);
    const size_t checksumAt = image.size() - c_undoChecksumSize;
    return header.byteCount == checksumAt - c_undoHeaderSize &&
           Checksum(image.data(), checksumAt) == WordAt(image, checksumAt) &&
           header.device == static_cast<uint64_t>(dataFile.st_dev) &&
           header.inode == static_cast<uint64_t>(dataFile.st_ino) && header.offset >= 0 &&
           header.offset <= header.oldSize && header.oldSize <= c_maxFileSize &&
           static_cast<uint64_t>(header.oldSize - header.offset) >= header.byteCount;
}

// Puts the old bytes back and cuts the file to its old size.
void Restore(int file, const UndoHeader& header, const char* oldBytes)
{
    WriteAll(file, header.offset, oldBytes, header.byteCount);
    Truncate(file, header.oldSize);
}

bool RemoveJournal(const std::string& dataPath)
{
    return unlink(UndoJournalPath(dataPath).c_str()) == 0 || errno == ENOENT;
}

// One change of the data file under its journal: the journal is whole and visible before
// change() touches a byte, and deleted after it. When change() or the deletion fails, the
// old bytes go back and the error is raised, so a false answer means nothing changed; a
// journal that could not be rolled back stays for the next open to recover.
template <class Change>
void Journaled(const LockedFile& file, int64_t offset, std::initializer_list<std::string_view> oldBytes, Change change)
{
    struct stat dataFile;
    if (fstat(file.Handle(), &dataFile) != 0)
        throw std::runtime_error(c_unableToWrite);
    UndoHeader header;
    header.device = static_cast<uint64_t>(dataFile.st_dev);
    header.inode = static_cast<uint64_t>(dataFile.st_ino);
    header.offset = offset;
    header.oldSize = static_cast<int64_t>(dataFile.st_size);
    for (std::string_view piece : oldBytes)
        header.byteCount += piece.size();

    std::string image;
    image.reserve(c_undoHeaderSize + header.byteCount + c_undoChecksumSize);
    image.append(c_undoMagic, sizeof(c_undoMagic));
    for (uint64_t word : {header.device, header.inode, static_cast<uint64_t>(header.offset),
                          static_cast<uint64_t>(header.oldSize), header.byteCount})
        AppendWord(image, word);
    for (std::string_view piece : oldBytes)
        image.append(piece.data(), piece.size());
    AppendWord(image, Checksum(image.data(), image.size()));

    const std::string partPath = UndoJournalPartPath(file.Path());
    int journal;
    do
        journal = open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, c_journalMode);
    while (journal < 0 && errno == EINTR);
    if (journal < 0)
        throw std::runtime_error(c_unableToWrite);
    try
    {
        WriteAll(journal, 0, image.data(), image.size());
    }
    catch (...)
    {
        close(journal);
        unlink(partPath.c_str());
        throw;
    }
    if (close(journal) != 0 || rename(partPath.c_str(), UndoJournalPath(file.Path()).c_str()) != 0)
    {
        unlink(partPath.c_str());
        throw std::runtime_error(c_unableToWrite);
    }

    try
    {
        change();
        if (!RemoveJournal(file.Path()))
            throw std::runtime_error(c_unableToWrite);
    }
    catch (...)
    {
        try
        {
            Restore(file.Handle(), header, image.data() + c_undoHeaderSize);
            RemoveJournal(file.Path());
        }
        catch (...)
        {
        }
        throw;
    }
}

bool WithinOnePage(int64_t position, size_t size)
{
    return size > 0 && position / c_pageSize == (position + static_cast<int64_t>(size) - 1) / c_pageSize;
}

// A change that is one write inside one page needs no journal: a killed process leaves
// all of it or none. A failed write puts the old bytes back from memory and cuts the file
// to its old size (unless that is negative: the size did not change).
void WriteInOnePage(int file, int64_t position, const std::string& bytes,
                    std::initializer_list<std::string_view> oldBytes, int64_t oldSize)
{
    try
    {
        WriteAll(file, position, bytes.data(), bytes.size());
    }
    catch (...)
    {
        try
        {
            int64_t at = position;
            for (std::string_view piece : oldBytes)
            {
                WriteAll(file, at, piece.data(), piece.size());
                at += static_cast<int64_t>(piece.size());
            }
            if (oldSize >= 0)
                Truncate(file, oldSize);
        }
        catch (...)
        {
        }
        throw;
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

std::string UndoJournalPath(const std::string& dataPath)
{
    return dataPath + c_undoSuffix;
}

std::string UndoJournalPartPath(const std::string& dataPath)
{
    return dataPath + c_undoPartSuffix;
}

bool LockedFile::Open(const std::string& path, eMode mode)
{
    return Attempt(path, mode) == eOpened;
}

LockedFile::eOpenResult LockedFile::Attempt(const std::string& path, eMode mode)
{
    Close();
    do
        m_file = open(path.c_str(), OpenFlags(mode), c_createdFileMode);
    while (m_file < 0 && errno == EINTR);
    if (m_file < 0)
        return errno == ENOENT ? eMissing : eFailed;
    int locked;
    do
        locked = flock(m_file, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    m_locked = locked == 0;
    m_mode = mode;
    m_path = path;
    if (m_locked && Recover())
        return eOpened;
    Close();
    return eFailed;
}

// Runs under the lock, before anything reads the file: a journal left by a process that
// died in a rewrite is written back, so the file is again as it was before that change.
bool LockedFile::Recover() const
{
    const std::string journalPath = UndoJournalPath(m_path);
    // The open that finds nothing is the common case, which every read pays once.
    int journal;
    do
        journal = open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    while (journal < 0 && errno == EINTR);
    if (journal < 0)
        return errno == ENOENT;

    std::string image;
    bool whole = true;
    try
    {
        int64_t end = 0;
        ReadToEnd(journal, image, 1 << 16, end);
    }
    catch (...)
    {
        whole = false;
    }
    close(journal);
    struct stat dataFile;
    if (!whole || fstat(m_file, &dataFile) != 0)
        return false;

    UndoHeader header;
    // A journal that is not whole was never followed by a change: it is only deleted.
    if (ParseJournal(image, dataFile, header))
    {
        int target = m_file;
        int twin = -1;
        if (m_mode == eReadOnly)
        {
            // The lock held through m_file covers this descriptor of the same file.
            struct stat twinFile;
            do
                twin = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            while (twin < 0 && errno == EINTR);
            if (twin < 0 || fstat(twin, &twinFile) != 0 || twinFile.st_ino != dataFile.st_ino ||
                twinFile.st_dev != dataFile.st_dev)
            {
                if (twin >= 0)
                    close(twin);
                return false;
            }
            target = twin;
        }
        bool restored = true;
        try
        {
            Restore(target, header, image.data() + c_undoHeaderSize);
        }
        catch (...)
        {
            restored = false;
        }
        if (twin >= 0)
            close(twin);
        if (!restored)
            return false;
    }
    return RemoveJournal(m_path);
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
    const eOpenResult result = Attempt(path, eReadWrite);
    if (result != eMissing)
        return result == eOpened;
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
    m_path.clear();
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

void SetRecord(const LockedFile& lockedFile, const std::string& key, const std::string& value, size_t chunkSize)
{
    const int file = lockedFile.Handle();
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
        const int64_t oldEnd = search.endPosition;
        if (WithinOnePage(oldEnd, record.size()))
        {
            WriteInOnePage(file, oldEnd, record, {}, oldEnd);
            return;
        }
        Journaled(lockedFile, oldEnd, {}, [&] {
            Reserve(file, oldEnd, oldEnd + static_cast<int64_t>(record.size()));
            WriteAll(file, oldEnd, record.data(), record.size());
        });
        return;
    }
    if (value.size() == search.value.size())
    {
        if (value == search.value)
            return;
        if (WithinOnePage(search.valuePosition, value.size()))
        {
            WriteInOnePage(file, search.valuePosition, value, {search.value}, -1);
            return;
        }
        Journaled(lockedFile, search.valuePosition, {search.value},
                  [&] { WriteAll(file, search.valuePosition, value.data(), value.size()); });
        return;
    }
    std::string& rest = search.buffer;
    ReadToEnd(file, rest, chunkSize, search.endPosition);
    const bool needsLineFeed = rest.empty() || rest.front() != '\n';
    const int64_t finalSize = search.valuePosition + static_cast<int64_t>(value.size() + needsLineFeed + rest.size());
    // A value that grows near the end of a small file: the new bytes up to the end are one
    // write inside one page, and nothing is cut.
    if (finalSize > search.endPosition &&
        WithinOnePage(search.valuePosition, static_cast<size_t>(finalSize - search.valuePosition)))
    {
        std::string replacement = value;
        if (needsLineFeed)
            replacement += '\n';
        replacement += rest;
        WriteInOnePage(file, search.valuePosition, replacement, {search.value, rest}, search.endPosition);
        return;
    }
    Journaled(lockedFile, search.valuePosition, {search.value, rest}, [&] {
        Reserve(file, search.endPosition, finalSize);
        int64_t position = search.valuePosition;
        WriteAll(file, position, value.data(), value.size());
        position += static_cast<int64_t>(value.size());
        if (needsLineFeed)
            WriteAll(file, position++, "\n", 1);
        WriteAll(file, position, rest.data(), rest.size());
        if (finalSize < search.endPosition)
            Truncate(file, finalSize);
    });
}

void EraseRecord(const LockedFile& lockedFile, const std::string& key, RecordSearch& search, size_t chunkSize)
{
    const int file = lockedFile.Handle();
    std::string& rest = search.buffer;
    ReadToEnd(file, rest, chunkSize, search.endPosition);
    const int64_t recordPosition = search.valuePosition - static_cast<int64_t>(key.size());
    Journaled(lockedFile, recordPosition, {key, search.value, rest}, [&] {
        const size_t skip = !rest.empty() && rest.front() == '\n' ? 1 : 0;
        if (rest.size() > skip)
            WriteAll(file, recordPosition, rest.data() + skip, rest.size() - skip);
        Truncate(file, recordPosition + static_cast<int64_t>(rest.size() - skip));
    });
}
} // namespace vekOsDetail
