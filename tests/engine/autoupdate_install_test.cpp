// The install sequence around a real engine: the relaunch marker is written before the engine is
// asked to stop, the engine goes away before "update: installing", and a failed install brings the
// engine back.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/log.hpp"
#include "support/engine.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"
#include "syncthing/process.hpp"
#include "unit/autoupdate_rig.hpp"

namespace cav::test::update {
namespace {

using namespace std::chrono_literals;

// Watches, from its own thread, whether the relaunch marker existed when the engine first
// stopped answering.
class StopWatcher {
 public:
  StopWatcher(Engine& engine, fs::path marker) : engine_(engine), marker_(std::move(marker)) {
    thread_ = std::thread([this] { run(); });
  }
  ~StopWatcher() {
    done_ = true;
    thread_.join();
  }
  bool saw_stop() const { return saw_stop_; }
  bool marker_before_stop() const { return marker_before_stop_; }

 private:
  void run() {
    bool marker_seen = false;
    while (!done_ && !saw_stop_) {
      marker_seen = marker_seen || fs::exists(marker_);
      auto a = http_call("GET", engine_.base_url() + "/rest/system/ping", engine_.api_key(), std::nullopt, 500ms);
      if (a.status != 200) {
        marker_before_stop_ = marker_seen || fs::exists(marker_);
        saw_stop_ = true;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  Engine& engine_;
  fs::path marker_;
  std::atomic<bool> done_{false}, saw_stop_{false}, marker_before_stop_{false};
  std::thread thread_;
};

std::vector<std::string> sequence(const log::Capture& logs) {
  std::vector<std::string> out;
  for (auto& r : logs.records())
    if (r.message.starts_with("update: ") && (r.target == log::kSyncthing || r.target == log::kAutoupdate))
      out.push_back(r.message);
  return out;
}

struct EngineRig : Rig {
  Engine engine{EngineOptions{.write_creds = true, .name = "laptop"}};
  std::shared_ptr<syncthing::SyncthingManager> st;
  EngineRig() {
    st = syncthing::SyncthingManager::create(engine.home());
    st->set_sidecar("/usr/bin/syncthing");
    app.manage(st);
  }
  ~EngineRig() { st->stop_blocking(); }
};

TEST(AutoupdateInstall, FailedInstallStopsTheEngineCleanlyThenBringsItBack) {
  EngineRig rig;
  log::Capture logs;
  rig.offer("1.3.0", fixture("pkg-mismatch.tar.gz"), fixture("pkg-mismatch.tar.gz.minisig"));
  Status result;
  {
    StopWatcher watch(rig.engine, rig.data / "relaunch.json");
    result = rig.app.runtime().block_on(autoupdate::install_if_available(rig.app));
    EXPECT_TRUE(watch.saw_stop());
    EXPECT_TRUE(watch.marker_before_stop()) << "the marker must be written before the engine stops";
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "package holds version 1.2.5, the feed offered 1.3.0");

  const auto port = rig.engine.gui_port();
  auto seq = sequence(logs);
  ASSERT_GE(seq.size(), 7u) << fmt::format("{}", fmt::join(seq, "\n"));
  EXPECT_EQ(seq[0], "update: 1.2.0 -> 1.3.0");
  EXPECT_TRUE(seq[1].starts_with("update: downloaded "));
  EXPECT_EQ(seq[2], fmt::format("update: syncthing at port {}: running", port));
  EXPECT_TRUE(seq[3].starts_with("update: asked syncthing to shut down: ")) << seq[3];
  EXPECT_EQ(seq[4], "update: syncthing stopped");
  EXPECT_EQ(seq[5], "update: installing");
  EXPECT_EQ(seq[6], "update: install failed: package holds version 1.2.5, the feed offered 1.3.0");
  for (auto& r : logs.records()) {
    if (r.message.starts_with("update: syncthing") || r.message.starts_with("update: asked")) {
      EXPECT_EQ(r.target, log::kSyncthing) << r.message;
    }
  }

  // Undone: no marker, `current` as it was, and an engine answering again on the home.
  EXPECT_FALSE(rig.marker_exists());
  EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");
  EXPECT_TRUE(rig.app.runtime().block_on(rig.st->ping()).ok());
  EXPECT_TRUE(rig.st->has_child()) << "the engine was started again by us";
  EXPECT_TRUE(rig.restarts().empty());
}

// Our own sidecar on a prepared home, followed by the event loop as in the application.
struct SidecarRig : Rig {
  Engine seeded{EngineOptions{.start = false, .name = "laptop"}};  // a prepared home, no engine yet
  std::shared_ptr<syncthing::SyncthingManager> st = syncthing::SyncthingManager::create(seeded.home());
  SidecarRig() {
    st->set_sidecar("/usr/bin/syncthing");
    st->set_event_loop_starter(monitor::spawn_event_loop);
    app.manage(st);
    app.manage(std::make_shared<monitor::SyncMonitor>());
  }
  ~SidecarRig() { st->stop_blocking(); }
  std::size_t overviews() { return fa.platform.events_named("sync:overview").size(); }
  // Moves at every refresh of the overview, sent to the interface or not.
  std::int64_t checked_at() { return app.get<monitor::SyncMonitor>()->snapshot().checked_at; }
};

// From "update: syncthing stopped" on, through the install and the restart, no engine runs on
// the home although the event loop keeps polling it.
TEST(AutoupdateInstall, NoEngineRunsFromTheStopThroughTheRestart) {
  SidecarRig rig;
  ASSERT_TRUE(rig.app.runtime().block_on(rig.st->ensure_running(rig.app)).ok());
  ASSERT_TRUE(eventually([&] { return rig.overviews() >= 1; }, 30s));
  log::Capture logs;
  // The engine asked to shut down takes a moment to leave once its REST interface has gone; any
  // other process on the home is a new engine. None at all once the install has begun.
  const auto first = test::engine_processes(rig.seeded.home());
  ASSERT_EQ(first.size(), 1u);
  std::atomic<bool> watching{true}, engine_seen{false};
  std::thread watcher([&] {
    bool installing = false;
    while (watching) {
      installing = installing || !logs.matching("update: installing").empty();
      for (pid_t pid : test::engine_processes(rig.seeded.home()))
        if (installing || std::find(first.begin(), first.end(), pid) == first.end()) engine_seen = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                            bytes_of(fixture("pkg-1.3.0.tar.gz")));
  rig.app.runtime().spawn(autoupdate::install_pending(rig.app));
  const bool restarted = eventually([&] { return !rig.restarts().empty(); }, 30s);
  // The fake host does not end the process: the loop goes on polling; nothing may revive.
  const auto polled = rig.checked_at();
  std::this_thread::sleep_for(6s);
  watching = false;
  watcher.join();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(logs.matching("update: syncthing stopped").size(), 1u);
  EXPECT_GT(rig.checked_at(), polled);
  EXPECT_FALSE(engine_seen.load()) << "an engine ran between the stop and the restart";
  EXPECT_TRUE(test::engine_processes(rig.seeded.home()).empty());
}

TEST(AutoupdateInstall, OurOwnSidecarIsStoppedAndStartedAgainAfterAFailedInstall) {
  SidecarRig rig;
  auto& st = rig.st;
  auto started = rig.app.runtime().block_on(st->ensure_running(rig.app));
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(st->has_child());
  const auto port = st->gui_port();
  const auto generation = st->generation();

  log::Capture logs;
  rig.offer("1.3.0", fixture("pkg-traversal.tar.gz"), fixture("pkg-traversal.tar.gz.minisig"));
  auto r = rig.app.runtime().block_on(autoupdate::install_if_available(rig.app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(logs.matching(fmt::format("update: syncthing at port {}: running", port)).size(), 1u);
  EXPECT_EQ(logs.matching("update: syncthing stopped").size(), 1u);
  EXPECT_TRUE(logs.matching("update: could not start syncthing again").empty());
  EXPECT_GT(st->generation(), generation) << "a new engine process";
  EXPECT_TRUE(st->has_child());
  EXPECT_TRUE(rig.app.runtime().block_on(st->ping()).ok());
  EXPECT_FALSE(rig.marker_exists());
  EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");
  // One engine, and it stays: the loop follows it.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(test::engine_processes(rig.seeded.home()).size(), 1u);
  EXPECT_TRUE(rig.app.runtime().block_on(st->ping()).ok());
}

TEST(AutoupdateInstall, SuccessfulInstallLeavesTheEngineStoppedAndTheMarkerForTheNewProcess) {
  EngineRig rig;
  log::Capture logs;
  rig.offer_good();
  rig.fa.platform.window.is_visible = true;  // the marker records a visible window
  {
    StopWatcher watch(rig.engine, rig.data / "relaunch.json");
    autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                              bytes_of(fixture("pkg-1.3.0.tar.gz")));
    rig.app.runtime().spawn(autoupdate::install_pending(rig.app));
    ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }, 30s));
    EXPECT_TRUE(watch.saw_stop());
    EXPECT_TRUE(watch.marker_before_stop());
  }
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
  ASSERT_TRUE(rig.marker_exists());
  EXPECT_EQ(cav::Json::parse(read_file(rig.data / "relaunch.json"))["visible"], true);
  EXPECT_TRUE(eventually([&] { return !rig.engine.running(); }, 10s)) << "the engine process ended";
  auto seq = sequence(logs);
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back(), "update: installing");
  EXPECT_EQ(logs.matching("update: syncthing stopped").size(), 1u);
}

TEST(AutoupdateInstall, NoEngineAndNoPortFileMeansNoRequestAndStraightToTheInstall) {
  Rig rig;
  TempDir home;  // never used by an engine: no credentials are read from a running one
  auto st = syncthing::SyncthingManager::create(home.path());
  rig.app.manage(st);
  log::Capture logs;
  autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                            bytes_of(fixture("pkg-1.3.0.tar.gz")));
  rig.app.runtime().spawn(autoupdate::install_pending(rig.app));
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(sequence(logs), (std::vector<std::string>{"update: syncthing at port 0: no port recorded",
                                                      "update: installing"}));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
}

}  // namespace
}  // namespace cav::test::update
