// vekObject figures, each beside its anchor measured in the same run:
//  - Advance at steady state with N live objects (flat in N) and with a churn of K
//    creations and releases per call, beside a plain loop over the same objects;
//  - AdvanceAll over N tickables beside a plain loop of virtual calls;
//  - reading XML in place beside pugixml's load_buffer_inplace (parse_cdata |
//    parse_escapes), MB/s; both copy the text into their buffer on every round.
// Prototype loading and creation have their own benchmark (Prototypes/).
// The ratios are printed at the end.

#include <BenchSupport.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include <vekObject/ObjectManager.h>
#include <vekObject/Object.h>
#include <vekObject/PhaseAdvanceable.h>
#include <vekXMLReader/XMLDocument.h>

namespace
{
// N live objects without components, held by handles.
class LiveObjects
{
public:
    // One Advance after the creations enacts them here, so the benchmark's own loop starts from a
    // settled state.
    explicit LiveObjects(size_t count)
    {
        ObjectManager::StaticInit();
        m_handles.reserve(count);
        for (size_t index = 0; index < count; ++index)
            m_handles.push_back(Make());
        ObjectManager::s_this->Advance();
    }
    // The handles go first, while the manager still exists; as a member, m_handles would otherwise
    // be destroyed only after StaticShutdown. Advance is then repeated until it returns 0.
    ~LiveObjects()
    {
        m_handles.clear();
        while (ObjectManager::s_this->Advance() != 0)
        {
        }
        ObjectManager::StaticShutdown();
    }

    // The order matters to callers who change it: the object takes an ID from the manager, so
    // StaticInit must have run, and construction is completed before the handle is made,
    // customization through the handle.
    static ObjectHandle Make()
    {
        auto* object = new Object("bench", static_cast<unsigned long>(ObjectManager::AllocateObjectID()), nullptr);
        object->ConstructionComplete();
        ObjectHandle handle(object);
        handle.CustomizationComplete();
        return handle;
    }

    std::vector<ObjectHandle> m_handles;
};

void AdvanceSteady(benchmark::State& state)
{
    // Built outside the timed loop, so creating the objects is not part of the figure.
    LiveObjects objects(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ObjectManager::s_this->Advance());
}
// Sizes 100, 1000, 10000, 100000 and 1000000. The library appends them to the name, as in
// "Advance/steady/100", which PrintTable looks up.
BENCHMARK(AdvanceSteady)->Name("Advance/steady")->RangeMultiplier(10)->Range(100, 1000000);

void AdvanceChurn(benchmark::State& state)
{
    LiveObjects objects(size_t(state.range(0)));
    const size_t churn = size_t(state.range(1));
    size_t next = 0;
    for (auto _ : state)
    {
        // K releases of live objects and K creations, then one Advance enacts them all.
        for (size_t index = 0; index < churn; ++index)
        {
            // The assignment gives up the handle to the old object as the new one takes its slot,
            // so the number of handles stays N.
            objects.m_handles[next] = LiveObjects::Make();
            // Goes round the slots, so the one replaced is the one filled longest ago: with N =
            // 1000 and K = 10 a slot comes up again after 100 rounds.
            next = (next + 1) % objects.m_handles.size();
        }
        benchmark::DoNotOptimize(ObjectManager::s_this->Advance());
    }
    // Counts K items a round, so the rate is replacements per second, not Advance calls.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(1));
}
// Pairs of N and K: the first two differ only in N, the last two only in K.
BENCHMARK(AdvanceChurn)->Name("Advance/churn")->Args({1000, 10})->Args({1000000, 10})->Args({1000000, 1000});

// The anchor: one virtual query over every live object.
void PlainLoop(benchmark::State& state)
{
    LiveObjects objects(size_t(state.range(0)));
    std::vector<Object*> pointers;
    // Raw pointers keep handle access out of the timed loop; objects.m_handles stays untouched
    // meanwhile.
    for (const ObjectHandle& handle : objects.m_handles)
        pointers.push_back(handle.Get());
    for (auto _ : state)
    {
        size_t live = 0;
        for (Object* object : pointers)
            live += object->IsLive();
        benchmark::DoNotOptimize(live);
    }
}
BENCHMARK(PlainLoop)->Name("PlainLoop/objects")->RangeMultiplier(10)->Range(100, 1000000);

// Tick's result decides whether AdvanceAll keeps the object: 1 keeps it, 0 drops it.
class Counter : public PhaseAdvanceable
{
public:
    int Tick(float timeStep) override
    {
        m_total += timeStep;
        return m_keep;
    }
    float m_total = 0;
    int m_keep = 1;
};

void AdvanceAll(benchmark::State& state)
{
    // Full size from the start: growing the vector after Activate would move the counters to other
    // addresses.
    std::vector<Counter> counters(size_t(state.range(0)));
    for (Counter& counter : counters)
        counter.Activate();
    // An untimed pass first, so work done only after activation stays out of the figure; the zero
    // step leaves m_total unchanged.
    PhaseAdvanceable::AdvanceAll(0.f);
    for (auto _ : state)
        PhaseAdvanceable::AdvanceAll(0.016f);
    // One pass that drops them all (a Deactivate each would search the whole list).
    for (Counter& counter : counters)
        counter.m_keep = 0;
    // Must run before counters is destroyed, or later benchmarks' AdvanceAll would still have them
    // in its list.
    PhaseAdvanceable::AdvanceAll(0.f);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(AdvanceAll)->Name("AdvanceAll/tickables")->RangeMultiplier(100)->Range(100, 1000000);

// The same Tick on the same layout of counters, called through base pointers without any list
// upkeep. Summing the results keeps them in use.
void VirtualCalls(benchmark::State& state)
{
    std::vector<Counter> counters(size_t(state.range(0)));
    std::vector<PhaseAdvanceable*> pointers;
    for (Counter& counter : counters)
        pointers.push_back(&counter);
    for (auto _ : state)
    {
        int kept = 0;
        for (PhaseAdvanceable* each : pointers)
            kept += each->Tick(0.016f);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(VirtualCalls)->Name("VirtualCalls/tickables")->RangeMultiplier(100)->Range(100, 1000000);

// --- XML -------------------------------------------------------------------------------

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which Inputs takes as absent.
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// About 1 MB of prototype-like XML: components with attributes, properties and text.
std::string GeneratedDocument()
{
    // A fixed seed, and plain remainders in place of library distributions, whose results vary
    // between implementations: the text is the same on each run.
    std::mt19937 random(7);
    std::string out = "<?xml version=\"1.0\"?>\n<Prototypes>\n";
    // The size is tested between whole Prototype elements, so the text ends a little over
    // 1,048,576 bytes and stays well formed.
    while (out.size() < (1u << 20))
    {
        out += "  <Prototype extend=\"Base" + std::to_string(random() % 100) + "\">\n";
        for (int component = 0; component < 4; ++component)
        {
            // Entities, both kinds of quotes and a CDATA section give the parsers escapes to
            // decode, not just text to skip.
            out += "    <Mover speed=\"" + std::to_string(random() % 1000) +
                   "\" break_on=\"Initialize, Shutdown\" label='a &amp; b'>\n";
            out += "      <Path>1.5 2.25 3 &lt;4&gt; " + std::to_string(random()) + "</Path>\n";
            out += "      <Note><![CDATA[raw <text> here]]></Note>\n    </Mover>\n";
        }
        out += "  </Prototype>\n";
    }
    return out + "</Prototypes>\n";
}

struct XmlInput
{
    std::string name;
    std::string text;
};

// Built once, on the first call, and not changed afterwards: the registered benchmarks keep
// pointers to its elements.
std::vector<XmlInput>& Inputs()
{
    static std::vector<XmlInput> inputs = [] {
        std::vector<XmlInput> list{{"generated", GeneratedDocument()}};
        for (const char* path : {"/usr/share/mime/packages/freedesktop.org.xml", "/usr/share/xml/iso-codes/iso_639-3.xml",
                                 "/usr/share/X11/xkb/rules/evdev.xml"})
        {
            std::string text = ReadFile(path);
            // A system file this machine lacks is left out, so the set of XML benchmarks depends
            // on the machine; the generated one is always there.
            if (!text.empty())
            {
                std::string name = path;
                // The name is what follows the last slash: "/usr/share/X11/xkb/rules/evdev.xml"
                // becomes "evdev.xml".
                list.push_back({name.substr(name.rfind('/') + 1), std::move(text)});
            }
        }
        return list;
    }();
    return inputs;
}

void XmlOurs(benchmark::State& state, const XmlInput* input)
{
    // One byte more for the terminating null: Parse is given no length.
    std::unique_ptr<char[]> buffer(new char[input->text.size() + 1]);
    auto document = std::make_unique<XmlDocument<char>>();
    for (auto _ : state)
    {
        // Parsing in place alters the buffer, so each round needs the original text again.
        std::memcpy(buffer.get(), input->text.c_str(), input->text.size() + 1);
        // The document is reused between rounds; Clear drops the previous round's nodes before the
        // next parse.
        document->Clear();
        document->Parse<0>(buffer.get());
        benchmark::DoNotOptimize(document->FirstNode());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input->text.size()));
}

void XmlPugi(benchmark::State& state, const XmlInput* input)
{
    // Declared before the document, so it outlives it: after an in-place load pugixml's nodes
    // point into this buffer.
    std::unique_ptr<char[]> buffer(new char[input->text.size() + 1]);
    pugi::xml_document document;
    for (auto _ : state)
    {
        std::memcpy(buffer.get(), input->text.c_str(), input->text.size() + 1);
        // No Clear is needed, as loading resets the document. Naming the encoding spares pugixml
        // the detection.
        document.load_buffer_inplace(buffer.get(), input->text.size(), pugi::parse_cdata | pugi::parse_escapes,
                                     pugi::encoding_utf8);
        benchmark::DoNotOptimize(document.first_child());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input->text.size()));
}

// Prints the pairs as ratios after the run.
class RatioReporter : public vekbench::FigureReporter
{
public:
    void PrintTable() const override
    {
        std::printf("\nRatios (time of the first / time of the second, same run):\n");
        for (int count = 100; count <= 1000000; count *= 10)
            Print("Advance/steady/" + std::to_string(count), "PlainLoop/objects/" + std::to_string(count));
        // The same benchmark at two sizes: a ratio near 1 means the cost does not grow with N.
        Print("Advance/steady/1000000", "Advance/steady/100");
        // Steps by 100 like the registered range; a size that was not registered would find no
        // figure.
        for (int count = 100; count <= 1000000; count *= 100)
            Print("AdvanceAll/tickables/" + std::to_string(count), "VirtualCalls/tickables/" + std::to_string(count));
        for (const XmlInput& input : Inputs())
            Print("XmlInPlace/" + input.name, "PugixmlInPlace/" + input.name);
    }

private:
    void Print(const std::string& first, const std::string& second) const
    {
        const double a = Seconds(first);
        const double b = Seconds(second);
        // Seconds gives 0 for a benchmark that did not run, for example one filtered out; such a
        // pair is skipped, which also avoids dividing by zero.
        if (a > 0 && b > 0)
            std::printf("  %-40s / %-40s = %8.3f\n", first.c_str(), second.c_str(), a / b);
    }
};
} // namespace

int main(int argc, char** argv)
{
    // Registered at run time because the names depend on the files found. The loop variable must
    // stay a reference: &input is used when the benchmarks run, long after this loop.
    for (const XmlInput& input : Inputs())
    {
        benchmark::RegisterBenchmark(("XmlInPlace/" + input.name).c_str(), XmlOurs, &input);
        benchmark::RegisterBenchmark(("PugixmlInPlace/" + input.name).c_str(), XmlPugi, &input);
    }
    // Takes the library's own options out of argv; anything left over is reported below and ends
    // the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
