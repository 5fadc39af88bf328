/*
 * Checks on a fake host when the main window appears, hides and counts as busy, without waiting in
 * real time. A start turns its arguments and a one-shot relaunch marker into a LaunchMode, which
 * WindowState then holds. Show requests made before the page is ready are only recorded; the first
 * ui_ready call weighs them together with the launch mode, and a three-second fallback shows the
 * window if readiness does not come. WindowState has to be managed by the app before these calls.
 * Clocks are passed in or advanced by hand, so limits can be tested right at their edge.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "support/fake_host.hpp"
#include "window/window.hpp"

using namespace cav;
using namespace std::chrono_literals;
using window::LaunchMode;

namespace {

// Binary mode keeps bytes such as \xff as they are. The temporary stream closes at the end of the
// statement, so the file is complete before the code under test reads it.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The fixed present against which the "at" seconds of the markers are measured: 1799999400 lies
// exactly 600 s before it.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

}  // namespace

TEST(LaunchMode, MarkerTable) {
  const LaunchMode manual{LaunchMode::Kind::Manual, false};
  const LaunchMode autostart{LaunchMode::Kind::Autostart, false};
  // A usable marker wins over --minimized. It needs a boolean "visible" and a non-negative whole
  // "at" that is at most 600 s old; a time in the future is accepted. Spaces, key order and extra
  // keys do not matter. In all other rows, such as the quoted "true", the missing brace or the
  // array, the marker is ignored and the arguments decide.
  struct Case {
    std::string marker;  // empty: no file
    std::vector<std::string> args;
    LaunchMode want;
  } cases[] = {
      {"", {"app"}, manual},
      {"", {"app", "--minimized"}, autostart},
      {R"({"visible":true,"at":1799999400})", {"app"}, {LaunchMode::Kind::AfterUpdate, true}},   // 600 s
      {R"({"visible":true,"at":1799999399})", {"app"}, manual},                                  // 601 s
      {R"({"visible":false,"at":1799999399})", {"app", "--minimized"}, autostart},
      {R"({"visible":false,"at":1800000500})", {"app"}, {LaunchMode::Kind::AfterUpdate, false}},  // future
      {R"({ "at": 1800000000 , "visible": false, "extra": 1 })", {"app", "--minimized"}, {LaunchMode::Kind::AfterUpdate, false}},
      {R"({"visible":"true","at":1800000000})", {"app"}, manual},
      {R"({"visible":true,"at":1.5})", {"app"}, manual},
      {R"({"visible":true,"at":-1})", {"app"}, manual},
      {R"({"visible":true})", {"app"}, manual},
      {R"({"visible":true,"at":1800000000)", {"app"}, manual},
      {"\xff\xfe{}", {"app"}, manual},
      {"[]", {"app", "--minimized"}, autostart},
      // The program path is not an argument, whatever it is called.
      {"", {"--minimized"}, manual},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (!c.marker.empty()) write_file(dir / "relaunch.json", c.marker);
    auto got = window::launch_mode_from_args(dir.path(), c.args, kNow);
    // Comparing the debug text covers the kind and, for AfterUpdate, the visible flag, and it
    // makes a failure readable.
    EXPECT_EQ(got.debug(), c.want.debug()) << c.marker;
    // The marker is used up by reading, even when it was stale or malformed, so it cannot
    // influence a later start.
    EXPECT_FALSE(std::filesystem::exists(dir / "relaunch.json")) << c.marker;
  }
}

TEST(LaunchMode, DebugForm) {
  EXPECT_EQ((LaunchMode{LaunchMode::Kind::AfterUpdate, true}).debug(), "AfterUpdate { visible: true }");
  // Only AfterUpdate prints its visible flag; for Autostart it is left out.
  EXPECT_EQ((LaunchMode{LaunchMode::Kind::Autostart, false}).debug(), "Autostart");
}

TEST(RelaunchMarker, WrittenCompactlyAndReadBackByTheNextStart) {
  test::TempDir dir;
  test::FakeApp fa(dir.path());
  // The marker records whether the window was visible when it was written, so this value must come
  // back as visible: true below.
  fa.platform.window.is_visible = true;
  window::write_relaunch_marker(*fa.app);
  std::ifstream in(dir / "relaunch.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\"visible\":true,\"at\":")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "relaunch.json.tmp"));
  // No time is passed, so the marker just written is judged by the real clock and is fresh. It
  // also overrides --minimized.
  auto mode = window::launch_mode_from_args(dir.path(), {"app", "--minimized"});
  EXPECT_EQ(mode.debug(), "AfterUpdate { visible: true }");
  // The read above removed the first marker, so a second one is needed to give the clearing call
  // something to delete.
  window::write_relaunch_marker(*fa.app);
  window::clear_relaunch_marker(*fa.app);
  EXPECT_FALSE(std::filesystem::exists(dir / "relaunch.json"));
}

TEST(Readiness, TwoShowRequestsBeforeReadyGiveOneShowAndOneEvent) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<window::WindowState>(LaunchMode{LaunchMode::Kind::Autostart}));
  log::Capture logs;
  // Each call records the request and starts its own fallback timer, which is why two timers have
  // to find nothing left to do later on.
  window::show_main(*fa.app);
  window::show_main(*fa.app);
  EXPECT_EQ(fa.platform.window.shows, 0);
  window::ui_ready(*fa.app);  // a show was requested, so readiness shows even when autostarted
  EXPECT_EQ(fa.platform.window.shows, 1);
  EXPECT_EQ(fa.platform.window.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  fa.platform.advance(5s);  // both fallbacks fire and find the window ready
  EXPECT_EQ(fa.platform.window.shows, 1);
  auto ev = fa.platform.events_named("window:visibility");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, true);
  EXPECT_TRUE(logs.matching("not ready").empty());
  window::ui_ready(*fa.app);  // only the first call acts
  EXPECT_EQ(fa.platform.window.shows, 1);
}

TEST(Readiness, FallbackShowsAfterThreeSecondsAndWarnsOnce) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<window::WindowState>(LaunchMode{LaunchMode::Kind::Manual}));
  log::Capture logs;
  window::show_main(*fa.app);
  window::show_main(*fa.app);
  // Stops one millisecond short of the limit; the next step reaches exactly 3000 ms.
  fa.platform.advance(2999ms);
  EXPECT_EQ(fa.platform.window.shows, 0);
  fa.platform.advance(1ms);
  // Both timers fall due at the same moment. The first one shows the window and warns, and the
  // second must see that this has been done.
  EXPECT_EQ(fa.platform.window.shows, 1);
  auto warns = logs.matching("window: webview not ready after 3s; showing anyway");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::warn);
  EXPECT_EQ(warns[0].target, "cavendrel_sync_lib::window");
  // In Manual mode the first readiness would normally show the window. Arriving after the
  // fallback, it must not show it a second time.
  window::ui_ready(*fa.app);
  EXPECT_EQ(fa.platform.window.shows, 1);
}

TEST(Readiness, FirstReadyByLaunchMode) {
  // No show is requested in these rows, so the launch mode alone decides. After an update, the
  // window returns to the visibility it had before.
  struct Case {
    LaunchMode mode;
    bool shown;
  } cases[] = {{{LaunchMode::Kind::Manual}, true},
               {{LaunchMode::Kind::AfterUpdate, true}, true},
               {{LaunchMode::Kind::AfterUpdate, false}, false},
               {{LaunchMode::Kind::Autostart}, false}};
  for (auto& c : cases) {
    test::FakeApp fa;
    fa.app->manage(std::make_shared<window::WindowState>(c.mode));
    window::ui_ready(*fa.app);
    EXPECT_EQ(fa.platform.window.is_visible, c.shown) << c.mode.debug();
    // A window that stays hidden sends no event, not even one with false.
    EXPECT_EQ(fa.platform.events_named("window:visibility").size(), c.shown ? 1u : 0u);
  }
}

TEST(Window, HideEmitsFalseAndRunsEveryAfterHideAction) {
  test::FakeApp fa;
  auto ws = fa.app->manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  int first = 0, second = 0;
  // Registered actions add up instead of replacing one another, and each is handed the app that
  // owns the window.
  ws->on_hidden([&](App& app) {
    EXPECT_EQ(&app, fa.app.get());
    ++first;
  });
  ws->on_hidden([&](App&) { ++second; });
  window::hide_main(*fa.app);
  EXPECT_EQ(fa.platform.window.hides, 1);
  auto ev = fa.platform.events_named("window:visibility");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, false);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(Window, BusyTable) {
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  auto now = t0;
  // The busy flag is enough by itself, even for a hidden window that was never touched. Without
  // it, the window must be visible and the last activity less than 900 s old: 899 s still counts,
  // 900 s does not.
  struct Case {
    bool busy;
    bool visible;
    std::optional<std::chrono::seconds> activity_age;
    bool want;
  } cases[] = {
      {false, true, 899s, true},  {false, true, 900s, false}, {false, false, 10s, false},
      {false, true, std::nullopt, false}, {true, false, std::nullopt, true},
  };
  for (auto& c : cases) {
    test::FakeApp fa;
    // The state reads its clock through this lambda, which holds now by reference, so assigning to
    // now moves the state's time.
    auto ws = fa.app->manage(std::make_shared<window::WindowState>(LaunchMode{}, [&] { return now; }));
    // The previous row may have moved the clock on, so it is set back before touch records the
    // activity time.
    now = t0;
    if (c.activity_age) {
      ws->touch();
      now = t0 + *c.activity_age;
    }
    ws->busy = c.busy;
    fa.platform.window.is_visible = c.visible;
    EXPECT_EQ(window::ui_busy(*fa.app), c.want) << c.busy << c.visible;
  }
}

TEST(Window, UiLogCutsAtTwoThousandCharactersOnACharacterBoundary) {
  log::Capture logs;
  std::string msg;
  // 2500 characters make 5000 bytes. A limit of 2000 characters keeps 4000 bytes, whereas one
  // counted in bytes would keep only half of that.
  for (int i = 0; i < 2500; ++i) msg += "\xc3\xa0";  // "à": two bytes, one character
  window::ui_log("Warn", msg);
  window::ui_log("warn", "short");
  window::ui_log("error", "bad");
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 3u);
  // Level names are matched by exact case: "Warn" is not recognised and falls back to info, while
  // "warn" gives a warning.
  EXPECT_EQ(recs[0].level, log::Level::info);
  EXPECT_EQ(recs[0].message, "webview: " + msg.substr(0, 4000));
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::window");
  EXPECT_EQ(recs[1].level, log::Level::warn);
  EXPECT_EQ(recs[2].level, log::Level::error);
}

TEST(Window, TitleWithoutWindowIsRejected) {
  test::FakeApp fa;
  fa.platform.has_window = false;
  commands::Reply r("set_window_title", [](Result<commands::json>) {});
  std::optional<Result<commands::json>> got;
  commands::dispatch(*fa.app, commands::table(), "set_window_title", {{"title", "x"}},
                     commands::Reply("set_window_title", [&](Result<commands::json> v) { got = std::move(v); }));
  // Checks first that a reply came at all: without a window the command must still answer, and do
  // so before dispatch returns.
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error(), "no main window");
}
