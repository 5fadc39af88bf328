#pragma once
// The GTK 3 / WebKitGTK 4.1 adapter of the host port: the one real platform on Linux.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/hooks.hpp"
#include "host/result.hpp"

namespace cav::host::gtk {

using host::Hooks;
using host::Shell;

// `run`: builds the GTK application and its window from `shell`, then runs the event loop until
// the process ends, calling `hooks` on the way. Returns the exit status.
int run(int argc, char** argv, Shell shell, Hooks hooks);

// The keychain adapter (libsecret on the session bus), for host integration tests.
std::unique_ptr<host::Keychain> make_keychain();
// The opener adapter (GIO default application, FileManager1 reveal, GIO Trash), for host tests.
std::unique_ptr<host::Opener> make_opener();

// Sets, before the first web process starts, the environment WebKit's processes read: how the
// page's script engine sizes its heap, how many threads collect it, which of its compilers run,
// and which renderer WebKit sets up (see the definition); `run` calls it. Applications the opener
// launches do not inherit these settings.
void tune_web_view_environment();

}  // namespace cav::host::gtk
