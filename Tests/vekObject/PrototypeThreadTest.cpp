/*
 * Loads a three-level chain of encrypted prototypes, then lets four threads build objects from its
 * last link at once. The main thread does all the loading before any thread starts and all the
 * draining and shutdown after the last has joined, so only creation runs concurrently. The threads
 * share one atomic counter, which the main thread checks afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vekCrypto/Crypt_AES_256.h>
#include <vekObject/ObjectManager.h>
#include <vekObject/Prototype.h>

#include "PrototypeTestSupport.h"
#include "RecordingComponent.h"
#include "TestSupport.h"

namespace
{
// Creation only reads the registry, so several threads may make objects from one chain
// while nothing loads; the manager's sets take them in.
TEST(PrototypeThreads, SeveralThreadsMakeObjectsFromOneChainAtOnce)
{
    vektest::TempFolder folder;
    const std::string key = "thread key";
    prototest::WriteFile(folder / "key.pvk", key);
    // C extends B and B extends A. Shared stands in all three, so an object of C has four
    // components, Shared, Base, Middle and Top, not six.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"A", "<Prototype><Shared k='1'/><Base/></Prototype>"},
        {"B", "<Prototype extend='A'><Shared k='2'/><Middle/></Prototype>"},
        {"C", "<Prototype extend='B'><Shared k='3'/><Top/></Prototype>"},
    };
    Crypt_AES_256 cipher(key);
    for (const auto& file : files)
    {
        std::string text = file.second;
        cipher.EncryptInPlace(text, 0);
        prototest::WriteFile(folder / (file.first + ".proto"), text);
    }
    // The working directory belongs to the whole process, so it is changed before any thread
    // starts and put back at the end.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    // No log: the components are made on several threads.
    std::vector<std::unique_ptr<prototest::SettingsFactory>> factories;
    // The factories are declared outside the manager's block and so outlive the manager and the
    // objects it drains.
    for (const char* name : {"Shared", "Base", "Middle", "Top"})
        factories.push_back(std::make_unique<prototest::SettingsFactory>(name, nullptr));
    {
        objtest::ManagerScope manager;
        Prototype::StaticInit(folder.Path().string());
        ASSERT_EQ(Prototype::m_factories.size(), 3u);

        constexpr int c_threads = 4;
        constexpr int c_objectsEach = 100;
        std::atomic<int> complete{0};
        std::vector<std::thread> threads;
        for (int index = 0; index < c_threads; ++index)
            threads.emplace_back([&complete] {
                for (int made = 0; made < c_objectsEach; ++made)
                {
                    ObjectHandle handle = Prototype::CreateOne("C");
                    // Counts only objects that exist with the full chain, so a missing or doubled
                    // component lowers the total below 400.
                    if (handle.Exists() && handle.Get()->GetComponents().size() == 4)
                        ++complete;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(complete.load(), c_threads * c_objectsEach);
        for (int round = 0; round < 10 && manager->Advance() != 0; ++round)
        {
        }
        EXPECT_EQ(manager->NumObjectsLeft(), 0u);
        Prototype::StaticShutdown();
    }
    std::filesystem::current_path(previous);
}
} // namespace
