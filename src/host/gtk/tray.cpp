#include "host/gtk/tray.hpp"

namespace cav::host::gtk {

// Until the AppIndicator tray is wired in, this build runs without one.
std::unique_ptr<host::Tray> make_tray() { return nullptr; }

}  // namespace cav::host::gtk
