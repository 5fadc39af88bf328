/*
 * Decides whether the main window appears at start, and shows and hides it afterwards. The launch
 * mode comes from a fresh relaunch marker, otherwise from the arguments, and `WindowState` carries
 * it beside the ready flag. A show asked for before the interface is ready is only remembered;
 * `ui_ready` or the fallback timer, whichever sets the flag first, carries it out.
 */
#include "window/window.hpp"

#include <fmt/format.h>
#include "helpers/helpers.hpp"
#include "host/json.hpp"

#include <fstream>
#include <sstream>

#include "host/log.hpp"

namespace cav::window {

namespace fs = std::filesystem;
using json = cav::Json;

namespace {

const char* kMarker = "relaunch.json";

// A function-local static exists by its first use, whatever the order of static initialisation;
// the hook is empty until set.
std::function<void(App&)>& after_hide_hook() {
  static std::function<void(App&)> hook;
  return hook;
}


LaunchMode from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--minimized") return {LaunchMode::Kind::Autostart, false};
  return {LaunchMode::Kind::Manual, false};
}

}  // namespace

std::string LaunchMode::debug() const {
  switch (kind) {
    case Kind::Manual: return "Manual";
    case Kind::Autostart: return "Autostart";
    case Kind::AfterUpdate: return fmt::format("AfterUpdate {{ visible: {} }}", visible);
  }
  return "Manual";
}

void WindowState::touch() {
  // The clock is read before locking, so a supplied clock never runs under `mu_`.
  auto t = clock_();
  std::lock_guard lk(mu_);
  last_activity_ = t;
}

std::optional<std::chrono::steady_clock::time_point> WindowState::last_activity() const {
  std::lock_guard lk(mu_);
  return last_activity_;
}

LaunchMode launch_mode_from_args(const fs::path& data_dir, const std::vector<std::string>& args,
                                 std::chrono::system_clock::time_point now) {
  const fs::path marker = data_dir / kMarker;
  std::string text;
  {
    // The inner scope closes the file before it is removed, since some platforms refuse to delete
    // an open file.
    std::ifstream in(marker, std::ios::binary);
    if (!in) return from_args(args);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The marker is consumed by the first start that reads it, whatever it holds.
  std::error_code ec;
  fs::remove(marker, ec);
  if (!helpers::valid_utf8(text)) return from_args(args);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return from_args(args);
  // With exceptions turned off, malformed text comes back as a discarded value and the arguments
  // decide.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return from_args(args);
  auto at = j.find("at");
  auto visible = j.find("visible");
  if (at == j.end() || visible == j.end() || !visible->is_boolean()) return from_args(args);
  std::uint64_t at_secs = 0;
  // Both integer forms of the parser are accepted; a negative number or a fraction such as 1.5
  // falls back to the arguments.
  if (at->is_number_unsigned()) {
    at_secs = at->get<std::uint64_t>();
  } else if (at->is_number_integer() && at->get<std::int64_t>() >= 0) {
    at_secs = static_cast<std::uint64_t>(at->get<std::int64_t>());
  } else {
    return from_args(args);
  }
  auto now_u = static_cast<std::uint64_t>(secs);
  // A marker dated ahead of the clock gets age 0, as the unsigned subtraction would wrap. With now
  // 1000, a marker at 400 has age 600 and still counts; one at 399 has age 601 and is ignored.
  std::uint64_t age = now_u > at_secs ? now_u - at_secs : 0;
  if (age > static_cast<std::uint64_t>(kMarkerMaxAge.count())) return from_args(args);
  return {LaunchMode::Kind::AfterUpdate, visible->get<bool>()};
}

void write_relaunch_marker(App& app) {
  auto dir = app.platform().app_data_dir();
  if (!dir) return;
  bool visible = window_visible(app);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::uint64_t at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  std::error_code ec;
  // A failure here needs no check of its own: the temporary file then cannot be opened and the
  // function returns.
  fs::create_directories(*dir, ec);
  // Written to a temporary name and renamed, so a crash never leaves half a marker.
  const fs::path tmp = *dir / "relaunch.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << fmt::format("{{\"visible\":{},\"at\":{}}}", visible, at);
    out.flush();
    // The flush brings write errors out now, so an incomplete file is removed instead of renamed
    // over the marker.
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, *dir / kMarker, ec);
  if (ec) fs::remove(tmp, ec);
}

void clear_relaunch_marker(App& app) {
  auto dir = app.platform().app_data_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / kMarker, ec);
}

void ui_ready(App& app) {
  auto ws = app.get<WindowState>();
  if (!ws) return;
  // Only the first caller gets past this. The flag must be set before `show_main` runs, which
  // would otherwise just queue the request again.
  if (ws->ready.exchange(true)) return;
  bool show = ws->launch.kind == LaunchMode::Kind::Manual ||
              (ws->launch.kind == LaunchMode::Kind::AfterUpdate && ws->launch.visible) ||
              ws->show_requested.load();
  if (show) {
    show_main(app);
  } else {
    (void)app.platform().set_activation_policy(host::ActivationPolicy::Accessory);
  }
}

void show_main(App& app) {
  auto ws = app.get<WindowState>();
  if (!ws) return;
  if (!ws->ready.load()) {
    ws->show_requested.store(true);
    // The callback holds `app` by reference, so the app must outlive the wait of 3 s. Each early
    // call posts its own timer.
    app.platform().post_main_after(std::chrono::duration_cast<std::chrono::milliseconds>(kShowFallback), [&app] {
      auto ws = app.get<WindowState>();
      if (!ws) return;
      // True means `ui_ready` or an earlier timer has already taken over. Otherwise this sets the
      // flag itself, so the call below goes on to show the window.
      if (ws->ready.exchange(true)) return;
      log::warn(log::kWindow, "window: webview not ready after {}s; showing anyway", kShowFallback.count());
      show_main(app);
    });
    return;
  }
  (void)app.platform().set_activation_policy(host::ActivationPolicy::Regular);
  if (auto* w = app.main_window()) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->focus();
  }
  // Showing counts as activity, so `ui_busy` holds for the next 900 s while the window stays
  // visible.
  ws->touch();
  app.emit("window:visibility", true);
}

void hide_main(App& app) {
  if (auto* w = app.main_window()) (void)w->hide();
  (void)app.platform().set_activation_policy(host::ActivationPolicy::Accessory);
  app.emit("window:visibility", false);
  // Runs last, once the hide has been requested and announced.
  if (auto& hook = after_hide_hook()) hook(app);
}

bool ui_busy(App& app) {
  auto ws = app.get<WindowState>();
  if (!ws) return false;
  // The explicit flag wins even when the window is hidden.
  if (ws->busy.load()) return true;
  bool visible = window_visible(app);
  auto last = ws->last_activity();
  // The bound is exclusive: activity 899 s ago is recent, 900 s ago is not. No recorded activity
  // counts as not recent.
  bool recent = last && ws->now() - *last < kActivityWindow;
  return visible && recent;
}

void ui_log(std::string_view level, std::string_view message) {
  auto text = helpers::utf8_prefix(message, kUiLogMaxChars);
  // An unknown level is logged as info.
  auto lvl = level == "warn" ? log::Level::warn : level == "error" ? log::Level::error : log::Level::info;
  log::write(lvl, log::kWindow, fmt::format("webview: {}", text));
}

bool window_visible(App& app) {
  auto* w = app.main_window();
  if (!w) return false;
  auto v = w->visible();
  // A failed query counts as hidden.
  return v.ok() && *v;
}

Status set_window_title(App& app, const std::string& title) {
  auto* w = app.main_window();
  if (!w) return err("no main window");
  return w->set_title(title);
}

// There is one hook: a second call replaces the first, and an empty function turns it off.
void set_after_hide(std::function<void(App&)> hook) { after_hide_hook() = std::move(hook); }

}  // namespace cav::window
