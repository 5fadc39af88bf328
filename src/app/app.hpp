#pragma once
// The composition root: builds every service in its order and wires them, hands the desktop host
// what it needs to know of the application (`shell`) and the handlers it calls (`hooks`), and
// routes the page's calls to the commands and the plug-in operations.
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

// One call of the page: "plugin:NAME|OP" goes to the plug-in operations (which check the window's
// access table), every other name to the command table; an unknown command is rejected with
// "Command {name} not found".
void page_call(App& app, const std::string& cmd, cav::Json args, host::Respond respond);

// Every handler of the application, for the host.
host::Hooks hooks();
// The application context, built on a thread of its own with an 8 MiB stack (its build is deeply
// recursive); the process ends with status 101 when that fails.
host::Shell shell();

}  // namespace cav::app
