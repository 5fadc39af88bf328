// Lets a test make the session bus reach a library late, as on a busy machine at login.
//
// This executable's g_bus_get stands in for GIO's for the libraries it loads (the tray's indicator
// library, the menu server); GIO's own callers, such as g_bus_watch_name, keep binding to GIO's.
// With CAV_TEST_LATE_BUS_MS set, each answer is handed to its caller that many milliseconds after
// GIO gave it; without it the call goes straight through.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  guint delay_ms;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

gboolean hand_over(gpointer p) {
  auto* late = static_cast<LateAnswer*>(p);
  late->callback(late->source, late->result, late->data);
  if (late->source) g_object_unref(late->source);
  g_object_unref(late->result);
  delete late;
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static const auto gio_bus_get = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  const char* delay = std::getenv("CAV_TEST_LATE_BUS_MS");
  if (!delay || !callback) {
    gio_bus_get(type, cancellable, callback, data);
    return;
  }
  auto* late = new LateAnswer{callback, data, static_cast<guint>(std::atoi(delay))};
  gio_bus_get(
      type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* late = static_cast<LateAnswer*>(p);
        late->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
        late->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(late->delay_ms, hand_over, late);
      },
      late);
}
