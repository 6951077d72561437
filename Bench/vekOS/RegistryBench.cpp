// Registry get, set (equal value, longer value) and delete on values files of 10, 1,000
// and 100,000 records, beside the floor of the system calls a get cannot avoid: open,
// flock, read of the same bytes, close. Each figure is printed with its ratio to the
// floor of the same file.
//
// get and the equal set look up the last record, so they read the bytes the floor reads;
// the longer set and the delete work on the middle record, so half the file moves. With
// --benchmark_repetitions the ratios use the medians, which a busy machine disturbs least.

#include <BenchSupport.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <vekOS/vekOsRegistry.h>

namespace
{
constexpr size_t c_chunk = 2048;
const int c_sizes[] = {10, 1000, 100000};

std::string g_home;

std::string KeyPath(int records)
{
    return "HKEY_CURRENT_USER\\Bench\\Size" + std::to_string(records);
}

std::string ValuesFile(int records)
{
    return g_home + "/.config/vekkeyvalues/bench/size" + std::to_string(records) + "/values";
}

std::string Name(int index)
{
    return "name" + std::to_string(index);
}

std::string Value(int index)
{
    char text[32];
    std::snprintf(text, sizeof(text), "value-%08d", index);
    return text;
}

std::string Content(int records)
{
    std::string content;
    for (int index = 0; index < records; ++index)
        content += Name(index) + "\t" + Value(index) + "\n";
    return content;
}

void WriteValues(int records, const std::string& content)
{
    std::ofstream(ValuesFile(records), std::ios::binary | std::ios::trunc) << content;
}

// Puts the whole content back over a file that only got shorter: no truncation, whose
// forced write-back would slow the next measured operation.
void RestoreValues(int records, const std::string& content)
{
    const int file = open(ValuesFile(records).c_str(), O_WRONLY | O_CLOEXEC);
    if (file < 0 || pwrite(file, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        std::abort();
    close(file);
}

std::string Setup()
{
    g_home = vekbench::ScratchFolder("vekosbench");
    setenv("HOME", g_home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    for (int records : c_sizes)
    {
        std::filesystem::create_directories(std::filesystem::path(ValuesFile(records)).parent_path());
        WriteValues(records, Content(records));
    }
    return g_home;
}

void BM_Floor(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    const std::string path = ValuesFile(records);
    const size_t size = std::filesystem::file_size(path);
    char buffer[c_chunk];
    for (auto _ : state)
    {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        flock(file, LOCK_EX);
        for (size_t total = 0; total < size;)
        {
            const ssize_t got = read(file, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            total += static_cast<size_t>(got);
        }
        benchmark::DoNotOptimize(buffer);
        close(file);
    }
}

void BM_Get(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    const auto key = vekOsRegistry::AccessKey(KeyPath(records), false);
    const std::string name = Name(records - 1);
    std::string value;
    for (auto _ : state)
    {
        if (!key->GetStringValue(name, &value))
            state.SkipWithError("get failed");
        benchmark::DoNotOptimize(value);
    }
}

void BM_SetEqual(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    const auto key = vekOsRegistry::AccessKey(KeyPath(records), true);
    const std::string name = Name(records - 1);
    const std::string value = Value(records - 1);
    for (auto _ : state)
        if (!key->SetStringValue(name, value))
            state.SkipWithError("set failed");
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SetLonger(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    const auto key = vekOsRegistry::AccessKey(KeyPath(records), true);
    const std::string name = Name(records / 2);
    const std::string value = Value(records / 2);
    const std::string longer = value + "-and-longer";
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const bool grown = key->SetStringValue(name, longer);
        state.SetIterationTime(Seconds(start));
        if (!grown || !key->SetStringValue(name, value))
            state.SkipWithError("set failed");
    }
}

void BM_Delete(benchmark::State& state)
{
    const int records = static_cast<int>(state.range(0));
    const auto key = vekOsRegistry::AccessKey(KeyPath(records), true);
    const std::string name = Name(records / 2);
    const std::string content = Content(records);
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const bool deleted = key->DeleteValue(name);
        state.SetIterationTime(Seconds(start));
        if (!deleted)
            state.SkipWithError("delete failed");
        RestoreValues(records, content);
    }
}

void Sizes(benchmark::internal::Benchmark* benchmark)
{
    for (int records : c_sizes)
        benchmark->Arg(records);
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Floor)->Apply(Sizes);
BENCHMARK(BM_Get)->Apply(Sizes);
BENCHMARK(BM_SetEqual)->Apply(Sizes);
BENCHMARK(BM_SetLonger)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_Delete)->Apply(Sizes)->UseManualTime();

// Each figure beside the floor of the same file.
class RatioReporter : public vekbench::FigureReporter
{
public:
    void PrintTable() const override
    {
        std::printf("\n%-14s %8s %14s %14s %8s\n", "operation", "records", "time (us)", "floor (us)", "ratio");
        for (const char* operation : {"BM_Get", "BM_SetEqual", "BM_SetLonger", "BM_Delete"})
            for (int records : c_sizes)
            {
                const std::string suffix = "/" + std::to_string(records);
                const double figure = Seconds(operation + suffix) * 1e6;
                const double floor = Seconds("BM_Floor" + suffix) * 1e6;
                if (figure <= 0 || floor <= 0)
                    continue;
                std::printf("%-14s %8d %14.2f %14.2f %7.2fx\n", operation + 3, records, figure, floor, figure / floor);
            }
    }
};
} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    return vekbench::Main(argc, argv, reporter, Setup);
}
