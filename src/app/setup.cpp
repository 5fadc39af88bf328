#include "app/app.hpp"
#include "host/log.hpp"
#include "window/window.hpp"

namespace cav::app {

Status setup(App& app) {
  auto data_dir = app.platform().app_data_dir();
  if (!data_dir) return err("resolve app data dir");

  auto mode = window::launch_mode_from_args(*data_dir, app.platform().args());
  log::info(log::kLib, "launch: {}", mode.debug());
  // Registered before anything that may show the window (a deep link present at start does).
  app.manage(std::make_shared<window::WindowState>(mode));

  // No Dock icon on macOS; Linux has none to hide.
  (void)app.platform().set_activation_policy(host::ActivationPolicy::Accessory);
  return {};
}

void second_launch(App& app, const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized") return;
  window::show_main(app);
}

void exiting(App&) {}

host::gtk::Hooks hooks() {
  host::gtk::Hooks h;
  h.setup = setup;
  h.second_launch = second_launch;
  h.close_requested = [](App& app) { window::hide_main(app); };
  h.focus_gained = [](App& app) {
    if (auto ws = app.get<window::WindowState>()) ws->touch();
  };
  h.exiting = exiting;
  return h;
}

}  // namespace cav::app
