#pragma once
// The application menu: "Cavendrel Sync" (hide the window, quit), "Edita" (the host's editing
// items) and "Finestra" (minimise, close the window). The usual shortcuts for quitting and closing
// only hide the window; quitting, which stops synchronisation, has no shortcut.
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/platform.hpp"
#include "host/result.hpp"

namespace cav::app {

// The three submenus in order.
std::vector<host::MenuItem> app_menu();
// The application-menu handler (main thread).
void on_app_menu_item(App& app, const std::string& id);
// Builds the application menu and installs it with its handler.
Status install_app_menu(App& app);

}  // namespace cav::app
