#pragma once
#include <gtk/gtk.h>

namespace cav::host::gtk {

// Paints the window's header bar in the page's own header colours, light or dark as the page is,
// so the header bar and the page's header read as one window.
void match_page_look(GtkWidget* header_bar);

}  // namespace cav::host::gtk
