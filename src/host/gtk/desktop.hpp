#pragma once
// The desktop services of the main window for the page: the native file and folder picker, moving
// and zooming the window from the page's drag regions, the page's operating-system facts, and the
// web view's file drag-and-drop events with the absolute paths of the dropped items.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/json.hpp"

#include <functional>
#include <memory>
#include <string>

#include "host/platform.hpp"

namespace cav::host::gtk {

using EmitFn = std::function<void(const std::string& name, const cav::Json& payload)>;

// Attaches to the main window and its view (before the view loads its first page). File drags
// over the view are taken over and reported through `emit` as "drag:enter", "drag:over",
// "drag:drop" and "drag:leave"; other drags stay with the web view. `prelude` (the page's
// operating-system facts) runs in every page before its own scripts.
std::unique_ptr<host::Desktop> make_desktop(GtkWindow* window, WebKitWebView* view, const std::string& prelude,
                                            EmitFn emit);

}  // namespace cav::host::gtk
