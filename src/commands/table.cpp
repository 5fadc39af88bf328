#include "commands/dispatch.hpp"

namespace cav::commands {

const Table& table() {
  static const Table t = [] {
    Table t;
    register_window(t);
    return t;
  }();
  return t;
}

}  // namespace cav::commands
