#pragma once
// How the application ends: the two quit items (and the page's exit call), and the event loop's
// own exit. Both stop following the engine's events and stop the engine sidecar this process
// started; an adopted engine keeps running.
#include "host/app.hpp"

namespace cav::lifetime {

// Stops the engine sidecar off the main thread, then leaves the event loop with exit code 0.
void quit(App& app);

// The event loop has ended: ends the event loop task and stops the engine before the process
// goes (blocking; nothing else needs this thread any more).
void wind_down(App& app);

}  // namespace cav::lifetime
