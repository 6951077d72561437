// qxcrt encrypt|decrypt [--key FILE]
// Reads a body from standard input and writes it encrypted or decrypted to standard
// output, with the same key material the server uses for QXCRT bodies.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <unistd.h>

#include <ToolFileIO.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekCrypto/KeyMaterial.h>
#include <vekCrypto/WholeFile.h>

namespace
{
// Status 1 reports a failure while working, 2 a wrong command line or no key file named.
constexpr int c_exitFailed = 1;
constexpr int c_exitUsage = 2;

void _PrintUsage(FILE* to)
{
    std::fprintf(to,
                 "usage: qxcrt encrypt|decrypt [--key FILE]\n"
                 "       qxcrt --help\n"
                 "  reads standard input, writes standard output; the key file (exactly %zu bytes)\n"
                 "  defaults to the file named by %s\n",
                 c_bodyEncryptionKeyMaterialSize, c_bodyEncryptionKeyFileVariable);
}

int _Usage(const std::string& problem)
{
    std::fprintf(stderr, "qxcrt: %s\n", problem.c_str());
    _PrintUsage(stderr);
    return c_exitUsage;
}

int _Fail(const std::string& problem)
{
    std::fprintf(stderr, "qxcrt: %s\n", problem.c_str());
    return c_exitFailed;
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
    if (command != "encrypt" && command != "decrypt")
        return _Usage("unknown command \"" + command + "\"");

    std::string keyPath;
    bool keyGiven = false;
    for (int index = 2; index < argc; ++index)
    {
        const std::string option = argv[index];
        if (option != "--key")
            return _Usage("unknown option \"" + option + "\"");
        if (index + 1 >= argc)
            return _Usage("--key needs a file");
        keyPath = argv[++index];
        keyGiven = true;
    }
    if (!keyGiven)
    {
        const char* fromEnvironment = std::getenv(c_bodyEncryptionKeyFileVariable);
        if (!fromEnvironment || !*fromEnvironment)
            return _Usage(std::string("no key file: pass --key FILE or set ") + c_bodyEncryptionKeyFileVariable);
        keyPath = fromEnvironment;
    }

    std::string material;
    std::string error;
    if (!ReadKeyMaterialFile(keyPath, c_bodyEncryptionKeyMaterialSize, material, error))
        return _Fail(error);

    std::string body;
    if (const WholeFileRead read = ReadWholeStream(STDIN_FILENO, SIZE_MAX, body); !read.Ok())
        return _Fail(std::string("cannot read standard input: ") + std::strerror(read.errorNumber));
    try
    {
        Crypt_AES_256 cipher(material);
        if (command == "encrypt")
            cipher.EncryptInPlace(body, 0);
        else
            cipher.DecryptInPlace(body, 0);
    }
    catch (const std::exception& failure)
    {
        return _Fail(failure.what());
    }
    if (!vektool::WriteAll(STDOUT_FILENO, body))
        return _Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    return 0;
}
