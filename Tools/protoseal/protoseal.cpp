// protoseal seal --key KEYFILE --in PROTOTYPE.xml --out NAME.proto
// protoseal open --key KEYFILE --in NAME.proto --out PROTOTYPE.xml
// protoseal newkey --out KEYFILE [--bytes N]
// Seals a plain XML prototype into the encrypted "*.proto" form that vekObject loads,
// opens one again, or makes a fresh random key file ("key.pvk"). The whole key file is the
// key; no key is built in. Files are written with owner-only permissions, and newkey
// never overwrites an existing file.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <vekCrypto/Crypt_AES_256.h>

namespace
{
constexpr int c_exitFailed = 1;
constexpr int c_exitUsage = 2;
constexpr size_t c_defaultKeyBytes = 32;
constexpr size_t c_maxKeyBytes = 1 << 20;

int _Usage(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: protoseal seal --key KEYFILE --in PROTOTYPE.xml --out NAME.proto\n"
                         "       protoseal open --key KEYFILE --in NAME.proto --out PROTOTYPE.xml\n"
                         "       protoseal newkey --out KEYFILE [--bytes N]   (default %zu random bytes)\n",
                 c_defaultKeyBytes);
    return c_exitUsage;
}

int _Fail(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    return c_exitFailed;
}

bool _ReadFile(const std::string& path, std::string& content)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char piece[65536];
    bool ok = true;
    for (;;)
    {
        const ssize_t got = read(file, piece, sizeof piece);
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            ok = false;
            break;
        }
        content.append(piece, size_t(got));
    }
    close(file);
    return ok;
}

// Writes the whole content; exclusive refuses a file that exists already.
bool _WriteFile(const std::string& path, const std::string& content, bool exclusive)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int file = open(path.c_str(), flags, 0600);
    if (file < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; done < content.size();)
    {
        const ssize_t written = write(file, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            ok = false;
            break;
        }
        done += size_t(written);
    }
    return close(file) == 0 && ok;
}

bool _RandomBytes(size_t count, std::string& bytes)
{
    bytes.resize(count);
    for (size_t done = 0; done < count;)
    {
        const ssize_t got = getrandom(bytes.data() + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return _Usage("no command given");
    const std::string command = argv[1];
    if (command != "seal" && command != "open" && command != "newkey")
        return _Usage("unknown command \"" + command + "\"");

    std::map<std::string, std::string> options;
    for (int index = 2; index < argc; index += 2)
    {
        const std::string option = argv[index];
        if (option != "--key" && option != "--in" && option != "--out" && option != "--bytes")
            return _Usage("unknown option \"" + option + "\"");
        if (index + 1 >= argc)
            return _Usage(option + " needs a value");
        options[option] = argv[index + 1];
    }
    if (!options.count("--out"))
        return _Usage("--out is required");
    const std::string outPath = options["--out"];

    if (command == "newkey")
    {
        size_t count = c_defaultKeyBytes;
        if (options.count("--bytes"))
        {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(options["--bytes"].c_str(), &end, 10);
            if (!end || *end || value == 0 || value > c_maxKeyBytes)
                return _Usage("--bytes must be a number from 1 to " + std::to_string(c_maxKeyBytes));
            count = size_t(value);
        }
        std::string key;
        if (!_RandomBytes(count, key))
            return _Fail("no random bytes could be drawn");
        if (!_WriteFile(outPath, key, true))
            return _Fail("cannot create \"" + outPath + "\" (it must not exist yet): " + std::strerror(errno));
        return 0;
    }

    if (!options.count("--key") || !options.count("--in"))
        return _Usage("--key and --in are required");
    std::string key;
    if (!_ReadFile(options["--key"], key))
        return _Fail("cannot read the key file \"" + options["--key"] + "\"");
    std::string text;
    if (!_ReadFile(options["--in"], text))
        return _Fail("cannot read \"" + options["--in"] + "\"");
    try
    {
        Crypt_AES_256 crypt(key);
        if (command == "seal")
            crypt.EncryptInPlace(text, 0);
        else
            crypt.DecryptInPlace(text, 0);
    }
    catch (const std::exception& error)
    {
        return _Fail(error.what());
    }
    if (!_WriteFile(outPath, text, false))
        return _Fail("cannot write \"" + outPath + "\"");
    return 0;
}
