/*
 * Builds the command table on first use by running each module's registration, then returns the
 * same constant table on later calls.
 */
#include "commands/dispatch.hpp"

namespace cav::commands {

const Table& table() {
  static const Table t = [] {
    Table t;
    register_window(t);
    register_syncthing(t);
    register_monitor(t);
    register_tray(t);
    register_connect(t);
    register_tokens(t);
    register_browse(t);
    register_archive(t);
    register_autoupdate(t);
    return t;
  }();
  return t;
}

}  // namespace cav::commands
