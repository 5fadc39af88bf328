#pragma once
// The status-bar tray: its menu (state line, open, pause or resume, quit), the handler of its
// items, and the texts that follow the synchronisation state. The pause toggle belongs to the
// status monitor, quitting to src/lifetime/.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/platform.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "monitor/monitor.hpp"

namespace cav::app {

inline constexpr const char* kTrayTooltip = "Cavendrel Sync";
inline constexpr const char* kStatusItem = "status";
inline constexpr const char* kToggleItem = "toggle_pause";

// The state line for an overview state ("problems" counts its files).
std::string status_label(std::string_view state, std::uint64_t problems);
// "Cavendrel Sync · {label}".
std::string tray_tooltip(std::string_view label);

struct PauseItem {
  std::string text;
  bool enabled = false;
};
// The pause/resume item for an overview state: enabled from "paused" on in the state order.
PauseItem pause_item(std::string_view state);

// The tray menu as built: six entries, top to bottom.
std::vector<host::MenuItem> tray_menu();

// The tray items that the status monitor keeps up to date. Registered by `build_tray`; until
// then `update_tray` changes nothing.
struct TrayItems {
  bool status_kept = false;
  bool toggle_kept = false;
  std::mutex status_mu;
  std::mutex toggle_mu;
};

// Builds the tray with its menu and, when there is a `monitor`, listens to it for the state line
// and the pause item. A platform without a tray answers success and the application runs without
// one.
Status build_tray(App& app, std::shared_ptr<monitor::SyncMonitor> monitor);
// The tray's item handler (main thread).
void on_tray_item(App& app, const std::string& id);
// Rewrites the tooltip, the state line and the pause item for `overview`. Callable from any
// thread; the platform carries the changes out on the main thread. Never fails.
void update_tray(App& app, const monitor::Overview& overview);

}  // namespace cav::app
