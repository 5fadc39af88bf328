// The settings every started or adopted engine receives.
#include "syncthing/manager.hpp"

#include "host/log.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

// ---- engine options

namespace {

// (Built outside the coroutines: GCC mishandles braced JSON initialisers inside them.)
json options_body() {
  return json{{"autoUpgradeIntervalH", 0},
              {"globalAnnounceEnabled", false},
              {"localAnnounceEnabled", false},
              {"natEnabled", false},
              {"relaysEnabled", false}};
}
json watcher_delay_body() { return json{{"fsWatcherDelayS", 1}}; }
json not_introducer_body() { return json{{"introducer", false}}; }

}  // namespace

// Uses send_once throughout, not send: revive awaits this method while it holds revive_lock_, and
// send could call revive again and wait on that same lock. Failures are logged or ignored, so the
// caller carries on with a running engine either way.
Task<void> SyncthingManager::apply_options() {
  auto r = co_await send_once("PATCH", "/rest/config/options", options_body());
  if (!r) log::warn(log::kSyncthing, "could not apply syncthing options: {}", r.error());

  co_await forget_introduced_devices();

  auto folders = co_await send_once("GET", "/rest/config/folders");
  if (!folders || !folders->is_array()) co_return;
  for (const auto& f : *folders) {
    if (!f.is_object() || !f.contains("id") || !f["id"].is_string()) continue;
    // A folder without the key yields a null value here, which fails the integer test below and is
    // therefore patched.
    const auto& delay = f.contains("fsWatcherDelayS") ? f["fsWatcherDelayS"] : json();
    // The type test comes first because get would throw on a string or null. A delay of 10 is
    // patched to 1, while a folder already at 1 is skipped and causes no configuration write.
    bool is_one = (delay.is_number_unsigned() || delay.is_number_integer()) && delay.get<std::int64_t>() == 1;
    if (is_one) continue;
    (void)co_await send_once("PATCH", "/rest/config/folders/" + enc(f["id"].get<std::string>()),
                             watcher_delay_body());
  }
}

// Works in two passes over one device list: introducer flags are cleared first, then introduced
// devices are deleted. In the opposite order, a device that is still an introducer could add the
// deleted ones again.
Task<void> SyncthingManager::forget_introduced_devices() {
  auto devices = co_await send_once("GET", "/rest/config/devices");
  if (!devices || !devices->is_array()) co_return;
  auto id_of = [](const json& d) -> std::optional<std::string> {
    if (!d.is_object() || !d.contains("deviceID") || !d["deviceID"].is_string()) return std::nullopt;
    return d["deviceID"].get<std::string>();
  };
  for (const auto& d : *devices) {
    auto id = id_of(d);
    if (!id || !d.contains("introducer") || d["introducer"] != json(true)) continue;
    auto r = co_await send_once("PATCH", "/rest/config/devices/" + enc(*id), not_introducer_body());
    // Ends before any deletion, since an introducer that is still active could undo it.
    if (!r) {
      log::warn(log::kSyncthing, "could not stop introductions: {}", r.error());
      co_return;
    }
  }
  for (const auto& d : *devices) {
    auto id = id_of(d);
    if (!id || !d.contains("introducedBy") || !d["introducedBy"].is_string() ||
        d["introducedBy"].get<std::string>().empty())
      continue;
    (void)co_await send_once("DELETE", "/rest/config/devices/" + enc(*id));
  }
}

}  // namespace cav::syncthing
