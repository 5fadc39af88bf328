#include <cstdio>
#include <string_view>

#include "app/app.hpp"
#include "config/build_info.hpp"
#include "host/gtk/gtk_host.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: cavendrel-sync [--minimized] [cavendrel-sync://LINK]\n"
    "\n"
    "Keeps the firm's shared document folder in sync with the firm's server.\n"
    "A second launch shows the running window, or hands it the link.\n"
    "\n"
    "  --minimized  start in the tray, without showing the window\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n";

// Answered before the toolkit starts: they need no display, so they work from a terminal on any
// machine, and from scripts that only want to know what is installed.
bool answered_without_display(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("Cavendrel Sync %s\n", cav::config::build::kVersion);
      return true;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (answered_without_display(argc, argv)) return 0;
  return cav::host::gtk::run(argc, argv, cav::app::shell(), cav::app::hooks());
}
