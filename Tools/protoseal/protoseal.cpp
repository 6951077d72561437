// protoseal newkey KEYFILE [--bytes N]
// protoseal seal KEYFILE PLAIN.xml SEALED.proto
// protoseal open KEYFILE SEALED.proto
// Makes key files and seals prototype files for vekObject: a sealed file is the plain XML
// encrypted as a whole with Crypt_AES_256 under the key file's content, which is what
// Prototype::StaticInit decrypts with "key.pvk".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekObject/XMLDocument.h>

namespace
{
constexpr int c_exitFailed = 1;
constexpr int c_exitUsage = 2;

constexpr size_t c_defaultKeyBytes = 32;
constexpr size_t c_maxKeyBytes = 4096;
constexpr char c_prototypeElement[] = "Prototype";

int _Usage(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: protoseal newkey KEYFILE [--bytes N]   a fresh random key file (default %zu bytes,\n"
                 "                                              at most %zu); an existing file is not replaced\n"
                 "       protoseal seal KEYFILE PLAIN.xml SEALED.proto\n"
                 "                                              seals a plain XML prototype (\"-\": standard input)\n"
                 "       protoseal open KEYFILE SEALED.proto    writes the plain XML to standard output\n",
                 c_defaultKeyBytes, c_maxKeyBytes);
    return c_exitUsage;
}

int _Fail(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    return c_exitFailed;
}

std::string _Quoted(const std::string& path) { return "\"" + path + "\""; }

// Zeroes a text that held key bytes before its memory is freed.
void _Wipe(std::string& text)
{
    volatile char* bytes = text.data();
    for (size_t index = 0; index < text.size(); ++index)
        bytes[index] = 0;
    text.clear();
}

bool _ReadAll(int fd, std::string& content)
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

bool _WriteAll(int fd, const std::string& content)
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

// The whole file, or false with a text saying why ("-" reads standard input).
bool _ReadFile(const std::string& path, std::string& content, std::string& error)
{
    if (path == "-")
    {
        if (_ReadAll(STDIN_FILENO, content))
            return true;
        error = std::string("cannot read standard input: ") + std::strerror(errno);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = _Quoted(path) + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    const bool ok = _ReadAll(fd, content);
    const int readError = errno;
    close(fd);
    if (!ok)
        error = _Quoted(path) + " cannot be read: " + std::strerror(readError);
    return ok;
}

int _NewKey(const std::string& path, size_t bytes)
{
    std::string key(bytes, '\0');
    for (size_t done = 0; done < bytes;)
    {
        const ssize_t got = getrandom(key.data() + done, bytes - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return _Fail(std::string("no random bytes available: ") + std::strerror(errno));
        done += size_t(got);
    }
    // Only the owner may read the key; an existing key is never overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        _Wipe(key);
        return _Fail(_Quoted(path) + (errno == EEXIST ? " exists; it is not replaced"
                                                      : " cannot be created: " + std::string(std::strerror(errno))));
    }
    const bool written = _WriteAll(fd, key) && fsync(fd) == 0;
    const int writeError = errno;
    _Wipe(key);
    if (close(fd) != 0 || !written)
    {
        unlink(path.c_str());
        return _Fail(_Quoted(path) + " cannot be written: " + std::strerror(writeError));
    }
    return 0;
}

// Parses a copy of the text as the loader will; false with the reader's message.
bool _CheckXml(const std::string& plain, std::string& error, bool& hasPrototype)
{
    std::string copy = plain;
    XmlDocument<char> document;
    try
    {
        document.Parse<0>(copy.data());
    }
    catch (const XmlParseError& failure)
    {
        const char* where = static_cast<const char*>(failure.Where());
        error = std::string("not well-formed XML: ") + failure.what();
        if (where)
            error += " at byte " + std::to_string(where - copy.data());
        return false;
    }
    hasPrototype = false;
    for (const XmlNode<char>* node = document.FirstNode(); node && !hasPrototype; node = node->NextSibling())
        hasPrototype = node->Type() == XmlNode<char>::c_element &&
                       std::string(node->Name(), node->NameLen()) == c_prototypeElement;
    return true;
}

// Writes beside the target and renames, so that a failed seal leaves the old file whole.
bool _ReplaceFile(const std::string& path, const std::string& content, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
    {
        error = _Quoted(path) + " cannot be written: " + std::strerror(errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && _WriteAll(fd, content) && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok)
    {
        ok = false;
        failure = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    {
        ok = false;
        failure = errno;
    }
    if (!ok)
    {
        unlink(temporary.c_str());
        error = _Quoted(path) + " cannot be written: " + std::strerror(failure);
    }
    return ok;
}

int _Seal(const std::string& keyPath, const std::string& plainPath, const std::string& sealedPath)
{
    std::string key;
    std::string text;
    std::string error;
    if (!_ReadFile(keyPath, key, error) || !_ReadFile(plainPath, text, error))
    {
        _Wipe(key);
        return _Fail(error);
    }
    bool hasPrototype = false;
    if (!_CheckXml(text, error, hasPrototype))
    {
        _Wipe(key);
        return _Fail(_Quoted(plainPath) + " is " + error);
    }
    if (!hasPrototype)
        std::fprintf(stderr, "protoseal: note: %s has no top-level %s element; it loads without components\n",
                     _Quoted(plainPath).c_str(), c_prototypeElement);
    if (key.empty())
        std::fprintf(stderr, "protoseal: note: the key file %s is empty\n", _Quoted(keyPath).c_str());
    try
    {
        Crypt_AES_256 cipher(key);
        _Wipe(key);
        cipher.EncryptInPlace(text, 0);
    }
    catch (const std::exception& failure)
    {
        _Wipe(key);
        return _Fail(failure.what());
    }
    if (!_ReplaceFile(sealedPath, text, error))
        return _Fail(error);
    return 0;
}

int _Open(const std::string& keyPath, const std::string& sealedPath)
{
    std::string key;
    std::string text;
    std::string error;
    if (!_ReadFile(keyPath, key, error) || !_ReadFile(sealedPath, text, error))
    {
        _Wipe(key);
        return _Fail(error);
    }
    try
    {
        Crypt_AES_256 cipher(key);
        _Wipe(key);
        cipher.DecryptInPlace(text, 0);
    }
    catch (const std::exception& failure)
    {
        _Wipe(key);
        return _Fail(_Quoted(sealedPath) + ": " + failure.what());
    }
    if (!_WriteAll(STDOUT_FILENO, text))
        return _Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    return 0;
}

bool _ParseCount(const std::string& text, size_t& value)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = size_t(std::stoul(text));
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return _Usage("no command given");
    const std::string command = argv[1];
    if (command == "newkey")
    {
        if (argc != 3 && argc != 5)
            return _Usage("newkey takes a key file and optionally --bytes N");
        size_t bytes = c_defaultKeyBytes;
        if (argc == 5)
        {
            if (std::string(argv[3]) != "--bytes")
                return _Usage("unknown option \"" + std::string(argv[3]) + "\"");
            if (!_ParseCount(argv[4], bytes) || bytes == 0 || bytes > c_maxKeyBytes)
                return _Usage("--bytes needs a number from 1 to " + std::to_string(c_maxKeyBytes));
        }
        return _NewKey(argv[2], bytes);
    }
    if (command == "seal")
    {
        if (argc != 5)
            return _Usage("seal takes a key file, a plain file and a sealed file");
        return _Seal(argv[2], argv[3], argv[4]);
    }
    if (command == "open")
    {
        if (argc != 4)
            return _Usage("open takes a key file and a sealed file");
        return _Open(argv[2], argv[3]);
    }
    return _Usage("unknown command \"" + command + "\"");
}
