#pragma once
// Keeps the main window's size, position and maximised state between runs. Visibility is never
// kept: a restored window does not show by itself.
#include <gtk/gtk.h>

#include <filesystem>

namespace cav::host::gtk {

void restore_geometry(GtkWindow* win, const std::filesystem::path& file);
// Follows the window from now on and writes the file whenever it is hidden or the app ends.
void track_geometry(GtkWindow* win, const std::filesystem::path& file);
void save_geometry(GtkWindow* win, const std::filesystem::path& file);

}  // namespace cav::host::gtk
