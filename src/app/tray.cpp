/*
 * Builds the status-bar tray and keeps it in step with the synchronisation state. `build_tray`
 * lays out the menu, registers the shared `TrayItems` and subscribes `update_tray` to the monitor;
 * from then on each overview is turned into texts by `status_label` and `pause_item` and set on
 * the items by id. Clicks come the other way, through `on_tray_item`, which matches the same ids.
 */
#include "app/tray.hpp"

#include <fmt/format.h>

#include "host/log.hpp"
#include "lifetime/lifetime.hpp"
#include "monitor/monitor.hpp"
#include "window/window.hpp"

namespace cav::app {

// `problems` matters only in the "problems" state: 1 gives the singular text, any other count, 0
// included, the plural one.
std::string status_label(std::string_view state, std::uint64_t problems) {
  if (state == "notSetUp") return "Pendent de configurar";
  if (state == "starting") return "Iniciant\u2026";
  if (state == "paused") return "En pausa";
  if (state == "connecting") return "Connectant\u2026";
  if (state == "offline") return "Sense connexi\u00f3";
  if (state == "problems")
    return problems == 1 ? std::string("1 fitxer amb problemes") : fmt::format("{} fitxers amb problemes", problems);
  if (state == "syncing") return "Sincronitzant";
  if (state == "upToDate") return "Tot al dia";
  // The monitor only produces the states above; an unknown one is shown as still starting.
  return "Iniciant\u2026";
}

std::string tray_tooltip(std::string_view label) { return fmt::format("{} \u00b7 {}", kTrayTooltip, label); }

PauseItem pause_item(std::string_view state) {
  int rank = monitor::state_rank(state);
  bool enabled = rank >= monitor::state_rank("paused");
  if (state == "paused") return {"Repr\u00e8n la sincronitzaci\u00f3", true};
  return {"Posa en pausa", enabled};
}

// The state line and the pause item start disabled, with texts that stand until the first overview
// arrives.
std::vector<host::MenuItem> tray_menu() {
  using K = host::MenuItem::Kind;
  return {
      {kStatusItem, "Iniciant\u2026", false, K::Normal, {}, {}, {}},
      {"", "", true, K::Separator, {}, {}, {}},
      {"open", "Obre Cavendrel Sync", true, K::Normal, {}, {}, {}},
      {kToggleItem, "Posa en pausa", false, K::Normal, {}, {}, {}},
      {"", "", true, K::Separator, {}, {}, {}},
      {"quit", "Surt (atura la sincronitzaci\u00f3)", true, K::Normal, {}, {}, {}},
  };
}

Status build_tray(App& app, std::shared_ptr<monitor::SyncMonitor> monitor) {
  host::Tray* tray = app.platform().tray();
  if (!tray) {
    log::warn(log::kTray, "tray: this desktop offers no status-bar tray; running without one");
    return {};
  }
  auto s = tray->build(tray_menu(), kTrayTooltip, [&app](const std::string& id) { on_tray_item(app, id); });
  if (!s) return s;
  auto items = std::make_shared<TrayItems>();
  const bool monitored = monitor != nullptr;
  items->status_kept = monitored;
  items->toggle_kept = monitored;
  // Registered before listening: `update_tray` returns early without these items, so an overview
  // delivered sooner would be lost.
  app.manage(items);
  if (monitored) monitor->listen([](App& a, const monitor::Overview& o) { update_tray(a, o); });
  return {};
}

void update_tray(App& app, const monitor::Overview& overview) {
  auto items = app.get<TrayItems>();
  host::Tray* tray = app.platform().tray();
  if (!items || !tray) return;
  std::string label = status_label(overview.state, overview.problems);
  tray->set_tooltip(tray_tooltip(label));
  {
    std::lock_guard lk(items->status_mu);
    if (items->status_kept) tray->set_label(kStatusItem, label);
  }
  {
    // Text and enabled flag change under one lock, so two updates at once cannot leave the text of
    // one with the flag of the other.
    std::lock_guard lk(items->toggle_mu);
    if (items->toggle_kept) {
      auto p = pause_item(overview.state);
      tray->set_label(kToggleItem, p.text);
      tray->set_enabled(kToggleItem, p.enabled);
    }
  }
}

namespace {

Task<void> tray_pause_task(App& app) {
  auto s = co_await monitor::toggle_pause(app);
  if (!s) log::warn(log::kLib, "tray pause/resume failed: {}", s.error());
}

}  // namespace

void on_tray_item(App& app, const std::string& id) {
  if (id == "open") {
    window::show_main(app);
  } else if (id == kToggleItem) {
    // Spawned rather than waited for, so the main thread is not held up while the toggle runs.
    app.runtime().spawn(tray_pause_task(app), "tray pause");
  } else if (id == "quit") {
    lifetime::quit(app);
  }
}

}  // namespace cav::app
