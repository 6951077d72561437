/*
 * Checks the two id counters that tray icons share within a process, the icon table of a tray, and
 * the routing of menu clicks to callbacks. AddMenuItem does not hand its id to these tests, so
 * they work it out from the static counter s_menuUidBase and confirm it by sending the click.
 * Other tests in the process move the counters too; exact starting numbers are therefore checked
 * in a probe process, and here the bounds are lower ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <vekOS/vekOsTrayIcon.h>

#include "ProbeProcess.h"

namespace
{
// Trays are given its address, so a recorder has to live until the last click is sent.
struct ClickRecorder : vekOsTrayIcon::IMenuCallback
{
    void OnMenuItemClicked(int64_t id) override { m_clicks.push_back(id); }
    std::vector<int64_t> m_clicks;
};

TEST(TrayIcon, IdsCountFromTheStartOfAProcess)
{
    const auto result = vektest::RunChild({VEK_OS_PROBE, "tray"}, {});
    EXPECT_EQ(result.exitCode, 0);
    // The probe sends both menu ids to both trays. One line for each id shows that a tray ignores
    // an item belonging to the other.
    EXPECT_EQ(result.output, "3001 3002\n5001:first\n5002:second\n");
}

TEST(TrayIcon, IdsStayUniqueAcrossThreads)
{
    constexpr int c_threads = 4, c_perThread = 50;
    // Sized before the threads start and indexed by thread number, so no two threads touch the
    // same inner vector and no lock is needed.
    std::vector<std::vector<int64_t>> trayIds(c_threads);
    std::vector<ClickRecorder> recorders(c_threads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < c_threads; ++thread)
        threads.emplace_back([&, thread] {
            for (int index = 0; index < c_perThread; ++index)
            {
                vekOsTrayIcon tray;
                trayIds[thread].push_back(tray.GetUid());
                tray.AddMenuItem("item", &recorders[thread]);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<int64_t> unique;
    for (const auto& ids : trayIds)
        unique.insert(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), size_t(c_threads * c_perThread));
    EXPECT_GE(*unique.begin(), 3001);

    // The menu ids given out meanwhile were all distinct: the next one is above them all.
    vekOsTrayIcon tray;
    ClickRecorder recorder;
    tray.AddMenuItem("probe", &recorder);
    // The counter has already moved past the newest item, hence the minus one: after the first
    // item of a process it stands at 1, and 1 - 1 + 5001 is 5001.
    const int64_t next = vekOsTrayIcon::s_menuUidBase.load() - 1 + 5001;
    tray.HandleMenuClick(static_cast<long>(next));
    ASSERT_EQ(recorder.m_clicks, std::vector<int64_t>{next});
    // The threads added 200 items before this one, so its id is at least 5201.
    EXPECT_GE(next, 5001 + c_threads * c_perThread);
}

TEST(TrayIcon, IconNamesIgnoreLetterCase)
{
    vekOsTrayIcon tray;
    int first = 0, second = 0;
    EXPECT_EQ(tray.GetIconData("Main"), nullptr);
    tray.AddIcon("Main", &first, "First tip");
    vekOsTrayIcon::IconData* data = tray.GetIconData("MAIN");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, tray.GetIconData("main"));
    EXPECT_EQ(data->m_handle, &first);
    EXPECT_EQ(data->m_tooltip, "First tip");
    // The pointer taken above is used again after this call, which holds because the entry is
    // replaced in place.
    tray.AddIcon("main", &second, "Second tip");
    EXPECT_EQ(tray.GetIconData("Main"), data) << "replaced in place, no second entry";
    EXPECT_EQ(data->m_handle, &second);
    EXPECT_EQ(data->m_tooltip, "Second tip");
    EXPECT_EQ(tray.GetIconData("other"), nullptr);
}

TEST(TrayIcon, MenuClickReachesOnlyItsCallback)
{
    vekOsTrayIcon tray;
    ClickRecorder open, quit;
    tray.AddMenuItem("Open", &open);
    // Read before the next item is added, since that moves the counter on. No other thread adds
    // items here, so Quit gets the following number.
    const int64_t openId = vekOsTrayIcon::s_menuUidBase.load() - 1 + 5001;
    tray.AddMenuItem("Quit", &quit);
    tray.AddMenuItem("Nothing", nullptr);
    const int64_t quitId = openId + 1;
    // Neither an id that was never given out nor an item with a null callback may reach a recorder
    // or crash.
    tray.HandleMenuClick(static_cast<long>(quitId + 100));
    tray.HandleMenuClick(static_cast<long>(quitId + 1)) /* the item without callback */;
    EXPECT_TRUE(open.m_clicks.empty());
    EXPECT_TRUE(quit.m_clicks.empty());
    tray.HandleMenuClick(static_cast<long>(quitId));
    EXPECT_TRUE(open.m_clicks.empty());
    EXPECT_EQ(quit.m_clicks, std::vector<int64_t>{quitId});
    tray.HandleMenuClick(static_cast<long>(openId));
    EXPECT_EQ(open.m_clicks, std::vector<int64_t>{openId});
}

TEST(TrayIcon, ScreenOperationsChangeNothing)
{
    vekOsTrayIcon tray;
    int image = 0;
    tray.Initialize();
    tray.UpdateIcon();
    tray.UpdateIcon("missing");
    tray.AddIcon("default", &image, "tip");
    tray.UpdateIcon();
    tray.UpdateIcon("DEFAULT");
    tray.ShowNotification("Title", "Text");
    tray.ShowNotification("Title", "Text", vekOsTrayIcon::eSystemIcon_Warning);
    tray.ShowNotification("Title", "Text", "default");
    tray.ShowNotification("Title", "Text", "missing");
    tray.ClearNotification();
    tray.Shutdown();
    // The icon entry is still there after Shutdown, with its handle and tip unchanged, and asking
    // for "missing" has created no entry.
    const vekOsTrayIcon::IconData* data = tray.GetIconData("default");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->m_handle, &image);
    EXPECT_EQ(data->m_tooltip, "tip");
    EXPECT_EQ(tray.GetIconData("missing"), nullptr);
}
} // namespace
