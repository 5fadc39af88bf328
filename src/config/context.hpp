#pragma once
// The application context: the fixed, read-only record the host runs the application with.
// Built once at start-up on its own thread, then only read.
#include "host/json.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "host/result.hpp"

namespace cav::config {

struct EmbeddedAsset {
  const char* path;                 // "/index.html"
  const unsigned char* data;        // brotli-compressed bytes
  std::size_t size;                 // compressed size
  std::size_t original_size;
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  int width = 1080, height = 700;
  int min_width = 760, min_height = 480;
  std::optional<int> max_width, max_height;  // no upper bound
  bool center = true;
  std::optional<int> x, y;                   // centred instead
  bool visible = false;
  std::string title = "Cavendrel Sync";
  // Read only by macOS hosts; kept so the record stays whole. They have no effect on Linux.
  std::string title_bar_style = "Overlay";
  bool hidden_title = true;
  int traffic_light_x = 18, traffic_light_y = 22;
  bool transparent = true;
  std::vector<std::string> window_effects = {"sidebar"};
  std::string window_effects_state = "followsWindowActiveState";
  std::optional<double> window_effects_radius;
  std::optional<std::string> window_effects_color;
  bool window_effects_interactive = false;
  bool accept_first_mouse = false, allow_link_preview = true;
  // Read by every host.
  bool decorations = true, shadow = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, focus = true, focusable = true, drag_drop_enabled = true;
  // None of these behaviours: the web view keeps its storage between runs (not incognito) and page
  // zoom by keyboard stays off.
  bool fullscreen = false, maximized = false, always_on_top = false, always_on_bottom = false,
       visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false,
       incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, limit_navigations_to_app_bound_domains = false;
  // Absent: the host's defaults (system user agent, theme following the system, default web data
  // store, no proxy, no parent window).
  std::optional<std::string> user_agent, theme, background_color, proxy_url;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the two-line minisign public-key text
  std::string install_mode = "passive";
};

struct AppContext {
  // Identity and version.
  std::string product_name = "Cavendrel Sync";
  std::string version;
  std::string identifier;
  std::string publisher = "Brackwell Labs";
  std::string description = "Cavendrel Sync \u2014 desktop companion app";
  std::string package_name = "cavendrel-sync";

  WindowConfig window;
  std::string csp;
  std::vector<std::string> script_hashes;                      // global list
  std::map<std::string, std::vector<std::string>> page_hashes;  // per page ("/index.html")
  std::vector<std::string> deep_link_schemes = {"cavendrel-sync"};
  UpdaterConfig updater;
  std::vector<std::string> external_bin = {"binaries/syncthing"};
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                    "icons/icon.icns", "icons/icon.ico"};
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";

  // Application-wide settings.
  bool macos_private_api = true;     // macOS only: the transparent window needs it
  bool global_host_object = false;   // no object of named host functions is put into the page
  bool tray_configured = false;      // the tray is built in code
  bool isolation_frame = false;      // the page talks to the host directly
  std::vector<std::string> configured_capabilities;  // none: the capability lies beside it

  std::span<const EmbeddedAsset> assets;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32, straight alpha

  // The window's rights over the host's plug-in operations.
  Acl acl;

  // The settings of the two plug-ins that have any, as the configuration holds them.
  cav::Json plugin_settings() const;

  const EmbeddedAsset* find_asset(std::string_view path) const;
};

inline constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";

// The origin the interface is served from. It never changes between versions: the page's web
// storage lives there.
inline constexpr std::string_view kAssetScheme = "cavendrel-app";
inline constexpr std::string_view kAssetOrigin = "cavendrel-app://localhost";

// `run::inner`: assembles the context from the build settings and the embedded interface files.
Result<std::shared_ptr<const AppContext>> build_context();

// One served interface file.
struct Served {
  std::string path;  // the asset's own path ("/index.html")
  std::string mime;
  std::string body;  // decompressed
  std::optional<std::string> csp;  // set for HTML pages only
};

// Answers a request path of the interface's origin from the asset map.
Result<Served> serve(const AppContext& ctx, std::string_view request_path);

// The Content-Security-Policy header for an HTML page.
std::string compose_csp(const AppContext& ctx, std::string_view page);

}  // namespace cav::config
