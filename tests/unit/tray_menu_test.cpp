// The tray and the application menu on the fake host: texts, enabled flags, handlers, the pause
// toggle against a scripted engine.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/menu.hpp"
#include "app/tray.hpp"
#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "lifetime/lifetime.hpp"
#include "monitor_rig.hpp"
#include "window/window.hpp"

using namespace cav;
using test::answer;
using test::MonitorRig;
using json = cav::Json;

namespace {

// Sets only these three fields and leaves the others as a fresh Overview has them, so a test can
// feed update_tray a state directly, with no engine behind it.
monitor::Overview overview(std::string state, std::uint64_t problems = 0, std::uint64_t to_download = 0) {
  monitor::Overview o;
  o.state = std::move(state);
  o.problems = problems;
  o.to_download = to_download;
  return o;
}

struct Shown {
  std::string status, toggle, tooltip;
  bool toggle_enabled;
};

// Takes all four values under the tray's mutex, so that one snapshot never mixes two updates when
// a background task is changing the tray.
Shown shown(test::FakePlatform& p) {
  std::lock_guard lk(p.tray_.mu);
  return {p.tray_.labels["status"], p.tray_.labels["toggle_pause"], p.tray_.tooltip, p.tray_.enabled["toggle_pause"]};
}

}  // namespace

TEST(Tray, BuiltMenuIsTheSixEntriesWithTheirTextsAndFlags) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  ASSERT_TRUE(app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>()).ok());
  auto& items = fa.platform.tray_.items;
  using K = host::MenuItem::Kind;
  // What the user sees before any overview has arrived. The state line is disabled because it is a
  // readout, and the pause item is disabled until a state that can be paused is reported.
  struct Want {
    std::string id, label;
    bool enabled;
    K kind;
  } want[] = {
      {"status", "Iniciant\u2026", false, K::Normal},
      {"", "", true, K::Separator},
      {"open", "Obre Cavendrel Sync", true, K::Normal},
      {"toggle_pause", "Posa en pausa", false, K::Normal},
      {"", "", true, K::Separator},
      {"quit", "Surt (atura la sincronitzaci\u00f3)", true, K::Normal},
  };
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].id, want[i].id) << i;
    // A separator has no text or flag worth comparing, so only its kind and its empty id count.
    if (want[i].kind == K::Separator) continue;
    EXPECT_EQ(items[i].label, want[i].label) << i;
    EXPECT_EQ(items[i].enabled, want[i].enabled) << i;
    EXPECT_TRUE(items[i].accelerator.empty()) << i;
  }
  EXPECT_EQ(fa.platform.tray_.tooltip, "Cavendrel Sync");
  // "…" is the single character U+2026.
  EXPECT_EQ(items[0].label, "Iniciant\xE2\x80\xA6");
}

TEST(Tray, LabelsAndPauseItemFollowEveryState) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  ASSERT_TRUE(app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>()).ok());
  // The state picks the text, and the problem count matters only in "problems": the "paused" row
  // has 3 problems and still reads "En pausa". A count of 1 takes the singular, 2 and 12 the
  // plural. Only "paused" changes the toggle's text, and only "notSetUp" and "starting" disable
  // it. One tray runs through the rows in order, so each row also tests the change from the row
  // before it.
  struct Case {
    std::string state;
    std::uint64_t problems;
    std::string label, toggle;
    bool enabled;
  } cases[] = {
      {"notSetUp", 0, "Pendent de configurar", "Posa en pausa", false},
      {"starting", 0, "Iniciant\u2026", "Posa en pausa", false},
      {"paused", 3, "En pausa", "Repr\u00e8n la sincronitzaci\u00f3", true},
      {"connecting", 0, "Connectant\u2026", "Posa en pausa", true},
      {"offline", 0, "Sense connexi\u00f3", "Posa en pausa", true},
      {"problems", 1, "1 fitxer amb problemes", "Posa en pausa", true},
      {"problems", 2, "2 fitxers amb problemes", "Posa en pausa", true},
      {"problems", 12, "12 fitxers amb problemes", "Posa en pausa", true},
      {"syncing", 0, "Sincronitzant", "Posa en pausa", true},
      {"upToDate", 0, "Tot al dia", "Posa en pausa", true},
      // Back to a state that cannot be paused: the item is disabled again.
      {"starting", 0, "Iniciant\u2026", "Posa en pausa", false},
  };
  for (const auto& c : cases) {
    // The 5 files to download are passed in each round and must not turn up in any text.
    app::update_tray(*fa.app, overview(c.state, c.problems, 5));
    auto s = shown(fa.platform);
    EXPECT_EQ(s.status, c.label) << c.state;
    EXPECT_EQ(s.tooltip, "Cavendrel Sync \u00b7 " + c.label) << c.state;
    EXPECT_EQ(s.toggle, c.toggle) << c.state;
    EXPECT_EQ(s.toggle_enabled, c.enabled) << c.state;
  }
}

TEST(Tray, UpdateBeforeTheTrayIsBuiltChangesNothing) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  // The monitor is managed but no tray was built, so there are no items to update. Even the
  // tooltip must stay untouched.
  app::update_tray(*fa.app, overview("paused"));
  EXPECT_TRUE(fa.platform.tray_.labels.empty());
  EXPECT_EQ(fa.platform.tray_.label_updates, 0);
  EXPECT_TRUE(fa.platform.tray_.tooltip.empty());
}

TEST(Tray, WithoutAMonitorTheItemsAreNotKeptButTheTooltipStillFollows) {
  test::FakeApp fa;
  // No SyncMonitor was managed, so the item handles have nowhere to be kept and later updates
  // cannot reach them. The tooltip does not depend on those handles, which is why it alone changes
  // below.
  ASSERT_TRUE(app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>()).ok());
  app::update_tray(*fa.app, overview("upToDate"));
  auto s = shown(fa.platform);
  EXPECT_EQ(s.status, "Iniciant\u2026");
  EXPECT_FALSE(s.toggle_enabled);
  EXPECT_EQ(s.tooltip, "Cavendrel Sync \u00b7 Tot al dia");
}

TEST(Tray, NoTrayOnThisDesktopIsNoFailure) {
  test::FakeApp fa;
  fa.platform.has_tray = false;
  // A desktop without a tray counts as success, so that the application can still start there.
  EXPECT_TRUE(app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>()).ok());
  app::update_tray(*fa.app, overview("paused"));  // nothing to update, nothing fails
}

TEST(Tray, BuildFailureIsTheHostsError) {
  test::FakeApp fa;
  fa.platform.tray_.fail_build = "tray icon";
  auto s = app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>());
  ASSERT_FALSE(s.ok());
  // A tray that exists but cannot be built is a real failure, and the host's text is passed on
  // without a prefix.
  EXPECT_EQ(s.error(), "tray icon");
}

TEST(Tray, OpenShowsTheWindowOnceTheInterfaceIsReady) {
  test::FakeApp fa;
  // Autostart is chosen because readiness alone would leave such a window hidden. The single show
  // after ui_ready can therefore only come from the recorded click.
  auto ws = fa.app->manage(std::make_shared<window::WindowState>(window::LaunchMode{window::LaunchMode::Kind::Autostart}));
  ASSERT_TRUE(app::build_tray(*fa.app, fa.app->get<monitor::SyncMonitor>()).ok());
  fa.platform.tray_.on_click("open");
  EXPECT_EQ(fa.platform.window.shows, 0);  // not ready yet: only recorded
  EXPECT_TRUE(ws->show_requested.load());
  window::ui_ready(*fa.app);
  EXPECT_EQ(fa.platform.window.shows, 1);
  fa.platform.tray_.on_click("status");  // the state line does nothing
  EXPECT_EQ(fa.platform.window.shows, 1);
  EXPECT_TRUE(fa.platform.exits.empty());
}

TEST(Tray, BothQuitItemsStopTheEngineAndExitWithZeroAndTwiceIsHarmless) {
  MonitorRig rig;
  ASSERT_TRUE(app::build_tray(rig.app(), rig.app().get<monitor::SyncMonitor>()).ok());
  ASSERT_TRUE(app::install_app_menu(rig.app()).ok());
  // Without a known port at the start, finding 0 after the quit would prove nothing.
  ASSERT_NE(rig.st->gui_port(), 0);
  // Copies the list under the platform's mutex, because exits are recorded from another thread
  // while the test polls.
  auto exits = [&] {
    std::lock_guard lk(rig.fa.platform.mu);
    return rig.fa.platform.exits;
  };
  rig.fa.platform.tray_.on_click("quit");
  // The click returns before the engine has stopped, so the exit has to be waited for.
  ASSERT_TRUE(test::wait_until([&] { return exits().size() == 1; }));
  // Stopping forgets the engine's port: nothing of this process talks to it any more.
  EXPECT_EQ(rig.st->gui_port(), 0);
  // The fake host records an exit instead of ending the process, which makes repeated quits
  // visible. The later ones find the engine already stopped and must still finish with code 0,
  // giving three exits for three quits.
  rig.fa.platform.app_menu_handler("quit");
  rig.fa.platform.tray_.on_click("quit");
  ASSERT_TRUE(test::wait_until([&] { return exits().size() == 3; }));
  EXPECT_EQ(exits(), (std::vector<int>{0, 0, 0}));
}

TEST(Tray, QuitWithoutAnEngineStillExits) {
  test::FakeApp fa;
  lifetime::quit(*fa.app);
  // With no engine to stop there is nothing to wait for: the exit is already recorded when quit
  // returns.
  EXPECT_EQ(fa.platform.exits, std::vector<int>{0});
}

TEST(TrayPause, PausesARunningFolderAndResumesAPausedOneThenRefreshes) {
  // A fresh rig for each direction keeps the requests of the first round out of the second.
  for (bool paused : {false, true}) {
    MonitorRig rig;
    rig.configure(json::array({MonitorRig::folder("abc", paused)}));
    rig.server.route("PATCH", "/rest/config/folders/abc", answer(nullptr));
    auto s = rig.run(monitor::toggle_pause(rig.app()));
    // The engine's error text is printed on failure, since the checks after this one would only
    // show that no PATCH was found.
    ASSERT_TRUE(s.ok()) << s.error();
    auto reqs = rig.server.requests();
    auto patch = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.method == "PATCH"; });
    ASSERT_NE(patch, reqs.end());
    // The body carries the wanted value, not the current one: a running folder (paused false) is
    // sent {"paused":true}, and a paused one {"paused":false}.
    EXPECT_EQ(json::parse(patch->body), json({{"paused", !paused}}));
    // The refresh ran at once: an overview went to the interface after the PATCH.
    auto after = std::find_if(patch, reqs.end(), [](auto& r) { return r.method == "GET"; });
    EXPECT_NE(after, reqs.end());
    EXPECT_FALSE(rig.events("sync:overview").empty());
  }
}

TEST(TrayPause, ErrorsAreTheToggleResultAndNothingIsSent) {
  {
    // No engine state is managed at all, so the toggle fails before there is anything to send a
    // request to.
    test::FakeApp fa;
    auto s = fa.runtime.block_on(monitor::toggle_pause(*fa.app));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Syncthing not managed");
  }
  {
    MonitorRig rig;
    // Here the engine answers but its folder list is empty, so there is nothing to flip.
    rig.configure(json::array());
    auto s = rig.run(monitor::toggle_pause(rig.app()));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No hi ha cap carpeta configurada");
    // Reading the configuration may send requests of its own, so only a PATCH is ruled out.
    for (auto& r : rig.server.requests()) EXPECT_NE(r.method, "PATCH");
  }
}

TEST(TrayPause, TrayTaskReturnsAtOnceAndLogsAFailure) {
  MonitorRig rig;
  rig.configure(json::array({MonitorRig::folder("abc")}));
  rig.server.route("PATCH", "/rest/config/folders/abc", answer("nope", 500));
  ASSERT_TRUE(app::build_tray(rig.app(), rig.app().get<monitor::SyncMonitor>()).ok());
  // Opened before the click, so that a warning logged by the background task cannot be missed.
  log::Capture cap;
  rig.fa.platform.tray_.on_click("toggle_pause");
  // The click handler hands back no result. A failed toggle shows only in the log, some time after
  // the click returns.
  ASSERT_TRUE(test::wait_until([&] { return !cap.matching("tray pause/resume failed: ").empty(); }));
  auto recs = cap.matching("tray pause/resume failed: ");
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib");
  // The message holds the status line of the answer and leaves out its body, "nope".
  EXPECT_EQ(recs[0].message, "tray pause/resume failed: syncthing returned 500 Internal Server Error");
  // The tray keeps its texts.
  EXPECT_EQ(shown(rig.fa.platform).toggle, "Posa en pausa");
}

TEST(TrayPause, TheCommandAnswersNullOrTheToggleError) {
  MonitorRig rig;
  rig.configure(json::array());
  std::optional<Result<json>> got;
  // This command answers from a background task, possibly after dispatch has returned, so the
  // reply and the polling test share got under a mutex. The token commands answer within dispatch
  // and need neither the lock nor the wait.
  std::mutex mu;
  commands::Reply r("sync_toggle_pause", [&](Result<json> v) {
    std::lock_guard lk(mu);
    got = std::move(v);
  });
  ASSERT_TRUE(commands::dispatch(rig.app(), commands::table(), "sync_toggle_pause", json::object(), r));
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return got.has_value();
  }));
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "No hi ha cap carpeta configurada");
}

TEST(TrayPause, AChangedOverviewReachesTheTrayThroughTheMonitor) {
  MonitorRig rig;
  rig.configure(json::array({MonitorRig::folder("abc", true)}));
  // The stubs report nothing left to fetch, no connections and no errors, so the paused folder is
  // what decides the state.
  rig.server.route("GET", "/rest/db/status*", answer(json{{"needTotalItems", 0}}));
  rig.server.route("GET", "/rest/system/connections", answer(json{{"connections", json::object()}}));
  rig.server.route("GET", "/rest/db/completion*", answer(json{{"needItems", 0}}));
  rig.server.route("GET", "/rest/folder/errors*", answer(json{{"errors", nullptr}}));
  ASSERT_TRUE(app::build_tray(rig.app(), rig.app().get<monitor::SyncMonitor>()).ok());
  // The test never calls update_tray itself: the refresh works out the overview and passes it to
  // the tray before it completes, so the snapshot can be taken at once.
  rig.run(monitor::refresh(rig.app(), std::nullopt));
  auto s = shown(rig.fa.platform);
  EXPECT_EQ(s.status, "En pausa");
  EXPECT_EQ(s.toggle, "Repr\u00e8n la sincronitzaci\u00f3");
  EXPECT_TRUE(s.toggle_enabled);
}

TEST(AppMenu, ThreeSubmenusWithTheirItemsAndShortcuts) {
  // The menu is built as plain data, so its contents can be checked without an app or a platform.
  auto menu = app::app_menu();
  ASSERT_EQ(menu.size(), 3u);
  using K = host::MenuItem::Kind;
  EXPECT_EQ(menu[0].label, "Cavendrel Sync");
  EXPECT_EQ(menu[1].label, "Edita");
  EXPECT_EQ(menu[2].label, "Finestra");
  for (auto& m : menu) EXPECT_EQ(m.kind, K::Submenu);

  auto& first = menu[0].children;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, "hide_app");
  EXPECT_EQ(first[0].label, "Tanca la finestra de Cavendrel Sync");
  // The usual quit shortcut only closes the window. Syncing goes on, and stopping it takes a
  // deliberate click on the entry below.
  EXPECT_EQ(first[0].accelerator, "<Primary>q");
  EXPECT_EQ(first[1].kind, K::Separator);
  EXPECT_EQ(first[2].id, "quit");
  EXPECT_EQ(first[2].label, "Surt i atura la sincronitzaci\u00f3");
  EXPECT_TRUE(first[2].accelerator.empty());  // quitting has no shortcut

  std::vector<std::string> edit;
  // The edit entries are told apart by role rather than id. Writing a separator as "|" lets one
  // comparison check order and grouping together.
  for (auto& m : menu[1].children) edit.push_back(m.kind == K::Separator ? "|" : m.role);
  EXPECT_EQ(edit, (std::vector<std::string>{"undo", "redo", "|", "cut", "copy", "paste", "select_all"}));

  auto& win = menu[2].children;
  ASSERT_EQ(win.size(), 2u);
  EXPECT_EQ(win[0].role, "minimize");
  EXPECT_EQ(win[1].id, "close_window");
  EXPECT_EQ(win[1].label, "Tanca la finestra");
  EXPECT_EQ(win[1].accelerator, "<Primary>w");
  // Declared as std::function so that the lambda can call itself by name. It descends into
  // children, so a disabled entry inside a submenu is caught too.
  std::function<void(const std::vector<host::MenuItem>&)> all_enabled = [&](auto& list) {
    for (auto& m : list) {
      EXPECT_TRUE(m.enabled) << m.id;
      all_enabled(m.children);
    }
  };
  all_enabled(menu);
}

TEST(AppMenu, HideAndCloseOnlyHideQuitExitsOthersDoNothing) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  ASSERT_TRUE(app::install_app_menu(*fa.app).ok());
  auto& handler = fa.platform.app_menu_handler;
  // Installing the menu leaves its click handler with the platform. The test calls it with ids
  // just as the host would.
  ASSERT_TRUE(handler);
  for (std::string id : {"hide_app", "close_window"}) handler(id);
  EXPECT_EQ(fa.platform.window.hides, 2);
  // The second hide finds the window already hidden and still sends its own event.
  EXPECT_EQ(fa.platform.events_named("window:visibility").size(), 2u);
  // "open" and "toggle_pause" act in the tray but mean nothing to this handler. Edit and window
  // roles, and the empty id, must pass through without effect as well.
  for (std::string id : {"undo", "copy", "minimize", "open", "toggle_pause", ""}) handler(id);
  EXPECT_EQ(fa.platform.window.hides, 2);
  EXPECT_TRUE(fa.platform.exits.empty());
  handler("quit");
  EXPECT_EQ(fa.platform.exits, std::vector<int>{0});
}

TEST(AppMenu, SetupFailsWhenTheMenuCannotBeInstalled) {
  test::TempDir dir;
  test::FakeApp fa(dir.path());
  fa.platform.fail_app_menu = "menu refused";
  auto s = app::setup(*fa.app);
  // A menu that cannot be installed ends setup with the host's text, unlike a missing tray, which
  // build_tray reports as success.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "menu refused");
}
