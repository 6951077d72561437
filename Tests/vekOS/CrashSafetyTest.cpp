#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <vekOS/vekOsRegistry.h>

#include "ProbeProcess.h"
#include "TestSupport.h"

// A writer killed with SIGKILL at a random moment of a rewrite: the next access through
// the library sees the file as it was before that rewrite or as it is after it.
namespace
{
constexpr int c_rounds = 30;
const std::string c_target = "target";
const std::string c_key = "HKEY_CURRENT_USER\\Crash\\Test";

std::string RecordName(int index)
{
    char name[16];
    std::snprintf(name, sizeof(name), "r%04d", index);
    return name;
}

std::string RecordValue(int index)
{
    return "value of " + RecordName(index);
}

// The target stands in the middle, so that each change of its length moves the records
// behind it.
std::string InitialContent(char delimiter, int records)
{
    std::string content;
    for (int index = 0; index < records; ++index)
    {
        if (index == records / 2)
            content += c_target + delimiter + "a\n";
        content += RecordName(index) + delimiter + RecordValue(index) + "\n";
    }
    return content;
}

// What is wrong with the content, or nothing: every line a record, every record once with
// its value, and the target holding a value the writer set (one letter, short or long).
std::string ProblemWith(const std::string& content, char delimiter, int records, size_t longValue)
{
    if (content.find('\0') != std::string::npos)
        return "the file holds NUL bytes";
    if (content.empty() || content.back() != '\n')
        return "the file does not end with a line feed";
    std::map<std::string, std::string> found;
    for (size_t start = 0; start < content.size();)
    {
        const size_t end = content.find('\n', start);
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        const size_t delim = line.find(delimiter);
        if (delim == std::string::npos)
            return "a line that is no record: " + line.substr(0, 40);
        if (!found.emplace(line.substr(0, delim), line.substr(delim + 1)).second)
            return "a record twice: " + line.substr(0, delim);
    }
    if (found.size() != records + 1u)
        return std::to_string(found.size()) + " records";
    for (int index = 0; index < records; ++index)
        if (found[RecordName(index)] != RecordValue(index))
            return "record " + RecordName(index) + " changed";
    const std::string& target = found[c_target];
    const bool knownLength = target.size() == 1 || target.size() == longValue;
    if (!knownLength || target.find_first_not_of(target[0]) != std::string::npos)
        return "the target holds neither an old nor a new value";
    return {};
}

struct CrashCase
{
    const char* label;
    char delimiter;
    int records;
    size_t longValue;
    std::string fileUnderHome;
    std::vector<std::string> writerArgs;
    // The next access through the library: a read on even rounds, an unchanged set on odd
    // ones, so that both recover.
    std::function<bool(const std::string& home, int round)> access;
};

std::map<std::string, std::optional<std::string>> ProbeEnvironment(const std::string& home)
{
    return {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

bool EnvironmentAccess(const std::string& home, int round)
{
    const auto result = round % 2 == 0
                            ? vektest::RunChild({VEK_OS_PROBE, "get", RecordName(0)}, ProbeEnvironment(home))
                            : vektest::RunChild({VEK_OS_PROBE, "set", RecordName(0), RecordValue(0), "1"},
                                                ProbeEnvironment(home));
    const std::string loaded = RecordName(0) + "=" + RecordValue(0) + "\n";
    return result.output == (round % 2 == 0 ? loaded : "answer=1\n" + loaded);
}

bool RegistryAccess(const std::string&, int round)
{
    const auto key = vekOsRegistry::AccessKey(c_key, true);
    std::string value;
    return key && (round % 2 == 0 ? key->GetStringValue(c_target, &value)
                                  : key->SetStringValue(RecordName(0), RecordValue(0)));
}

TEST(CrashSafety, AKilledWriterLeavesEachFileAsBeforeOrAfterItsChange)
{
    const std::string longValue = std::to_string(100 * 1024);
    // The small file stays within one page while the value is short, so growing it is a
    // single write and shrinking it takes the journal.
    const CrashCase cases[] = {
        {"environment file", '=', 3000, 100 * 1024, ".kelmordesign/vekenvironment",
         {"rewriteloop", c_target, longValue}, EnvironmentAccess},
        {"registry values file", '\t', 3000, 100 * 1024, ".config/vekkeyvalues/crash/test/values",
         {"rewriteloop", c_target, longValue, c_key}, RegistryAccess},
        {"small registry values file", '\t', 20, 1000, ".config/vekkeyvalues/crash/test/values",
         {"rewriteloop", c_target, "1000", c_key}, RegistryAccess},
    };
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    int interruptedInAll = 0;
    for (const CrashCase& c : cases)
    {
        vektest::TempHome home;
        const std::string homePath = home.Folder().Path().string();
        const std::string dataFile = home / c.fileUnderHome;
        const std::string journal = dataFile + ".Undo";
        std::filesystem::create_directories(std::filesystem::path(dataFile).parent_path());
        std::ofstream(dataFile, std::ios::binary) << InitialContent(c.delimiter, c.records);
        int interrupted = 0;
        for (int round = 0; round < c_rounds; ++round)
        {
            std::vector<std::string> args{VEK_OS_PROBE};
            args.insert(args.end(), c.writerArgs.begin(), c.writerArgs.end());
            vektest::ChildProcess writer(args, ProbeEnvironment(homePath));
            // The writer reports each finished set; the time of one short and one long set
            // is the span the kill falls in, whatever the speed of this build.
            const auto waitForSets = [&](size_t count) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (writer.OutputSize() < count && std::chrono::steady_clock::now() < deadline)
                    writer.WaitForOutput(std::chrono::milliseconds(100));
                return writer.OutputSize() >= count;
            };
            ASSERT_TRUE(waitForSets(1)) << c.label << ": the writer did not start";
            const auto firstSet = std::chrono::steady_clock::now();
            ASSERT_TRUE(waitForSets(3)) << c.label << ": the writer stopped";
            const auto pairOfSets = std::chrono::steady_clock::now() - firstSet;
            std::uniform_int_distribution<long long> killAfter(
                0, std::chrono::duration_cast<std::chrono::microseconds>(pairOfSets).count());
            std::this_thread::sleep_for(std::chrono::microseconds(killAfter(random)));
            writer.Kill();
            writer.Finish();
            interrupted += std::filesystem::exists(journal);

            ASSERT_TRUE(c.access(homePath, round)) << c.label << ", round " << round << ", seed " << seed;
            EXPECT_FALSE(std::filesystem::exists(journal)) << c.label << ", round " << round;
            ASSERT_EQ(ProblemWith(vektest::ReadFile(dataFile), c.delimiter, c.records, c.longValue), "")
                << c.label << ", round " << round << ", seed " << seed;
        }
        std::printf("%s: %d of %d kills interrupted a rewrite\n", c.label, interrupted, c_rounds);
        interruptedInAll += interrupted;
    }
    // Kills that came between two rewrites prove nothing; on a slow build few come in the
    // middle of one, but not none in all these rounds.
    EXPECT_GT(interruptedInAll, 0) << "seed " << seed;
}
} // namespace
