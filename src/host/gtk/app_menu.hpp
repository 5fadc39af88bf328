#pragma once
// The application menu on Linux: one application action per item (with its keyboard shortcut)
// and a menu button in the main window's title bar that holds the submenus.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "host/platform.hpp"
#include "host/result.hpp"

namespace cav::host::gtk {

// The action name of a menu item id ("hide_app" -> "hide-app"): action names allow no "_".
std::string action_name(const std::string& id);

// Installs `menu` on `app`: "app.{name}" actions that call `on_activate` with the item's id, the
// accelerators of the items that have one, the host's own editing and window items acting on
// `view` and `window`, and a title bar with a menu button on `window` (skipped when the window is
// already realised: a title bar can only be set before). Main thread only.
Status install_app_menu(GtkApplication* app, GtkWindow* window, WebKitWebView* view,
                        const std::vector<host::MenuItem>& menu,
                        std::function<void(const std::string& id)> on_activate);

}  // namespace cav::host::gtk
