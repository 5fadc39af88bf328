#include "host/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/log.hpp"

namespace cav::host::gtk {

namespace {

namespace fs = std::filesystem;

// The tray picture: 40 x 40 pixels, 8-bit RGBA PNG, two upright leaves (beige and olive) on a
// transparent ground. Coloured rather than a monochrome template: Linux panels do not recolour
// tray icons, and these colours read on light and dark panels alike.
const unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x28, 0x08, 0x06, 0x00, 0x00, 0x00, 0x8c, 0xfe, 0xb8,
    0x6d, 0x00, 0x00, 0x00, 0xfd, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd8, 0xb1, 0x0e, 0x82,
    0x30, 0x10, 0x06, 0x60, 0x1e, 0xc2, 0x44, 0x36, 0x1e, 0xc1, 0x85, 0x59, 0x76, 0x19, 0xdd, 0x7d,
    0x01, 0x65, 0x72, 0x33, 0xa1, 0xbc, 0x09, 0xbc, 0x04, 0x33, 0xf1, 0x19, 0x64, 0xd5, 0xdd, 0xa7,
    0x00, 0x1b, 0xd3, 0x4b, 0x1a, 0xd3, 0xd4, 0x86, 0xf6, 0x9a, 0xab, 0xf6, 0x92, 0x7f, 0x23, 0xe1,
    0x4b, 0x2e, 0x94, 0xbb, 0x26, 0x49, 0xac, 0x58, 0xb1, 0xdc, 0xd6, 0xf3, 0x7e, 0xcd, 0x78, 0x66,
    0x91, 0x4c, 0xf7, 0xec, 0xf1, 0xb2, 0x69, 0x78, 0x66, 0x91, 0xc6, 0x17, 0xb0, 0x97, 0x80, 0xbd,
    0x06, 0x57, 0x49, 0x38, 0x48, 0x85, 0x8d, 0x2b, 0x24, 0x1c, 0xa4, 0x50, 0xe0, 0x4a, 0x05, 0x0e,
    0x52, 0x62, 0x02, 0x07, 0x05, 0x70, 0xf8, 0xc0, 0xa5, 0x1a, 0x1c, 0x24, 0xc5, 0xc0, 0xe5, 0x0a,
    0x1c, 0x24, 0x97, 0x80, 0xa3, 0x01, 0x70, 0xc4, 0x00, 0xb6, 0x1a, 0x60, 0x2b, 0x70, 0xcc, 0x00,
    0x07, 0x61, 0xae, 0x81, 0x93, 0x06, 0x38, 0x19, 0xb6, 0x16, 0xa7, 0xd5, 0x1c, 0xb0, 0xd7, 0xe0,
    0xde, 0xe1, 0x2f, 0xeb, 0x16, 0x00, 0x3b, 0x1f, 0xed, 0x05, 0xe0, 0xd2, 0xac, 0x5d, 0x00, 0x1f,
    0x88, 0xc0, 0xda, 0x16, 0xb7, 0xfa, 0x86, 0xb3, 0x04, 0xde, 0x6c, 0x81, 0x5b, 0x44, 0x9c, 0x7d,
    0x9b, 0x39, 0xe0, 0xe0, 0x01, 0xb8, 0xb3, 0x01, 0x9e, 0x3d, 0x00, 0x4f, 0x36, 0x40, 0xe6, 0x01,
    0x58, 0xff, 0x34, 0x90, 0x7c, 0x8b, 0xc9, 0x7f, 0x24, 0xe4, 0x8f, 0x19, 0xda, 0x07, 0x35, 0xf9,
    0x5f, 0x5d, 0x28, 0xc3, 0x02, 0xed, 0x71, 0x8b, 0xfc, 0xc0, 0x1a, 0xca, 0xc8, 0x4f, 0x7b, 0x69,
    0x22, 0xbf, 0x76, 0x06, 0xb1, 0xb8, 0x93, 0xbf, 0xfa, 0x08, 0xe2, 0xf2, 0x28, 0x56, 0xac, 0x7f,
    0xab, 0x17, 0x26, 0x97, 0x1c, 0xe7, 0x4b, 0x9c, 0xf0, 0xa5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
    0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr const char* kIndicatorId = "cavendrel-sync";
constexpr const char* kIconName = "cavendrel-sync-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long the library has to register the item on its own once the panel's watcher is there.
constexpr guint kRegisterGraceMs = 3000;

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

// Everything GTK and AppIndicator own. Touched only on the main thread; posted work keeps it
// alive through its shared handle.
struct State {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;
  std::function<void(const std::string&)> on_click;
  // The panel's watcher, followed here as well (see watch_panel).
  guint watcher_watch = 0;
  guint register_check = 0;
  GDBusConnection* bus = nullptr;

  ~State() {
    if (register_check) g_source_remove(register_check);
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (bus) g_object_unref(bus);
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }
};

using StateRef = std::weak_ptr<State>;

// Where the indicator library exports the item: a fixed prefix, then the id with every character
// that is not an ASCII letter or digit made "_".
std::string item_path() {
  std::string id = kIndicatorId;
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + id;
}

void free_state_ref(gpointer data) { delete static_cast<StateRef*>(data); }

gboolean register_if_missed(gpointer data) {
  auto st = static_cast<StateRef*>(data)->lock();
  if (!st) return G_SOURCE_REMOVE;
  st->register_check = 0;
  gboolean connected = FALSE;
  if (st->indicator) g_object_get(st->indicator, "connected", &connected, nullptr);
  if (connected || !st->bus) return G_SOURCE_REMOVE;
  log::warn(log::kTray, "tray: the indicator did not register with the panel; registering it directly");
  g_dbus_connection_call(
      st->bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", item_path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* e = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (answer) g_variant_unref(answer);
        if (e) {
          log::warn(log::kTray, "tray: the panel refused the indicator: {}", e->message);
          g_error_free(e);
        }
      },
      nullptr);
  return G_SOURCE_REMOVE;
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto st = static_cast<StateRef*>(data)->lock();
  if (!st) return;
  if (st->bus != bus) {
    if (st->bus) g_object_unref(st->bus);
    st->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  }
  if (st->register_check) g_source_remove(st->register_check);
  st->register_check = g_timeout_add_full(G_PRIORITY_DEFAULT, kRegisterGraceMs, register_if_missed,
                                          new StateRef(st), free_state_ref);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto st = static_cast<StateRef*>(data)->lock();
  if (!st || !st->register_check) return;
  g_source_remove(st->register_check);
  st->register_check = 0;
}

// The indicator library (libayatana-appindicator 0.5.92) asks for the session bus and starts
// watching the panel's watcher at the same moment. When the watcher's answer comes first, as it
// can on a busy machine at login, the library reaches for the watcher without a bus, gives up, and
// the icon never appears until the panel restarts; the item is exported on the bus all the same.
// So the watcher is followed here too, and an indicator still not connected to it a few seconds
// after it appeared is registered from here. Watchers ignore an item registered twice.
void watch_panel(const std::shared_ptr<State>& st) {
  st->watcher_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, new StateRef(st), free_state_ref);
}

struct Click {
  std::weak_ptr<State> state;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Click*>(data);
  auto st = c->state.lock();
  if (st && st->on_click) st->on_click(c->id);
}

void free_click(gpointer data, GClosure*) { delete static_cast<Click*>(data); }

void fill(const std::shared_ptr<State>& st, GtkMenuShell* shell, const std::vector<host::MenuItem>& items) {
  for (const auto& m : items) {
    GtkWidget* w = nullptr;
    switch (m.kind) {
      case host::MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case host::MenuItem::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(m.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill(st, GTK_MENU_SHELL(sub), m.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case host::MenuItem::Kind::Normal:
        w = gtk_menu_item_new_with_label(m.label.c_str());
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new Click{st, m.id}, free_click,
                              GConnectFlags(0));
        break;
    }
    gtk_widget_set_sensitive(w, m.enabled);
    gtk_widget_show(w);
    gtk_menu_shell_append(shell, w);
    if (!m.id.empty()) st->items[m.id] = w;
  }
}

// The icon goes to a private folder that the indicator names as its icon theme path: panels
// load tray icons by name, not from memory.
Result<fs::path> write_icon() {
  GError* e = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &e);
  bool decoded = loader && gdk_pixbuf_loader_write(loader, kIconPng, sizeof kIconPng, &e) &&
                 gdk_pixbuf_loader_close(loader, &e) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (loader) g_object_unref(loader);
  if (e) g_error_free(e);
  if (!decoded) return err("tray icon");

  const char* runtime = g_get_user_runtime_dir();
  fs::path dir = fs::path(runtime && *runtime ? runtime : g_get_user_cache_dir()) / kIndicatorId / "tray-icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / (std::string(kIconName) + ".png");
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(kIconPng), sizeof kIconPng, &e)) {
    std::string msg = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return err("tray icon: " + msg);
  }
  return dir;
}

class IndicatorTray : public host::Tray {
 public:
  IndicatorTray() : main_(std::this_thread::get_id()), st_(std::make_shared<State>()) {}

  Status build(const std::vector<host::MenuItem>& items, const std::string& tooltip,
               std::function<void(const std::string& id)> on_click) override {
    if (std::this_thread::get_id() != main_) return err("the tray is built on the main thread");
    if (st_->indicator) return err("the tray is already built");
    auto dir = write_icon();
    if (!dir) return dir.take_err();

    st_->on_click = std::move(on_click);
    st_->menu = gtk_menu_new();
    g_object_ref_sink(st_->menu);
    fill(st_, GTK_MENU_SHELL(st_->menu), items);

    // Without a status-notifier host on the session bus the indicator falls back to an X tray
    // icon, and with neither it simply shows nothing: start-up goes on either way.
    st_->indicator = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir->c_str());
    if (!st_->indicator) return err("tray: the status-bar indicator could not be created");
    // The title is what Linux panels show as the indicator's tooltip.
    app_indicator_set_title(st_->indicator, tooltip.c_str());
    app_indicator_set_menu(st_->indicator, GTK_MENU(st_->menu));
    app_indicator_set_status(st_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    watch_panel(st_);
    return {};
  }

  void set_label(const std::string& id, const std::string& text) override {
    on_main([id, text](State& st) {
      if (auto it = st.items.find(id); it != st.items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
  }
  void set_enabled(const std::string& id, bool enabled) override {
    on_main([id, enabled](State& st) {
      if (auto it = st.items.find(id); it != st.items.end()) gtk_widget_set_sensitive(it->second, enabled);
    });
  }
  void set_tooltip(const std::string& text) override {
    on_main([text](State& st) {
      if (st.indicator) app_indicator_set_title(st.indicator, text.c_str());
    });
  }

 private:
  // Every GTK and AppIndicator call happens on the main thread; calls from elsewhere are posted
  // there in the order they were made.
  void on_main(std::function<void(State&)> fn) {
    if (std::this_thread::get_id() == main_) {
      fn(*st_);
      return;
    }
    auto* p = new Posted{[st = st_, fn = std::move(fn)] { fn(*st); }};
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, p, [](gpointer d) { delete static_cast<Posted*>(d); });
  }

  std::thread::id main_;
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<host::Tray> make_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace cav::host::gtk
