#include "host/gtk/titlebar_look.hpp"

#include <string_view>

namespace cav::host::gtk {
namespace {

// The page's surface and ink colours (the interface's style sheet holds them as OKLCH), in sRGB.
// The header bar is drawn flat, without the theme's gradient, border and shadow, also when the
// window is inactive, because the page's header does not change with it either.
constexpr const char* kCss = R"css(
headerbar.cav-page-look,
headerbar.cav-page-look:backdrop {
  background: #fdfdfc;
  background-image: none;
  border-color: #fdfdfc;
  box-shadow: none;
  color: #272721;
}
headerbar.cav-page-look.cav-dark,
headerbar.cav-page-look.cav-dark:backdrop {
  background: #181715;
  border-color: #181715;
  color: #edede9;
}
headerbar.cav-page-look .title {
  color: #272721;
}
headerbar.cav-page-look.cav-dark .title {
  color: #edede9;
}
)css";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Dark exactly when the web view draws the page dark: a theme named as a dark variant (GTK_THEME
// first, as GTK itself reads it) or the settings' dark preference.
bool page_is_dark(GtkSettings* settings) {
  gchar* name = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  const char* forced = g_getenv("GTK_THEME");
  std::string_view theme = forced && *forced ? forced : (name ? name : "");
  const bool dark = prefer_dark || ends_with(theme, ":dark") || ends_with(theme, "-dark") || ends_with(theme, "-Dark");
  g_free(name);
  return dark;
}

void follow_appearance(GtkSettings* settings, GParamSpec*, gpointer bar) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(bar));
  if (page_is_dark(settings))
    gtk_style_context_add_class(style, "cav-dark");
  else
    gtk_style_context_remove_class(style, "cav-dark");
}

}  // namespace

void match_page_look(GtkWidget* header_bar) {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  (void)provider;
  gtk_style_context_add_class(gtk_widget_get_style_context(header_bar), "cav-page-look");
  GtkSettings* settings = gtk_widget_get_settings(header_bar);
  follow_appearance(settings, nullptr, header_bar);
  g_signal_connect_object(settings, "notify::gtk-theme-name", G_CALLBACK(follow_appearance), header_bar,
                          GConnectFlags(0));
  g_signal_connect_object(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(follow_appearance),
                          header_bar, GConnectFlags(0));
}

}  // namespace cav::host::gtk
