// The monitor, the configuration commands, the status queries and the event loop against real
// Syncthing engines on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <set>

#include "commands/dispatch.hpp"
#include "monitor/engine.hpp"
#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"
#include "syncthing/process.hpp"

using namespace cav;
using namespace std::chrono_literals;
using json = cav::Json;

namespace {

Result<json> call(App& app, const std::string& name, json args = json::object()) {
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  if (!commands::dispatch(app, commands::table(), name, std::move(args),
                          commands::Reply(name, [p](Result<json> r) { p->set_value(std::move(r)); })))
    return err("not taken");
  if (f.wait_for(60s) != std::future_status::ready) return err("no answer");
  return f.get();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

test::EngineOptions named(std::string name, bool write_creds = false) {
  test::EngineOptions o;
  o.name = std::move(name);
  o.write_creds = write_creds;
  return o;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A fake application whose engine handle talks to an engine that is already running (its home
// holds the credentials), with a SyncMonitor that started `age` ago.
struct Backend {
  test::FakeApp fa;
  syncthing::SyncthingManager* st = nullptr;
  monitor::SyncMonitor* mon = nullptr;

  explicit Backend(const std::filesystem::path& home, std::chrono::seconds age = 0s) {
    auto m = syncthing::SyncthingManager::create(home);
    EXPECT_TRUE(m->load_or_init_creds().ok());
    st = fa.app->manage(m).get();
    mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>(std::chrono::steady_clock::now() - age)).get();
  }
  App& app() { return *fa.app; }
  monitor::Overview refreshed() {
    fa.runtime.block_on(monitor::refresh(app(), std::nullopt));
    return mon->snapshot();
  }
  // Refreshes until the overview is in `state`.
  bool reaches(const std::string& state, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return refreshed().state == state; }, limit);
  }
};

}  // namespace

// The set-up wizard's order: own id, device name, server device, then the folder; the engine takes
// every request, ids with a space included.
TEST(MonitorEngineConfig, RealEngineAcceptsTheWizardSequence) {
  test::Engine server(named("server"));
  test::Engine laptop(named("laptop", true));
  test::TempDir dirs;
  Backend b(laptop.home());

  auto me = call(b.app(), "st_my_id");
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(*me, json(laptop.device_id()));

  ASSERT_TRUE(call(b.app(), "st_set_device_name", {{"name", "Portàtil de la Marta"}}).ok());
  auto dev = laptop.get("/rest/config/devices/" + laptop.device_id());
  ASSERT_TRUE(dev.ok()) << dev.error();
  EXPECT_EQ((*dev)["name"], "Portàtil de la Marta");

  const std::string sid = server.device_id();
  const std::string address = "tcp://127.0.0.1:" + std::to_string(server.listen_port());
  auto added = call(b.app(), "st_add_server_device", {{"deviceId", sid}, {"name", "Servidor"}, {"addresses", {address}}});
  ASSERT_TRUE(added.ok()) << added.error();

  const std::string folder = "cav docs";  // a space: sent verbatim it breaks the request line
  const auto path = (dirs.path() / "Documents").string();
  auto upserted = call(b.app(), "st_upsert_folder",
                       {{"folderId", folder}, {"label", "Documents"}, {"path", path}, {"serverDeviceId", sid}});
  ASSERT_TRUE(upserted.ok()) << upserted.error();

  auto folders = laptop.get("/rest/config/folders");
  ASSERT_TRUE(folders.ok()) << folders.error();
  ASSERT_EQ(folders->size(), 1u);
  const json& f = (*folders)[0];
  EXPECT_EQ(f["id"], folder);
  EXPECT_EQ(f["path"], path);
  EXPECT_EQ(f["type"], "sendreceive");
  EXPECT_EQ(f["fsWatcherDelayS"], 1);
  std::set<std::string> devices;
  for (const auto& d : f["devices"]) devices.insert(d["deviceID"].get<std::string>());
  EXPECT_EQ(devices, (std::set<std::string>{laptop.device_id(), sid}));  // the server device was kept
  auto device = laptop.get("/rest/config/devices/" + sid);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ((*device)["introducer"], false);
  EXPECT_EQ((*device)["addresses"], json::array({address}));

  // The monitor finds the folder and its server device.
  auto info = b.fa.runtime.block_on(monitor::folder_info_ready(*b.st));
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->id, folder);
  EXPECT_EQ((*info)->server_device, std::optional<std::string>(sid));

  auto status = call(b.app(), "st_folder_status", {{"folderId", folder}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["paused"], false);

  ASSERT_TRUE(call(b.app(), "st_set_folder_paused", {{"folderId", folder}, {"paused", true}}).ok());
  status = call(b.app(), "st_folder_status", {{"folderId", folder}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["state"], "paused");
  EXPECT_EQ((*status)["paused"], true);
  EXPECT_EQ(b.refreshed().state, "paused");
  ASSERT_TRUE(call(b.app(), "st_set_folder_paused", {{"folderId", folder}, {"paused", false}}).ok());

  const auto moved = (dirs.path() / "Moved docs").string();
  ASSERT_TRUE(call(b.app(), "st_set_folder_path", {{"folderId", folder}, {"path", moved}}).ok());
  EXPECT_EQ((*laptop.get("/rest/config/folders"))[0]["path"], moved);

  auto unknown = call(b.app(), "st_folder_status", {{"folderId", "no-such-folder"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "syncthing returned 404 Not Found");

  // Once the server knows us the two connect.
  server.add_device(laptop.device_id(), laptop.listen_port(), "laptop");
  EXPECT_TRUE(eventually([&] {
    auto c = call(b.app(), "st_is_connected_to", {{"deviceId", sid}});
    return c.ok() && *c == json(true);
  }));

  auto gone = call(b.app(), "st_disconnect", {{"folderId", folder}, {"serverDeviceId", sid}});
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(b.st->gui_port(), 0);
  EXPECT_EQ(*laptop.get("/rest/config/folders"), json::array());
  auto left = laptop.get("/rest/config/devices");
  ASSERT_TRUE(left.ok());
  for (const auto& d : *left) EXPECT_NE(d["deviceID"], sid);
}

// One real run through the overview's states: upToDate, syncing (a throttled download), paused,
// problems (a name the engine cannot read) and offline (the server device paused).
TEST(MonitorEngineOverview, RealPairThroughTheStates) {
  test::EnginePair pair("cav-folder", named("laptop", true), named("server"));
  pair.wait_connected();
  Backend b(pair.laptop().home(), 11s);

  ASSERT_TRUE(b.reaches("upToDate")) << b.mon->snapshot().state;
  auto o = b.mon->snapshot();
  EXPECT_EQ(o.folder_id, std::optional<std::string>("cav-folder"));
  EXPECT_EQ(o.folder_path, std::optional<std::string>(pair.laptop_dir().string()));

  // Syncing: the laptop downloads at 50 KiB/s, so a 2 MB file takes a while.
  ASSERT_TRUE(pair.laptop().patch("/rest/config/options", {{"maxRecvKbps", 50}, {"limitBandwidthInLan", true}}).ok());
  std::string noise(2 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(pair.server_dir() / "big.bin", noise);  // distinct blocks: nothing to copy locally
  pair.server().scan(pair.folder_id());
  ASSERT_TRUE(b.reaches("syncing")) << b.mon->snapshot().state;
  EXPECT_GE(b.mon->snapshot().to_download, 1u);
  ASSERT_TRUE(pair.laptop().patch("/rest/config/options", {{"maxRecvKbps", 0}}).ok());
  ASSERT_TRUE(b.reaches("upToDate")) << b.mon->snapshot().state;

  ASSERT_TRUE(call(b.app(), "st_set_folder_paused", {{"folderId", "cav-folder"}, {"paused", true}}).ok());
  EXPECT_EQ(b.refreshed().state, "paused");
  ASSERT_TRUE(call(b.app(), "st_set_folder_paused", {{"folderId", "cav-folder"}, {"paused", false}}).ok());

  write_file(pair.laptop_dir() / "bad\xff.txt", "not UTF-8 in its name");
  ASSERT_TRUE(eventually([&] {
    pair.laptop().scan(pair.folder_id());
    return b.refreshed().state == "problems";
  })) << b.mon->snapshot().state;
  EXPECT_EQ(b.mon->snapshot().problems, 1u);

  const std::string sid = pair.server().device_id();
  ASSERT_TRUE(pair.laptop().patch("/rest/config/devices/" + sid, {{"paused", true}}).ok());
  ASSERT_TRUE(b.reaches("offline")) << b.mon->snapshot().state;
}

// The event loop follows a real engine, and keeps following it after the engine is restarted
// under it: the new engine numbers its events from 1 again.
TEST(MonitorEngineEvents, LoopSeesEventsAfterTheEngineRestarts) {
  test::TempDir dirs;
  const auto home = dirs.path() / "engine-home";
  const std::string seed = std::string(CAV_SEED_ENGINE_HOME) + " '" + home.string() + "' >/dev/null";
  ASSERT_EQ(std::system(seed.c_str()), 0);
  const auto folder_dir = dirs.path() / "folder";
  std::filesystem::create_directories(folder_dir);

  test::FakeApp fa;
  auto m = syncthing::SyncthingManager::create(home);
  m->set_sidecar("/usr/bin/syncthing");
  m->set_event_loop_starter(monitor::spawn_event_loop);
  auto* st = fa.app->manage(m).get();
  fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  auto& app = *fa.app;
  struct StopAtEnd {
    syncthing::SyncthingManager* st;
    ~StopAtEnd() { st->stop_blocking(); }
  } stop_at_end{st};

  auto started = fa.runtime.block_on(st->ensure_running(app));
  ASSERT_TRUE(started.ok()) << started.error();
  auto send = [&](std::string method, std::string path, std::optional<json> body = std::nullopt) {
    return fa.runtime.block_on(st->send(std::move(method), std::move(path), std::move(body)));
  };
  auto me = fa.runtime.block_on(monitor::my_id(*st));
  ASSERT_TRUE(me.ok()) << me.error();
  ASSERT_TRUE(send("PUT", "/rest/config/folders/f",
                   json{{"id", "f"}, {"path", folder_dir.string()}, {"devices", {{{"deviceID", *me}}}}})
                  .ok());

  auto changes = [&] { return fa.platform.events_named("sync:changed").size(); };
  auto overviews = [&] { return fa.platform.events_named("sync:overview").size(); };
  ASSERT_TRUE(eventually([&] { return overviews() >= 1; }));

  // Enough events that a cursor kept from this engine would hide the next engine's first ones.
  for (int i = 0; i < 12; ++i) {
    const auto before = changes();
    write_file(folder_dir / ("old-" + std::to_string(i) + ".txt"), std::to_string(i));
    ASSERT_TRUE(send("POST", "/rest/db/scan?folder=f").ok());
    ASSERT_TRUE(eventually([&] { return changes() > before; })) << "file " << i;
  }
  auto last = fa.platform.events_named("sync:overview").back().payload;
  EXPECT_EQ(last["folderId"], "f");
  EXPECT_EQ(last["state"], "connecting");  // no server device: never connected

  // Shut the engine down under the loop; the loop's next poll revives it.
  const auto generation = st->generation();
  (void)send("POST", "/rest/system/shutdown");  // answered with plain text
  ASSERT_TRUE(eventually([&] { return st->generation() != generation; }, 60s));
  // The engine keeps no events from before a poll first asked for them: let the loop's first poll
  // of the new engine come back before changing anything.
  const auto polled = fa.app->get<monitor::SyncMonitor>()->snapshot().checked_at;
  ASSERT_TRUE(eventually([&] { return fa.app->get<monitor::SyncMonitor>()->snapshot().checked_at > polled; }, 40s));

  const auto before = changes();
  write_file(folder_dir / "new.txt", "after the restart");
  ASSERT_TRUE(send("POST", "/rest/db/scan?folder=f").ok());
  EXPECT_TRUE(eventually([&] { return changes() > before; }, 20s))
      << "no sync:changed from the restarted engine";
}

// "Disconnect" stops the engine, and the event loop, whose next poll fails, must not bring it
// back: the stop holds until the interface asks for the engine again.
TEST(MonitorEngineEvents, AfterDisconnectTheLoopLeavesTheEngineStoppedUntilAskedAgain) {
  test::TempDir dirs;
  const auto home = dirs.path() / "engine-home";
  const std::string seed = std::string(CAV_SEED_ENGINE_HOME) + " '" + home.string() + "' >/dev/null";
  ASSERT_EQ(std::system(seed.c_str()), 0);
  test::HomeWatchdog watchdog(home);

  test::FakeApp fa;
  auto m = syncthing::SyncthingManager::create(home);
  m->set_sidecar("/usr/bin/syncthing");
  m->set_event_loop_starter(monitor::spawn_event_loop);
  auto* st = fa.app->manage(m).get();
  auto* mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>()).get();
  struct StopAtEnd {
    syncthing::SyncthingManager* st;
    ~StopAtEnd() { st->stop_blocking(); }
  } stop_at_end{st};

  ASSERT_TRUE(call(*fa.app, "st_ensure_running").ok());
  auto overviews = [&] { return fa.platform.events_named("sync:overview").size(); };
  ASSERT_TRUE(eventually([&] { return overviews() >= 1; }));
  ASSERT_FALSE(test::engine_processes(home).empty());

  auto r = call(*fa.app, "st_disconnect");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(test::engine_processes(home).empty());
  // The loop keeps polling (and failing) meanwhile: the stored overview's check time moves.
  const auto checked = mon->snapshot().checked_at;
  std::this_thread::sleep_for(10s);
  EXPECT_GT(mon->snapshot().checked_at, checked);
  EXPECT_TRUE(test::engine_processes(home).empty()) << "an engine came back after disconnect";
  EXPECT_EQ(fa.platform.events_named("sync:overview").back().payload["state"], "starting");

  // Asking for the engine again starts it, and the same loop follows it.
  ASSERT_TRUE(call(*fa.app, "st_ensure_running").ok());
  EXPECT_FALSE(test::engine_processes(home).empty());
  EXPECT_TRUE(eventually([&] {
    return fa.platform.events_named("sync:overview").back().payload["state"] == "notSetUp";
  }));
}
