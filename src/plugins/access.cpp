// The page's plug-in calls: the access check, the table of operations, and the small ones
// (app, event, dialog, process, window).
#include "plugins/plugins.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "autoupdate/package.hpp"
#include "commands/dispatch.hpp"
#include "helpers/helpers.hpp"
#include "host/log.hpp"
#include "lifetime/lifetime.hpp"
#include "plugins/internal.hpp"

namespace cav::plugins {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// ---------------------------------------------------------------- small helpers

std::string env(const char* name) {
  // An unset variable and an empty one both give an empty string, so callers need a single test.
  // The null check matters because a std::string cannot be built from a null pointer.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME wins when it is not empty; otherwise the user database is asked for the real user id's
// directory.
Result<fs::path> home_dir() {
  if (auto h = env("HOME"); !h.empty()) return fs::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then only `found` stays null.
  // `pw_dir` points into `buf`, so the path has to be copied out before returning. An entry too
  // large for `buf` ends in the error below.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return err("unknown path");
}

fs::path config_home() {
  auto xdg = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. With the value "cfg" and
  // HOME=/home/u the result is /home/u/.config; with no home directory at all it is /.config.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_dir();
  return (home ? *home : fs::path("/")) / ".config";
}




// A number argument (request ids, exit codes).
Result<std::int64_t> number_arg(const commands::Args& a, std::string_view key) {
  auto v = a.value(key);
  if (!v) return v.take_err();
  // Both 3.5 and the text "3" are refused here; nothing is rounded or parsed.
  if (!v->is_number_integer()) return a.invalid(key, "expected an integer");
  return v->get<std::int64_t>();
}

// app
void app_version(App& app, const Args&, const config::Grant&, const Reply& r) { r.resolve(app.context().version); }
void app_name(App& app, const Args&, const config::Grant&, const Reply& r) { r.resolve(app.context().product_name); }
void app_identifier(App& app, const Args&, const config::Grant&, const Reply& r) {
  r.resolve(app.context().identifier);
}

// event: the host hands every event to window.__cavendrelEvent; listening only acknowledges.
Status check_event_name(const Args& a, const std::string& name) {
  if (name.empty()) return a.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // The loop variable is unsigned because isalnum is undefined for negative values, which bytes
  // above 0x7f would be as plain char. "sync:overview" passes, while "sync overview" fails on the
  // space.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
      return a.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

void event_listen(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto name = a.text("event");
  if (!name) return r.answer(name.take_err());
  // The name is checked before an id is requested, so a refused call asks for none.
  if (auto s = check_event_name(a, *name); !s) return r.answer(s.take_err());
  r.resolve(next_listener_id(app));
}

// Nothing is looked up or removed: a valid name is simply answered with null.
void event_unlisten(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto name = a.text("event");
  if (!name) return r.answer(name.take_err());
  if (auto s = check_event_name(a, *name); !s) return r.answer(s.take_err());
  r.resolve(nullptr);
}

// dialog
void dialog_open(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto* desktop = app.platform().desktop();
  if (!desktop) return r.reject(std::string(kUnsupported));
  const json& raw = a.raw();
  // The options may sit under "options" or directly in the arguments. An "options" value that is
  // not an object is passed over and the outer arguments are read instead.
  const json& o = raw.contains("options") && raw["options"].is_object() ? raw["options"] : raw;
  host::Desktop::PickOptions opts;
  auto flag = [&](const char* key, bool fallback) -> Result<bool> {
    // An explicit null means the same as a missing key; any other type than a boolean is an error
    // rather than a guess.
    if (!o.contains(key) || o[key].is_null()) return fallback;
    if (!o[key].is_boolean()) return a.invalid(key, "expected a boolean");
    return o[key].get<bool>();
  };
  auto text = [&](const char* key) -> Result<std::optional<std::string>> {
    if (!o.contains(key) || o[key].is_null()) return std::optional<std::string>{};
    if (!o[key].is_string()) return a.invalid(key, "expected a string");
    return std::optional<std::string>{o[key].get<std::string>()};
  };
  // All four options are checked before the dialog opens, and the first bad one is the answer.
  auto directory = flag("directory", false);
  if (!directory) return r.answer(directory.take_err());
  auto multiple = flag("multiple", false);
  if (!multiple) return r.answer(multiple.take_err());
  auto def = text("defaultPath");
  if (!def) return r.answer(def.take_err());
  auto title = text("title");
  if (!title) return r.answer(title.take_err());
  opts.directory = *directory;
  opts.multiple = *multiple;
  opts.default_path = *def;
  opts.title = *title;
  bool many = opts.multiple;
  // The callback captures the reply and `many` by value, so it stays valid even if it runs after
  // this function has returned.
  desktop->pick(opts, [r, many](Result<std::vector<std::string>> chosen) {
    if (!chosen) return r.reject(chosen.error());
    // An empty choice gives null. One chosen file /a gives the array ["/a"] when `multiple` is set
    // and the plain text "/a" when it is not.
    if (chosen->empty()) return r.resolve(nullptr);
    if (many) return r.resolve(*chosen);
    r.resolve(chosen->front());
  });
}

// process: the tray's quit, after the answer has gone out. The application always ends with
// code 0, which is the only code the interface asks for.
void process_exit(App& app, const Args& a, const config::Grant&, const Reply& r) {
  // The code is only checked for being an integer; its value is not used afterwards.
  if (a.raw().contains("code") && !a.raw()["code"].is_null()) {
    if (auto c = number_arg(a, "code"); !c) return r.answer(c.take_err());
  }
  r.resolve(nullptr);
  // Quitting is posted as a separate task after the reply has been resolved. The task holds `app`
  // by reference, so the application must outlive the main queue.
  app.platform().post_main([&app] { lifetime::quit(app); });
}

// window
void window_start_dragging(App& app, const Args&, const config::Grant&, const Reply& r) {
  auto* d = app.platform().desktop();
  if (!d) return r.reject(std::string(kUnsupported));
  answer(r, commands::to_json(d->start_dragging()));
}
// Two entries of the table lead here, `toggle_maximize` and `internal_toggle_maximize`.
void window_toggle_maximize(App& app, const Args&, const config::Grant&, const Reply& r) {
  auto* d = app.platform().desktop();
  if (!d) return r.reject(std::string(kUnsupported));
  answer(r, commands::to_json(d->toggle_maximize()));
}

// Keys are command names without the "plugin:" prefix. A new operation needs a row here, or
// `handle` answers kUnsupported even when access is granted. The transparent comparator lets
// `handle` search with a string_view without building a string.
const std::map<std::string, Body, std::less<>>& bodies() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"app|version", app_version},
      {"app|name", app_name},
      {"app|identifier", app_identifier},
      {"event|listen", event_listen},
      {"event|unlisten", event_unlisten},
      {"path|resolve_directory", path_resolve_directory},
      {"path|join", path_join},
      {"os|hostname", os_hostname},
      {"dialog|open", dialog_open},
      {"autostart|enable", autostart_enable_op},
      {"autostart|disable", autostart_disable_op},
      {"autostart|is_enabled", autostart_is_enabled_op},
      {"process|exit", process_exit},
      {"window|start_dragging", window_start_dragging},
      {"window|toggle_maximize", window_toggle_maximize},
      {"window|internal_toggle_maximize", window_toggle_maximize},
      {"http|fetch", http_fetch},
      {"http|fetch_send", http_fetch_send},
      {"http|fetch_read_body", http_fetch_read_body},
      {"http|fetch_cancel", http_fetch_cancel},
      {"http|fetch_cancel_body", http_fetch_cancel_body},
  };
  return table;
}


}  // namespace detail

// ---------------------------------------------------------------- entry point

void handle(App& app, const std::string& cmd, const json& args, Respond respond, const config::Caller& caller) {
  Reply reply(cmd, std::move(respond));
  // Access is decided before the table is searched, so a refused command gets the refusal whether
  // or not the operation exists.
  auto grant = config::check_access(app.context().acl, cmd, caller);
  if (!grant) {
    log::warn(log::kLib, "acl: refused {}", cmd);
    return reply.reject(grant.error());
  }
  // The prefix is cut by length and not compared, so callers must pass a `cmd` that starts with
  // it: "plugin:app|version" becomes "app|version".
  std::string_view op = std::string_view(cmd).substr(std::string_view("plugin:").size());
  auto it = bodies().find(op);
  if (it == bodies().end()) return reply.reject(std::string(kUnsupported));
  // The body receives the grant from the access check, so it can apply that grant's limits to its
  // own arguments.
  it->second(app, Args(cmd, args), *grant, reply);
}

}  // namespace cav::plugins
