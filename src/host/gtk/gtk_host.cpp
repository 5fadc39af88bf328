#include "host/gtk/gtk_host.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "helpers/helpers.hpp"
#include "host/gtk/app_menu.hpp"
#include "host/gtk/desktop.hpp"
#include "host/gtk/tray.hpp"
#include "host/gtk/window_geometry.hpp"
#include "host/log.hpp"
#include "host/page_call.hpp"

// The one Xlib call we make, declared here: Xlib's headers define macros (Status, None, Bool)
// that clash with ordinary C++ names.
extern "C" {
struct _XDisplay;
using XIOErrorHandler = int (*)(_XDisplay*);
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler);
}

namespace cav::host::gtk {

namespace fs = std::filesystem;
using json = cav::Json;

namespace {

// The web view's environment, read by WebKit's processes when they start; a value the user set is
// kept, and applications the opener launches inherit none of it.
// - The page's script engine (JavaScriptCore, in the web process) is sized for a browser tab that
//   is used and closed, not for one page of our own that runs all day, mostly in the background.
//   Its heap may double before it collects: such a page then swings by tens of megabytes (a steady
//   trickle of changes took the web process from 46 to 69 MB of its own memory in ten minutes, and
//   back, again and again). Its mode for devices short of memory grows the heap by a quarter
//   instead, and the swing is gone (what a hidden window still grew by was its own redrawing,
//   which it no longer does). The cost is more frequent collections while a very long folder is
//   listed (opening 10,000 entries: about 75 ms → 95 ms).
// - Its two optimising compilers (DFG and FTL) pay off on scripts that run hot for seconds; ours
//   run in short bursts, which the baseline compiler serves as well (opening or scrolling 10,000
//   entries measured the same without them), and the optimisers' code, compiler threads and
//   profiling data kept the web process about 8 MB larger.
// - Its collector marks with one thread per core. The page's heap holds 3 to 6 MB between
//   collections, which one thread marks in a few milliseconds; on an eight-core machine each
//   collection woke seven helpers that mostly spun waiting for work, and they took over a third
//   of the web process's CPU on an idle main screen. One marker: 0.17–0.23 % of a core →
//   0.12–0.13 % with the window shown, 0.07–0.08 % → 0.03–0.05 % hidden.
// - The view renders without acceleration, so the DMA-BUF renderer, which hands GPU buffers from
//   the web process to this one, never carries a frame; checking what it needs at start-up cost
//   about 25 ms of the launch and 3 MB of this process.
struct EnvironmentSetting {
  const char* name;
  const char* value;
};
constexpr EnvironmentSetting kWebViewEnvironment[] = {
    {"JSC_forceMiniVMMode", "1"},
    {"JSC_numberOfGCMarkers", "1"},
    {"JSC_useDFGJIT", "0"},
    {"JSC_useFTLJIT", "0"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

// ---------------------------------------------------------------- main-thread helpers

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

std::thread::id g_main_thread;

bool is_main() { return std::this_thread::get_id() == g_main_thread; }

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

// ---------------------------------------------------------------- window

class GtkMainWindow : public host::Window {
 public:
  GtkWindow* win = nullptr;
  std::atomic<bool> shown{false};

  Result<bool> visible() override { return shown.load(); }
  Status show() override {
    on_main([this] { gtk_widget_show(GTK_WIDGET(win)); });
    return {};
  }
  Status hide() override {
    on_main([this] { gtk_widget_hide(GTK_WIDGET(win)); });
    return {};
  }
  Status unminimize() override {
    on_main([this] { gtk_window_deiconify(win); });
    return {};
  }
  Status focus() override {
    on_main([this] { gtk_window_present(win); });
    return {};
  }
  Status set_title(const std::string& title) override {
    on_main([this, title] { gtk_window_set_title(win, title.c_str()); });
    return {};
  }

 private:
  void on_main(std::function<void()> fn) {
    if (is_main()) fn();
    else post(std::move(fn));
  }
};

// ---------------------------------------------------------------- keychain (libsecret)

const SecretSchema* schema() {
  static const SecretSchema s = {
      "cat.cavendrel.sync.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* e) {
  std::string msg = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return msg;
}

class SecretKeychain : public host::Keychain {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    GError* e = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &e, "service", service.c_str(),
                                                         "account", account.c_str(), nullptr);
    if (e) return err(take_error(e));
    if (!v) return std::optional<std::string>{};
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    std::string out(data, len);
    secret_value_unref(v);
    return std::optional<std::string>{std::move(out)};
  }
  Status set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* e = nullptr;
    SecretValue* v = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                   &e, "service", service.c_str(), "account", account.c_str(),
                                                   nullptr);
    secret_value_unref(v);
    if (!ok || e) return err(take_error(e));
    return {};
  }
  Status remove(const std::string& service, const std::string& account) override {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (e) return err(take_error(e));
    return {};
  }
};

// ---------------------------------------------------------------- opener (GIO)

class GioOpener : public host::Opener {
 public:
  Status open_path(const fs::path& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(f);
    g_object_unref(f);
    auto s = open_url(uri);
    g_free(uri);
    return s;
  }
  Status open_url(const std::string& url) override {
    GError* e = nullptr;
    // The user's own applications get their usual environment, not our web view's tuning.
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (const auto& setting : kWebViewEnvironment) g_app_launch_context_unsetenv(launch, setting.name);
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), launch, &e);
    g_object_unref(launch);
    if (!ok) return err(take_error(e));
    return {};
  }
  Status reveal(const fs::path& path) override {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) return err(take_error(e));
    GFile* f = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(f);
    g_object_unref(f);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", uri);
    g_free(uri);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(ass)", &b, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &e);
    g_object_unref(bus);
    if (!r) return err(take_error(e));
    g_variant_unref(r);
    return {};
  }
  Status trash(const std::vector<fs::path>& paths) override {
    for (auto& p : paths) {
      GFile* f = g_file_new_for_path(p.c_str());
      GError* e = nullptr;
      gboolean ok = g_file_trash(f, nullptr, &e);
      g_object_unref(f);
      if (!ok) return err(take_error(e));
    }
    return {};
  }
};

// ---------------------------------------------------------------- the platform

class GtkPlatform : public host::Platform {
 public:
  GtkPlatform(std::vector<std::string> args, std::string app_id) : args_(std::move(args)), app_id_(std::move(app_id)) {}

  void post_main(std::function<void()> fn) override { post(std::move(fn)); }
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted, new Posted{std::move(fn)},
                       free_posted);
  }
  bool on_main_thread() const override { return is_main(); }
  host::Window* main_window() override { return window.win ? &window : nullptr; }

  // One fixed function body with the event's name and payload text as its arguments: the page
  // compiles the dispatch once, where a script of its own for every event left each source behind
  // in the script engine's caches, all day long.
  static constexpr const char* kDispatch =
      "if (window.__cavendrelEvent) window.__cavendrelEvent(name, JSON.parse(payload));";

  void emit(const std::string& name, const json& payload) override {
    std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    auto run = [this, name, text = std::move(text)] {
      if (!view) return;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(view, kDispatch, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
    };
    if (is_main()) run();
    else post(std::move(run));
  }

  // Linux has no Dock: the window's own visibility is the whole story.
  Status set_activation_policy(host::ActivationPolicy) override { return {}; }

  Result<fs::path> app_data_dir() override {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return err("resolve app data dir");
    return fs::path(base) / app_id_;
  }
  const std::vector<std::string>& args() const override { return args_; }
  host::Keychain& keychain() override { return keychain_; }
  host::Opener& opener() override { return opener_; }
  host::Tray* tray() override { return tray_.get(); }
  host::Desktop* desktop() override { return desktop_.get(); }
  Status set_app_menu(const std::vector<host::MenuItem>& menu,
                      std::function<void(const std::string& id)> on_activate) override {
    if (!is_main()) return err("the application menu is installed on the main thread");
    return install_app_menu(gapp, window.win, view, menu, std::move(on_activate));
  }

  void exit(int code) override {
    exit_code = code;
    post([this] { if (gapp) g_application_quit(G_APPLICATION(gapp)); });
  }
  void restart(const fs::path& executable) override {
    if (executable.empty()) {
      auto self = helpers::current_executable();
      restart_exe = self ? *self : fs::path("/proc/self/exe");
    } else {
      restart_exe = executable;
    }
    restart_requested = true;
    post([this] { if (gapp) g_application_quit(G_APPLICATION(gapp)); });
  }

  GtkApplication* gapp = nullptr;
  WebKitWebView* view = nullptr;
  GtkMainWindow window;
  std::unique_ptr<host::Tray> tray_ = make_tray();
  std::unique_ptr<host::Desktop> desktop_;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  fs::path restart_exe;

 private:
  std::vector<std::string> args_;
  std::string app_id_;
  SecretKeychain keychain_;
  GioOpener opener_;
};

// ---------------------------------------------------------------- the running application

struct Host {
  Shell shell;
  Hooks hooks;
  std::unique_ptr<GtkPlatform> platform;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<App> app;
  bool automation = false;
  bool started = false;
  bool setup_failed = false;
  int lock_fd = -1;
  // The pending return of freed heap pages after the window was hidden; 0 for none.
  guint trim_source = 0;
};

Host& host_of(gpointer data) { return *static_cast<Host*>(data); }

std::string origin_prefix(const Host& h) { return h.shell.asset_origin + "/"; }

bool from_our_origin(const Host& h, WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(origin_prefix(h));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const Host& h = host_of(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto served = h.shell.serve ? h.shell.serve(path ? path : "") : Result<PageFile>(err("no page"));
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(resp, served->mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void answer(WebKitScriptMessageReply* reply, JSCContext* jsc, Result<json> result) {
  json wire = result.ok() ? json{{"ok", std::move(result).value()}} : json{{"err", result.error()}};
  std::string text = wire.dump(-1, ' ', false, json::error_handler_t::replace);
  auto deliver = [reply, jsc, text = std::move(text)] {
    JSCValue* v = jsc_value_new_string(jsc, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  };
  if (is_main()) deliver();
  else post(std::move(deliver));
}

gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  auto& h = host_of(data);
  if (!h.app || !h.platform->view || !from_our_origin(h, h.platform->view)) {
    answer(reply, jsc, err("IPC is only accepted from the application's own pages"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(reply, jsc, err("invalid IPC message: expected a JSON text"));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  auto call = read_page_call(raw ? raw : "");
  g_free(raw);
  if (!call) {
    answer(reply, jsc, call.take_err());
    return TRUE;
  }
  auto respond = [reply, jsc](Result<json> r) { answer(reply, jsc, std::move(r)); };
  if (h.hooks.page_call) h.hooks.page_call(*h.app, call->cmd, std::move(call->args), std::move(respond));
  else respond(err("this host takes no calls from the page"));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const Host& h = host_of(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(req);
    if (uri && (std::string_view(uri).starts_with(origin_prefix(h)) || std::string_view(uri) == h.shell.asset_origin ||
                std::string_view(uri) == "about:blank")) {
      webkit_policy_decision_use(decision);
    } else {
      log::warn(log::kWindow, "window: navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& h = host_of(data);
  if (h.app && h.hooks.close_requested) h.hooks.close_requested(*h.app);
  return TRUE;  // the window is never closed, only hidden
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& h = host_of(data);
  if (h.app && h.hooks.focus_gained) h.hooks.focus_gained(*h.app);
  return FALSE;
}

WebKitWebView* create_view_for_automation(WebKitAutomationSession*, gpointer data) {
  return host_of(data).platform->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "cavendrel-sync");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_view_for_automation), data);
}

constexpr guint kWebMemoryLimitMb = 128;
constexpr guint kNetworkMemoryLimitMb = 48;

// The window is a small utility's, open beside the user's own work all day: its web view gets
// what one page of our own needs and no more. Rendering without compositing: the page is lists and
// forms, nothing that needs layers, and compositing alone more than doubled the web process (its
// GL surfaces and tiles, even rendered in software) and its idle CPU. No memory cache (every asset
// is served from the executable), no page cache (one page, never navigated away from), none of the
// media, WebGL or audio features the page does not use.
void tune_view_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

// The web and network processes trim their caches and collect garbage once they pass a few tens of
// megabytes, instead of at a share of the machine's memory; they are never killed for it. They
// check every five minutes: each check reads the whole memory map of the process, which cost more
// CPU than anything else an idle window did when it ran every 30 s, and one page of our own does
// not grow faster than that.
WebKitMemoryPressureSettings* utility_memory_pressure(guint limit_mb) {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, limit_mb);
  // Strict first: each threshold must stay on its side of the other, and the default strict one
  // (half the limit) would refuse a conservative one of half.
  webkit_memory_pressure_settings_set_strict_threshold(m, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(m, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(m, 0);
  webkit_memory_pressure_settings_set_poll_interval(m, 300);
  return m;
}

// Some time after the window is hidden (the page keeps running behind it: its timers and the
// archive runs go on), the heap pages this process freed while the window was shown return to the
// system instead of staying mapped all day. Showing the window again before then cancels it.
constexpr guint kTrimAfterHideSeconds = 20;

gboolean trim_hidden(gpointer data) {
  auto& h = host_of(data);
  h.trim_source = 0;
  if (h.platform->window.shown) return G_SOURCE_REMOVE;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_window_unmap(GtkWidget*, gpointer data) {
  auto& h = host_of(data);
  h.platform->window.shown = false;
  if (h.trim_source) g_source_remove(h.trim_source);
  h.trim_source = g_timeout_add_seconds(kTrimAfterHideSeconds, trim_hidden, &h);
}

void on_window_map(GtkWidget*, gpointer data) {
  auto& h = host_of(data);
  h.platform->window.shown = true;
  if (h.trim_source) {
    g_source_remove(h.trim_source);
    h.trim_source = 0;
  }
}

void build_window(Host& h) {
  const Shell& wc = h.shell;
  auto* win = GTK_WINDOW(gtk_application_window_new(h.platform->gapp));
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, wc.resizable);
  if (wc.icon_rgba.size() == 32 * 32 * 4) {
    auto* bytes = g_bytes_new(wc.icon_rgba.data(), wc.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  auto data_dir = h.platform->app_data_dir();
  fs::path web_dir = data_dir ? *data_dir / "webview" : fs::temp_directory_path() / "cavendrel-webview";
  // Must precede the first data manager: it applies to the network process it starts.
  WebKitMemoryPressureSettings* network_pressure = utility_memory_pressure(kNetworkMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(network_pressure);
  webkit_memory_pressure_settings_free(network_pressure);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  WebKitMemoryPressureSettings* web_pressure = utility_memory_pressure(kWebMemoryLimitMb);
  WebKitWebContext* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                          "memory-pressure-settings", web_pressure, nullptr));
  webkit_memory_pressure_settings_free(web_pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string& scheme = wc.asset_scheme;
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_asset, &h, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  if (h.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &h);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), &h);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                            "is-controlled-by-automation", h.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  tune_view_settings(webkit_web_view_get_settings(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &h);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &h);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), &h);
  g_signal_connect(win, "map", G_CALLBACK(on_window_map), &h);
  g_signal_connect(win, "unmap", G_CALLBACK(on_window_unmap), &h);

  if (auto dir = h.platform->app_data_dir()) {
    restore_geometry(win, *dir / "window-state.json");
    track_geometry(win, *dir / "window-state.json");
  }
  h.platform->window.win = win;
  h.platform->view = view;
  h.platform->desktop_ = make_desktop(win, view, wc.page_prelude ? wc.page_prelude() : std::string(),
                                      [p = h.platform.get()](const std::string& n, const json& j) { p->emit(n, j); });
  std::string start = origin_prefix(h) + wc.start_path;
  webkit_web_view_load_uri(view, start.c_str());
}

// Two processes must never supervise one engine home, even without a shared session bus.
bool take_instance_lock(Host& h) {
  auto dir = h.platform->app_data_dir();
  if (!dir) return true;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  h.lock_fd = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (h.lock_fd < 0) return true;
  return ::flock(h.lock_fd, LOCK_EX | LOCK_NB) == 0;
}

void start_primary(Host& h) {
  h.started = true;
  if (!take_instance_lock(h)) {
    std::fprintf(stderr, "Cavendrel Sync is already running for this user\n");
    h.platform->exit_code = 1;
    g_application_quit(G_APPLICATION(h.platform->gapp));
    return;
  }
  build_window(h);
  g_application_hold(G_APPLICATION(h.platform->gapp));
  if (h.hooks.setup) {
    auto s = h.hooks.setup(*h.app);
    if (!s.ok()) {
      std::fprintf(stderr, "error while running Cavendrel Sync: %s\n", s.error().c_str());
      h.setup_failed = true;
      h.platform->exit_code = 1;
      g_application_quit(G_APPLICATION(h.platform->gapp));
    }
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto& h = host_of(data);
  if (!g_application_command_line_get_is_remote(cl)) {
    if (!h.started) start_primary(h);
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  if (h.app && h.hooks.second_launch) h.hooks.second_launch(*h.app, args);
  return 0;
}

// The X display went away (a logout, the X server ending). Xlib ends the process once this
// returns, and GDK's own handler would end it at once; instead the application takes its exit
// path as far as it can without a display: the hooks' last words (the engine stopped) and the
// runtime wound down. Xlib hands its handler no data of ours, so the running host is found here;
// nothing else reads it.
std::atomic<Host*> g_display_owner{nullptr};

int on_display_lost(_XDisplay*) {
  static std::atomic<bool> once{false};
  Host* h = g_display_owner.load();
  if (!once.exchange(true) && h) {
    log::warn(log::kWindow, "window: the display went away; quitting");
    if (h->started && h->app && h->hooks.exiting) h->hooks.exiting(*h->app);
    if (h->runtime) h->runtime->shutdown();
  }
  ::_exit(1);
}

gboolean on_signal(gpointer data) {
  auto& h = host_of(data);
  if (h.platform->gapp) g_application_quit(G_APPLICATION(h.platform->gapp));
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::unique_ptr<host::Keychain> make_keychain() { return std::make_unique<SecretKeychain>(); }
std::unique_ptr<host::Opener> make_opener() { return std::make_unique<GioOpener>(); }

void tune_web_view_environment() {
  for (const auto& setting : kWebViewEnvironment) g_setenv(setting.name, setting.value, FALSE);
}

static void init_gtk_without_gl(int& argc, char**& argv) {
  // GDK opens the display by probing every visual for OpenGL, which loads Mesa (and LLVM with it)
  // and took about 70 ms of the launch; nothing in this process draws with OpenGL (the web view
  // renders without acceleration). GDK reads the setting only here, so it is gone again before any
  // process that could inherit it starts.
  const bool ours = g_getenv("GDK_GL") == nullptr;
  if (ours) g_setenv("GDK_GL", "disable", TRUE);
  gtk_init(&argc, &argv);
  if (ours) g_unsetenv("GDK_GL");
}

int run(int argc, char** argv, Shell shell, Hooks hooks) {
  g_main_thread = std::this_thread::get_id();
  Host h;
  h.shell = std::move(shell);
  h.hooks = std::move(hooks);
  std::vector<std::string> args(argv, argv + argc);
  for (auto& a : args)
    if (a == "--automation") h.automation = h.shell.automation_allowed;

  tune_web_view_environment();
  init_gtk_without_gl(argc, argv);
  g_display_owner.store(&h);
  if (GdkDisplay* d = gdk_display_get_default(); d && std::string_view(G_OBJECT_TYPE_NAME(d)) == "GdkX11Display")
    XSetIOErrorHandler(on_display_lost);
  h.platform = std::make_unique<GtkPlatform>(args, h.shell.app_id);
  if (auto dir = h.platform->app_data_dir()) {
    const char* state = g_get_user_state_dir();
    fs::path logs = state && *state ? fs::path(state) / h.shell.app_id / "logs" : *dir / "logs";
    log::init(logs);
  }
  h.runtime = std::make_unique<Runtime>();
  h.app = std::make_unique<App>(*h.platform, *h.runtime, h.shell.context);

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  h.platform->gapp = gtk_application_new(h.shell.app_id.c_str(), flags);
  if (!h.platform->gapp) {
    std::fprintf(stderr, "error while building Cavendrel Sync\n");
    return 1;
  }
  g_signal_connect(h.platform->gapp, "command-line", G_CALLBACK(on_command_line), &h);
  g_unix_signal_add(SIGTERM, on_signal, &h);
  g_unix_signal_add(SIGINT, on_signal, &h);
  g_unix_signal_add(SIGHUP, on_signal, &h);

  int status = g_application_run(G_APPLICATION(h.platform->gapp), argc, argv);
  bool was_primary = h.started;
  if (was_primary && h.hooks.exiting) h.hooks.exiting(*h.app);
  h.runtime->shutdown();
  if (h.platform->window.win) {
    if (auto dir = h.platform->app_data_dir()) save_geometry(h.platform->window.win, *dir / "window-state.json");
    gtk_widget_destroy(GTK_WIDGET(h.platform->window.win));
  }
  g_object_unref(h.platform->gapp);
  if (was_primary && h.platform->restart_requested) {
    // The new program gets our options but no link; the relaunch marker tells it how to show itself.
    if (h.lock_fd >= 0) ::close(h.lock_fd);
    Status failed = h.shell.exec_restart ? h.shell.exec_restart(h.platform->restart_exe, args)
                                         : Status(err("this host cannot restart"));
    std::fprintf(stderr, "restart: %s\n", failed.error().c_str());
    return 1;
  }
  g_display_owner.store(nullptr);
  return status != 0 ? status : h.platform->exit_code.load();
}

}  // namespace cav::host::gtk
