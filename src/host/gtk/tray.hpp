#pragma once
#include <memory>

#include "host/platform.hpp"

namespace cav::host::gtk {

// The status-bar tray icon (AppIndicator). Null when this build has none.
std::unique_ptr<host::Tray> make_tray();

}  // namespace cav::host::gtk
