// Loading N sealed prototype files (files per second), beside the parts of the load
// measured alone in the same run: searching and reading the files, decrypting them and
// reading their XML; what remains is building the component lists, registering and
// releasing. And objects from a three-level extend chain (objects per second) beside
// building the same object with the same components and settings by hand.

#include <BenchSupport.h>
#include <PlainComponent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <vekCore/Files.h>
#include <vekCrypto/Crypt_AES_256.h>
#include <vekObject/ComponentBase.h>
#include <vekObject/ComponentFactory.h>
#include <vekObject/ObjectManager.h>
#include <vekObject/Prototype.h>

namespace
{
// Setup makes one folder per count and ShareReporter prints one row per count. The Arg values of
// the four file benchmarks must be these numbers too, or they would find no folder and empty
// lists.
const int c_fileCounts[] = {16, 256};
// Creations between two drains. A larger value lets more released objects pile up; a smaller one
// pauses the timer more often.
constexpr int c_drainEvery = 256;
// The ciphers here are built from this text and Setup writes the same text to key.pvk, so the two
// must stay equal.
const std::string c_key = "benchmark prototype key";

std::string g_root;
// Plain texts by file count, in the order of the Unit numbers; BM_ReadXml parses copies of them.
std::map<int, std::vector<std::string>> g_plain;
// The same texts after encryption, byte for byte what Setup writes to disk; BM_Decrypt works on
// copies of them.
std::map<int, std::vector<std::string>> g_sealed;

std::string Folder(int files) { return g_root + "/repo" + std::to_string(files); }

// A prototype of a usual size: four components with settings and property elements.
std::string PlainText(int index)
{
    // The index varies the text a little: index 9 extends Base2 and has rate 9 in each component.
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Prototype extend=\"Base" +
                       std::to_string(index % 7) + "\">\n";
    for (const char* kind : {"Transform", "Mover", "Sensor", "Renderer"})
    {
        text += std::string("  <") + kind + " break_on=\"Deactivate\" rate=\"" + std::to_string(index) +
                "\" label=\"unit &amp; part\">\n";
        text += "    <Speed>12.5</Speed>\n    <Range min=\"1\" max=\"40\"/>\n    <Tag><![CDATA[x<y]]></Tag>\n";
        text += std::string("  </") + kind + ">\n";
    }
    return text + "</Prototype>\n";
}

void WriteFile(const std::string& path, const std::string& content)
{
    // Binary mode matters because encrypted text can hold any byte. The stream closes on return,
    // so the file is complete before anything loads it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::string Setup()
{
    g_root = vekbench::ScratchFolder("vekprotobench");
    WriteFile(g_root + "/key.pvk", c_key);
    // With g_root as the working directory, key.pvk can be opened by its bare name. A failure
    // stops the run before any figure is taken.
    if (chdir(g_root.c_str()) != 0)
        std::abort();
    Crypt_AES_256 cipher(c_key);
    for (int files : c_fileCounts)
    {
        std::filesystem::create_directories(Folder(files));
        for (int index = 0; index < files; ++index)
        {
            std::string text = PlainText(index);
            // The plain copy has to be stored before EncryptInPlace overwrites text. From then on
            // the same bytes go to g_sealed and to the file.
            g_plain[files].push_back(text);
            cipher.EncryptInPlace(text, 0);
            g_sealed[files].push_back(text);
            WriteFile(Folder(files) + "/Unit" + std::to_string(index) + ".proto", text);
        }
    }
    return g_root;
}

void BM_Load(benchmark::State& state)
{
    const int files = int(state.range(0));
    for (auto _ : state)
    {
        Prototype::StaticInit(Folder(files));
        // A load that dropped some files would look faster than it is, so the count is checked on
        // every round. The shutdown that follows is inside the measured time and clears the way
        // for the next StaticInit.
        if (Prototype::m_factories.size() != size_t(files))
            state.SkipWithError("not every prototype loaded");
        Prototype::StaticShutdown();
    }
    state.SetItemsProcessed(state.iterations() * files);
}

// The search and the reads of the load, with nothing done to the text.
class ReadingReceiver : public IFoundFileReceiverA
{
public:
    bool GotFile(const std::string& fullPath, const std::string&) override
    {
        const int fd = open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
        std::string content;
        char piece[65536];
        // A failed open skips the loop and adds nothing; otherwise reading goes on until read
        // returns 0 at the end or -1 on an error. A file of 100,000 bytes can take a piece of
        // 65,536, one of 34,464 and a last call that returns 0.
        for (ssize_t got; fd >= 0 && (got = read(fd, piece, sizeof piece)) > 0;)
            content.append(piece, size_t(got));
        if (fd >= 0)
            close(fd);
        m_bytes += content.size();
        return false;
    }
    // Sum over one search; the benchmark uses it so that the reads have a visible result.
    size_t m_bytes = 0;
};

void BM_SearchAndRead(benchmark::State& state)
{
    const int files = int(state.range(0));
    for (auto _ : state)
    {
        ReadingReceiver receiver;
        FileFindA search(&receiver, Folder(files), "*.proto", 0);
        search.Search();
        benchmark::DoNotOptimize(receiver.m_bytes);
    }
    state.SetItemsProcessed(state.iterations() * files);
}

// As the load decrypts: one cipher per file, built from the key text.
void BM_Decrypt(benchmark::State& state)
{
    const int files = int(state.range(0));
    for (auto _ : state)
        for (const std::string& sealed : g_sealed[files])
        {
            // Decryption overwrites its input, so each round needs a fresh copy of the sealed
            // text. That copy is part of the measured time.
            std::string text = sealed;
            Crypt_AES_256 cipher(c_key);
            cipher.DecryptInPlace(text, 0);
            benchmark::DoNotOptimize(text.data());
        }
    state.SetItemsProcessed(state.iterations() * files);
}

// As the load reads: a document per file (its pool's first block lives inside it).
void BM_ReadXml(benchmark::State& state)
{
    const int files = int(state.range(0));
    for (auto _ : state)
        for (const std::string& plain : g_plain[files])
        {
            // The parser works inside this copy, whose data ends in a zero as Parse requires. It
            // is declared before the document so that it outlives the nodes.
            std::string text = plain;
            auto document = std::make_unique<XmlDocument<char>>();
            document->Parse<0>(text.data());
            benchmark::DoNotOptimize(document->FirstNode());
        }
    state.SetItemsProcessed(state.iterations() * files);
}

BENCHMARK(BM_Load)->Arg(16)->Arg(256);
BENCHMARK(BM_SearchAndRead)->Arg(16)->Arg(256);
BENCHMARK(BM_Decrypt)->Arg(16)->Arg(256);
BENCHMARK(BM_ReadXml)->Arg(16)->Arg(256);

// A light component that keeps one setting.
class BenchComponent : public vektest::PlainComponent
{
public:
    // The kind is stored as a pointer and not copied, so its text must outlive the component.
    // BenchFactory passes its own name, and the factories outlive the objects.
    BenchComponent(IComponentOwner* owner, const char* kind) : PlainComponent(owner), m_kind(kind) {}
    const char* GetTypeName() const override { return m_kind; }
    void SetAttribute(const std::string& name, const std::string& value) override
    {
        // A repeated k replaces the earlier value, so Shared, set to 1, 2 and 3 along the chain,
        // ends with 3. Other names go on to the base class.
        if (name == "k")
            m_value = value;
        else
            ComponentBase::SetAttribute(name, value);
    }

private:
    const char* m_kind;
    std::string m_value;
};

class BenchFactory : public ComponentFactoryBase
{
public:
    explicit BenchFactory(const char* name) : ComponentFactoryBase(name) {}
    IComponent* CreateComponent(IComponentOwner* owner) override
    {
        auto* component = new BenchComponent(owner, GetName());
        // The owner gets the component before the caller does; callers use the returned pointer to
        // apply settings and do not delete it.
        owner->ProvideComponent(component);
        return component;
    }
};

// Deletes the objects made so far, outside the measured time.
void Drain(benchmark::State& state)
{
    // Up to 8 Advance calls run while the clock is stopped, ending early at the first 0. The
    // caller's current handle is still in scope, so the newest object stays alive until a later
    // drain.
    state.PauseTiming();
    for (int round = 0; round < 8 && ObjectManager::s_this->Advance() != 0; ++round)
    {
    }
    state.ResumeTiming();
}

// Starts the manager, writes the sealed chain and loads it. Both creation benchmarks use it, so
// they run with the same prototypes and factories present.
struct ChainFixture
{
    ChainFixture()
    {
        ObjectManager::StaticInit();
        const std::string folder = g_root + "/chain";
        std::filesystem::create_directories(folder);
        // Each level sets Shared again and adds one component of its own. Top therefore comes to
        // four components, Shared 3, Body b, Mover m and Sensor t, from six settings.
        const char* files[][2] = {
            {"Base", "<Prototype><Shared k='1'/><Body k='b'/></Prototype>"},
            {"Middle", "<Prototype extend='Base'><Shared k='2'/><Mover k='m'/></Prototype>"},
            {"Top", "<Prototype extend='Middle'><Shared k='3'/><Sensor k='t'/></Prototype>"},
        };
        Crypt_AES_256 cipher(c_key);
        for (const auto& file : files)
        {
            std::string text = file[1];
            cipher.EncryptInPlace(text, 0);
            WriteFile(folder + "/" + file[0] + ".proto", text);
        }
        Prototype::StaticInit(folder);
    }
    // The reverse of the constructor: remaining objects are advanced away first, then the
    // prototypes are shut down, then the manager that both need.
    ~ChainFixture()
    {
        for (int round = 0; round < 8 && ObjectManager::s_this->Advance() != 0; ++round)
        {
        }
        Prototype::StaticShutdown();
        ObjectManager::StaticShutdown();
    }
    // As members, the factories exist before the constructor body loads the prototypes and are
    // destroyed only after the destructor body has finished with the objects.
    BenchFactory shared{"Shared"}, body{"Body"}, mover{"Mover"}, sensor{"Sensor"};
};

void BM_CreateFromChain(benchmark::State& state)
{
    ChainFixture fixture;
    Prototype* top = Prototype::Find("Top");
    if (!top)
    {
        state.SkipWithError("the chain did not load");
        return;
    }
    int made = 0;
    for (auto _ : state)
    {
        // The handle ends with each iteration, so its release is measured along with the creation;
        // the later deletion is left to Drain.
        ObjectHandle handle = top->CreateOne();
        benchmark::DoNotOptimize(handle.Get());
        // The count goes up first, so the first drain follows the 256th object and not the first.
        if (++made % c_drainEvery == 0)
            Drain(state);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same object by hand: the same factories, settings in the same order.
void BM_CreateByHand(benchmark::State& state)
{
    ChainFixture fixture;
    int made = 0;
    for (auto _ : state)
    {
        auto* object = new Object("Top", static_cast<unsigned long>(ObjectManager::AllocateObjectID()), nullptr);
        // Kept in a variable because Shared is set three times. The sequence 1, b, 2, m, 3, t
        // follows the chain from Base to Top, so both benchmarks apply the same six settings.
        IComponent* shared = fixture.shared.CreateComponent(object);
        shared->SetAttribute("k", "1");
        fixture.body.CreateComponent(object)->SetAttribute("k", "b");
        shared->SetAttribute("k", "2");
        fixture.mover.CreateComponent(object)->SetAttribute("k", "m");
        shared->SetAttribute("k", "3");
        fixture.sensor.CreateComponent(object)->SetAttribute("k", "t");
        object->ConstructionComplete();
        ObjectHandle handle(object);
        benchmark::DoNotOptimize(handle.Get());
        if (++made % c_drainEvery == 0)
            Drain(state);
    }
    state.SetItemsProcessed(state.iterations());
}

// Without an Arg the names carry no suffix, and ShareReporter looks them up as they stand.
BENCHMARK(BM_CreateFromChain);
BENCHMARK(BM_CreateByHand);

// The shares of one load, and the chain beside building by hand.
class ShareReporter : public vekbench::FigureReporter
{
public:
    void PrintTable() const override
    {
        std::printf("\n%8s %12s %13s %12s %12s %14s\n", "files", "files/s", "search+read", "decryption", "XML reading",
                    "registration*");
        for (int files : c_fileCounts)
        {
            const std::string suffix = "/" + std::to_string(files);
            const double load = Seconds("BM_Load" + suffix);
            const double read = Seconds("BM_SearchAndRead" + suffix);
            const double decrypt = Seconds("BM_Decrypt" + suffix);
            const double xml = Seconds("BM_ReadXml" + suffix);
            // A row needs all four figures; if a filter leaves one of them out, the row is dropped
            // and nothing is divided by zero.
            if (load <= 0 || read <= 0 || decrypt <= 0 || xml <= 0)
                continue;
            // One iteration loads all the files, so 256 files in 0.01 s give 25,600 files/s. If
            // reading takes 2 ms of a 10 ms load, decryption 3 and XML 1, the shares are 20, 30
            // and 10%, leaving 40%. The parts are timed separately, so noise can push the
            // remainder below zero.
            std::printf("%8d %12.0f %12.1f%% %11.1f%% %11.1f%% %13.1f%%\n", files, files / load, 100 * read / load,
                        100 * decrypt / load, 100 * xml / load, 100 * (load - read - decrypt - xml) / load);
        }
        std::printf("(shares of one load; * what remains of it beside the three parts measured alone: component\n"
                    " lists, registration and release)\n");
        const double chain = Seconds("BM_CreateFromChain");
        const double hand = Seconds("BM_CreateByHand");
        // A factor above 1 means the chain is slower: 2.0 us against 1.6 us prints 500000 and
        // 625000 objects/s and 1.25x.
        if (chain > 0 && hand > 0)
            std::printf("\nobjects/s from a three-level chain %.0f, by hand %.0f: the chain takes %.2fx\n", 1 / chain,
                        1 / hand, chain / hand);
    }
};
} // namespace

int main(int argc, char** argv)
{
    ShareReporter reporter;
    return vekbench::Main(argc, argv, reporter, Setup);
}
