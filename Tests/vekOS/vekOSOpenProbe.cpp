// A host process that notes the paths opened while vekOS loads and prints those of the
// environment file. The file is read during the library's static initialisation, before
// main, so the paths are caught where the library's calls arrive: open is defined here,
// and the program's own definition is the one the library's calls bind to.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include <vekOS/EnvironmentVariable.h>

namespace
{
constexpr int c_maxPaths = 64;
constexpr size_t c_maxPathSize = 512;
char g_paths[c_maxPaths][c_maxPathSize];
int g_pathCount = 0;

int OpenNoted(const char* path, int flags, mode_t mode)
{
    if (path && g_pathCount < c_maxPaths)
    {
        std::strncpy(g_paths[g_pathCount], path, c_maxPathSize - 1);
        ++g_pathCount;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t ModeArgument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenNoted(path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeArgument(flags, arguments);
    va_end(arguments);
    return OpenNoted(path, flags, mode);
}

int main()
{
    // Keeps the library among the program's needs, so that it is loaded.
    std::string value;
    EnvironmentVariable::GetStringA("HOME", &value);
    for (int index = 0; index < g_pathCount; ++index)
        if (std::strstr(g_paths[index], ".kelmordesign"))
            std::printf("%s\n", g_paths[index]);
    return 0;
}
