// protoseal newkey --out KEYFILE [--bytes N]
// protoseal seal --key KEYFILE --in PLAIN.xml --out NAME.proto
// protoseal open --key KEYFILE --in NAME.proto [--out PLAIN.xml]
// Makes key files and seals prototype files for vekObject: a sealed file is the plain XML
// encrypted as a whole with Crypt_AES_256 under the key file's content, which is what
// Prototype::StaticInit decrypts with "key.pvk".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ToolFileIO.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/SecretText.h>
#include <vekCrypto/WholeFile.h>
#include <vekXMLReader/XMLDocument.h>

namespace
{
// Exit status 1 means that the command line was accepted but the work failed, 2 that it was wrong.
// A script can tell the two apart, and success is 0.
constexpr int c_exitFailed = 1;
constexpr int c_exitUsage = 2;

constexpr size_t c_defaultKeyBytes = 32;
// Upper limit for --bytes, checked in main before _NewKey allocates: 4096 is accepted, 4097 is
// refused. Seal and open don't apply it to the key files they read.
constexpr size_t c_maxKeyBytes = 4096;
constexpr char c_prototypeElement[] = "Prototype";

void _PrintUsage(FILE* to)
{
    std::fprintf(to,
                 "usage: protoseal newkey --out KEYFILE [--bytes N]\n"
                 "           a fresh random key file (default %zu bytes, at most %zu); an existing file is\n"
                 "           not replaced\n"
                 "       protoseal seal --key KEYFILE --in PLAIN.xml --out NAME.proto\n"
                 "           seals a plain XML prototype (--in -: standard input)\n"
                 "       protoseal open --key KEYFILE --in NAME.proto [--out PLAIN.xml]\n"
                 "           the plain XML, to the file (owner-only) or to standard output\n"
                 "       protoseal --help\n"
                 "  A key file is a regular file of at most %zu bytes (--key -: standard input). The\n"
                 "  output is never the key file or the input file.\n",
                 c_defaultKeyBytes, c_maxKeyBytes, c_maxKeyFileBytes);
}

int _Usage(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    _PrintUsage(stderr);
    return c_exitUsage;
}

// A refused combination of files: the reason alone, with the usage's exit code.
int _Refuse(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    return c_exitUsage;
}

// Counterpart of _Usage for failures at run time: one line without the usage text, and status 1.
int _Fail(const std::string& problem)
{
    std::fprintf(stderr, "protoseal: %s\n", problem.c_str());
    return c_exitFailed;
}

std::string _Quoted(const std::string& path) { return "\"" + path + "\""; }

// The whole file, or false with a text saying why ("-" reads standard input). Only a
// regular file is read, up to maxBytes; a link counts as the file it leads to.
bool _ReadFile(const std::string& path, size_t maxBytes, std::string& content, std::string& error)
{
    const bool fromInput = path == "-";
    const std::string name = fromInput ? std::string("standard input") : _Quoted(path);
    WholeFileRead read;
    try
    {
        read = fromInput ? ReadWholeStream(STDIN_FILENO, maxBytes, content) : ReadWholeFile(path, maxBytes, content);
    }
    catch (const std::bad_alloc&)
    {
        error = name + " is too large to hold in memory";
        return false;
    }
    switch (read.outcome)
    {
    case WholeFileRead::eRead:
        return true;
    case WholeFileRead::eMissing:
    case WholeFileRead::eOpenFailed:
        error = name + " cannot be opened: " + std::strerror(read.errorNumber);
        return false;
    case WholeFileRead::eFolder:
        error = name + " cannot be read: " + std::strerror(EISDIR);
        return false;
    case WholeFileRead::eNotRegular:
        error = name + " is not a regular file (a FIFO or a device is not read; give - to read standard input)";
        return false;
    case WholeFileRead::eTooLarge:
        error = name + " has " + (read.size != 0 ? std::to_string(read.size) + " bytes" : "more bytes") +
                "; at most " + std::to_string(maxBytes) + " are read";
        return false;
    case WholeFileRead::eReadFailed:
        break;
    }
    error = name + " cannot be read: " + std::strerror(read.errorNumber);
    return false;
}

// The key and the text it applies to; false with a text saying why. The key is wiped on
// every way out but success.
bool _ReadKeyAndText(const std::string& keyPath, const std::string& textPath, std::string& key, std::string& text,
                     std::string& error)
{
    if (_ReadFile(keyPath, c_maxKeyFileBytes, key, error) && _ReadFile(textPath, SIZE_MAX, text, error))
        return true;
    WipeSecret(key);
    return false;
}

// The folder part resolved through its links and the last name as given: the path a file
// would have, whether or not it exists yet.
std::string _ResolvedPath(const std::string& path)
{
    const size_t lastSeparator = path.rfind('/');
    const std::string folder = lastSeparator == std::string::npos ? std::string(".")
                               : lastSeparator == 0               ? std::string("/")
                                                                  : path.substr(0, lastSeparator);
    const std::string name = lastSeparator == std::string::npos ? path : path.substr(lastSeparator + 1);
    char* resolved = realpath(folder.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result = resolved;
    std::free(resolved);
    return result == "/" ? "/" + name : result + "/" + name;
}

// Two paths name one file when they lead to the same device and inode (links of either
// kind included), or, for a file that does not exist yet, when they resolve to one path.
bool _SameFile(const std::string& first, const std::string& second)
{
    if (first == "-" || second == "-")
        return false;
    struct stat firstInfo = {};
    struct stat secondInfo = {};
    if (stat(first.c_str(), &firstInfo) == 0 && stat(second.c_str(), &secondInfo) == 0)
        return firstInfo.st_dev == secondInfo.st_dev && firstInfo.st_ino == secondInfo.st_ino;
    return _ResolvedPath(first) == _ResolvedPath(second);
}

// Refuses an output that would replace the key or the input, and two reads of standard
// input; 0 when the files may be used.
int _CheckFiles(const std::string& keyPath, const std::string& inPath, const std::string& outPath)
{
    if (keyPath == "-" && inPath == "-")
        return _Refuse("--key - and --in - cannot both read standard input");
    if (outPath.empty())
        return 0;
    if (_SameFile(outPath, keyPath))
        return _Refuse("--out " + _Quoted(outPath) + " is the key file " + _Quoted(keyPath) +
                       "; it is not replaced");
    if (_SameFile(outPath, inPath))
        return _Refuse("--out " + _Quoted(outPath) + " is the input file " + _Quoted(inPath) +
                       "; it is not replaced");
    return 0;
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
        WipeSecret(key);
        return _Fail(_Quoted(path) + (errno == EEXIST ? " exists; it is not replaced"
                                                      : " cannot be created: " + std::string(std::strerror(errno))));
    }
    const bool written = vektool::WriteAll(fd, key) && fsync(fd) == 0;
    const int writeError = errno;
    WipeSecret(key);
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
    // Parse gets a writable pointer, so it works on a copy and the text that _Seal encrypts stays
    // byte for byte as it was read. The copy must outlive the document and the error position,
    // which point into it.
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
        // The position is a pointer into the copy, and subtracting the start gives a byte offset
        // counted from 0.
        if (where)
            error += " at byte " + std::to_string(where - copy.data());
        return false;
    }
    hasPrototype = false;
    // Looks only at top-level nodes and stops at the first match. Other node types, such as
    // comments, are passed over, and the name comparison is case-sensitive: "prototype" does not
    // count. The name is built from pointer and length, so it needs no terminating zero.
    for (const XmlNode<char>* node = document.FirstNode(); node && !hasPrototype; node = node->NextSibling())
        hasPrototype = node->Type() == XmlNode<char>::c_element &&
                       std::string(node->Name(), node->NameLen()) == c_prototypeElement;
    return true;
}

// Writes beside the target and renames, so that a failure leaves the old file whole.
bool _ReplaceFile(const std::string& path, const std::string& content, mode_t mode, std::string& error)
{
    // The temporary name extends the target path, so both lie in the same directory and rename()
    // can swap the file in as one step. mkstemp replaces the six X characters in place, hence the
    // writable string.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
    {
        error = _Quoted(path) + " cannot be written: " + std::strerror(errno);
        return false;
    }
    // The mask can only be read by setting it, so it is set to 0 and put back at once. It is
    // shared by the whole process, which matters if threads are ever added.
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemp creates the file for the owner only, so the wanted mode is applied explicitly, less
    // the umask: 0666 with mask 022 gives 0644, while 0600 stays 0600. It is set before any
    // content is written.
    bool ok = fchmod(fd, mode & ~mask) == 0 && vektool::WriteAll(fd, content) && fsync(fd) == 0;
    int failure = errno;
    // A close error counts only if nothing failed earlier, so the message names the first cause.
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
    if (!_ReadKeyAndText(keyPath, plainPath, key, text, error))
        return _Fail(error);
    bool hasPrototype = false;
    if (!_CheckXml(text, error, hasPrototype))
    {
        WipeSecret(key);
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
        WipeSecret(key);
        cipher.EncryptInPlace(text, 0);
    }
    catch (const std::exception& failure)
    {
        WipeSecret(key);
        return _Fail(failure.what());
    }
    if (!_ReplaceFile(sealedPath, text, 0666, error))
        return _Fail(error);
    return 0;
}

// The plain text goes to the file when one is named, readable by the owner only.
int _Open(const std::string& keyPath, const std::string& sealedPath, const std::string& plainPath)
{
    std::string key;
    std::string text;
    std::string error;
    if (!_ReadKeyAndText(keyPath, sealedPath, key, text, error))
        return _Fail(error);
    try
    {
        Crypt_AES_256 cipher(key);
        WipeSecret(key);
        cipher.DecryptInPlace(text, 0);
    }
    catch (const std::exception& failure)
    {
        WipeSecret(key);
        return _Fail(_Quoted(sealedPath) + ": " + failure.what());
    }
    if (!plainPath.empty())
        return _ReplaceFile(plainPath, text, 0600, error) ? 0 : _Fail(error);
    if (!vektool::WriteAll(STDOUT_FILENO, text))
        return _Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    return 0;
}

bool _ParseCount(const std::string& text, size_t& value)
{
    // Digits only, so signs and spaces are refused, while "0032" gives 32. Six digits at most keep
    // the value at or below 999999, which std::stoul can always represent, so it cannot throw
    // here. On false the value is left unchanged.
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
    if (command == "--help" || command == "-h")
    {
        _PrintUsage(stdout);
        return 0;
    }
    if (command != "newkey" && command != "seal" && command != "open")
        return _Usage("unknown command \"" + command + "\"");

    std::map<std::string, std::string> options;
    for (int index = 2; index < argc; ++index)
    {
        const std::string option = argv[index];
        if (option != "--key" && option != "--in" && option != "--out" && option != "--bytes")
            return _Usage("unknown option \"" + option + "\"");
        if (index + 1 >= argc || argv[index + 1][0] == '\0')
            return _Usage(option + " needs a value");
        if (!options.emplace(option, argv[++index]).second)
            return _Usage(option + " is given twice");
    }
    const auto given = [&options](const char* option) { return options.count(option) != 0; };
    const auto only = [&options](std::initializer_list<const char*> allowed) {
        for (const auto& option : options)
        {
            bool known = false;
            for (const char* name : allowed)
                known = known || option.first == name;
            if (!known)
                return option.first;
        }
        return std::string();
    };

    if (command == "newkey")
    {
        if (const std::string extra = only({"--out", "--bytes"}); !extra.empty())
            return _Usage("newkey takes no " + extra);
        if (!given("--out"))
            return _Usage("newkey needs --out KEYFILE");
        size_t bytes = c_defaultKeyBytes;
        if (given("--bytes") && (!_ParseCount(options["--bytes"], bytes) || bytes == 0 || bytes > c_maxKeyBytes))
            return _Usage("--bytes needs a number from 1 to " + std::to_string(c_maxKeyBytes));
        return _NewKey(options["--out"], bytes);
    }
    if (const std::string extra = only({"--key", "--in", "--out"}); !extra.empty())
        return _Usage(command + " takes no " + extra);
    if (!given("--key") || !given("--in"))
        return _Usage(command + " needs --key KEYFILE and --in FILE");
    if (const int refused = _CheckFiles(options["--key"], options["--in"], given("--out") ? options["--out"] : "");
        refused != 0)
        return refused;
    if (command == "seal")
    {
        if (!given("--out"))
            return _Usage("seal needs --out NAME.proto");
        return _Seal(options["--key"], options["--in"], options["--out"]);
    }
    return _Open(options["--key"], options["--in"], given("--out") ? options["--out"] : std::string());
}
