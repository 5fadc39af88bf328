/*
 * Serves a small watcher object on D-Bus from a thread with its own GLib context, and reads and
 * clicks a tray item's menu with synchronous calls. run() sets up the connection and loop; its
 * callbacks pass results to waiting threads through ready_, failed_ and items_, guarded by mu_ and
 * announced on cv_. A registration goes from method_call() through on_register() to wait_item(),
 * whose result an ItemProbe is built with. connection() takes no lock, so call it after
 * wait_ready() or wait_item() has succeeded.
 */
#include "sni_watcher.hpp"

#include <stdexcept>

namespace cav::test {

namespace {

// GDBus checks incoming calls against this description, so method_call() sees the declared methods
// with the declared argument types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* w = static_cast<StandInWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    w->on_register(sender ? sender : "", service ? service : "");
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service ? service : ""), nullptr);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  return static_cast<StandInWatcher*>(data)->property(name);
}

const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

// Reads one dbusmenu node (id, properties, children) and calls itself for the children, each
// wrapped in a variant. An absent property, or one of another type, leaves MenuEntry's default, so
// an entry without `enabled` counts as enabled.
MenuEntry parse_entry(GVariant* v) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &children);
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, props);
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) e.label = g_variant_get_string(value, nullptr);
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) e.type = g_variant_get_string(value, nullptr);
    if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) e.enabled = g_variant_get_boolean(value);
    if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) e.visible = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  g_variant_unref(props);
  GVariantIter ci;
  GVariant* child = nullptr;
  g_variant_iter_init(&ci, children);
  while (g_variant_iter_next(&ci, "v", &child)) {
    e.children.push_back(parse_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(children);
  return e;
}

}  // namespace

StandInWatcher::StandInWatcher(const std::string& address) : address_(address) {
  // Started in the body, not the initialiser list, because thread_ is declared before mu_, cv_ and
  // the flags that run() uses.
  thread_ = std::thread([this] { run(); });
}

StandInWatcher::~StandInWatcher() {
  {
    std::unique_lock lk(mu_);
    // run() may not have created the loop yet, and without it there would be nothing to quit and
    // join() would hang.
    cv_.wait(lk, [&] { return ready_ || failed_ || loop_ != nullptr; });
  }
  if (loop_) {
    GMainLoop* loop = loop_;
    // The quit is queued on the loop's own context, so it also works when run() has not entered
    // g_main_loop_run() yet; a direct quit before that would be lost.
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  }
  thread_.join();
}

void StandInWatcher::run() {
  ctx_ = g_main_context_new();
  // Must precede the connection calls: GDBus delivers method calls and name callbacks to the
  // context that is thread-default when they are set up. The default context stays free for the
  // code under test.
  g_main_context_push_thread_default(ctx_);
  GError* e = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint reg = 0, own = 0;
  if (conn_) {
    // The object is registered before the name is requested, so whoever sees the name finds the
    // object behind it.
    reg = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, this,
                                            nullptr, nullptr);
    own = g_bus_own_name_on_connection(
        conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) {
          auto* w = static_cast<StandInWatcher*>(d);
          std::lock_guard lk(w->mu_);
          w->ready_ = true;
          w->cv_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer d) {
          auto* w = static_cast<StandInWatcher*>(d);
          std::lock_guard lk(w->mu_);
          w->failed_ = true;
          w->cv_.notify_all();
        },
        this, nullptr);
  }
  if (e) g_error_free(e);
  {
    // The loop runs even without a connection, so the destructor has one way to stop the thread.
    // No name callback will come in that case, hence failed_ is set here.
    std::lock_guard lk(mu_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    if (!conn_) failed_ = true;
    cv_.notify_all();
  }
  g_main_loop_run(loop_);
  // Taken down in order: name, object, connection, then loop and context. An id of 0 means nothing
  // was registered.
  if (own) g_bus_unown_name(own);
  if (reg) g_dbus_connection_unregister_object(conn_, reg);
  g_dbus_node_info_unref(info);
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
}

bool StandInWatcher::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return ready_ || failed_; });
  return ready_;
}

void StandInWatcher::on_register(const std::string& sender, const std::string& service) {
  Item item;
  // A leading slash marks an object path on the sender; anything else is a bus name with the
  // default path. From :1.7, `/a/b` gives (:1.7, /a/b), `org.x` gives (org.x,
  // /StatusNotifierItem), and an empty argument gives (:1.7, /StatusNotifierItem).
  if (!service.empty() && service[0] == '/') {
    item = {sender, service};
  } else {
    item = {service.empty() ? sender : service, "/StatusNotifierItem"};
  }
  std::lock_guard lk(mu_);
  items_.push_back(item);
  cv_.notify_all();
}

GVariant* StandInWatcher::property(const std::string& name) {
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(mu_);
    for (auto& i : items_) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
  }
  return nullptr;
}

std::optional<StandInWatcher::Item> StandInWatcher::wait_item(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  // The item stays in the list, so repeated calls return the same one.
  return items_.front();
}

namespace {

// Blocks for up to 5 seconds and gives the caller a reference to release, or null on error. An
// item living in this process needs its main context turned meanwhile, which on_side() does.
GVariant* get_prop(GDBusConnection* c, const StandInWatcher::Item& item, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(c, item.bus_name.c_str(), item.path.c_str(),
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

}  // namespace

std::string ItemProbe::text_property(const std::string& name) {
  GVariant* v = get_prop(conn_, item_, name);
  if (!v) return "";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  return out;
}

std::string ItemProbe::object_property(const std::string& name) {
  GVariant* v = get_prop(conn_, item_, name);
  if (!v) return "";
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  return out;
}

std::vector<MenuEntry> ItemProbe::layout() {
  std::string menu = object_property("Menu");
  if (menu.empty()) return {};
  const gchar* all_properties[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels and an empty name list for all properties.
  // The root itself is dropped, and a failed call looks like an empty menu.
  GVariant* r = g_dbus_connection_call_sync(conn_, item_.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, all_properties),
                                            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            nullptr);
  if (!r) return {};
  guint32 rev = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
  MenuEntry e = parse_entry(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return e.children;
}

bool ItemProbe::click(int id) {
  std::string menu = object_property("Menu");
  // The timestamp turns microseconds into milliseconds: 1,500,000 becomes 1500. True means the
  // item replied, not that the action behind the entry has finished.
  GVariant* r = g_dbus_connection_call_sync(
      conn_, item_.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), static_cast<guint32>(g_get_monotonic_time() / 1000)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

const MenuEntry* find_label(const std::vector<MenuEntry>& entries, const std::string& label) {
  // The pointer leads into `entries` and dies with it; the first match wins.
  for (auto& e : entries)
    if (e.label == label) return &e;
  return nullptr;
}

}  // namespace cav::test
