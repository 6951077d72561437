#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vekObject/ComponentFactory.h>
#include <vekObject/Prototype.h>

#include "RecordingComponent.h"
#include "TestSupport.h"

using objtest::HookLog;
using Log = std::vector<std::string>;

namespace
{
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary);
    file << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs protoseal and waits for it, at most 30 s; answers its exit code.
int RunTool(std::vector<std::string> words)
{
    words.insert(words.begin(), VEK_PROTOSEAL_PATH);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each component records its settings, with its label and its factory's name.
class SettingsComponent : public objtest::RecordingComponent
{
public:
    class PathProperty : public IPropertyBase
    {
    public:
        explicit PathProperty(SettingsComponent* owner) : m_owner(owner) {}
        void ReadFromNode(XmlNode<char>* node) override
        {
            m_owner->m_log->Add(std::string(m_owner->GetTypeName()) + " Path=" +
                                std::string(node->Value(), node->ValueLen()));
        }
        SettingsComponent* m_owner;
    };

    SettingsComponent(IComponentOwner* owner, HookLog* log, const char* typeName)
        : RecordingComponent(owner, typeName, nullptr, typeName), m_log(log), m_path(this)
    {
        Register("Path", &m_path);
    }
    void SetAttribute(const std::string& name, const std::string& value) override
    {
        m_log->Add(std::string(GetTypeName()) + " " + name + "=" + value);
    }

    HookLog* m_log;
    PathProperty m_path;
};

class SettingsFactory : public ComponentFactoryBase
{
public:
    SettingsFactory(const char* name, HookLog* log) : ComponentFactoryBase(name), m_log(log) {}
    IComponent* CreateComponent(IComponentOwner* owner) override
    {
        auto* component = new SettingsComponent(owner, m_log, GetName());
        owner->ProvideComponent(component);
        return component;
    }
    HookLog* m_log;
};

class NullFactory : public ComponentFactoryBase
{
public:
    NullFactory() : ComponentFactoryBase("Null") {}
    IComponent* CreateComponent(IComponentOwner*) override { return nullptr; }
};

class PrototypeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ObjectManager::StaticInit();
        m_oldFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_work.Path());
        std::random_device random;
        std::string key;
        for (int index = 0; index < 32; ++index)
            key += char(random());
        WriteFile(m_work / "key.pvk", key);
    }
    void TearDown() override
    {
        Prototype::StaticShutdown();
        Prototype::s_prototypeRepos.clear();
        for (int round = 0; round < 100 && ObjectManager::s_this->Advance() != 0; ++round)
        {
        }
        ObjectManager::StaticShutdown();
        std::filesystem::current_path(m_oldFolder);
    }

    // Seals the XML into the path with the working folder's key (or the one given).
    void Seal(const std::string& path, const std::string& xml, const std::string& keyPath = "")
    {
        const std::string plain = m_plain / "plain.xml";
        WriteFile(plain, xml);
        ASSERT_EQ(0, RunTool({"seal", "--key", keyPath.empty() ? m_work / "key.pvk" : keyPath, "--in", plain,
                              "--out", path}));
    }

    std::string Folder(const std::string& name)
    {
        const std::string path = m_work / name;
        std::filesystem::create_directories(path);
        return path;
    }

    Object* ObjectOf(const ObjectHandle& handle) { return handle.Get(); }

    HookLog m_log;
    SettingsFactory m_mover{"Mover", &m_log};
    SettingsFactory m_sensor{"Sensor", &m_log};
    SettingsFactory m_brain{"Brain", &m_log};
    NullFactory m_null;
    vektest::TempFolder m_work;
    vektest::TempFolder m_plain;
    std::filesystem::path m_oldFolder;
};

TEST_F(PrototypeTest, APrototypeGivesItsComponentsTheirAttributesAndProperties)
{
    Seal(m_work / "Walker.proto", "<?xml version='1.0'?>\n<Prototype>\n"
                                  "  <Mover speed='1' speed='2' break_on='Deactivate'><Path>a b</Path></Mover>\n"
                                  "  <Sensor range='5'><Path>first</Path><Path>second</Path></Sensor>\n"
                                  "</Prototype>\n");
    Prototype::StaticInit();
    Prototype* walker = Prototype::Find("Walker");
    ASSERT_NE(nullptr, walker);
    EXPECT_EQ(2u, walker->GetComponents().size());
    ObjectHandle handle = Prototype::CreateOne("Walker");
    ASSERT_TRUE(handle.Exists());
    EXPECT_EQ(Object::eCustomizing, ObjectOf(handle)->GetState());
    EXPECT_EQ("Walker", ObjectOf(handle)->GetPrototypeName());
    Log log = m_log.Take();
    std::sort(log.begin(), log.begin() + 3);
    EXPECT_EQ((Log{"Mover Path=a b", "Mover break_on=Deactivate", "Mover speed=2", "Sensor Path=second",
                   "Sensor range=5"}),
              log);
    ASSERT_EQ(2u, ObjectOf(handle)->GetComponents().size());
    EXPECT_STREQ("Mover", ObjectOf(handle)->GetComponents()[0]->GetTypeName());
}

TEST_F(PrototypeTest, AThreeLevelChainAppliesTheBaseFirstAndSharesOneComponentPerFactory)
{
    Seal(m_work / "Base.proto", "<Prototype><Mover k='1'/><Sensor s='base'/></Prototype>");
    Seal(m_work / "Middle.proto", "<Prototype extend='Base'><Mover k='2'/><Brain b='m'/></Prototype>");
    Seal(m_work / "Top.proto", "<Prototype extend='Middle'><Mover k='3'/><Unknown x='1'/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle handle = Prototype::CreateOne("Top");
    ASSERT_TRUE(handle.Exists());
    EXPECT_EQ((Log{"Mover k=1", "Sensor s=base", "Mover k=2", "Brain b=m", "Mover k=3"}), m_log.Take());
    const auto& components = ObjectOf(handle)->GetComponents();
    ASSERT_EQ(3u, components.size());
    EXPECT_STREQ("Mover", components[0]->GetTypeName());
    EXPECT_STREQ("Sensor", components[1]->GetTypeName());
    EXPECT_STREQ("Brain", components[2]->GetTypeName());
    EXPECT_EQ("Top", ObjectOf(handle)->GetPrototypeName());
}

TEST_F(PrototypeTest, AnUnknownFactoryIsPassedOverAndNotMarkedDoneAndANullComponentIsPassedOver)
{
    // The first Sensor entry has no factory yet; the base's Null gives no component.
    Seal(m_work / "Base.proto", "<Prototype><Null n='1'/><Late a='1'/></Prototype>");
    Seal(m_work / "Top.proto", "<Prototype extend='Base'><Null n='2'/><Mover m='1'/></Prototype>");
    Prototype::StaticInit();
    SettingsFactory late("Late", &m_log);
    ObjectHandle handle = Prototype::CreateOne("Top");
    EXPECT_EQ((Log{"Late a=1", "Mover m=1"}), m_log.Take());
    EXPECT_EQ(2u, ObjectOf(handle)->GetComponents().size());
    handle = ObjectHandle();
    ObjectManager::s_this->Advance();
}

TEST_F(PrototypeTest, AnUnknownExtendOrACycleEndsTheChain)
{
    Seal(m_work / "Lonely.proto", "<Prototype extend='Nowhere'><Mover k='own'/></Prototype>");
    Seal(m_work / "A.proto", "<Prototype extend='B'><Mover k='a'/></Prototype>");
    Seal(m_work / "B.proto", "<Prototype extend='A'><Sensor k='b'/></Prototype>");
    Seal(m_work / "Self.proto", "<Prototype extend='Self'><Brain k='self'/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle lonely = Prototype::CreateOne("Lonely");
    EXPECT_EQ((Log{"Mover k=own"}), m_log.Take());
    ObjectHandle a = Prototype::CreateOne("A");
    EXPECT_EQ((Log{"Sensor k=b", "Mover k=a"}), m_log.Take());
    ObjectHandle self = Prototype::CreateOne("Self");
    EXPECT_EQ((Log{"Brain k=self"}), m_log.Take());
}

TEST_F(PrototypeTest, TheFirstFolderKeepsADuplicateNameAndTheSecondIsFreed)
{
    const std::string first = Folder("first"), second = Folder("second");
    Seal(first + "/Same.proto", "<Prototype><Mover from='first'/></Prototype>");
    Seal(second + "/Same.proto", "<Prototype><Mover from='second'/></Prototype>");
    Prototype::StaticInit(std::vector<std::string>{first, second});
    ASSERT_NE(nullptr, Prototype::Find("Same"));
    EXPECT_EQ(first + "/Same.proto", Prototype::Find("Same")->GetPath());
    // Searching again registers nothing new; the copies are freed and the first stays.
    Prototype::StaticInit(second);
    Prototype::StaticInit(first);
    EXPECT_EQ(first + "/Same.proto", Prototype::Find("Same")->GetPath());
    EXPECT_EQ(1u, Prototype::m_factories.size());
    ObjectHandle handle = Prototype::CreateOne("Same");
    EXPECT_EQ((Log{"Mover from=first"}), m_log.Take());
}

TEST_F(PrototypeTest, FilesThatFailToLoadArePassedOverWhileTheirNeighboursLoad)
{
    Seal(m_work / "Good1.proto", "<Prototype><Mover/></Prototype>");
    Seal(m_work / "Good2.proto", "<Prototype><Sensor/></Prototype>");
    Seal(m_work / "Malformed.proto", "<Prototype><Mover></Prototype");
    const std::string otherKey = m_plain / "other.pvk";
    WriteFile(otherKey, "another key");
    Seal(m_work / "OtherKey.proto", "<Prototype><Mover/></Prototype>", otherKey);
    Seal(m_work / "Tampered.proto", "<Prototype><Mover/></Prototype>");
    std::string tampered = ReadFile(m_work / "Tampered.proto");
    tampered[tampered.size() / 2] ^= 0x01;
    WriteFile(m_work / "Tampered.proto", tampered);
    WriteFile(m_work / "Short.proto", "abc");
    WriteFile(m_work / "Plain.proto", "<Prototype><Mover/></Prototype>");
    const bool root = geteuid() == 0;
    if (!root)
    {
        Seal(m_work / "Locked.proto", "<Prototype><Mover/></Prototype>");
        chmod((m_work / "Locked.proto").c_str(), 0);
    }
    Prototype::StaticInit();
    EXPECT_NE(nullptr, Prototype::Find("Good1"));
    EXPECT_NE(nullptr, Prototype::Find("Good2"));
    for (const char* name : {"Malformed", "OtherKey", "Tampered", "Short", "Plain", "Locked"})
        EXPECT_EQ(nullptr, Prototype::Find(name)) << name;
    EXPECT_EQ(2u, Prototype::m_factories.size());

    PrototypeBuilder builder(ReadFile(m_work / "key.pvk"));
    EXPECT_FALSE(builder.GotFile(m_work / "missing.proto", "missing.proto"));
    EXPECT_EQ(nullptr, Prototype::Find("missing"));
    EXPECT_FALSE(builder.GotFile(m_work / "Good1.proto", "Copy.proto"));
    EXPECT_NE(nullptr, Prototype::Find("Copy"));
}

TEST_F(PrototypeTest, AFileWithoutAPrototypeElementGivesAnEmptyRegisteredPrototype)
{
    Seal(m_work / "Empty.proto", "<Other><Mover/></Other>");
    Seal(m_work / "Case.proto", "<prototype><Mover/></prototype><Prototype extend='Empty'><Sensor/></Prototype>");
    Prototype::StaticInit();
    ASSERT_NE(nullptr, Prototype::Find("Empty"));
    EXPECT_TRUE(Prototype::Find("Empty")->GetComponents().empty());
    ObjectHandle handle = Prototype::CreateOne("Case");
    EXPECT_EQ((Log{}), m_log.Take());
    ASSERT_EQ(1u, ObjectOf(handle)->GetComponents().size());
    EXPECT_STREQ("Sensor", ObjectOf(handle)->GetComponents()[0]->GetTypeName());
    EXPECT_EQ("Empty", Prototype::Find("Case")->GetExtend());
}

TEST_F(PrototypeTest, ANameIsTheFileNameUpToItsLastFullStop)
{
    Seal(m_work / "a.b.proto", "<Prototype/>");
    Seal(m_work / ".proto", "<Prototype/>");
    Seal(m_work / "ignored.xml", "<Prototype/>");
    Prototype::StaticInit();
    EXPECT_NE(nullptr, Prototype::Find("a.b"));
    EXPECT_NE(nullptr, Prototype::Find(""));
    EXPECT_EQ(nullptr, Prototype::Find("a"));
    EXPECT_EQ(nullptr, Prototype::Find("ignored"));
    EXPECT_EQ(2u, Prototype::m_factories.size());
}

TEST_F(PrototypeTest, TheNoArgumentFormSearchesTheWorkingFolderFirstAndKeepsIt)
{
    const std::string extra = Folder("extra");
    Seal(m_work / "Here.proto", "<Prototype><Mover where='here'/></Prototype>");
    Seal(extra + "/Here.proto", "<Prototype><Mover where='extra'/></Prototype>");
    Seal(extra + "/There.proto", "<Prototype/>");
    Prototype::StaticInit();
    const std::string working = FileFindA::WorkingDir();
    EXPECT_EQ(std::vector<std::string>{working}, Prototype::s_prototypeRepos);
    EXPECT_EQ(nullptr, Prototype::Find("There"));
    Prototype::AddRepo(extra);
    Prototype::StaticInit();
    EXPECT_EQ((std::vector<std::string>{working, extra}), Prototype::s_prototypeRepos);
    EXPECT_NE(nullptr, Prototype::Find("There"));
    EXPECT_EQ(m_work / "Here.proto", Prototype::Find("Here")->GetPath());
}

TEST_F(PrototypeTest, TheFolderFormsSearchOnlyTheirFoldersAndLeaveTheListAlone)
{
    const std::string one = Folder("one"), two = Folder("two");
    Seal(m_work / "Working.proto", "<Prototype/>");
    Seal(one + "/One.proto", "<Prototype/>");
    Seal(two + "/Two.proto", "<Prototype/>");
    Prototype::StaticInit(one);
    EXPECT_TRUE(Prototype::s_prototypeRepos.empty());
    EXPECT_NE(nullptr, Prototype::Find("One"));
    EXPECT_EQ(nullptr, Prototype::Find("Working"));
    Prototype::AddRepo(one);
    Prototype::StaticInit(std::vector<std::string>{two});
    EXPECT_EQ(std::vector<std::string>{one}, Prototype::s_prototypeRepos);
    EXPECT_NE(nullptr, Prototype::Find("Two"));
    EXPECT_EQ(nullptr, Prototype::Find("Working"));
}

TEST_F(PrototypeTest, WithoutAKeyFileNothingLoadsButTheWorkingFolderIsStillAdded)
{
    Seal(m_work / "Any.proto", "<Prototype/>");
    std::filesystem::remove(m_work / "key.pvk");
    Prototype::StaticInit();
    Prototype::StaticInit(m_work.Path().string());
    EXPECT_TRUE(Prototype::m_factories.empty());
    EXPECT_EQ(std::vector<std::string>{FileFindA::WorkingDir()}, Prototype::s_prototypeRepos);
}

TEST_F(PrototypeTest, AnEmptyKeyFileIsAKeyLikeAnyOther)
{
    WriteFile(m_work / "key.pvk", "");
    Seal(m_work / "Any.proto", "<Prototype/>");
    Prototype::StaticInit();
    EXPECT_NE(nullptr, Prototype::Find("Any"));
}

class Owner : public Object
{
public:
    Owner() : Object("owner", 999, nullptr) {}
};

TEST_F(PrototypeTest, CreationJoinsAParentOrAnOwnerAndAnUnknownNameGivesAnEmptyHandle)
{
    Seal(m_work / "Thing.proto", "<Prototype><Mover/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle parent = Prototype::CreateOne("Thing");
    ObjectHandle child = Prototype::CreateOne("Thing", parent);
    EXPECT_EQ(ObjectOf(parent), ObjectOf(child)->GetParentObject());
    EXPECT_TRUE(ObjectOf(parent)->HasChildren());
    Owner owner;
    ObjectHandle owned = Prototype::CreateOne(&owner, "Thing");
    EXPECT_EQ(static_cast<IComponentOwner*>(&owner), ObjectOf(owned)->GetParent());
    EXPECT_EQ(nullptr, ObjectOf(owned)->GetParentObject());
    EXPECT_FALSE(Prototype::CreateOne("Nothing").Exists());
    EXPECT_FALSE(Prototype::CreateOne("Nothing", parent).Exists());
    EXPECT_FALSE(Prototype::CreateOne(&owner, "Nothing").Exists());
    EXPECT_FALSE(Prototype::CreateOne("thing").Exists());
    EXPECT_NE(ObjectOf(parent)->GetID(), ObjectOf(child)->GetID());
    owned.RequestDeactivation();
    ObjectManager::s_this->Advance();
}

TEST_F(PrototypeTest, ObjectsFromPrototypesGoLiveAndAreDeletedThroughAdvance)
{
    Seal(m_work / "Thing.proto", "<Prototype><Mover/><Sensor/></Prototype>");
    Prototype::StaticInit();
    ObjectHandle parent = Prototype::CreateOne("Thing");
    ObjectHandle child = Prototype::CreateOne("Thing", parent);
    parent.CustomizationComplete();
    child.CustomizationComplete();
    EXPECT_EQ(2u, ObjectManager::s_this->Advance());
    EXPECT_TRUE(parent.IsLive());
    EXPECT_EQ(2u, ObjectManager::s_this->Advance());
    EXPECT_TRUE(child.IsLive());
    child = ObjectHandle();
    parent = ObjectHandle();
    uint64_t left = 1;
    for (int round = 0; round < 10 && left != 0; ++round)
        left = ObjectManager::s_this->Advance();
    EXPECT_EQ(0u, left);
}

TEST_F(PrototypeTest, TheToolOpensWhatItSealedAndMakesFreshKeys)
{
    const std::string keyA = m_plain / "a.pvk", keyB = m_plain / "b.pvk";
    ASSERT_EQ(0, RunTool({"newkey", "--out", keyA}));
    ASSERT_EQ(0, RunTool({"newkey", "--out", keyB, "--bytes", "64"}));
    EXPECT_NE(0, RunTool({"newkey", "--out", keyA}));
    EXPECT_EQ(32u, ReadFile(keyA).size());
    EXPECT_EQ(64u, ReadFile(keyB).size());
    EXPECT_NE(ReadFile(keyA), ReadFile(keyB).substr(0, 32));
    struct stat info;
    ASSERT_EQ(0, stat(keyA.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    Seal(m_plain / "x.proto", "<Prototype/>", keyA);
    EXPECT_NE("<Prototype/>", ReadFile(m_plain / "x.proto"));
    ASSERT_EQ(0, RunTool({"open", "--key", keyA, "--in", m_plain / "x.proto", "--out", m_plain / "x.xml"}));
    EXPECT_EQ("<Prototype/>", ReadFile(m_plain / "x.xml"));
    EXPECT_NE(0, RunTool({"open", "--key", keyB, "--in", m_plain / "x.proto", "--out", m_plain / "y.xml"}));
    EXPECT_EQ(2, RunTool({"seal"}));
}
} // namespace
