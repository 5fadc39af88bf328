#pragma once
// The host's plug-in operations as the page calls them ("plugin:NAME|OP"): every call passes the
// window's access check first, then runs the operation's body here. Granted operations that the
// interface has no use for answer "not supported on this host".
#include "host/json.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/capabilities.hpp"
#include "config/context.hpp"
#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "http/client.hpp"

namespace cav::plugins {

using json = cav::Json;
using Respond = std::function<void(Result<json>)>;

inline constexpr std::string_view kUnsupported = "not supported on this host";
inline constexpr std::string_view kCancelled = "Request cancelled";
// The longest an HTTP request of the page may take, redirects included.
inline constexpr std::chrono::seconds kFetchTotalTimeout{60};
inline constexpr int kMaxRedirects = 10;

// Takes one page call of a plug-in operation and answers it exactly once (possibly later, from
// another thread). Called on the main thread.
void handle(App& app, const std::string& cmd, const json& args, Respond respond,
            const config::Caller& caller = {});

// Cancels every HTTP request of the page still running (the application is ending: a transfer must
// not hold the process up).
void cancel_all(App& app);

// ---- operating-system facts the page reads without a call

// {platform, family, osType, version, arch, locale, exeExtension, eol}.
json os_info();
// A script that defines them as the frozen object window.__cavendrelOs before the page runs.
std::string os_info_script();
std::string hostname();

// ---- paths

// An XDG user directory ("DOCUMENTS", "DESKTOP", "DOWNLOAD") from user-dirs.dirs, else
// $HOME/`fallback`.
Result<std::filesystem::path> user_dir(std::string_view xdg_name, std::string_view fallback);
// Joins segments with "/" (an absolute segment restarts the path) and folds "." and "..".
std::string join_paths(const std::vector<std::string>& segments);

// ---- launch at login (an XDG autostart entry)

std::filesystem::path autostart_entry_path(const std::string& identifier);
// The entry's text; fails for an executable path that cannot be written into it.
Result<std::string> autostart_entry(const config::AppContext& ctx, const std::filesystem::path& exe);
// Writes the entry for the running program `exe`; from our own install layout it names the
// `current` link instead, so a login after an update starts the new version.
Status autostart_enable(const config::AppContext& ctx, const std::filesystem::path& exe);
Status autostart_disable(const config::AppContext& ctx);
Result<bool> autostart_enabled(const config::AppContext& ctx);

// ---- the HTTP client of the page

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpResponse {
  long status = 0;
  std::string status_text;
  std::string url;  // the address that gave this answer, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

// One request with its redirects, on the application's HTTP client. Every address, the first and
// each redirect target, is checked against `grant` before it is contacted.
Task<Result<HttpResponse>> perform(http::Client& client, HttpRequest request, config::Grant grant,
                                   std::shared_ptr<http::CancelToken> cancel,
                                   std::chrono::milliseconds total = kFetchTotalTimeout);

}  // namespace cav::plugins
