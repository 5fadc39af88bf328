// The least any WebKitGTK window costs: one GTK window, the app's default size, holding one web
// view that shows a static page, rendered as the app renders (no compositing, neither GDK's OpenGL
// nor WebKit's DMA-BUF renderer, the script engine tuned as the app tunes it, the document-viewer
// cache model), with no page script, no back end and no tray. The settings are repeated here
// rather than taken from the app's host code: linking that would load the app's own libraries into
// the floor. The footprint and start-up benchmarks measure it beside the app, so what lies above it
// is what the app itself adds.
//
// Like the app, it shows its window once the page has loaded, and prints "shown" then. SIGUSR1
// hides the window; SIGTERM and SIGINT quit.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"ca\"><head><meta charset=\"utf-8\"><title>Finestra buida</title>"
    "<style>body{font:14px sans-serif;margin:24px}</style></head>"
    "<body><h1>Finestra buida</h1><p>Una vista web sense res més.</p></body></html>";

gboolean hide_window(gpointer data) {
  gtk_widget_hide(static_cast<GtkWidget*>(data));
  return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  gtk_widget_show(static_cast<GtkWidget*>(win));
  std::puts("shown");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("JSC_forceMiniVMMode", "1", FALSE);
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  g_setenv("JSC_useDFGJIT", "0", FALSE);
  g_setenv("JSC_useFTLJIT", "0", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  const bool gl_ours = g_getenv("GDK_GL") == nullptr;
  if (gl_ours) g_setenv("GDK_GL", "disable", TRUE);
  gtk_init(&argc, &argv);
  if (gl_ours) g_unsetenv("GDK_GL");

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "webkit_floor");
  gtk_window_set_default_size(GTK_WINDOW(win), 1080, 700);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), win);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  g_unix_signal_add(SIGUSR1, hide_window, win);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);

  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_main();
  g_object_unref(context);
  return 0;
}
