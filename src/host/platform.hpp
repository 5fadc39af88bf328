#pragma once
// The host port: everything the core asks of the platform. Only src/host/gtk implements it for
// real; tests use a fake. The core never includes GTK, WebKit, GLib or libsecret headers.
#include "host/json.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace cav::host {

enum class ActivationPolicy { Regular, Accessory };

// The main window. Calls from any thread are allowed: the adapter carries them out on the main
// thread (visibility is mirrored so that `visible` answers at once from anywhere).
class Window {
 public:
  virtual ~Window() = default;
  virtual Result<bool> visible() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus() = 0;
  virtual Status set_title(const std::string& title) = 0;
};

// A menu entry of the tray or the application menu.
struct MenuItem {
  enum class Kind { Normal, Separator, Submenu };
  std::string id;
  std::string label;
  bool enabled = true;
  Kind kind = Kind::Normal;
  std::string accelerator;  // GTK accelerator form ("<Primary>q"); empty for none
  std::vector<MenuItem> children;
  // A host-predefined item ("undo", "redo", "cut", "copy", "paste", "select_all", "minimize"):
  // the host gives its text and shortcut and performs it on the focused view or window itself.
  std::string role;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the tray icon with its menu; `on_click` runs on the main thread with the item's id.
  virtual Status build(const std::vector<MenuItem>& items, const std::string& tooltip,
                       std::function<void(const std::string& id)> on_click) = 0;
  virtual void set_label(const std::string& id, const std::string& text) = 0;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // No item gives an empty optional.
  virtual Result<std::optional<std::string>> get(const std::string& service,
                                                 const std::string& account) = 0;
  virtual Status set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_path(const std::filesystem::path& path) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal(const std::filesystem::path& path) = 0;
  // Moves every path to the Trash in one operation.
  virtual Status trash(const std::vector<std::filesystem::path>& paths) = 0;
};

// Desktop services the page reaches through the host's plug-in operations: the native file or
// folder picker, and moving or zooming the main window from the page's drag regions. Main thread.
class Desktop {
 public:
  struct PickOptions {
    bool directory = true;
    bool multiple = false;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
  };
  virtual ~Desktop() = default;
  // Shows the picker over the main window; `done` receives the chosen absolute paths (none when
  // the user cancelled).
  virtual void pick(const PickOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) = 0;
  // Starts moving the main window with the mouse button that is held down.
  virtual Status start_dragging() = 0;
  virtual Status toggle_maximize() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual void post_main(std::function<void()> fn) = 0;
  virtual void post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The window labelled "main"; null when it does not exist.
  virtual Window* main_window() = 0;
  // Sends a named event to the page. Callable from any thread.
  virtual void emit(const std::string& name, const cav::Json& payload) = 0;
  // Dock icon policy on macOS; Linux has no counterpart and answers success.
  virtual Status set_activation_policy(ActivationPolicy policy) = 0;

  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // Process arguments, the program path first.
  virtual const std::vector<std::string>& args() const = 0;

  virtual Keychain& keychain() = 0;
  virtual Opener& opener() = 0;
  // Null when the platform has no tray.
  virtual Tray* tray() = 0;
  // Null when the platform offers no desktop services (no window system).
  virtual Desktop* desktop() { return nullptr; }
  // Installs the application menu (submenus of items) and the handler its items call on the main
  // thread with their id. Items with a `role` are the host's own and do not reach the handler.
  // A platform without an application menu accepts it and shows nothing.
  virtual Status set_app_menu(const std::vector<MenuItem>& menu,
                              std::function<void(const std::string& id)> on_activate) {
    (void)menu;
    (void)on_activate;
    return {};
  }

  // Leaves the event loop; the process then ends with `code`.
  virtual void exit(int code) = 0;
  // Leaves the event loop, then replaces the process with `executable` (the running one when empty).
  virtual void restart(const std::filesystem::path& executable = {}) = 0;
};

}  // namespace cav::host
