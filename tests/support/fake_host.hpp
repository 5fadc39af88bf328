#pragma once
// A fake platform for unit tests: main-thread work and timers run when the test says so, on
// virtual time; windows, events, keychain, opener and tray only record what was asked of them.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "host/app.hpp"
#include "host/platform.hpp"

namespace cav::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

class FakeWindow : public host::Window {
 public:
  Result<bool> visible() override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status focus() override;
  Status set_title(const std::string& title) override;

  std::mutex mu;
  bool is_visible = false;
  bool fail_visible = false;
  int shows = 0, hides = 0, unminimizes = 0, focuses = 0;
  std::vector<std::string> calls;  // "show", "unminimize", "focus", "hide"
  std::string title = "Cavendrel Sync";
};

class FakeKeychain : public host::Keychain {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  Status set(const std::string& service, const std::string& account, const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::string fail_get, fail_set, fail_remove;  // error text to answer with, when not empty
  int gets = 0, sets = 0, removes = 0;
};

class FakeOpener : public host::Opener {
 public:
  Status open_path(const std::filesystem::path& path) override;
  Status open_url(const std::string& url) override;
  Status reveal(const std::filesystem::path& path) override;
  Status trash(const std::vector<std::filesystem::path>& paths) override;

  std::mutex mu;
  std::vector<std::string> calls;  // "open:/x", "url:http://..", "reveal:/x", "trash:/a|/b"
  std::string fail;                // when not empty, every call fails with it
};

class FakeTray : public host::Tray {
 public:
  Status build(const std::vector<host::MenuItem>& items, const std::string& tooltip,
               std::function<void(const std::string& id)> on_click) override;
  void set_label(const std::string& id, const std::string& text) override;
  void set_enabled(const std::string& id, bool enabled) override;
  void set_tooltip(const std::string& text) override;

  std::mutex mu;
  std::vector<host::MenuItem> items;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> enabled;
  std::string tooltip;
  std::function<void(const std::string&)> on_click;
  int label_updates = 0;
  std::string fail_build;  // when not empty, build fails with it
};

class FakeDesktop : public host::Desktop {
 public:
  void pick(const PickOptions& options, std::function<void(Result<std::vector<std::string>>)> done) override;
  Status start_dragging() override;
  Status toggle_maximize() override;

  std::mutex mu;
  std::vector<std::string> calls;              // "pick", "start_dragging", "toggle_maximize"
  std::vector<PickOptions> picks;              // options of every pick
  Result<std::vector<std::string>> next_pick = std::vector<std::string>{};  // next answer (empty: cancelled)
  bool maximized = false;
};

class FakePlatform : public host::Platform {
 public:
  explicit FakePlatform(std::filesystem::path data_dir = {});

  void post_main(std::function<void()> fn) override;
  void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_main_thread() const override { return true; }
  host::Window* main_window() override { return has_window ? &window : nullptr; }
  void emit(const std::string& name, const cav::Json& payload) override;
  Status set_activation_policy(host::ActivationPolicy policy) override;
  Result<std::filesystem::path> app_data_dir() override;
  const std::vector<std::string>& args() const override { return argv; }
  host::Keychain& keychain() override { return keys; }
  host::Opener& opener() override { return open; }
  host::Tray* tray() override { return has_tray ? &tray_ : nullptr; }
  host::Desktop* desktop() override { return has_desktop ? &desktop_ : nullptr; }
  Status set_app_menu(const std::vector<host::MenuItem>& menu,
                      std::function<void(const std::string& id)> on_activate) override;
  void exit(int code) override;
  void restart(const std::filesystem::path& executable) override;

  // Runs posted main-thread work (not timers) until none is left.
  void run_main();
  // Moves virtual time forward, running every timer that falls due, in order.
  void advance(std::chrono::milliseconds d);

  struct Event {
    std::string name;
    cav::Json payload;
  };
  std::vector<Event> events_named(const std::string& name);

  std::mutex mu;
  std::filesystem::path data_dir;
  bool has_window = true;
  bool has_tray = true;
  FakeWindow window;
  FakeKeychain keys;
  FakeOpener open;
  FakeTray tray_;
  bool has_desktop = true;
  FakeDesktop desktop_;
  std::vector<std::string> argv{"cavendrel-sync"};
  std::vector<Event> events;
  std::vector<host::ActivationPolicy> policies;
  std::vector<int> exits;
  std::vector<std::string> restarts;
  std::vector<host::MenuItem> app_menu;                     // the installed application menu
  std::function<void(const std::string&)> app_menu_handler;
  std::string fail_app_menu;                                // when not empty, set_app_menu fails with it

 private:
  std::vector<std::function<void()>> queue_;
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
  std::chrono::milliseconds now_{0};
};

// A whole application on the fake platform, with a real runtime.
struct FakeApp {
  explicit FakeApp(std::filesystem::path data_dir = {});
  ~FakeApp();
  FakePlatform platform;
  Runtime runtime;
  std::unique_ptr<App> app;
};

// A context built from a small fixed asset map.
std::shared_ptr<const config::AppContext> test_context();

}  // namespace cav::test
