#pragma once
// A fake engine (scripted HTTP server on 127.0.0.1) behind a real SyncthingManager, inside a fake
// application with a SyncMonitor. Member order matters: the application (and with it the
// manager's HTTP client) goes before the server, so no transfer outlives the runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "monitor/monitor.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"
#include "syncthing/manager.hpp"

namespace cav::test {

using json = cav::Json;

inline ScriptedResponse answer(const json& j, int status = 200) {
  return ScriptedResponse::json(j.dump(), status);
}

// Polls `pred` every 5 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct MonitorRig {
  HttpServer server;
  TempDir home;
  FakeApp fa;
  syncthing::SyncthingManager* st = nullptr;
  monitor::SyncMonitor* mon = nullptr;

  // `with_port` false: no GUI port recorded (the engine was never started).
  explicit MonitorRig(bool with_port = true,
                      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now()) {
    EXPECT_TRUE(syncthing::write_private(home.path() / ".apikey", "monitor-test-key").ok());
    if (with_port) {
      EXPECT_TRUE(syncthing::write_private(home.path() / ".gui-port", std::to_string(server.port())).ok());
    }
    auto manager = syncthing::SyncthingManager::create(home.path());
    EXPECT_TRUE(manager->load_or_init_creds().ok());
    st = fa.app->manage(manager).get();
    mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>(started)).get();
  }

  App& app() { return *fa.app; }

  template <class T>
  T run(Task<T> t) {
    return fa.runtime.block_on(std::move(t));
  }

  // The usual configuration: one folder shared with our device "ME" and the server "SRV".
  static json folder(const std::string& id, bool paused = false, json devices = nullptr) {
    if (devices.is_null())
      devices = json::array({{{"deviceID", "ME"}, {"introducedBy", ""}}, {{"deviceID", "SRV"}, {"introducedBy", ""}}});
    return json{{"id", id}, {"path", "/data/" + id}, {"devices", devices}, {"paused", paused}, {"type", "sendreceive"}};
  }
  void configure(const json& folders, const std::string& my_id = "ME") {
    server.route("GET", "/rest/config/folders", answer(folders));
    server.route("GET", "/rest/system/status", answer(json{{"myID", my_id}}));
  }

  std::vector<FakePlatform::Event> events(const std::string& name) { return fa.platform.events_named(name); }
};

}  // namespace cav::test
