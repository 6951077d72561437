// Parsing and writing canada.json, citm_catalog.json and twitter.json with vekJSON,
// RapidJSON and nlohmann/json in one run: MB/s of the input document for each, the
// ratios to nlohmann/json, and the memory each parsed document takes.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <vekJSON/JSONValue.h>

// Heap accounting, switched on only while memory is measured (never in timed runs).
namespace
{
bool g_counting = false;
size_t g_current = 0;
size_t g_peak = 0;

void Count(void* pointer)
{
    if (g_counting && pointer)
    {
        g_current += malloc_usable_size(pointer);
        if (g_current > g_peak)
            g_peak = g_current;
    }
}

void Uncount(void* pointer)
{
    if (g_counting && pointer)
        g_current -= malloc_usable_size(pointer);
}

void* Allocate(size_t size)
{
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    Count(pointer);
    return pointer;
}
} // namespace

void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void operator delete(void* pointer) noexcept
{
    Uncount(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept
{
    Uncount(pointer);
    std::free(pointer);
}
void operator delete(void* pointer, size_t) noexcept
{
    Uncount(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept
{
    Uncount(pointer);
    std::free(pointer);
}

namespace
{
// RapidJSON allocates through its own allocator: the same accounting there.
class CountingAllocator
{
public:
    static const bool kNeedFree = true;
    void* Malloc(size_t size)
    {
        if (!size)
            return nullptr;
        void* pointer = std::malloc(size);
        Count(pointer);
        return pointer;
    }
    void* Realloc(void* original, size_t, size_t newSize)
    {
        if (newSize == 0)
        {
            Free(original);
            return nullptr;
        }
        Uncount(original);
        void* pointer = std::realloc(original, newSize);
        Count(pointer);
        return pointer;
    }
    static void Free(void* pointer)
    {
        Uncount(pointer);
        std::free(pointer);
    }
};
using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

struct Document
{
    std::string name;
    std::string text;
};

std::vector<Document> g_documents;

void ParseVek(benchmark::State& state, const Document* document)
{
    for (auto _ : state)
    {
        JsonValue value = JsonValue::Parse(document->text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

void ParseNlohmann(benchmark::State& state, const Document* document)
{
    for (auto _ : state)
    {
        nlohmann::json value = nlohmann::json::parse(document->text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

void ParseRapid(benchmark::State& state, const Document* document)
{
    for (auto _ : state)
    {
        RapidDocument value;
        value.Parse(document->text.c_str(), document->text.size());
        if (value.HasParseError())
            state.SkipWithError("RapidJSON refused the document");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

void WriteVek(benchmark::State& state, const Document* document)
{
    const JsonValue value = JsonValue::Parse(document->text);
    for (auto _ : state)
    {
        std::string text = value.Serialize();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

void WriteNlohmann(benchmark::State& state, const Document* document)
{
    const nlohmann::json value = nlohmann::json::parse(document->text);
    for (auto _ : state)
    {
        std::string text = value.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

void WriteRapid(benchmark::State& state, const Document* document)
{
    RapidDocument value;
    value.Parse(document->text.c_str(), document->text.size());
    for (auto _ : state)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document->text.size()));
}

// Keeps each run's throughput for the ratio table printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            // With repetitions only the median counts; without, the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes == run.counters.end())
                continue;
            std::string key = name;
            const auto suffix = key.find("_median");
            if (suffix != std::string::npos)
                key.erase(suffix);
            m_megabytesPerSecond[key] = bytes->second.value / 1e6;
        }
    }

    double Speed(const std::string& key) const
    {
        const auto found = m_megabytesPerSecond.find(key);
        return found == m_megabytesPerSecond.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_megabytesPerSecond;
};

struct Memory
{
    size_t peak;
    size_t retained;
};

template <class ParseFunction>
Memory MeasureParse(ParseFunction parse)
{
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    Memory memory{};
    {
        auto value = parse();
        memory.retained = g_current;
        memory.peak = g_peak;
        benchmark::DoNotOptimize(value);
    }
    g_counting = false;
    return memory;
}

std::string DataFolder(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument.rfind("--data=", 0) == 0)
            return argument.substr(7);
    }
    return std::string(VEK_SHARED_DIR) + "/testdata/json-bench";
}

const char* const c_files[] = {"canada.json", "citm_catalog.json", "twitter.json"};
const char* const c_libraries[] = {"vekJSON", "RapidJSON", "nlohmann"};
} // namespace

int main(int argc, char** argv)
{
    const std::string folder = DataFolder(argc, argv);
    for (const char* file : c_files)
    {
        std::ifstream input(folder + "/" + file, std::ios::binary);
        if (!input)
            continue;
        std::ostringstream content;
        content << input.rdbuf();
        g_documents.push_back({file, content.str()});
    }
    if (g_documents.empty())
    {
        std::printf("No benchmark documents in %s; nothing to run.\n", folder.c_str());
        return 0;
    }

    for (const Document& document : g_documents)
    {
        benchmark::RegisterBenchmark(("Parse/vekJSON/" + document.name).c_str(), ParseVek, &document);
        benchmark::RegisterBenchmark(("Parse/RapidJSON/" + document.name).c_str(), ParseRapid, &document);
        benchmark::RegisterBenchmark(("Parse/nlohmann/" + document.name).c_str(), ParseNlohmann, &document);
        benchmark::RegisterBenchmark(("Write/vekJSON/" + document.name).c_str(), WriteVek, &document);
        benchmark::RegisterBenchmark(("Write/RapidJSON/" + document.name).c_str(), WriteRapid, &document);
        benchmark::RegisterBenchmark(("Write/nlohmann/" + document.name).c_str(), WriteNlohmann, &document);
    }

    // Drop --data before Google Benchmark reads the flags.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]).rfind("--data=", 0) != 0)
            arguments.push_back(argv[i]);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nMB/s of the input document, and the ratio to nlohmann/json:\n");
    std::printf("%-8s %-18s %12s %12s %12s %10s %10s\n", "", "document", "vekJSON", "RapidJSON", "nlohmann", "vek/nl", "rapid/nl");
    for (const char* operation : {"Parse", "Write"})
        for (const Document& document : g_documents)
        {
            const double vek = reporter.Speed(std::string(operation) + "/vekJSON/" + document.name);
            const double rapid = reporter.Speed(std::string(operation) + "/RapidJSON/" + document.name);
            const double nl = reporter.Speed(std::string(operation) + "/nlohmann/" + document.name);
            std::printf("%-8s %-18s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", operation, document.name.c_str(), vek, rapid, nl,
                        nl > 0 ? vek / nl : 0.0, nl > 0 ? rapid / nl : 0.0);
        }

    std::printf("\nHeap of one parsed document, KiB (peak while parsing / retained after):\n");
    std::printf("%-18s %10s %22s %22s %22s\n", "document", "input", c_libraries[0], c_libraries[1], c_libraries[2]);
    for (const Document& document : g_documents)
    {
        const Memory vek = MeasureParse([&] { return JsonValue::Parse(document.text); });
        const Memory rapid = MeasureParse([&] {
            auto value = std::make_unique<RapidDocument>();
            value->Parse(document.text.c_str(), document.text.size());
            return value;
        });
        const Memory nl = MeasureParse([&] { return nlohmann::json::parse(document.text); });
        auto cell = [](const Memory& memory) {
            char text[48];
            std::snprintf(text, sizeof(text), "%zu / %zu", memory.peak / 1024, memory.retained / 1024);
            return std::string(text);
        };
        std::printf("%-18s %10zu %22s %22s %22s\n", document.name.c_str(), document.text.size() / 1024, cell(vek).c_str(),
                    cell(rapid).c_str(), cell(nl).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
