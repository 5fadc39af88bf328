#pragma once
// What the application plugs into the desktop host.
#include "host/json.hpp"

#include <functional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"

namespace cav::host::gtk {

// What the application plugs into the host.
struct Hooks {
  // Runs once on the main thread when the loop is ready and the main window exists.
  std::function<Status(App&)> setup;
  // A later launch of the application handed over its arguments (the program path first).
  std::function<void(App&, const std::vector<std::string>&)> second_launch;
  // The main window's close button was pressed (the close itself is cancelled).
  std::function<void(App&)> close_requested;
  std::function<void(App&)> focus_gained;
  // The event loop is ending (quit, signal, logout).
  std::function<void(App&)> exiting;
  // A page call of a host plug-in operation ("plugin:NAME|OP"); answers through `reply`.
  std::function<void(App&, const std::string& cmd, const cav::Json& args,
                     std::function<void(Result<cav::Json>)> reply)>
      plugin;
};

}  // namespace cav::host::gtk
