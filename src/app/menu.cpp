/*
 * Builds the menu as a tree of host items and hands it to the platform with a callback that turns
 * a chosen item's id into an action, so the ids written in app_menu and tested in on_app_menu_item
 * must stay equal.
 */
#include "app/menu.hpp"

#include "lifetime/lifetime.hpp"
#include "window/window.hpp"

namespace cav::app {

std::vector<host::MenuItem> app_menu() {
  using K = host::MenuItem::Kind;
  auto item = [](std::string id, std::string label, std::string accel) {
    return host::MenuItem{std::move(id), std::move(label), true, K::Normal, std::move(accel), {}, {}};
  };
  auto separator = [] { return host::MenuItem{"", "", true, K::Separator, {}, {}, {}}; };
  // The role doubles as the id; on_app_menu_item has no branch for such ids, so "undo" arriving
  // there would do nothing.
  auto predefined = [](std::string role) { return host::MenuItem{role, "", true, K::Normal, {}, {}, role}; };
  auto submenu = [](std::string label, std::vector<host::MenuItem> children) {
    return host::MenuItem{"", std::move(label), true, K::Submenu, {}, std::move(children), {}};
  };
  return {
      submenu("Cavendrel Sync",
              {item("hide_app", "Tanca la finestra de Cavendrel Sync", "<Primary>q"), separator(),
               item("quit", "Surt i atura la sincronitzaci\u00f3", "")}),
      submenu("Edita", {predefined("undo"), predefined("redo"), separator(), predefined("cut"), predefined("copy"),
                        predefined("paste"), predefined("select_all")}),
      submenu("Finestra", {predefined("minimize"), item("close_window", "Tanca la finestra", "<Primary>w")}),
  };
}

void on_app_menu_item(App& app, const std::string& id) {
  if (id == "quit") {
    lifetime::quit(app);
  } else if (id == "hide_app" || id == "close_window") {
    window::hide_main(app);
  }
}

Status install_app_menu(App& app) {
  // The callback keeps a reference to app, so app must outlive the installed menu.
  return app.platform().set_app_menu(app_menu(), [&app](const std::string& id) { on_app_menu_item(app, id); });
}

}  // namespace cav::app
