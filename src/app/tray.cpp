#include "app/tray.hpp"

#include <fmt/format.h>

#include "host/log.hpp"
#include "monitor/engine.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"
#include "window/window.hpp"

namespace cav::app {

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

Status build_tray(App& app) {
  host::Tray* tray = app.platform().tray();
  if (!tray) {
    log::warn(log::kTray, "tray: this desktop offers no status-bar tray; running without one");
    return {};
  }
  auto s = tray->build(tray_menu(), kTrayTooltip, [&app](const std::string& id) { on_tray_item(app, id); });
  if (!s) return s;
  auto items = std::make_shared<TrayItems>();
  bool monitored = app.get<monitor::SyncMonitor>() != nullptr;
  items->status_kept = monitored;
  items->toggle_kept = monitored;
  app.manage(items);
  if (monitored) monitor::set_tray_updater([](App& a, const monitor::Overview& o) { update_tray(a, o); });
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
    std::lock_guard lk(items->toggle_mu);
    if (items->toggle_kept) {
      auto p = pause_item(overview.state);
      tray->set_label(kToggleItem, p.text);
      tray->set_enabled(kToggleItem, p.enabled);
    }
  }
}

Task<Status> toggle_pause(App& app) {
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) co_return err("Syncthing not managed");
  auto info = co_await monitor::folder_info_ready(*st);
  if (!info) co_return info.take_err();
  if (!*info) co_return err(monitor::kNoFolder);
  const auto& folder = **info;
  auto s = co_await monitor::set_folder_paused(*st, folder.id, !folder.paused);
  if (!s) co_return s;
  co_await monitor::refresh(app, std::nullopt);
  co_return Status{};
}

namespace {

Task<void> tray_pause_task(App& app) {
  auto s = co_await toggle_pause(app);
  if (!s) log::warn(log::kLib, "tray pause/resume failed: {}", s.error());
}

}  // namespace

namespace {

// The engine is stopped off the main thread; the application leaves only once it is gone.
Task<void> stop_then_exit(App& app, std::shared_ptr<syncthing::SyncthingManager> st) {
  co_await st->stop();
  app.platform().exit(0);
}

}  // namespace

void quit(App& app) {
  monitor::cancel_event_loop(app);
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) {
    app.platform().exit(0);
    return;
  }
  st->hold_stopped();
  app.runtime().spawn(stop_then_exit(app, std::move(st)), "quit");
}

void on_tray_item(App& app, const std::string& id) {
  if (id == "open") {
    window::show_main(app);
  } else if (id == kToggleItem) {
    app.runtime().spawn(tray_pause_task(app), "tray pause");
  } else if (id == "quit") {
    quit(app);
  }
}

}  // namespace cav::app
