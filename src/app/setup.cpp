#include "app/app.hpp"
#include "app/menu.hpp"
#include "plugins/plugins.hpp"
#include "app/tray.hpp"
#include "archive/lock.hpp"
#include "autoupdate/autoupdate.hpp"
#include "config/context.hpp"
#include "connect/connect.hpp"
#include "host/log.hpp"
#include "http/client.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"
#include "tokens/tokens.hpp"
#include "window/window.hpp"

namespace cav::app {

Status setup(App& app) {
  tokens::init(app.context().identifier);
  auto data_dir = app.platform().app_data_dir();
  if (!data_dir) return err("resolve app data dir");

  app.manage(syncthing::SyncthingManager::create(*data_dir / "syncthing", http::client(app)));
  app.manage(std::make_shared<monitor::SyncMonitor>());
  app.manage(std::make_shared<archive::ArchiveLock>());
  if (auto st = app.get<syncthing::SyncthingManager>()) st->set_event_loop_starter(monitor::spawn_event_loop);

  auto mode = window::launch_mode_from_args(*data_dir, app.platform().args());
  log::info(log::kLib, "launch: {}", mode.debug());
  // Registered before anything that may show the window (a deep link present at start does).
  app.manage(std::make_shared<window::WindowState>(mode));
  connect::init(app);

  // No Dock icon on macOS; Linux has none to hide.
  (void)app.platform().set_activation_policy(host::ActivationPolicy::Accessory);
  if (auto s = install_app_menu(app); !s) return s;
  if (auto s = build_tray(app); !s) return s;

  app.manage(std::make_shared<autoupdate::PendingUpdate>());
  window::set_after_hide(autoupdate::after_hide);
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

void exiting(App& app) {
  monitor::cancel_event_loop(app);
  // The loop has ended: nothing else needs this thread, and the engine must be gone before the
  // process is.
  if (auto st = app.get<syncthing::SyncthingManager>()) st->stop_blocking();
}

host::gtk::Hooks hooks() {
  host::gtk::Hooks h;
  h.setup = setup;
  h.second_launch = second_launch;
  h.close_requested = [](App& app) { window::hide_main(app); };
  h.focus_gained = [](App& app) {
    if (auto ws = app.get<window::WindowState>()) ws->touch();
  };
  h.exiting = [](App& app) { plugins::cancel_all(app); exiting(app); };
  h.plugin = [](App& app, const std::string& cmd, const cav::Json& args, plugins::Respond reply) { plugins::handle(app, cmd, args, std::move(reply)); };
  return h;
}

}  // namespace cav::app
