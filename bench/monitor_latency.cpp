// Event-to-overview latency: a file arrives from the firm's server device and lands in the laptop's
// folder; how long until the back end emits "sync:changed" and the "sync:overview" that follows it.
// Median, minimum and maximum of several runs.
//
//   monitor_latency [RUNS=9]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  fmt::print("  {:<44} median {:7.1f} ms   min {:7.1f} ms   max {:7.1f} ms\n", what, v[v.size() / 2], v.front(),
             v.back());
}

// The fake platform, with the moment of every emitted event.
struct TimedPlatform : test::FakePlatform {
  struct Stamp {
    std::string name;
    Clock::time_point at;
  };
  void emit(const std::string& name, const cav::Json& payload) override {
    const auto now = Clock::now();
    FakePlatform::emit(name, payload);
    std::lock_guard lk(stamps_mu);
    stamps.push_back({name, now});
  }
  // The first event called `name` emitted at or after `from`.
  std::optional<Clock::time_point> first(const std::string& name, Clock::time_point from) {
    std::lock_guard lk(stamps_mu);
    for (const auto& s : stamps)
      if (s.name == name && s.at >= from) return s.at;
    return std::nullopt;
  }
  std::mutex stamps_mu;
  std::vector<Stamp> stamps;
};

Clock::time_point wait_first(TimedPlatform& p, const std::string& name, Clock::time_point from) {
  for (;;) {
    if (auto t = p.first(name, from)) return *t;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  test::EngineOptions laptop_options;
  laptop_options.name = "laptop";
  laptop_options.write_creds = true;
  test::EngineOptions server_options;
  server_options.name = "server";
  test::EnginePair pair("cav-folder", laptop_options, server_options);
  pair.wait_connected();
  pair.wait_idle();

  TimedPlatform platform;
  Runtime runtime(2, 2);
  App app(platform, runtime, test::test_context());
  auto st = syncthing::SyncthingManager::create(pair.laptop().home());
  if (!st->load_or_init_creds()) return 1;
  app.manage(st);
  app.manage(std::make_shared<monitor::SyncMonitor>());
  monitor::spawn_event_loop(app);
  // Wait for the loop's first answer, then let start-up events pass.
  wait_first(platform, "sync:overview", Clock::time_point{});
  std::this_thread::sleep_for(2s);

  std::vector<double> to_changed, to_overview, end_to_end;
  for (int i = 0; i < runs; ++i) {
    const std::string name = fmt::format("bench-{}.pdf", i);
    const auto t_write = Clock::now();
    std::ofstream(pair.server_dir() / name) << "document " << i;
    pair.server().scan(pair.folder_id());

    // The moment the file appears in the laptop's folder (the engine renames it into place).
    const auto target = pair.laptop_dir() / name;
    while (!std::filesystem::exists(target)) std::this_thread::sleep_for(1ms);
    const auto t_land = Clock::now();
    const auto t_changed = wait_first(platform, "sync:changed", t_land);
    const auto t_overview = wait_first(platform, "sync:overview", t_changed);
    to_changed.push_back(ms(t_changed - t_land));
    to_overview.push_back(ms(t_overview - t_land));
    end_to_end.push_back(ms(t_overview - t_write));
    pair.wait_idle();
    std::this_thread::sleep_for(500ms);
  }

  fmt::print("event-to-overview latency over {} runs (a file arriving from the server device)\n", runs);
  summary("file landed -> \"sync:changed\"", to_changed);
  summary("file landed -> \"sync:overview\" after it", to_overview);
  summary("file written on the server -> that overview", end_to_end);
  runtime.shutdown();
  return 0;
}
