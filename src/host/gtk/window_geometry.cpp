/*
 * Carries a window's size, position and maximised flag between runs in a small JSON file. GTK
 * signals copy the live geometry into one record attached to the window, which is written out on
 * hide or through save_geometry. Restoring before tracking lets the restored default size seed
 * that record.
 */
#include "host/gtk/window_geometry.hpp"

#include "host/json.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace cav::host::gtk {

namespace fs = std::filesystem;
using json = cav::Json;

namespace {

struct Tracked {
  fs::path file;
  int x = 0, y = 0, width = 0, height = 0;
  bool have_position = false;
  bool maximized = false;
};

const char* kKey = "cavendrel-geometry";

gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  // Events that arrive while the flag is set are skipped, so the record keeps the earlier
  // unmaximised size and position.
  if (!t->maximized && gtk_widget_get_visible(w)) {
    gtk_window_get_size(GTK_WINDOW(w), &t->width, &t->height);
    gtk_window_get_position(GTK_WINDOW(w), &t->x, &t->y);
    t->have_position = true;
  }
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  static_cast<Tracked*>(data)->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void write(const Tracked& t) {
  // GTK reports an unset default size as -1, so a window that was never configured may write
  // nothing.
  if (t.width <= 0 || t.height <= 0) return;
  json j{{"width", t.width}, {"height", t.height}, {"maximized", t.maximized}};
  if (t.have_position) {
    j["x"] = t.x;
    j["y"] = t.y;
  }
  std::error_code ec;
  fs::create_directories(t.file.parent_path(), ec);
  // The temporary file shares the target's folder, so the rename stays on one filesystem and
  // replaces the old file in one step.
  fs::path tmp = t.file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << j.dump();
    if (!out) return;
  }
  fs::rename(tmp, t.file, ec);
}

}  // namespace

void restore_geometry(GtkWindow* win, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value, which fails the object check.
  json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return;
  auto num = [&](const char* k) -> std::optional<int> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int>();
  };
  auto w = num("width"), h = num("height");
  // A width of 0 or 20000 skips the size only; position and maximised state still apply.
  if (w && h && *w > 0 && *h > 0 && *w < 20000 && *h < 20000) gtk_window_set_default_size(win, *w, *h);
  auto x = num("x"), y = num("y");
  if (x && y) gtk_window_move(win, *x, *y);
  if (auto m = j.find("maximized"); m != j.end() && m->is_boolean() && m->get<bool>()) gtk_window_maximize(win);
}

void track_geometry(GtkWindow* win, const fs::path& file) {
  auto* t = new Tracked{file};
  gtk_window_get_default_size(win, &t->width, &t->height);
  // The window owns the record and deletes it when destroyed.
  g_object_set_data_full(G_OBJECT(win), kKey, t, [](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), t);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), t);
  g_signal_connect(win, "hide", G_CALLBACK(+[](GtkWidget*, gpointer d) { write(*static_cast<Tracked*>(d)); }), t);
}

void save_geometry(GtkWindow* win, const fs::path&) {
  if (auto* t = static_cast<Tracked*>(g_object_get_data(G_OBJECT(win), kKey))) write(*t);
}

}  // namespace cav::host::gtk
