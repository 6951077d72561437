/*
 * Checks how sealed prototype XML becomes live objects: each test seals files with a key, loads
 * them through Prototype::StaticInit or PrototypeBuilder, then builds objects by name and inspects
 * the result. Two things tell a test what happened: Kinds gives the component order of an object,
 * and the shared m_log gives the settings, property texts and destructions in the order they
 * occurred. The registry, the folder list, the manager and the process's working folder are global
 * state, so the fixture sets them up and undoes them around each test. Objects change state or get
 * deleted in ObjectManager::Advance, which the tests call by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekObject/ObjectManager.h>
#include <vekObject/Prototype.h>

#include "OddFiles.h"
#include "PrototypeTestSupport.h"
#include "RecordingComponent.h"
#include "TestSupport.h"

using prototest::Kinds;
using prototest::Log;
using prototest::Seal;
using prototest::WriteFile;

namespace
{
// The length is given because the constructor from a plain literal would stop at the zero byte and
// keep 13 characters: 13 before it, the zero itself and 16 after it make 30. Code that treats the
// key as a C string anywhere between key file and cipher would then use a different key.
const std::string c_key = std::string("prototype key\0with a zero byte", 30);

// Each test runs in a fresh working folder that holds the key file, with the factories
// its prototypes name and a manager; the registry and folder list are emptied after it.
class PrototypeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Remembered before the switch, since TearDown has to lead the process back out of the
        // temporary folder.
        m_previousFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_work.Path());
        // Asked for only after the switch, so that it names the temporary folder. Tests compare
        // this text with GetPath and s_prototypeRepos character by character, and m_work.Path()
        // need not be spelt the same way, for example when a link leads to it.
        m_workPath = FileFindA::WorkingDir();
        WriteFile(m_workPath + "/key.pvk", c_key);
        // Constructing a factory is all it takes for prototypes to find it by name; nothing else
        // is done with these objects. They are kept in the fixture so that they outlive every
        // CreateOne call of the test body.
        for (const char* name : {"Mover", "Sensor", "Shared", "Base", "Middle", "Top"})
            m_factories.push_back(std::make_unique<prototest::SettingsFactory>(name, &m_log));
    }
    void TearDown() override
    {
        Prototype::StaticShutdown();
        // StaticShutdown empties the registry but keeps the folder list, so the list needs its own
        // clearing. Otherwise the next test would search this test's folders and would not get the
        // working folder added by itself.
        Prototype::s_prototypeRepos.clear();
        std::filesystem::current_path(m_previousFolder);
    }

    // Seals with the working folder's key.
    void SealHere(const std::string& folder, const std::string& fileName, const std::string& xml)
    {
        Seal(m_workPath + "/key.pvk", folder, fileName, xml);
    }
    // Makes a subfolder of the working folder and answers its full path. The key file stays in the
    // working folder, so prototypes in such a subfolder are still opened with that key.
    std::string Folder(const std::string& name)
    {
        const std::string path = m_workPath + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // Creates, completes the customisation and advances once: the object is live.
    static ObjectHandle Live(ObjectHandle handle)
    {
        handle.CustomizationComplete();
        ObjectManager::s_this->Advance();
        return handle;
    }

    vektest::TempFolder m_work;
    std::filesystem::path m_previousFolder;
    std::string m_workPath;
    Log m_log;
    std::vector<std::unique_ptr<prototest::SettingsFactory>> m_factories;
    // Must stay the last member. Members are destroyed in reverse order, so the manager drains its
    // objects first, while m_log, which the component destructors write to, and the factories
    // still exist.
    objtest::ManagerScope m_manager;
};

TEST_F(PrototypeTest, OnePrototypeGivesItsComponentsTheirSettingsAndProperties)
{
    // Repeated settings are deliberate: k is given twice and Speed twice, and the later value
    // replaces the earlier one before anything reaches the component. The log therefore has 5
    // entries rather than 7: Speed 4, k 2 and break_on for Mover, then the property and the range
    // for Sensor.
    SealHere(m_workPath, "Robot.proto",
             "<?xml version='1.0'?>\n"
             "<Prototype>\n"
             "  <Mover k='1' k='2' break_on='Deactivate'>\n"
             "    <Speed>3</Speed><Speed>4</Speed>\n"
             "  </Mover>\n"
             "  <Sensor range='5'><Sensor>near</Sensor></Sensor>\n"
             "</Prototype>\n");
    Prototype::StaticInit();
    Prototype* robot = Prototype::Find("Robot");
    ASSERT_NE(robot, nullptr);
    EXPECT_EQ(robot->GetPath(), m_workPath + "/Robot.proto");
    ASSERT_EQ(robot->GetComponents().size(), 2u);
    EXPECT_EQ(robot->GetComponents()[0].attributes.at("k"), "2");

    ObjectHandle handle = Prototype::CreateOne("Robot");
    ASSERT_TRUE(handle.Exists());
    Object* object = handle.Get();
    EXPECT_EQ(object->GetState(), Object::eCustomizing);
    EXPECT_EQ(object->GetPrototypeName(), "Robot");
    EXPECT_EQ(Kinds(object), (std::vector<std::string>{"Mover", "Sensor"}));
    // Within one component the properties come first; among them the order is open.
    ASSERT_EQ(m_log.size(), 5u);
    EXPECT_EQ(m_log[0], "Mover.Speed 4");
    // Entries 1 and 2 are the two Mover attributes, whose order is not fixed, so they are sorted
    // before comparison. The entries around them are checked in place.
    std::vector<std::string> moverAttributes(m_log.begin() + 1, m_log.begin() + 3);
    std::sort(moverAttributes.begin(), moverAttributes.end());
    EXPECT_EQ(moverAttributes, (std::vector<std::string>{"Mover.break_on Deactivate", "Mover.k 2"}));
    EXPECT_EQ(m_log[3], "Sensor.Sensor near");
    EXPECT_EQ(m_log[4], "Sensor.range 5");
    // Holds because SettingsComponent passes each attribute on to ComponentBase::SetAttribute
    // after logging it; an override that only logged would lose the break_on setting.
    EXPECT_TRUE(object->GetComponents()[0]->PleaseBreakBeforeDeactivate());
}

TEST_F(PrototypeTest, AChainAppliesTheBaseFirstAndOneFactoryMakesOneComponent)
{
    // No factory is called Ghost, so that element is skipped without failing the object, and its
    // k='0' never shows up in the log.
    SealHere(m_workPath, "A.proto", "<Prototype><Shared k='1'/><Base/><Ghost k='0'/></Prototype>");
    SealHere(m_workPath, "B.proto", "<Prototype extend='A'><Shared k='2'/><Middle/><Shared j='x'/></Prototype>");
    // Only the first extend counts: C builds on B, and so on A through it.
    SealHere(m_workPath, "C.proto", "<Prototype extend='B' other='y' extend='A'><Top/><Shared k='3'/></Prototype>");
    Prototype::StaticInit();
    // This is the registry of loaded prototypes, keyed by name. The fixture has a member of the
    // same name that holds the component factories, so the qualification matters.
    ASSERT_EQ(Prototype::m_factories.size(), 3u);

    ObjectHandle handle = Prototype::CreateOne("C");
    ASSERT_TRUE(handle.Exists());
    EXPECT_EQ(handle.Get()->GetPrototypeName(), "C");
    // Creating C walks A, then B, then C. Shared is made while A is applied and keeps the first
    // place; the three later Shared elements only send further settings to that same component,
    // which gives k 1, k 2, j x and k 3 in the log.
    EXPECT_EQ(Kinds(handle.Get()), (std::vector<std::string>{"Shared", "Base", "Middle", "Top"}));
    EXPECT_EQ(m_log, (Log{"Shared.k 1", "Shared.k 2", "Shared.j x", "Shared.k 3"}));
}

TEST_F(PrototypeTest, AnUnknownBaseOrANullComponentIsPassedOver)
{
    // The prototype names this factory on both sides of Top, so a null answer is met with and
    // without a component already in the object. The setting a='1' has no component to go to and
    // leaves no log entry.
    prototest::NullFactory nothing("Nothing");
    SealHere(m_workPath, "Lonely.proto", "<Prototype extend='Missing'><Nothing a='1'/><Top t='1'/><Nothing/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle handle = Prototype::CreateOne("Lonely");
    ASSERT_TRUE(handle.Exists());
    EXPECT_EQ(Kinds(handle.Get()), (std::vector<std::string>{"Top"}));
    EXPECT_EQ(m_log, (Log{"Top.t 1"}));
}

// Fails after the object got its first component.
class ThrowingFactory : public ComponentFactoryBase
{
public:
    ThrowingFactory() : ComponentFactoryBase("Throwing") {}
    IComponent* CreateComponent(IComponentOwner*) override { throw std::runtime_error("no component today"); }
};

TEST_F(PrototypeTest, AFactoryThatThrowsLeavesNoHalfMadeObjectBehind)
{
    ThrowingFactory throwing;
    SealHere(m_workPath, "Broken.proto", "<Prototype><Top/><Throwing/></Prototype>");
    Prototype::StaticInit();
    // The exception reaches the caller unchanged. Top precedes Throwing in the file, so by then
    // the object already owns one component that has to be cleaned up.
    EXPECT_THROW(Prototype::CreateOne("Broken"), std::runtime_error);
    // Its handle is gone, so the manager deletes the object and its first component.
    EXPECT_EQ(ObjectManager::s_this->Advance(), 0u);
    EXPECT_EQ(m_log, (Log{"Top~"}));
}

// Takes and drops a handle on its object while the object is being made.
class HandleTakingFactory : public ComponentFactoryBase
{
public:
    explicit HandleTakingFactory(Log* log) : ComponentFactoryBase("HandleTaking"), m_log(log) {}
    // Follows the same steps as SettingsFactory: make the component, provide it to the owner,
    // answer it. The handle is taken in between, when the object is only partly built.
    IComponent* CreateComponent(IComponentOwner* owner) override
    {
        auto* component = new prototest::SettingsComponent(owner, "HandleTaking", m_log);
        owner->ProvideComponent(component);
        // The answered handle is a temporary and dies at the end of this statement, before
        // CreateOne has returned a handle to its caller. If this were the object's last claim, its
        // release would queue the unfinished object with the manager.
        owner->GetMyObjectHandle();
        return component;
    }

private:
    Log* m_log;
};

TEST_F(PrototypeTest, AComponentThatDropsAHandleWhileItIsMadeLeavesTheObjectAlive)
{
    HandleTakingFactory taking(&m_log);
    SealHere(m_workPath, "Shy.proto", "<Prototype><HandleTaking/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle shy = Live(Prototype::CreateOne("Shy"));
    EXPECT_TRUE(shy.IsLive());
    // A second round, so that a deletion left over from the dropped handle would show here even if
    // the first round had not carried it out.
    ObjectManager::s_this->Advance();
    EXPECT_TRUE(shy.IsLive());
}

TEST_F(PrototypeTest, AnExtendCycleEndsTheChainWithEachPrototypeOnce)
{
    SealHere(m_workPath, "Ping.proto", "<Prototype extend='Pong'><Base p='ping'/></Prototype>");
    SealHere(m_workPath, "Pong.proto", "<Prototype extend='Ping'><Top p='pong'/></Prototype>");
    SealHere(m_workPath, "Self.proto", "<Prototype extend='Self'><Middle/></Prototype>");
    Prototype::StaticInit();

    ObjectHandle ping = Prototype::CreateOne("Ping");
    ASSERT_TRUE(ping.Exists());
    // The walk from Ping reaches Pong and stops when Pong points back to Ping. The base is applied
    // first, so Pong's Top precedes Ping's own Base. Self is the shortest such cycle and yields
    // its single component once.
    EXPECT_EQ(Kinds(ping.Get()), (std::vector<std::string>{"Top", "Base"}));
    EXPECT_EQ(m_log, (Log{"Top.p pong", "Base.p ping"}));
    ObjectHandle self = Prototype::CreateOne("Self");
    EXPECT_EQ(Kinds(self.Get()), (std::vector<std::string>{"Middle"}));
}

TEST_F(PrototypeTest, TheFirstFolderKeepsADuplicateNameAndASecondLoadAddsNothing)
{
    const std::string first = Folder("first");
    const std::string second = Folder("second");
    SealHere(first, "Twin.proto", "<Prototype><Base from='first'/></Prototype>");
    SealHere(second, "Twin.proto", "<Prototype><Base from='second'/></Prototype>");
    SealHere(second, "Other.proto", "<Prototype/>");
    Prototype::StaticInit(std::vector<std::string>{first, second});
    Prototype* twin = Prototype::Find("Twin");
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->GetPath(), first + "/Twin.proto");
    EXPECT_NE(Prototype::Find("Other"), nullptr);

    // Loading again reads every file again; the names are taken, so the new ones are
    // released (the leak check sees it) and the registered ones stay.
    Prototype::StaticInit(std::vector<std::string>{second, first});
    EXPECT_EQ(Prototype::Find("Twin"), twin);
    EXPECT_EQ(Prototype::m_factories.size(), 2u);
    Prototype::CreateOne("Twin");
    // The handle from CreateOne was dropped at once, yet no "Base~" is expected: the object waits
    // for a later Advance to be deleted.
    EXPECT_EQ(m_log, (Log{"Base.from first"}));

    Prototype::StaticShutdown();
    EXPECT_EQ(Prototype::Find("Twin"), nullptr);
    EXPECT_TRUE(Prototype::m_factories.empty());
}

TEST_F(PrototypeTest, ReleasingAPrototypeThatLostItsNameLeavesTheWinnerRegistered)
{
    SealHere(m_workPath, "Twin.proto", "<Prototype/>");
    Prototype::StaticInit();
    Prototype* winner = Prototype::Find("Twin");
    ASSERT_NE(winner, nullptr);
    {
        // Built directly, without the builder, under a name that is already taken. Its destructor
        // runs at the closing brace and must not remove the registry entry merely because the name
        // matches, or the winner would become unreachable.
        Prototype loser("Twin", m_workPath + "/Twin.proto", c_key);
    }
    EXPECT_EQ(Prototype::Find("Twin"), winner);
}

TEST_F(PrototypeTest, FilesThatDoNotLoadArePassedOverWhileTheirNeighboursLoad)
{
    const std::string folder = Folder("repo");
    SealHere(folder, "Good.proto", "<Prototype><Top/></Prototype>");
    SealHere(folder, "Tampered.proto", "<Prototype><Top/></Prototype>");
    std::string tampered = vektest::ReadFile(folder + "/Tampered.proto");
    // Flipping one bit in the middle is certain to change the byte and keeps the file's length, so
    // the file can be turned down only for its content.
    tampered[tampered.size() / 2] ^= 0x20;
    WriteFile(folder + "/Tampered.proto", tampered);
    const std::string otherKey = m_workPath + "/other.pvk";
    WriteFile(otherKey, "another key");
    // Same XML as Good.proto and sealed in the same way; the key is the one difference.
    Seal(otherKey, folder, "OtherKey.proto", "<Prototype><Top/></Prototype>");
    WriteFile(folder + "/Short.proto", "abc");
    WriteFile(folder + "/Empty.proto", "");
    // The tool refuses malformed XML, so this one is sealed here.
    std::string malformed = "<Prototype><Top a='1></Prototype>";
    Crypt_AES_256(c_key).EncryptInPlace(malformed, 0);
    WriteFile(folder + "/Malformed.proto", malformed);
    WriteFile(folder + "/Plain.proto", "<Prototype><Top/></Prototype>");
    std::filesystem::create_directories(folder + "/Folder.proto");

    Prototype::StaticInit(folder);
    EXPECT_NE(Prototype::Find("Good"), nullptr);
    for (const char* name : {"Tampered", "OtherKey", "Short", "Empty", "Malformed", "Plain", "Folder"})
        EXPECT_EQ(Prototype::Find(name), nullptr) << name;
    // The count closes a gap in the name checks above: a bad file registered under some unexpected
    // name would raise it to 2.
    EXPECT_EQ(Prototype::m_factories.size(), 1u);
}

TEST_F(PrototypeTest, AFileThatDoesNotExistIsPassedOver)
{
    // The builder is called directly because a search of a folder would never hand it a file that
    // is not there.
    PrototypeBuilder builder(c_key);
    EXPECT_FALSE(builder.GotFile(m_workPath + "/absent/Gone.proto", "Gone.proto"));
    EXPECT_EQ(Prototype::Find("Gone"), nullptr);
}

// A found file that cannot be read whole fails its load as unreadable, before any
// decryption: none of these is read, by root either.
TEST_F(PrototypeTest, AFileThatCannotBeReadIsPassedOverAsUnreadable)
{
    std::filesystem::create_directories(m_workPath + "/Folder.proto");
    vektest::MakeFifo(m_workPath + "/Fifo.proto");
    SealHere(m_workPath, "Locked.proto", "<Prototype/>");
    // Permissions are removed after sealing, so the content is valid and reading it is the one
    // thing that can fail.
    ASSERT_EQ(chmod((m_workPath + "/Locked.proto").c_str(), 0), 0);
    // A plain open of a FIFO for reading waits until a writer appears. The releaser lives to the
    // end of the test because the loop tries the same FIFO twice, through the constructor and
    // through the builder.
    const vektest::FifoReleaser releaser(m_workPath + "/Fifo.proto");

    struct Case
    {
        const char* name;
        bool runs;
    };
    // Root reads a file whatever its permissions.
    const Case cases[] = {{"Folder", true}, {"Fifo", true}, {"Locked", geteuid() != 0}};
    for (const Case& testCase : cases)
    {
        if (!testCase.runs)
            continue;
        const std::string fileName = std::string(testCase.name) + ".proto";
        const std::string path = m_workPath + "/" + fileName;
        try
        {
            // The constructor reports the failure by throwing, and the exact text separates a read
            // failure from a later decryption or parse failure. Through the builder the same file
            // must not throw; GotFile answers false instead.
            Prototype prototype(testCase.name, path, c_key);
            ADD_FAILURE() << testCase.name << ": loaded";
        }
        catch (const std::runtime_error& failure)
        {
            EXPECT_STREQ(failure.what(), "the prototype file cannot be read") << testCase.name;
        }
        PrototypeBuilder builder(c_key);
        EXPECT_FALSE(builder.GotFile(path, fileName)) << testCase.name;
        EXPECT_EQ(Prototype::Find(testCase.name), nullptr) << testCase.name;
    }
}

// A key is read only from a regular file of at most 1 MiB. Each prototype is sealed with
// the key that a reader without one of these rules would take from the key file (the
// empty text from a FIFO, the bound's worth of zeros from /dev/zero, the whole or the
// first MiB of a longer file), so that such a reader loads it.
TEST_F(PrototypeTest, AKeyFileThatIsNotABoundedRegularFileIsNoKey)
{
    const size_t bound = size_t(1) << 20;
    const std::string longKey(bound + 1, 'k');
    const std::string repo = Folder("repo");
    // The position in this list becomes the number in the file name. Sealed4 belongs to the last
    // entry, exactly 1 MiB of 'k', which is also the content of largest.pvk and the one key that a
    // case below may load.
    const std::string keys[] = {"", std::string(bound, '\0'), std::string(bound + 1, '\0'), longKey,
                                longKey.substr(0, bound)};
    for (size_t index = 0; index < sizeof keys / sizeof keys[0]; ++index)
    {
        std::string sealed = "<Prototype><Top/></Prototype>";
        Crypt_AES_256(keys[index]).EncryptInPlace(sealed, 0);
        WriteFile(repo + "/Sealed" + std::to_string(index) + ".proto", sealed);
    }
    const std::string keyPath = m_workPath + "/key.pvk";
    WriteFile(m_workPath + "/long.pvk", longKey);
    WriteFile(m_workPath + "/largest.pvk", longKey.substr(0, bound));

    struct Case
    {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; what they need
        // comes in as arguments. They return void, which the ASSERT inside one of them requires.
        void (*make)(const std::string& keyPath, const std::string& folder);
        bool loads;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& path, const std::string&) { vektest::MakeFifo(path); }, false},
        {"a link to /dev/zero", [](const std::string& path, const std::string&) { vektest::LinkToDevZero(path); },
         false},
        {"a file one byte over 1 MiB",
         [](const std::string& path, const std::string& folder) {
             std::filesystem::copy_file(folder + "/long.pvk", path);
         },
         false},
        // A key kept elsewhere and linked into the working folder is legitimate.
        {"a link to a file of exactly 1 MiB",
         [](const std::string& path, const std::string& folder) {
             ASSERT_EQ(symlink((folder + "/largest.pvk").c_str(), path.c_str()), 0);
         },
         true},
    };
    for (const Case& testCase : cases)
    {
        // Clears the key file of SetUp or of the previous case, since creating a FIFO, a copy or a
        // link fails on an existing path. For a link this removes the link and not its target, so
        // largest.pvk survives.
        std::filesystem::remove(keyPath);
        testCase.make(keyPath, m_workPath);
        std::optional<vektest::FifoReleaser> releaser;
        struct stat info = {};
        // lstat does not follow links, so only a FIFO at the path itself gets a releaser. The
        // optional keeps it alive to the end of the round, past the StaticInit call that would
        // meet the FIFO.
        if (lstat(keyPath.c_str(), &info) == 0 && S_ISFIFO(info.st_mode))
            releaser.emplace(keyPath);
        Prototype::StaticInit(repo);
        // The whole list of names is compared, so a failure shows which key was taken: for the
        // file one byte over the bound, Sealed3 would mean it was read whole and Sealed4 that it
        // was cut at 1 MiB.
        std::vector<std::string> loaded;
        for (const auto& entry : Prototype::m_factories)
            loaded.push_back(entry.first);
        EXPECT_EQ(loaded, testCase.loads ? std::vector<std::string>{"Sealed4"} : std::vector<std::string>{})
            << testCase.what;
        // Each case needs an empty registry; a prototype loaded by one case would otherwise count
        // for the next.
        Prototype::StaticShutdown();
    }
}

TEST_F(PrototypeTest, TheNameIsTheFileNameUpToItsLastFullStop)
{
    SealHere(m_workPath, "a.b.proto", "<Prototype><Top/></Prototype>");
    SealHere(m_workPath, ".proto", "<Prototype><Base/></Prototype>");
    // Not a prototype element: well-formed, so registered, without components.
    SealHere(m_workPath, "Bare.proto", "<Other><Top/></Other><prototype><Top/></prototype>");
    SealHere(m_workPath, "Second.proto", "<Other/><Prototype extend='a.b'><Base/></Prototype><Prototype><Top/></Prototype>");
    // The content is a valid sealed prototype, so the ending of the file name alone keeps it out.
    SealHere(m_workPath, "notes.txt", "<Prototype/>");
    Prototype::StaticInit();

    ASSERT_NE(Prototype::Find("a.b"), nullptr);
    ASSERT_NE(Prototype::Find(""), nullptr);
    EXPECT_EQ(Prototype::Find("a"), nullptr);
    // Names are matched with their case, here and in the lookup of "part" further down.
    EXPECT_EQ(Prototype::Find("A.B"), nullptr);
    EXPECT_EQ(Prototype::Find("notes"), nullptr);
    // The temporary handle lives until the end of the full expression, so the object is still
    // claimed while Kinds walks its components.
    EXPECT_EQ(Kinds(Prototype::CreateOne("").Get()), (std::vector<std::string>{"Base"}));
    Prototype* bare = Prototype::Find("Bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->GetComponents().empty());
    EXPECT_EQ(Kinds(Prototype::CreateOne("Bare").Get()), std::vector<std::string>{});
    Prototype* second = Prototype::Find("Second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetExtend(), "a.b");
    // Top comes from the base a.b and is applied first; Base comes from the file itself, whose
    // prototype element is found although another element stands before it.
    EXPECT_EQ(Kinds(Prototype::CreateOne("Second").Get()), (std::vector<std::string>{"Top", "Base"}));
}

TEST_F(PrototypeTest, TextInsideThePrototypeGivesAnEntryWithAnEmptyName)
{
    SealHere(m_workPath, "Texty.proto", "<Prototype>word<Top>inner</Top><![CDATA[x]]></Prototype>");
    Prototype::StaticInit();
    Prototype* texty = Prototype::Find("Texty");
    ASSERT_NE(texty, nullptr);
    std::vector<std::string> names;
    for (const ComponentSpec& spec : texty->GetComponents())
        names.push_back(spec.name);
    // Plain text and CDATA each become an entry of their own, so code that walks GetComponents
    // must expect entries without a name. Text inside a component likewise becomes a property with
    // an empty name.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Top", ""}));
    EXPECT_EQ(texty->GetComponents()[1].properties.count(""), 1u);
}

TEST_F(PrototypeTest, TheWorkingFolderIsSearchedFirstAndStaysInTheList)
{
    const std::string other = Folder("other");
    SealHere(m_workPath, "Twin.proto", "<Prototype><Base from='work'/></Prototype>");
    SealHere(other, "Twin.proto", "<Prototype><Base from='other'/></Prototype>");
    SealHere(other, "Extra.proto", "<Prototype/>");

    Prototype::StaticInit();
    // StaticInit without arguments puts the working folder into the list when the list is empty,
    // and the entry stays there for later calls.
    EXPECT_EQ(Prototype::s_prototypeRepos, std::vector<std::string>{m_workPath});
    EXPECT_EQ(Prototype::Find("Extra"), nullptr);

    Prototype::AddRepo(other);
    // The shutdown drops the loaded prototypes but not the folders. The next StaticInit thus
    // starts with an empty registry and searches the working folder, then the added one, which
    // decides who gets the name Twin.
    Prototype::StaticShutdown();
    Prototype::StaticInit();
    EXPECT_EQ(Prototype::s_prototypeRepos, (std::vector<std::string>{m_workPath, other}));
    ASSERT_NE(Prototype::Find("Twin"), nullptr);
    EXPECT_EQ(Prototype::Find("Twin")->GetPath(), m_workPath + "/Twin.proto");
    EXPECT_NE(Prototype::Find("Extra"), nullptr);
}

TEST_F(PrototypeTest, AddedFoldersAreSearchedInOrderWithoutTheWorkingFolder)
{
    const std::string first = Folder("first");
    const std::string second = Folder("second");
    SealHere(m_workPath, "Work.proto", "<Prototype/>");
    SealHere(first, "Twin.proto", "<Prototype/>");
    SealHere(second, "Twin.proto", "<Prototype/>");
    Prototype::AddRepo(first);
    Prototype::AddRepo(second);
    Prototype::StaticInit();
    // With folders already in the list the working folder is not added, so Work is not found. The
    // key is nevertheless read from the working folder, as neither of these two holds a key file.
    EXPECT_EQ(Prototype::s_prototypeRepos, (std::vector<std::string>{first, second}));
    ASSERT_NE(Prototype::Find("Twin"), nullptr);
    EXPECT_EQ(Prototype::Find("Twin")->GetPath(), first + "/Twin.proto");
    EXPECT_EQ(Prototype::Find("Work"), nullptr);
}

TEST_F(PrototypeTest, TheFolderFormsSearchOnlyTheirFoldersAndLeaveTheListAlone)
{
    const std::string first = Folder("first");
    const std::string second = Folder("second");
    SealHere(m_workPath, "Work.proto", "<Prototype/>");
    SealHere(first, "One.proto", "<Prototype/>");
    SealHere(second, "Two.proto", "<Prototype/>");

    Prototype::StaticInit(first);
    EXPECT_TRUE(Prototype::s_prototypeRepos.empty());
    EXPECT_NE(Prototype::Find("One"), nullptr);
    EXPECT_EQ(Prototype::Find("Work"), nullptr);

    Prototype::AddRepo(first);
    // The list holds the first folder at this point, yet the call searches just the folder it is
    // given, and the list is the same afterwards.
    Prototype::StaticInit(std::vector<std::string>{second});
    EXPECT_EQ(Prototype::s_prototypeRepos, std::vector<std::string>{first});
    EXPECT_NE(Prototype::Find("Two"), nullptr);
    EXPECT_EQ(Prototype::Find("Work"), nullptr);
}

TEST_F(PrototypeTest, WithoutAKeyFileNothingLoadsButTheWorkingFolderIsStillAdded)
{
    SealHere(m_workPath, "Locked.proto", "<Prototype/>");
    // Removed after sealing, because the tool needs the key file. The prototype itself is
    // therefore valid and the missing key alone keeps it from loading.
    std::filesystem::remove(m_workPath + "/key.pvk");
    Prototype::StaticInit();
    EXPECT_EQ(Prototype::s_prototypeRepos, std::vector<std::string>{m_workPath});
    Prototype::StaticInit(m_workPath);
    EXPECT_TRUE(Prototype::m_factories.empty());

    // A folder where the key file should be is no key either.
    std::filesystem::create_directories(m_workPath + "/key.pvk");
    Prototype::StaticInit();
    EXPECT_TRUE(Prototype::m_factories.empty());
}

TEST_F(PrototypeTest, AnEmptyKeyFileIsAKeyLikeAnyOther)
{
    // Written before SealHere, which passes the key file to the tool, so that sealing and loading
    // use the same content. In contrast to a missing key file, one without content does not stop
    // the load.
    WriteFile(m_workPath + "/key.pvk", "");
    SealHere(m_workPath, "Open.proto", "<Prototype><Top/></Prototype>");
    Prototype::StaticInit();
    EXPECT_NE(Prototype::Find("Open"), nullptr);
}

TEST_F(PrototypeTest, ObjectsJoinTheirParentOrAnswerTheirOwner)
{
    SealHere(m_workPath, "Part.proto", "<Prototype><Top/></Prototype>");
    Prototype::StaticInit();

    ObjectHandle parent = Prototype::CreateOne("Part");
    ObjectHandle child = Prototype::CreateOne("Part", parent);
    ASSERT_TRUE(child.Exists());
    EXPECT_EQ(child.Get()->GetParentObject(), parent.Get());
    EXPECT_EQ(child.Get()->GetParent(), static_cast<IComponentOwner*>(parent.Get()));
    EXPECT_TRUE(parent.Get()->HasChildren());
    // An empty parent handle is accepted and gives an object without a parent.
    EXPECT_EQ(Prototype::Find("Part")->CreateOne(ObjectHandle()).Get()->GetParent(), nullptr);

    // The test owns this object through the unique_ptr. It takes an id from the manager but is not
    // in the manager's count, which is why 0 objects can be left at the end while it still exists.
    std::unique_ptr<Object> owner(objtest::NewObject("Owner"));
    ObjectHandle owned = Prototype::CreateOne(owner.get(), "Part");
    ASSERT_TRUE(owned.Exists());
    EXPECT_EQ(owned.Get()->GetParent(), static_cast<IComponentOwner*>(owner.get()));
    // The owner form sets the owner and no parent object, even though the owner is itself an
    // Object here. With a parent handle, as for the child above, both are set.
    EXPECT_EQ(owned.Get()->GetParentObject(), nullptr);
    EXPECT_EQ(owned.Get()->GetState(), Object::eCustomizing);
    EXPECT_EQ(Kinds(Prototype::Find("Part")->Create(owner.get()).Get()), std::vector<std::string>{"Top"});

    // An unknown name gives an empty handle and no exception in each of these forms, so callers
    // have to check Exists before they use Get.
    EXPECT_FALSE(Prototype::CreateOne("part").Exists());
    EXPECT_FALSE(Prototype::CreateOne("Nobody", parent).Exists());
    EXPECT_FALSE(Prototype::CreateOne(owner.get(), "Nobody").Exists());
    // Drained here, while the owner still lives.
    parent = child = owned = ObjectHandle();
    // Without this drain the owned objects would be deleted by the fixture's manager after the
    // test body, when the owner is gone. The limit of 20 rounds turns an object that never goes
    // away into a failed check instead of an endless loop.
    for (int round = 0; round < 20 && ObjectManager::s_this->Advance() != 0; ++round)
    {
    }
    EXPECT_EQ(ObjectManager::s_this->NumObjectsLeft(), 0u);
}

TEST_F(PrototypeTest, ObjectsFromPrototypesGoLiveAndAreDeletedByTheManager)
{
    // Base names a prototype here and has nothing to do with the component factory Base from
    // SetUp: prototype names and component names are looked up separately.
    SealHere(m_workPath, "Base.proto", "<Prototype><Shared/></Prototype>");
    SealHere(m_workPath, "Unit.proto", "<Prototype extend='Base'><Top/></Prototype>");
    Prototype::StaticInit();

    ObjectHandle unit = Live(Prototype::CreateOne("Unit"));
    EXPECT_TRUE(unit.IsLive());
    ObjectHandle part = Prototype::CreateOne("Base", unit);
    part.CustomizationComplete();
    ObjectManager::s_this->Advance();
    EXPECT_TRUE(part.IsLive());

    // The prototypes may go first: the objects do not refer to them.
    Prototype::StaticShutdown();
    m_log.clear();
    part = ObjectHandle();
    // The test still holds its handle on unit throughout the loop, so a requested deactivation
    // ends in deletion even while a handle exists. The part goes because its last handle was
    // dropped just before.
    unit.RequestDeactivation();
    int rounds = 0;
    while (ObjectManager::s_this->Advance() != 0 && ++rounds < 20)
    {
    }
    EXPECT_EQ(ObjectManager::s_this->NumObjectsLeft(), 0u);
    // Sorted because the order in which the two objects are deleted is not part of the check. One
    // "Shared~" comes from the part, the other together with "Top~" from unit, which got Shared
    // from its base.
    std::sort(m_log.begin(), m_log.end());
    EXPECT_EQ(m_log, (Log{"Shared~", "Shared~", "Top~"}));
}
} // namespace
