// The tray as a panel sees it: the real AppIndicator tray in this process, a stand-in
// StatusNotifierWatcher on a private session bus, the menu read with GetLayout and clicked with
// Event. Runs as children inside the private session (see session_rig.hpp).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "app/tray.hpp"
#include "host/gtk/tray.hpp"
#include "monitor/monitor.hpp"
#include "session_rig.hpp"
#include "sni_watcher.hpp"
#include "support/engine.hpp"
#include "syncthing/manager.hpp"
#include "window/window.hpp"

using namespace cav;
using test::MenuEntry;

namespace {

// The fake platform with the real tray: everything else only records.
struct TrayPlatform : test::FakePlatform {
  using FakePlatform::FakePlatform;
  std::unique_ptr<host::Tray> real = host::gtk::make_tray();
  host::Tray* tray() override { return real.get(); }
};

struct Rig {
  TrayPlatform platform;
  Runtime runtime{2, 2};
  std::unique_ptr<App> app;
  std::unique_ptr<test::StandInWatcher> watcher;
  std::unique_ptr<test::ItemProbe> probe;

  Rig() {
    gtk_init(nullptr, nullptr);
    app = std::make_unique<App>(platform, runtime, test::test_context());
    // The watcher owns its name before build() runs, so there is a panel to register with. The
    // address comes from Session::env() and must be set.
    watcher = std::make_unique<test::StandInWatcher>(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    // EXPECT, because GoogleTest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(watcher->wait_ready());
  }
  // Runs before the members are destroyed, while app and platform still exist for tasks that are
  // under way.
  ~Rig() { runtime.shutdown(); }

  // What the tray needs when no engine runs: the sync monitor and a window that can be shown.
  void manage_monitor_and_ready_window() {
    app->manage(std::make_shared<monitor::SyncMonitor>());
    app->manage(std::make_shared<window::WindowState>(window::LaunchMode{}))->ready = true;
  }
  // Builds the tray and waits until it registered with the watcher.
  void build() {
    auto s = app::build_tray(*app, app->get<monitor::SyncMonitor>());
    ASSERT_TRUE(s.ok()) << s.error();
    std::optional<test::StandInWatcher::Item> item;
    // The zero limit makes wait_item() return immediately: the registration needs this thread's
    // main context to turn, which a blocking wait would stop.
    ASSERT_TRUE(test::pump_until([&] { return (item = watcher->wait_item(std::chrono::milliseconds(0))).has_value(); }));
    probe = std::make_unique<test::ItemProbe>(watcher->connection(), *item);
  }
  // The menu is served by this same process on the main thread, so a synchronous call from here
  // would wait for a reply nobody can send. on_side() makes the call elsewhere and keeps the
  // context turning.
  std::vector<MenuEntry> layout() {
    std::vector<MenuEntry> out;
    test::on_side([&] { out = probe->layout(); });
    return out;
  }
  std::string title() {
    std::string t;
    test::on_side([&] { t = probe->text_property("Title"); });
    return t;
  }
  // Looks the label up in a fresh layout, so the click also proves that the entry currently reads
  // that way. A failed ASSERT leaves click() alone, not the calling test.
  void click(const std::string& label) {
    auto entries = layout();
    const MenuEntry* e = test::find_label(entries, label);
    ASSERT_NE(e, nullptr) << label;
    bool ok = false;
    int id = e->id;
    test::on_side([&] { ok = probe->click(id); });
    ASSERT_TRUE(ok) << label;
  }
  // Waits until the status line shows `status`.
  bool wait_status(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The predicate turns the context itself through layout(), nested in the outer pump. An empty
    // layout covers a failed read, and entry 0 is the status line.
    return test::pump_until([&] {
      auto l = layout();
      return !l.empty() && l[0].label == status;
    }, limit);
  }
};

}  // namespace

TEST(TrayHost, MenuAsAPanelReadsAndClicksIt) {
  test::Session s;
  s.run_child_test("TrayHostChild.MenuAsAPanelReadsAndClicksIt");
}

TEST(TrayHost, LabelsFollowARealEngineThroughPauseAndResume) {
  test::Session s;
  s.run_child_test("TrayHostChild.LabelsFollowARealEngineThroughPauseAndResume");
}

// On a busy machine at login the session bus may reach the indicator library after the panel's
// watcher has answered it; the icon must reach the panel all the same.
TEST(TrayHost, ReachesThePanelWhenTheSessionBusAnswersLate) {
  test::Session s;
  s.run_child_test("TrayHostChild.ReachesThePanelWhenTheSessionBusAnswersLate", {{"CAV_TEST_LATE_BUS_MS", "1500"}});
}

TEST(TrayHost, QuitStopsTheSpawnedSidecarAndExitsWithZero) {
  test::Session s;
  s.run_child_test("TrayHostChild.QuitStopsTheSpawnedSidecarAndExitsWithZero");
}

TEST(TrayHostChild, MenuAsAPanelReadsAndClicksIt) {
  CAV_CHILD_ONLY();
  Rig rig;
  rig.manage_monitor_and_ready_window();
  // An ASSERT inside build() returns from build() alone; this wrapper is what stops the test.
  ASSERT_NO_FATAL_FAILURE(rig.build());

  auto l = rig.layout();
  // The loop below indexes want by l's size, so a wrong count must stop the test here.
  ASSERT_EQ(l.size(), 6u);
  struct Want {
    std::string label;
    bool enabled;
    bool separator;
  } want[] = {
      {"Iniciant\u2026", false, false}, {"", true, true},
      {"Obre Cavendrel Sync", true, false}, {"Posa en pausa", false, false},
      {"", true, true}, {"Surt (atura la sincronitzaci\u00f3)", true, false},
  };
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i].type == "separator", want[i].separator) << i;
    if (want[i].separator) continue;
    EXPECT_EQ(l[i].label, want[i].label) << i;
    EXPECT_EQ(l[i].enabled, want[i].enabled) << i;
    EXPECT_TRUE(l[i].visible) << i;
  }
  EXPECT_EQ(rig.title(), "Cavendrel Sync");
  std::string icon, theme;
  test::on_side([&] {
    icon = rig.probe->text_property("IconName");
    theme = rig.probe->text_property("IconThemePath");
  });
  EXPECT_EQ(icon, "cavendrel-sync-tray");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(theme) / "cavendrel-sync-tray.png")) << theme;

  // An update from a runtime task is carried out on the main thread.
  monitor::Overview o;
  o.state = "paused";
  std::atomic<bool> done{false};
  asio::post(rig.runtime.executor(), [&] {
    app::update_tray(*rig.app, o);
    done = true;
  });
  // wait_for() does not turn the main context, so this passes only if update_tray() returns
  // without waiting for the main thread. It also ends the task's use of o before o changes below.
  ASSERT_TRUE(test::wait_for([&] { return done.load(); }));
  ASSERT_TRUE(rig.wait_status("En pausa"));
  l = rig.layout();
  EXPECT_EQ(l[3].label, "Repr\u00e8n la sincronitzaci\u00f3");
  EXPECT_TRUE(l[3].enabled);
  EXPECT_EQ(rig.title(), "Cavendrel Sync \u00b7 En pausa");

  o.state = "problems";
  o.problems = 2;
  asio::post(rig.runtime.executor(), [&] { app::update_tray(*rig.app, o); });
  ASSERT_TRUE(rig.wait_status("2 fitxers amb problemes"));
  EXPECT_EQ(rig.layout()[3].label, "Posa en pausa");

  // Clicking the state line does nothing; "open" shows the window; "quit" exits with 0.
  rig.click("2 fitxers amb problemes");
  rig.click("Obre Cavendrel Sync");
  // The reply to a click can come before its effect, so the context is pumped until the window is
  // shown. Exactly one show also means that the click on the status line opened nothing.
  ASSERT_TRUE(test::pump_until([&] { return rig.platform.window.shows == 1; }));
  EXPECT_TRUE(rig.platform.exits.empty());
  rig.click("Surt (atura la sincronitzaci\u00f3)");
  ASSERT_TRUE(test::pump_until([&] { return !rig.platform.exits.empty(); }));
  // The platform records the exit instead of ending the process, so the code can be compared.
  EXPECT_EQ(rig.platform.exits, std::vector<int>{0});
}

TEST(TrayHostChild, ReachesThePanelWhenTheSessionBusAnswersLate) {
  CAV_CHILD_ONLY();
  Rig rig;
  rig.manage_monitor_and_ready_window();
  ASSERT_NO_FATAL_FAILURE(rig.build());
  // Registration can come before the menu is readable, and layout()[0] below needs an entry.
  ASSERT_TRUE(test::pump_until([&] { return !rig.layout().empty(); }));
  EXPECT_EQ(rig.layout()[0].label, "Iniciant\u2026");
  rig.click("Obre Cavendrel Sync");
  ASSERT_TRUE(test::pump_until([&] { return rig.platform.window.shows == 1; }));
}

TEST(TrayHostChild, LabelsFollowARealEngineThroughPauseAndResume) {
  CAV_CHILD_ONLY();
  test::EnginePair pair;
  // The engines are connected and idle before the tray exists, so "Tot al dia" is the state to
  // expect first.
  pair.wait_connected();
  pair.wait_idle();
  pair.laptop().write_creds();

  Rig rig;
  auto st = syncthing::SyncthingManager::create(pair.laptop().home());
  ASSERT_TRUE(st->load_or_init_creds().ok());
  rig.app->manage(st);
  rig.app->manage(std::make_shared<monitor::SyncMonitor>());
  ASSERT_NO_FATAL_FAILURE(rig.build());
  // The running application's event loop refreshes after every poll.
  monitor::spawn_event_loop(*rig.app);
  ASSERT_TRUE(rig.wait_status("Tot al dia")) << rig.layout()[0].label;
  EXPECT_EQ(rig.title(), "Cavendrel Sync \u00b7 Tot al dia");
  EXPECT_TRUE(rig.layout()[3].enabled);

  rig.click("Posa en pausa");
  ASSERT_TRUE(rig.wait_status("En pausa")) << rig.layout()[0].label;
  EXPECT_EQ(rig.layout()[3].label, "Repr\u00e8n la sincronitzaci\u00f3");
  // The engine itself is asked, so the label is checked against the folder's real state and not
  // just against the tray.
  auto folder = pair.laptop().get("/rest/config/folders/" + pair.folder_id());
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ((*folder)["paused"], true);

  rig.click("Repr\u00e8n la sincronitzaci\u00f3");
  ASSERT_TRUE(rig.wait_status("Tot al dia")) << rig.layout()[0].label;
  EXPECT_EQ(rig.layout()[3].label, "Posa en pausa");
  folder = pair.laptop().get("/rest/config/folders/" + pair.folder_id());
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ((*folder)["paused"], false);
}

TEST(TrayHostChild, QuitStopsTheSpawnedSidecarAndExitsWithZero) {
  CAV_CHILD_ONLY();
  test::TempDir home;
  std::string seed = std::string(CAV_SEED_ENGINE_HOME) + " " + home.path().string() + " >/dev/null";
  ASSERT_EQ(std::system(seed.c_str()), 0);

  Rig rig;
  auto st = syncthing::SyncthingManager::create(home.path());
  st->set_sidecar("/usr/bin/syncthing");
  rig.app->manage(st);
  rig.app->manage(std::make_shared<monitor::SyncMonitor>());
  ASSERT_NO_FATAL_FAILURE(rig.build());

  Status started;
  std::atomic<bool> finished{false};
  // finished is set after started, so once the pump sees it, started can be read whichever thread
  // ran the callback. A missing status becomes an error that carries `what`.
  rig.runtime.spawn_then(st->ensure_running(*rig.app), [&](std::optional<Status> s, std::string what) {
    started = s ? *s : Status{err(what)};
    finished = true;
  });
  ASSERT_TRUE(test::pump_until([&] { return finished.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(st->has_child());
  // Copied before quitting, because the same address and key are tried again after the sidecar has
  // stopped.
  std::string ping = st->base_url() + "/rest/system/ping";
  std::string key = st->api_key();
  // A 200 now shows that the 0 expected after quitting comes from the stop and not from a wrong
  // address or key.
  EXPECT_EQ(test::http_call("GET", ping, key).status, 200);

  rig.click("Surt (atura la sincronitzaci\u00f3)");
  ASSERT_TRUE(test::pump_until([&] { return !rig.platform.exits.empty(); }));
  EXPECT_EQ(rig.platform.exits, std::vector<int>{0});
  EXPECT_FALSE(st->has_child());
  EXPECT_EQ(test::http_call("GET", ping, key, std::nullopt, std::chrono::seconds(2)).status, 0);
  // Quitting again is harmless.
  rig.click("Surt (atura la sincronitzaci\u00f3)");
  // The second exit is recorded after the first, hence 2.
  ASSERT_TRUE(test::pump_until([&] { return rig.platform.exits.size() == 2; }));
}
