#pragma once
// The main window's lifecycle: launch mode, the readiness handshake with the interface, showing and
// hiding, the busy test that holds back self-updates, and the small interface-support commands.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"

namespace cav::window {

struct LaunchMode {
  enum class Kind { Manual, Autostart, AfterUpdate };
  Kind kind = Kind::Manual;
  bool visible = false;  // AfterUpdate only: the window was visible before the update
  // "Manual", "Autostart" or "AfterUpdate { visible: true }".
  std::string debug() const;
  bool operator==(const LaunchMode&) const = default;
};

class WindowState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit WindowState(LaunchMode launch, Clock clock = &std::chrono::steady_clock::now)
      : launch(launch), clock_(std::move(clock)) {}

  // Records now as the last moment the user was seen working in the window.
  void touch();
  std::optional<std::chrono::steady_clock::time_point> last_activity() const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  std::atomic<bool> ready{false};
  std::atomic<bool> show_requested{false};
  std::atomic<bool> busy{false};
  const LaunchMode launch;

 private:
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_activity_;
};

inline constexpr std::chrono::seconds kShowFallback{3};
inline constexpr std::chrono::seconds kMarkerMaxAge{600};
inline constexpr std::chrono::seconds kActivityWindow{900};
inline constexpr std::size_t kUiLogMaxChars = 2000;

// Reads and deletes "relaunch.json" in `data_dir`, then decides how this process was started.
LaunchMode launch_mode_from_args(const std::filesystem::path& data_dir,
                                 const std::vector<std::string>& args,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

void write_relaunch_marker(App& app);
void clear_relaunch_marker(App& app);

void ui_ready(App& app);
void show_main(App& app);
void hide_main(App& app);
bool ui_busy(App& app);
void ui_log(std::string_view level, std::string_view message);
bool window_visible(App& app);
Status set_window_title(App& app, const std::string& title);

// Called after every hide; the self-update installs a waiting update from here.
void set_after_hide(std::function<void(App&)> hook);

}  // namespace cav::window
