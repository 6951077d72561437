#pragma once

// The one engine behind the environment file and the registry's values files: line-based
// records "<key><value>\n", where the key is the name followed by its delimiter. Every
// file operation runs on a descriptor that a LockedFile holds under an exclusive flock.
//
// A rewrite that a killed process could leave half done first writes an undo journal
// beside the data file ("<file>.Undo": the offset, the old size and the old bytes from the
// offset on, with a checksum), made visible by a rename once complete, and deletes it when
// done. Every open recovers first: a journal found is written back and the file cut to
// its old size, so the file reads as before or after the one change. A change that is one
// write inside one 4096-byte page needs no journal. The journal name holds an upper-case
// letter, which no registry key folder (lower-cased) can take.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <vekCore/NoCopy.h>

namespace vekOsDetail
{
extern const char* const c_unableToRead;
extern const char* const c_unableToWrite;
extern const char* const c_unableToTruncate;

// Positions are kept below 2 GiB; a file that would pass that is refused.
constexpr int64_t c_maxFileSize = INT32_MAX;

// An open file, held under an exclusive whole-file lock until destroyed.
class LockedFile : private NoCopy
{
public:
    enum eMode
    {
        eReadOnly,
        eReadWrite,
        // Opens for reading and writing, making the file (mode 0700) when it is missing.
        eReadWriteCreate,
    };

    LockedFile() = default;
    LockedFile(const std::string& path, eMode mode) { Open(path, mode); }
    ~LockedFile() { Close(); }

    // Answers whether the file is open, locked and recovered from any journal left.
    bool Open(const std::string& path, eMode mode);
    // Opens the file for update; when it is missing, makes its folders and the file.
    bool OpenOrCreate(const std::string& path);
    void Close();

    bool IsLocked() const { return m_locked; }
    int Handle() const { return m_file; }
    const std::string& Path() const { return m_path; }

private:
    enum eOpenResult
    {
        eOpened,
        eMissing,
        eFailed,
    };
    eOpenResult Attempt(const std::string& path, eMode mode);
    bool Recover() const;

    int m_file = -1;
    bool m_locked = false;
    eMode m_mode = eReadOnly;
    std::string m_path;
};

// The journal beside a data file, and the name it is written under before it counts.
std::string UndoJournalPath(const std::string& dataPath);
std::string UndoJournalPartPath(const std::string& dataPath);

// What a search left behind.
struct RecordSearch
{
    // File position of the value's first byte, -1 when no line begins with the key.
    int64_t valuePosition = -1;
    // File position behind the last byte read.
    int64_t endPosition = 0;
    std::string value;
    // Found: what was read behind the value, beginning with the line feed that ends it
    // (empty when the value ran to the end of the file). Absent: the file's last line.
    std::string buffer;
};

// Runs work(handle) on a locked file: false when the file is not open and locked, and
// for every error that work raises, so that nothing leaves the operation.
template <class Work>
bool RunLocked(const LockedFile& file, Work work)
{
    if (!file.IsLocked())
        return false;
    try
    {
        return work(file.Handle());
    }
    catch (...)
    {
        return false;
    }
}

// Every operation below raises std::runtime_error with one of the three texts above.

// Appends up to chunkSize bytes read at the file's current position; returns their count.
size_t ReadChunk(int file, std::string& buffer, size_t chunkSize, int64_t& endPosition);

// Finds the first line that begins with key, reading from the start of the file.
RecordSearch FindRecord(int file, const std::string& key, size_t chunkSize);

// Makes the record of key hold value: appended when absent, rewritten in place otherwise.
// A raised error leaves the file as it was.
void SetRecord(const LockedFile& file, const std::string& key, const std::string& value, size_t chunkSize);

// Removes the record that search found (its whole line), moving the rest forward. A raised
// error leaves the file as it was.
void EraseRecord(const LockedFile& file, const std::string& key, RecordSearch& search, size_t chunkSize);
} // namespace vekOsDetail
