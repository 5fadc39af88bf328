#include "app/app.hpp"
#include "app/menu.hpp"
#include "app/tray.hpp"
#include "archive/lock.hpp"
#include "autoupdate/autoupdate.hpp"
#include "config/context.hpp"
#include "connect/connect.hpp"
#include "host/log.hpp"
#include "http/client.hpp"
#include "lifetime/lifetime.hpp"
#include "monitor/monitor.hpp"
#include "plugins/plugins.hpp"
#include "syncthing/manager.hpp"
#include "tokens/tokens.hpp"
#include "window/window.hpp"

namespace cav::app {

// The order below is the order of set-up: each service is made after those it is given.
Status setup(App& app) {
  tokens::init(app.context().identifier);
  auto data_dir = app.platform().app_data_dir();
  if (!data_dir) return err("resolve app data dir");

  // The engine handle, and the status monitor whose event loop it starts once the engine runs.
  auto engine = app.manage(syncthing::SyncthingManager::create(*data_dir / "syncthing", http::client(app)));
  auto sync_monitor = app.manage(std::make_shared<monitor::SyncMonitor>());
  app.manage(std::make_shared<archive::ArchiveLock>());
  if (engine) engine->set_event_loop_starter(monitor::spawn_event_loop);

  auto mode = window::launch_mode_from_args(*data_dir, app.platform().args());
  log::info(log::kLib, "launch: {}", mode.debug());
  // Registered before anything that may show the window (a deep link present at start does).
  auto window_state = app.manage(std::make_shared<window::WindowState>(mode));
  connect::init(app);

  // No Dock icon on macOS; Linux has none to hide.
  (void)app.platform().set_activation_policy(host::ActivationPolicy::Accessory);
  if (auto s = install_app_menu(app); !s) return s;
  // The tray follows the monitor's visible changes.
  if (auto s = build_tray(app, sync_monitor); !s) return s;

  // The update task, and the window's hide that installs a waiting update.
  app.manage(std::make_shared<autoupdate::PendingUpdate>());
  window_state->on_hidden(autoupdate::after_hide);
  autoupdate::spawn(app);
  return {};
}

void second_launch(App& app, const std::vector<std::string>& args) {
  // Links opened while we run come as a second launch's arguments, "--minimized" or not.
  if (auto urls = connect::urls_from_args(args); !urls.empty()) connect::receive(app, urls);
  for (const auto& a : args)
    if (a == "--minimized") return;
  window::show_main(app);
}

void exiting(App& app) { lifetime::wind_down(app); }

host::Hooks hooks() {
  host::Hooks h;
  h.setup = setup;
  h.second_launch = second_launch;
  h.close_requested = [](App& app) { window::hide_main(app); };
  h.focus_gained = [](App& app) {
    if (auto ws = app.get<window::WindowState>()) ws->touch();
  };
  h.exiting = [](App& app) {
    plugins::cancel_all(app);
    exiting(app);
  };
  h.page_call = page_call;
  return h;
}

}  // namespace cav::app
