/*
 * Loads key material of an exact size from a file into a string. The bytes are first read into a
 * local buffer, which reaches the caller only when the size matches and is wiped on failure. Each
 * refusal fills error with a reason that names the path, if one was given.
 */
#include "KeyMaterial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include <openssl/crypto.h>

namespace
{
struct FileClose
{
    // unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
    void operator()(FILE* file) const { std::fclose(file); }
};

std::string _Quoted(const std::string& path) { return "key material file \"" + path + "\""; }
} // namespace

bool ReadKeyMaterialFile(const std::string& path, size_t expectedSize, std::string& material, std::string& error)
{
    if (path.empty())
    {
        error = "no key material file named";
        return false;
    }
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
    {
        error = errno == ENOENT ? _Quoted(path) + " does not exist"
                                : _Quoted(path) + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat info = {};
    // On Linux a folder can be opened for reading and fails only at the read, so it is caught here
    // for a clearer message. If fstat fails, info stays zeroed and reading goes on.
    if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode))
    {
        error = _Quoted(path) + " is a folder";
        return false;
    }

    // One byte more than expected is enough to tell a file that is too long.
    std::string content(expectedSize + 1, '\0');
    // With 258 expected, 259 bytes are requested: a result of 258 fits, less is too short and 259
    // too long.
    const size_t got = std::fread(content.data(), 1, content.size(), file.get());
    const bool failed = std::ferror(file.get()) != 0;
    // Saved at once, because later calls may overwrite errno.
    const int readError = errno;
    if (failed || got != expectedSize)
    {
        OPENSSL_cleanse(content.data(), content.size());
        if (failed)
            error = _Quoted(path) + " cannot be read: " + std::strerror(readError);
        else
        {
            // Past the expected size only the file's own size tells how long it is.
            const std::string actual = got < expectedSize     ? std::to_string(got)
                                       : S_ISREG(info.st_mode) ? std::to_string(info.st_size)
                                                               : "more than " + std::to_string(expectedSize);
            // A regular file of 300 bytes reports "has 300 bytes, expected 258".
            error = _Quoted(path) + " has " + actual + " bytes, expected " + std::to_string(expectedSize);
        }
        return false;
    }
    content.resize(expectedSize);
    // After the swap content holds the caller's previous material, so the wipe below clears that
    // old key.
    material.swap(content);
    OPENSSL_cleanse(content.data(), content.size());
    return true;
}
