#include "KeyMaterial.h"

#include <cstring>

#include "SecretText.h"
#include "WholeFile.h"

namespace
{
std::string _Quoted(const std::string& path) { return "key material file \"" + path + "\""; }
} // namespace

bool ReadKeyMaterialFile(const std::string& path, size_t expectedSize, std::string& material, std::string& error)
{
    if (path.empty())
    {
        error = "no key material file named";
        return false;
    }
    std::string content;
    const WholeFileRead read = ReadWholeFile(path, expectedSize, content);
    const std::string expected = std::to_string(expectedSize);
    switch (read.outcome)
    {
    case WholeFileRead::eRead:
        if (content.size() == expectedSize)
        {
            material.swap(content);
            WipeSecret(content);
            return true;
        }
        WipeSecret(content);
        error = _Quoted(path) + " has " + std::to_string(read.size) + " bytes, expected " + expected;
        return false;
    case WholeFileRead::eMissing:
        error = _Quoted(path) + " does not exist";
        return false;
    case WholeFileRead::eOpenFailed:
        error = _Quoted(path) + " cannot be opened: " + std::strerror(read.errorNumber);
        return false;
    case WholeFileRead::eFolder:
        error = _Quoted(path) + " is a folder";
        return false;
    case WholeFileRead::eNotRegular:
        error = _Quoted(path) + " is not a regular file";
        return false;
    case WholeFileRead::eTooLarge:
        // A file that grew while it was read has no one size to name.
        error = _Quoted(path) + " has " + (read.size != 0 ? std::to_string(read.size) : "more than " + expected) +
                " bytes, expected " + expected;
        return false;
    case WholeFileRead::eReadFailed:
        break;
    }
    error = _Quoted(path) + " cannot be read: " + std::strerror(read.errorNumber);
    return false;
}
