#pragma once
// Start-up and set-up: the managed state, the launch mode, the handlers the host calls.
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/hooks.hpp"

namespace cav::app {

// The set-up routine: registers every managed state in its order and starts the background tasks.
Status setup(App& app);
// A later launch of the application: shows the window unless it asked to stay minimised.
void second_launch(App& app, const std::vector<std::string>& args);
// The event loop is ending: the sidecar must not outlive us.
void exiting(App& app);

// Every handler of the application, for the host.
host::gtk::Hooks hooks();

}  // namespace cav::app
