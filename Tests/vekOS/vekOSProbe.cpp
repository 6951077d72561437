// A host process for the tests that need a fresh process: the environment file is read
// when vekOS is loaded, and tray ids count from the start of a process.
//
//   get NAME...                  prints NAME=value or NAME unset, one line each
//   set NAME VALUE SCOPE         persistent or process set; prints answer and process value
//   setmany PREFIX COUNT ROUNDS  persistent sets of PREFIX0.. with values that change length
//   regmany KEY PREFIX COUNT ROUNDS  the same through a registry key
//   setdelete NAME VALUE         persistent set, then DeleteA; prints whether it still exists
//   latefile PATH NAME           appends NAME=late to PATH, then prints NAME as this process sees it
//   movehome HOME NAME VALUE     points HOME elsewhere, then sets persistently
//   tray                         ids of two tray icons and of their first menu items
//   rewriteloop NAME LONG [KEY]  persistent sets (or sets of KEY) of NAME in a bounded loop,
//                                alternating a 1-byte and a LONG-byte value; "." after each

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <vekOS/EnvironmentVariable.h>
#include <vekOS/vekOsRegistry.h>
#include <vekOS/vekOsTrayIcon.h>

namespace
{
// The value of round r for one name: its length changes from round to round.
std::string RoundValue(const std::string& name, int round)
{
    return name + "-r" + std::to_string(round) + std::string(static_cast<size_t>(round % 4) * 7, 'x');
}

void PrintVariable(const std::string& name)
{
    std::string value;
    if (EnvironmentVariable::GetStringA(name, &value))
        std::printf("%s=%s\n", name.c_str(), value.c_str());
    else
        std::printf("%s unset\n", name.c_str());
}

struct Recorder : vekOsTrayIcon::IMenuCallback
{
    explicit Recorder(const char* label) : m_label(label) {}
    void OnMenuItemClicked(int64_t id) override { std::printf("%lld:%s\n", static_cast<long long>(id), m_label); }
    const char* m_label;
};
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 64;
    const std::string& command = args[0];
    if (command == "get")
    {
        for (size_t index = 1; index < args.size(); ++index)
            PrintVariable(args[index]);
        return 0;
    }
    if (command == "set" && args.size() == 4)
    {
        const auto scope = static_cast<EnvironmentVariable::Scope>(std::atoi(args[3].c_str()));
        const bool answer = EnvironmentVariable::SetStringA(args[1], args[2], scope);
        std::printf("answer=%d\n", answer ? 1 : 0);
        PrintVariable(args[1]);
        return 0;
    }
    if ((command == "setmany" && args.size() == 4) || (command == "regmany" && args.size() == 5))
    {
        const bool registry = command == "regmany";
        const size_t first = registry ? 2 : 1;
        SmartPtr<vekOsRegistryKey> key;
        if (registry && !(key = vekOsRegistry::AccessKey(args[1], true)))
            return 3;
        const std::string& prefix = args[first];
        const int count = std::atoi(args[first + 1].c_str());
        const int rounds = std::atoi(args[first + 2].c_str());
        for (int round = 0; round < rounds; ++round)
            for (int index = 0; index < count; ++index)
            {
                const std::string name = prefix + std::to_string(index);
                const std::string value = RoundValue(name, round);
                const bool answer = registry ? key->SetStringValue(name, value)
                                             : EnvironmentVariable::SetStringA(name, value, EnvironmentVariable::User);
                if (!answer)
                    return 2;
            }
        return 0;
    }
    if (command == "setdelete" && args.size() == 3)
    {
        const bool set = EnvironmentVariable::SetStringA(args[1], args[2], EnvironmentVariable::User);
        const bool deleted = EnvironmentVariable::DeleteA(args[1]);
        std::printf("set=%d deleted=%d exists=%d\n", set, deleted, EnvironmentVariable::ExistsA(args[1]));
        return 0;
    }
    if (command == "latefile" && args.size() == 3)
    {
        std::ofstream(args[1], std::ios::app) << args[2] << "=late\n";
        PrintVariable(args[2]);
        return 0;
    }
    if (command == "movehome" && args.size() == 4)
    {
        setenv("HOME", args[1].c_str(), 1);
        const bool answer = EnvironmentVariable::SetStringA(args[2], args[3], EnvironmentVariable::User);
        std::printf("answer=%d\n", answer ? 1 : 0);
        return 0;
    }
    if (command == "rewriteloop" && (args.size() == 3 || args.size() == 4))
    {
        SmartPtr<vekOsRegistryKey> key;
        if (args.size() == 4 && !(key = vekOsRegistry::AccessKey(args[3], true)))
            return 3;
        const size_t longSize = std::strtoul(args[2].c_str(), nullptr, 10);
        // Bounded, so that a child whose parent is gone ends by itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < deadline; ++round)
        {
            const char letter = static_cast<char>('a' + round % 26);
            const std::string value(round % 2 ? longSize : 1, letter);
            const bool answer = key ? key->SetStringValue(args[1], value)
                                    : EnvironmentVariable::SetStringA(args[1], value, EnvironmentVariable::User);
            if (!answer)
                return 2;
            // One byte per finished set: the parent learns the pace and when to kill.
            if (write(STDOUT_FILENO, ".", 1) != 1)
                return 4;
        }
        return 0;
    }
    if (command == "tray")
    {
        Recorder first("first"), second("second");
        vekOsTrayIcon one, two;
        one.AddMenuItem("One", &first);
        two.AddMenuItem("Two", &second);
        std::printf("%lld %lld\n", static_cast<long long>(one.GetUid()), static_cast<long long>(two.GetUid()));
        for (long id : {5001L, 5002L})
        {
            one.HandleMenuClick(id);
            two.HandleMenuClick(id);
        }
        return 0;
    }
    return 64;
}
