// Parsing and writing canada.json, citm_catalog.json and twitter.json with vekJSON beside
// RapidJSON, nlohmann/json and simdjson (dom::parser), and the heap each parsed document
// takes. The libraries run in paired rounds: each round times every library on the same
// document in a shuffled order, so that a slow moment of the machine falls on one round
// and not on one library; the tables give the median of the rounds and, for each ratio,
// its median and its spread (lowest and highest round).
//
// Flags: --data=FOLDER (default: the shared json-bench folder), --rounds=N (10),
// --min-time=SECONDS per library and round (0.1), --cpu=N (pin the process to one core).
// Any --benchmark_... flag runs the same work under Google Benchmark instead.

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <vekJSON/JSONValue.h>

// Heap accounting, switched on only while memory is measured (never in timed runs).
namespace
{
// While this is true, only blocks that were also allocated under it may be freed, or g_current,
// being unsigned, wraps round to a huge value. The counters are plain variables, so the measured
// parse must stay on one thread.
bool g_counting = false;
size_t g_current = 0;
size_t g_peak = 0;

void Count(void* pointer)
{
    if (g_counting && pointer)
    {
        // Counts what the allocator really set aside, not what was asked for: on 64-bit glibc a
        // request for 1 byte counts as 24. Uncount reads the same figure, so the two cancel out
        // without a size being stored.
        g_current += malloc_usable_size(pointer);
        if (g_current > g_peak)
            g_peak = g_current;
    }
}

// Has to run before the block is freed or reallocated, since its usable size cannot be read
// afterwards.
void Uncount(void* pointer)
{
    if (g_counting && pointer)
        g_current -= malloc_usable_size(pointer);
}

void* Allocate(size_t size)
{
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // give a real pointer even for size 0.
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    Count(pointer);
    return pointer;
}

void Release(void* pointer) noexcept
{
    Uncount(pointer);
    std::free(pointer);
}
} // namespace

// These replacements serve the whole program, so allocations that the libraries make through new
// are counted without any change to them.
void* operator new(size_t size)
{
    return Allocate(size);
}
void* operator new[](size_t size)
{
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms hand a null back to the caller instead of throwing; Count passes over it.
    void* pointer = std::malloc(size ? size : 1);
    Count(pointer);
    return pointer;
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    void* pointer = std::malloc(size ? size : 1);
    Count(pointer);
    return pointer;
}
void operator delete(void* pointer) noexcept
{
    Release(pointer);
}
void operator delete[](void* pointer) noexcept
{
    Release(pointer);
}
// The compiler may call the sized forms for ordinary deletes, so they must reach Uncount as well.
// The size is not needed, because the block itself tells it.
void operator delete(void* pointer, size_t) noexcept
{
    Release(pointer);
}
void operator delete[](void* pointer, size_t) noexcept
{
    Release(pointer);
}

namespace
{
// RapidJSON allocates through its own allocator: the same accounting there.
class CountingAllocator
{
public:
    // Tells RapidJSON that blocks from here must be given back through Free.
    static const bool kNeedFree = true;
    void* Malloc(size_t size)
    {
        // RapidJSON expects null for an empty request, unlike operator new above.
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
        // The old size leaves the count first and the new one enters after. For a null original
        // both Uncount and realloc do the right thing: nothing is subtracted, and a new block is
        // made.
        Uncount(original);
        void* pointer = std::realloc(original, newSize);
        Count(pointer);
        return pointer;
    }
    static void Free(void* pointer) { Release(pointer); }
};
using RapidDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

// The lambdas from MakeWork hold references to these objects, so they must not move once the works
// exist.
struct Document
{
    std::string name;
    std::string text;
    simdjson::padded_string padded; // simdjson reads past the end of its input
};

// The position in this list is the library's index everywhere: in parse, write, speeds, order and
// the memory table. Index 0 is the one the ratios compare with the others.
const char* const c_libraries[] = {"vekJSON", "RapidJSON", "nlohmann", "simdjson"};
constexpr size_t c_libraryCount = 4;

// One parse or one write of a document with one library; the values to write are parsed
// once, before any timing.
struct Work
{
    std::function<void()> parse[c_libraryCount];
    std::function<void()> write[c_libraryCount];
};

// The captured values sit in shared_ptrs because std::function needs callables it can copy, and
// because they must live as long as the Work does.
Work MakeWork(const Document& document)
{
    Work work;
    work.parse[0] = [&document] {
        // The value is destroyed at the end of each call, so a parse time includes freeing the
        // document. DoNotOptimize keeps the compiler from dropping a result that nobody reads.
        JsonValue value = JsonValue::Parse(document.text);
        benchmark::DoNotOptimize(value);
    };
    work.parse[1] = [&document] {
        RapidDocument value;
        value.Parse(document.text.c_str(), document.text.size());
        // A parse that stopped early would pass for a very fast one, so an error ends the program.
        if (value.HasParseError())
            std::abort();
        benchmark::DoNotOptimize(value);
    };
    work.parse[2] = [&document] {
        nlohmann::json value = nlohmann::json::parse(document.text);
        benchmark::DoNotOptimize(value);
    };
    // dom::parser is meant to be kept and reused; its buffers stay between parses.
    auto simdParser = std::make_shared<simdjson::dom::parser>();
    work.parse[3] = [&document, simdParser] {
        simdjson::dom::element value;
        // get() returns an error code, which is zero on success.
        if (simdParser->parse(document.padded).get(value))
            std::abort();
        benchmark::DoNotOptimize(value);
    };

    auto vek = std::make_shared<JsonValue>(JsonValue::Parse(document.text));
    work.write[0] = [vek] {
        std::string text = vek->Serialize();
        benchmark::DoNotOptimize(text);
    };
    auto rapid = std::make_shared<RapidDocument>();
    rapid->Parse(document.text.c_str(), document.text.size());
    work.write[1] = [rapid] {
        // A new buffer each time, so its growth is part of the write, as it is for the strings the
        // other libraries return.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        rapid->Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    };
    auto nl = std::make_shared<nlohmann::json>(nlohmann::json::parse(document.text));
    work.write[2] = [nl] {
        std::string text = nl->dump();
        benchmark::DoNotOptimize(text);
    };
    // A second parser, because an element only points into the buffers of the parser that made it.
    // Had the write shared simdParser, the next timed parse would overwrite the document being
    // written.
    auto simdHolder = std::make_shared<simdjson::dom::parser>();
    auto simdRoot = std::make_shared<simdjson::dom::element>();
    if (simdHolder->parse(document.padded).get(*simdRoot))
        std::abort();
    // simdHolder is not used in the body; capturing it keeps the buffers behind simdRoot alive.
    work.write[3] = [simdHolder, simdRoot] {
        std::string text = simdjson::minify(*simdRoot);
        benchmark::DoNotOptimize(text);
    };
    return work;
}

// MB/s of the input document: as many calls as fill the minimum time, at least one.
double Speed(const std::function<void()>& call, size_t bytes, double minTime)
{
    using Clock = std::chrono::steady_clock;
    call(); // warm the caches and the allocator
    size_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do
    {
        // The clock is read after each call, so the last one may run past the minimum and still
        // counts in full. With a minimum of 0 exactly one call is timed.
        call();
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minTime);
    // 5 calls on 2,000,000 bytes in 0.1 s give 100 MB/s.
    return static_cast<double>(bytes) * static_cast<double>(calls) / elapsed / 1e6;
}

// Takes a copy on purpose: sorting the caller's list would break the match between index and round
// on which the ratios rely. For 10 rounds it averages the fifth and sixth values; an empty list is
// not allowed.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Memory
{
    size_t peak;
    size_t retained;
};

// The function passed in must return whatever owns the parsed memory, because retained is read
// while that value is still alive and after the parser's temporaries are gone.
template <class ParseFunction>
Memory MeasureParse(ParseFunction parse)
{
    g_current = 0;
    g_peak = 0;
    g_counting = true;
    Memory memory{};
    {
        // The inner block destroys the value while counting is still on, so its frees balance its
        // allocations.
        auto value = parse();
        memory.retained = g_current;
        memory.peak = g_peak;
        benchmark::DoNotOptimize(value);
    }
    g_counting = false;
    return memory;
}

std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // rfind from position 0 is a test for "starts with". The first match wins: with
        // "--rounds=20 --rounds=5" the result is "20".
        if (argument.rfind(prefix, 0) == 0)
            return argument.substr(prefix.size());
    }
    return fallback;
}

bool WantsGoogleBenchmark(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark", 0) == 0)
            return true;
    return false;
}

void RunGoogleBenchmark(int argc, char** argv, const std::vector<Document>& documents, std::vector<Work>& works)
{
    for (size_t d = 0; d < documents.size(); ++d)
        for (size_t library = 0; library < c_libraryCount; ++library)
            for (const char* operation : {"Parse", "Write"})
            {
                // Refers to the function stored in works, and the lambda below keeps that
                // reference beyond the loop, so works must stay unchanged until the benchmarks
                // have run.
                const std::function<void()>& call = operation[0] == 'P' ? works[d].parse[library] : works[d].write[library];
                const size_t bytes = documents[d].text.size();
                // Names read like "Parse/vekJSON/canada.json", so --benchmark_filter can pick an
                // operation, a library or a document.
                benchmark::RegisterBenchmark((std::string(operation) + "/" + c_libraries[library] + "/" + documents[d].name).c_str(),
                                             [&call, bytes](benchmark::State& state) {
                                                 for (auto _ : state)
                                                     call();
                                                 // Google Benchmark divides this total by the time to
                                                 // show bytes per second.
                                                 state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
                                             });
            }
    // --data has been used by main already; the other arguments go on to Initialize, which takes
    // out those it knows.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]).rfind("--data=", 0) != 0)
            arguments.push_back(argv[i]);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// The second dimension of speeds in main is 3 to match this list; a longer list needs a larger
// array.
const char* const c_files[] = {"canada.json", "citm_catalog.json", "twitter.json"};
} // namespace

int main(int argc, char** argv)
{
    const std::string folder = Flag(argc, argv, "data", std::string(VEK_SHARED_DIR) + "/testdata/json-bench");
    // At least one round, because Median and minmax_element need a value to work on.
    const int rounds = std::max(1, std::atoi(Flag(argc, argv, "rounds", "10").c_str()));
    const double minTime = std::atof(Flag(argc, argv, "min-time", "0.1").c_str());
    const int cpu = std::atoi(Flag(argc, argv, "cpu", "-1").c_str());
    // The default of -1 means no pinning, as 0 is a valid core. A failed attempt is reported and
    // the run goes on.
    if (cpu >= 0)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0)
            std::printf("Could not pin to core %d; running unpinned.\n", cpu);
    }

    std::vector<Document> documents;
    for (const char* file : c_files)
    {
        std::ifstream input(folder + "/" + file, std::ios::binary);
        // A missing file only leaves its rows out of the tables.
        if (!input)
            continue;
        std::ostringstream content;
        content << input.rdbuf();
        std::string text = content.str();
        // Makes its own copy with padding, so it has to come before text is moved away in the next
        // statement.
        simdjson::padded_string padded(text);
        documents.push_back({file, std::move(text), std::move(padded)});
    }
    if (documents.empty())
    {
        std::printf("No benchmark documents in %s; nothing to run.\n", folder.c_str());
        return 0;
    }
    // Starts only when documents is complete: a later push_back could move the elements to which
    // the works refer.
    std::vector<Work> works;
    for (const Document& document : documents)
        works.push_back(MakeWork(document));

    if (WantsGoogleBenchmark(argc, argv))
    {
        RunGoogleBenchmark(argc, argv, documents, works);
        return 0;
    }

    // speeds[operation][document][library] holds one figure per round.
    std::vector<double> speeds[2][3][c_libraryCount];
    // A fixed seed, so with the same standard library each run goes through the same sequence of
    // orders.
    std::mt19937 shuffle(20261226);
    size_t order[c_libraryCount] = {0, 1, 2, 3};
    for (int round = 0; round < rounds; ++round)
        for (size_t d = 0; d < documents.size(); ++d)
            for (int operation = 0; operation < 2; ++operation)
            {
                std::shuffle(std::begin(order), std::end(order), shuffle);
                for (size_t library : order)
                {
                    const auto& call = operation == 0 ? works[d].parse[library] : works[d].write[library];
                    // Every library adds one figure per round, so the same index in two lists
                    // always means the same round.
                    speeds[operation][d][library].push_back(Speed(call, documents[d].text.size(), minTime));
                }
            }

    std::printf("%d paired rounds, %.2f s per library and round%s. MB/s of the input document (median of the rounds);\n"
                "vekJSON's ratio to each library: median [lowest .. highest round].\n",
                rounds, minTime, cpu >= 0 ? ", pinned" : "");
    for (int operation = 0; operation < 2; ++operation)
    {
        std::printf("\n%s %-18s %9s %9s %9s %9s   %-22s %-22s %-22s\n", operation == 0 ? "Parse" : "Write", "document", c_libraries[0],
                    c_libraries[1], c_libraries[2], c_libraries[3], "vek/RapidJSON", "vek/nlohmann", "vek/simdjson");
        for (size_t d = 0; d < documents.size(); ++d)
        {
            std::printf("      %-18s", documents[d].name.c_str());
            for (size_t library = 0; library < c_libraryCount; ++library)
                std::printf(" %9.1f", Median(speeds[operation][d][library]));
            std::printf("  ");
            for (size_t anchor = 1; anchor < c_libraryCount; ++anchor)
            {
                std::vector<double> ratios;
                for (int round = 0; round < rounds; ++round)
                    ratios.push_back(speeds[operation][d][0][round] / speeds[operation][d][anchor][round]);
                const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
                char cell[48];
                std::snprintf(cell, sizeof(cell), "%.2fx [%.2f .. %.2f]", Median(ratios), *lowest, *highest);
                std::printf(" %-22s", cell);
            }
            std::printf("\n");
        }
    }

    std::printf("\nHeap of one parsed document, KiB: peak while parsing / retained after; vekJSON's peak to each.\n");
    std::printf("%-18s %7s %15s %15s %15s %15s   %9s %9s %9s\n", "document", "input", c_libraries[0], c_libraries[1], c_libraries[2],
                c_libraries[3], "/Rapid", "/nlohmann", "/simdjson");
    for (const Document& document : documents)
    {
        // One parse per library is measured, and the figures stem from byte counts, so neither the
        // rounds nor the minimum time play a part here.
        Memory memory[c_libraryCount];
        memory[0] = MeasureParse([&] { return JsonValue::Parse(document.text); });
        memory[1] = MeasureParse([&] {
            // Held on the heap so that the document object itself is counted together with its
            // pool.
            auto value = std::make_unique<RapidDocument>();
            value->Parse(document.text.c_str(), document.text.size());
            return value;
        });
        memory[2] = MeasureParse([&] { return nlohmann::json::parse(document.text); });
        // A new parser: its buffers are what the document takes.
        memory[3] = MeasureParse([&] {
            auto parser = std::make_unique<simdjson::dom::parser>();
            simdjson::dom::element root;
            if (parser->parse(document.padded).get(root))
                std::abort();
            // Returns the parser and not the root: the element owns nothing, and the buffers would
            // be freed before retained is read.
            return parser;
        });
        std::printf("%-18s %7zu", document.name.c_str(), document.text.size() / 1024);
        for (const Memory& entry : memory)
        {
            char cell[40];
            // Whole KiB, rounded down: 1,500,000 bytes show as 1464.
            std::snprintf(cell, sizeof(cell), "%zu / %zu", entry.peak / 1024, entry.retained / 1024);
            std::printf(" %15s", cell);
        }
        std::printf("  ");
        for (size_t anchor = 1; anchor < c_libraryCount; ++anchor)
            std::printf(" %8.2fx", static_cast<double>(memory[0].peak) / static_cast<double>(memory[anchor].peak));
        std::printf("\n");
    }
    return 0;
}
