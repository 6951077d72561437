#pragma once

// The in-place rewrite of a record file, as both the environment file ("=", 4096-byte
// chunks) and the registry's values files (tab, 2048-byte chunks) see it. Texts write "|"
// for the file's delimiter.

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vektest
{
struct RewriteCase
{
    const char* label;
    std::optional<std::string> initial; // no file when absent
    std::string value;                  // set for the name "n"
    std::string expected;
    bool unchanged = false; // the file must not be written at all
    // When set, filler lines of chunk size plus this many bytes stand before initial.
    std::optional<int> fillerOffset = std::nullopt;
};

inline std::vector<RewriteCase> RewriteCases()
{
    return {
        {"append to a missing file", std::nullopt, "v", "n|v\n"},
        {"append to an empty file", "", "v", "n|v\n"},
        {"append after a line feed", "a|1\n", "v", "a|1\nn|v\n"},
        {"append after a last line without line feed", "a|1", "v", "a|1\nn|v\n"},
        {"same length, same value", "a|1\nn|vvv\nb|2\n", "vvv", "a|1\nn|vvv\nb|2\n", true},
        {"same length, other value", "a|1\nn|xyz\nb|2\n", "vvv", "a|1\nn|vvv\nb|2\n"},
        {"longer value", "a|1\nn|v\nb|2\n", "vvvvv", "a|1\nn|vvvvv\nb|2\n"},
        {"shorter value", "a|1\nn|vvvvvvv\nb|2\n", "vv", "a|1\nn|vv\nb|2\n"},
        {"first record wins", "n|1\nn|2\n", "333", "n|333\nn|2\n"},
        {"last line without line feed, longer", "a|1\nn|2", "333", "a|1\nn|333\n"},
        {"last line without line feed, shorter", "a|1\nn|2222", "3", "a|1\nn|3\n"},
        {"last line without line feed, same length", "a|1\nn|2", "3", "a|1\nn|3"},
        {"only a key at a line start counts", "xn|1\na|n|\nnn|1\n", "v", "xn|1\na|n|\nnn|1\nn|v\n"},
        {"lines that are no records survive", "|x\nnodelim\nn|1\n", "22", "|x\nnodelim\nn|22\n"},
        {"record beyond the first chunk", "n|1\nz|9\n", "22", "n|22\nz|9\n", false, 100},
        {"record crossing a chunk border", "n|1234\nz|9\n", "2", "n|2\nz|9\n", false, -3},
        {"key crossing a chunk border", "n|1\nz|9\n", "4444", "n|4444\nz|9\n", false, -1},
        {"same length across a chunk border", "n|12\nz|9\n", "34", "n|34\nz|9\n", false, -2},
    };
}

// Lines of filler records ("fill<k>|yyy\n") that together have exactly length bytes.
inline std::string Filler(size_t length)
{
    std::string filler;
    for (int index = 0; filler.size() < length; ++index)
    {
        const size_t left = length - filler.size();
        std::string line = "fill" + std::to_string(index) + "|";
        const size_t body = left >= 128 ? 64 : left;
        line.resize(body - 1, 'y');
        filler += line + "\n";
    }
    return filler;
}

inline std::string WithDelimiter(std::string text, char delimiter)
{
    for (char& character : text)
        if (character == '|')
            character = delimiter;
    return text;
}

// The case's file content before and after, with the filler in front.
inline std::pair<std::optional<std::string>, std::string> CaseFiles(const RewriteCase& c, char delimiter, size_t chunk)
{
    const std::string filler = c.fillerOffset ? Filler(chunk + static_cast<size_t>(*c.fillerOffset)) : "";
    std::optional<std::string> before;
    if (c.initial)
        before = WithDelimiter(filler + *c.initial, delimiter);
    return {before, WithDelimiter(filler + c.expected, delimiter)};
}

// Sets the file's modification time far in the past, so that any write shows.
inline void AgeFile(const std::string& path)
{
    const timespec times[2] = {{978307200, 0}, {978307200, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline bool FileWasWritten(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec != 978307200;
}

inline unsigned FileMode(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}
} // namespace vektest
