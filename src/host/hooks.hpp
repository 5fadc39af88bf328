#pragma once
// What the application hands the desktop host: the facts it builds its window and page from
// (`Shell`) and the handlers it calls back (`Hooks`). The adapter knows nothing of the application
// beyond these two records, so it includes nothing above src/host/.
#include "host/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"

namespace cav::host {

// One file of the page's own origin, as the host serves it.
struct PageFile {
  std::string mime;
  std::string body;
  std::optional<std::string> csp;  // set for HTML pages only
};

struct Shell {
  // The desktop application id; it also names the data folders and the single-instance lock.
  std::string app_id;
  // Handed to the application handle as it is; the host never reads it.
  std::shared_ptr<const config::AppContext> context;

  // The main window.
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool center = true;
  bool resizable = true;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32, straight alpha; empty for none

  // The page's origin ("scheme://host") and the path of the first page under it ("" for the
  // index).
  std::string asset_scheme;
  std::string asset_origin;
  std::string start_path;
  // Answers a request path of the page's origin; an error is served as "not found".
  std::function<Result<PageFile>(std::string_view path)> serve;
  // The script that runs in the page before any of its own, asked for when the window is built.
  std::function<std::string()> page_prelude;

  // Whether this build may let a WebDriver session drive the window ("--automation").
  bool automation_allowed = false;
  // Replaces this process with `executable`, given this process's own arguments (program path
  // first). Called once the event loop has ended after `Platform::restart`; returns only on
  // failure.
  std::function<Status(const std::filesystem::path& executable, const std::vector<std::string>& args)> exec_restart;
};

// The page's answer channel for one call: called exactly once, from any thread.
using Respond = std::function<void(Result<cav::Json>)>;

struct Hooks {
  // Runs once on the main thread when the loop is ready and the main window exists.
  std::function<Status(App&)> setup;
  // A later launch of the application handed over its arguments (the program path first).
  std::function<void(App&, const std::vector<std::string>&)> second_launch;
  // The main window's close button was pressed (the close itself is cancelled).
  std::function<void(App&)> close_requested;
  std::function<void(App&)> focus_gained;
  // The event loop is ending (quit, signal, logout).
  std::function<void(App&)> exiting;
  // Every call of the page, commands and plug-in operations alike, from our own origin only
  // (main thread). Answers through `respond`, possibly later.
  std::function<void(App&, const std::string& cmd, cav::Json args, Respond respond)> page_call;
};

}  // namespace cav::host
