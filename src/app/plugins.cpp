/*
 * Answers the page's plug-in calls: handle checks the caller's access, finds the operation in the
 * table from bodies() and runs it with a Reply that carries the answer. An HTTP request spans
 * several calls: http_fetch starts the transfer and answers a number, http_fetch_send waits for
 * status and headers, and http_fetch_read_body hands over the body and forgets the request. They
 * meet in PluginState, whose mutex guards the table of requests, while each FetchCall guards its
 * own result and waiters. The rest finds user folders, describes the system and manages the
 * autostart entry.
 */
#include "app/plugins.hpp"

#include <curl/curl.h>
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
#include "app/tray.hpp"

namespace cav::app::plugins {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- small helpers

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers, and getenv's null never reaches
  // the string constructor.
  return v ? std::string(v) : std::string();
}

// HOME wins over the password database, so a session that sets it differently is respected. The
// database is asked only when HOME is unset or empty.
Result<fs::path> home_dir() {
  if (auto h = env("HOME"); !h.empty()) return fs::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings that pw points to in this buffer, so the path has to be copied out
  // before the function returns.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return err("unknown path");
}

fs::path config_home() {
  auto xdg = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask: "cfg" falls
  // through to the .config folder under the home directory.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_dir();
  // Without a home directory this yields "/.config" instead of an error, since the callers expect
  // a plain path.
  return (home ? *home : fs::path("/")) / ".config";
}




// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // holds for bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string_view reason(long status) {
  // The views point at string literals, so they stay valid after the call. A status that is not
  // listed, such as 299, gives an empty phrase.
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view{} : it->second;
}

// A number argument (request ids, exit codes).
Result<std::int64_t> number_arg(const commands::Args& a, std::string_view key) {
  auto v = a.value(key);
  if (!v) return v.take_err();
  // A JSON number written with a fraction is a float to the library, so 3 passes and 3.0 is
  // refused.
  if (!v->is_number_integer()) return a.invalid(key, "expected an integer");
  return v->get<std::int64_t>();
}

// ---------------------------------------------------------------- state

struct FetchCall {
  // Guards done, result and waiters. The cancelled flag is atomic instead, because the transfer
  // polls it from its progress callback without taking the lock.
  std::mutex mu;
  bool done = false;
  Result<HttpResponse> result;
  std::vector<std::function<void()>> waiters;
  std::atomic<bool> cancelled{false};

  // Runs `fn` once the transfer has ended (at once when it has).
  void when_done(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!done) {
        waiters.push_back(std::move(fn));
        return;
      }
    }
    // Called after the lock is released: the callbacks use outcome(), which takes the same
    // non-recursive mutex and would deadlock.
    fn();
  }
  // Stores the result and wakes the waiters. The first call wins, so when a cancel has already
  // finished the request, the result the transfer delivers later is dropped.
  void finish(Result<HttpResponse> r) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      result = std::move(r);
      // Taking the list out under the lock makes each waiter run once, and also frees callbacks
      // that hold a shared_ptr to this very object.
      run.swap(waiters);
    }
    for (auto& f : run) f();
  }
  // Returns a copy, so a caller may move the body out of it without touching the stored result.
  // Meaningful only once finish has run.
  Result<HttpResponse> outcome() {
    std::lock_guard lk(mu);
    return result;
  }
};

// One instance per application. The mutex covers fetches and next_rid; next_listener is atomic and
// needs no lock.
struct PluginState {
  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> fetches;
  std::uint32_t next_rid = 1;
  std::atomic<std::uint64_t> next_listener{1};

  // Hands out shared ownership, so the request stays usable for the caller even if another call
  // drops it from the table meanwhile. An unknown id gives null.
  std::shared_ptr<FetchCall> find(std::uint32_t rid) {
    std::lock_guard lk(mu);
    auto it = fetches.find(rid);
    return it == fetches.end() ? nullptr : it->second;
  }
  // Only removes the table's reference; a running transfer keeps its own and goes on until it ends
  // or sees the cancelled flag.
  void drop(std::uint32_t rid) {
    std::lock_guard lk(mu);
    fetches.erase(rid);
  }
};

// Creates the state on first use. cancel_all asks app.get directly instead, so shutting down does
// not create a state just to find it empty.
std::shared_ptr<PluginState> state(App& app) {
  if (auto s = app.get<PluginState>()) return s;
  return app.manage(std::make_shared<PluginState>());
}

// ---------------------------------------------------------------- operations

using commands::Args;
using commands::Reply;
using Body = std::function<void(App&, const Args&, const config::Grant&, const Reply&)>;

void answer(const Reply& r, Result<json> v) { r.answer(std::move(v)); }

// app
void app_version(App& app, const Args&, const config::Grant&, const Reply& r) { r.resolve(app.context().version); }
void app_name(App& app, const Args&, const config::Grant&, const Reply& r) { r.resolve(app.context().product_name); }
void app_identifier(App& app, const Args&, const config::Grant&, const Reply& r) {
  r.resolve(app.context().identifier);
}

// event: the host hands every event to window.__cavendrelEvent; listening only acknowledges.
Status check_event_name(const Args& a, const std::string& name) {
  if (name.empty()) return a.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // "sync:progress" passes and "sync progress" is refused because of the space.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
      return a.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

void event_listen(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto name = a.text("event");
  if (!name) return r.answer(name.take_err());
  if (auto s = check_event_name(a, *name); !s) return r.answer(s.take_err());
  // fetch_add returns the value before the increment, so the first listener gets id 1.
  r.resolve(state(app)->next_listener.fetch_add(1));
}

// Validates the name as event_listen does but keeps no list of listeners, so there is nothing to
// remove.
void event_unlisten(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto name = a.text("event");
  if (!name) return r.answer(name.take_err());
  if (auto s = check_event_name(a, *name); !s) return r.answer(s.take_err());
  r.resolve(nullptr);
}

// path
void path_resolve_directory(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto v = a.value("directory");
  if (!v) return r.answer(v.take_err());
  std::string dir;
  // The directory comes either as a name, compared without regard to case, or as one of the
  // numbers below, which is mapped to the same names.
  if (v->is_string()) {
    dir = helpers::lower(v->get<std::string>());
  } else if (v->is_number_integer()) {
    switch (v->get<int>()) {
      case 6: dir = "document"; break;
      case 7: dir = "download"; break;
      case 18: dir = "desktop"; break;
      case 21: dir = "home"; break;
      default: return r.reject(std::string(kUnsupported));
    }
  } else {
    return r.answer(a.invalid("directory", "expected a directory name"));
  }
  // Starts as an error, so a name that matches no branch is rejected as unsupported.
  Result<fs::path> p = err(std::string(kUnsupported));
  if (dir == "document") p = user_dir("DOCUMENTS", "Documents");
  else if (dir == "download") p = user_dir("DOWNLOAD", "Downloads");
  else if (dir == "desktop") p = user_dir("DESKTOP", "Desktop");
  else if (dir == "home") p = home_dir();
  if (!p) return r.reject(p.error());
  r.resolve(p->string());
}

void path_join(App&, const Args& a, const config::Grant&, const Reply& r) {
  auto parts = a.texts("paths");
  if (!parts) return r.answer(parts.take_err());
  r.resolve(join_paths(*parts));
}

// os
void os_hostname(App&, const Args&, const config::Grant&, const Reply& r) { r.resolve(hostname()); }

// dialog
void dialog_open(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto* desktop = app.platform().desktop();
  if (!desktop) return r.reject(std::string(kUnsupported));
  const json& raw = a.raw();
  // Options may be nested under "options" or given at the top level. Both branches are references
  // into the arguments, so nothing is copied.
  const json& o = raw.contains("options") && raw["options"].is_object() ? raw["options"] : raw;
  host::Desktop::PickOptions opts;
  // An absent or null key takes the fallback, while a value of the wrong type is an error naming
  // that key.
  auto flag = [&](const char* key, bool fallback) -> Result<bool> {
    if (!o.contains(key) || o[key].is_null()) return fallback;
    if (!o[key].is_boolean()) return a.invalid(key, "expected a boolean");
    return o[key].get<bool>();
  };
  auto text = [&](const char* key) -> Result<std::optional<std::string>> {
    if (!o.contains(key) || o[key].is_null()) return std::optional<std::string>{};
    if (!o[key].is_string()) return a.invalid(key, "expected a string");
    return std::optional<std::string>{o[key].get<std::string>()};
  };
  // Every option is checked before the dialog opens, so a bad argument never leaves a dialog on
  // screen with nobody waiting for its answer.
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
  // The callback owns copies of r and many, because the choice may arrive after this function has
  // returned and its locals are gone.
  desktop->pick(opts, [r, many](Result<std::vector<std::string>> chosen) {
    if (!chosen) return r.reject(chosen.error());
    // The shape of the answer follows the request: null for no choice, a list when multiple was
    // asked for, otherwise the first path as a plain string.
    if (chosen->empty()) return r.resolve(nullptr);
    if (many) return r.resolve(*chosen);
    r.resolve(chosen->front());
  });
}

// autostart
void autostart_enable_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  // The path is looked up on each call, so the entry is written for the executable that is running
  // now.
  auto exe = helpers::current_executable();
  if (!exe) return r.reject(fmt::format("cannot find the running executable: {}", exe.error()));
  answer(r, commands::to_json(autostart_enable(app.context(), *exe)));
}
void autostart_disable_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  answer(r, commands::to_json(autostart_disable(app.context())));
}
void autostart_is_enabled_op(App& app, const Args&, const config::Grant&, const Reply& r) {
  answer(r, commands::to_json(autostart_enabled(app.context())));
}

// process: the tray's quit, after the answer has gone out. The application always ends with
// code 0, which is the only code the interface asks for.
void process_exit(App& app, const Args& a, const config::Grant&, const Reply& r) {
  if (a.raw().contains("code") && !a.raw()["code"].is_null()) {
    // The code is checked but not passed on; a value that is not an integer is refused and the
    // application keeps running.
    if (auto c = number_arg(a, "code"); !c) return r.answer(c.take_err());
  }
  r.resolve(nullptr);
  // Posted to the main thread rather than called here, so this handler can return before the
  // shutdown begins.
  app.platform().post_main([&app] { app::quit(app); });
}

// window
void window_start_dragging(App& app, const Args&, const config::Grant&, const Reply& r) {
  auto* d = app.platform().desktop();
  if (!d) return r.reject(std::string(kUnsupported));
  answer(r, commands::to_json(d->start_dragging()));
}
void window_toggle_maximize(App& app, const Args&, const config::Grant&, const Reply& r) {
  auto* d = app.platform().desktop();
  if (!d) return r.reject(std::string(kUnsupported));
  answer(r, commands::to_json(d->toggle_maximize()));
}

// http
Result<HttpRequest> read_request(const Args& a) {
  // Builds the request from the clientConfig map and stops at the first bad field. Optional fields
  // count as absent when they are null; only url is required.
  auto cfg = a.value("clientConfig");
  if (!cfg) return cfg.take_err();
  if (!cfg->is_object()) return a.invalid("clientConfig", "expected a map");
  const json& c = *cfg;
  HttpRequest req;
  if (!c.contains("url") || !c["url"].is_string()) return a.invalid("clientConfig", "missing field `url`");
  req.url = c["url"].get<std::string>();
  if (c.contains("method") && !c["method"].is_null()) {
    if (!c["method"].is_string()) return a.invalid("clientConfig", "`method` must be a string");
    req.method = helpers::upper(c["method"].get<std::string>());
  }
  // Checked after the upper-casing and also when no method was given, so whatever reaches the
  // request line is a valid token.
  if (!is_token(req.method)) return err(fmt::format("invalid HTTP method: {}", req.method));
  auto add_header = [&](const json& k, const json& v) -> Status {
    if (!k.is_string() || !v.is_string()) return a.invalid("clientConfig", "headers must be pairs of strings");
    std::string name = k.get<std::string>(), value = v.get<std::string>();
    if (!is_token(name)) return err(fmt::format("invalid HTTP header name: {}", name));
    // A line break in a value would end the header line and start another one, and a zero byte
    // would cut the string short when it is passed to libcurl as C text.
    for (unsigned char ch : value)
      if (ch == '\r' || ch == '\n' || ch == 0) return err(fmt::format("invalid HTTP header value for {}", name));
    req.headers.emplace_back(std::move(name), std::move(value));
    return {};
  };
  if (c.contains("headers") && !c["headers"].is_null()) {
    const json& h = c["headers"];
    // Headers come either as a list of pairs, which can repeat a name, or as an object, which
    // holds each name once.
    if (h.is_array()) {
      for (const auto& pair : h) {
        if (!pair.is_array() || pair.size() != 2) return a.invalid("clientConfig", "headers must be pairs of strings");
        if (auto s = add_header(pair[0], pair[1]); !s) return s.take_err();
      }
    } else if (h.is_object()) {
      for (auto it = h.begin(); it != h.end(); ++it)
        if (auto s = add_header(json(it.key()), it.value()); !s) return s.take_err();
    } else {
      return a.invalid("clientConfig", "headers must be pairs of strings");
    }
  }
  if (c.contains("data") && !c["data"].is_null()) {
    const json& d = c["data"];
    if (d.is_string()) {
      req.body = d.get<std::string>();
    } else if (d.is_array()) {
      // A list carries one JSON number per byte: [80, 75] becomes the two bytes "PK".
      std::string bytes;
      bytes.reserve(d.size());
      for (const auto& b : d) {
        if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
          return a.invalid("clientConfig", "`data` must be a string or a list of bytes");
        bytes.push_back(static_cast<char>(b.get<int>()));
      }
      req.body = std::move(bytes);
    } else {
      return a.invalid("clientConfig", "`data` must be a string or a list of bytes");
    }
  }
  // Left unset, the option is not passed to libcurl at all and its own connect limit applies.
  if (c.contains("connectTimeout") && !c["connectTimeout"].is_null()) {
    const json& t = c["connectTimeout"];
    if (!t.is_number() || t.get<double>() < 0) return a.invalid("clientConfig", "`connectTimeout` must be a number of ms");
    req.connect_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t.get<double>()));
  }
  return req;
}

// Registers the request and answers its id at once; the transfer runs on in the background and its
// outcome is collected by http_fetch_send and http_fetch_read_body.
void http_fetch(App& app, const Args& a, const config::Grant& grant, const Reply& r) {
  auto req = read_request(a);
  if (!req) return r.answer(req.take_err());
  // The scope decides before anything is sent.
  if (auto s = config::check_url_scope(grant, req->url); !s) return r.reject(s.error());
  auto st = state(app);
  auto call = std::make_shared<FetchCall>();
  std::uint32_t rid;
  {
    // The id and its table entry are made under one lock, and before the id is answered, so a
    // follow-up call from the page always finds the entry.
    std::lock_guard lk(st->mu);
    rid = st->next_rid++;
    st->fetches[rid] = call;
  }
  auto& rt = app.runtime();
  // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
  // kept in the coroutine's frame, whereas captures would die with the temporary lambda at the end
  // of this statement.
  rt.spawn(
      [](Runtime& rt, std::shared_ptr<FetchCall> call, HttpRequest req, config::Grant grant) -> Task<void> {
        // Capturing by reference works here because the coroutine stays suspended, with its frame
        // alive, until the blocking call is over.
        auto result = co_await rt.blocking(
            [&call, &req, &grant] { return perform(req, grant, call->cancelled); });
        // Runs the waiters that http_fetch_send or http_fetch_read_body queued. If the request was
        // cancelled meanwhile, this result is ignored.
        call->finish(std::move(result));
      }(rt, call, std::move(*req), grant),
      "plugin:http|fetch");
  r.resolve(rid);
}

Result<std::uint32_t> rid_arg(const Args& a) {
  auto n = number_arg(a, "rid");
  if (!n) return n.take_err();
  // The range is that of uint32_t, so the narrowing below cannot turn one id into another:
  // 4294967296 is refused instead of becoming 0.
  if (*n < 0 || *n > 0xffffffffLL) return a.invalid("rid", "expected a request id");
  return static_cast<std::uint32_t>(*n);
}

// The running request a call names by its `rid`, or the error to answer with.
struct Named {
  std::shared_ptr<PluginState> st;
  std::shared_ptr<FetchCall> call;
  std::uint32_t rid;
};

// Shared by the calls that need a known request. An id is unknown once its body was read, it was
// cancelled or its transfer failed in http_fetch_send.
Result<Named> named_call(App& app, const Args& a) {
  auto rid = rid_arg(a);
  if (!rid) return rid.take_err();
  auto st = state(app);
  auto call = st->find(*rid);
  if (!call) return err(fmt::format("unknown request id {}", *rid));
  return Named{st, call, *rid};
}

// Answers with status and headers once the transfer has ended. On success the entry stays in the
// table, because http_fetch_read_body still needs it; on failure it is dropped.
void http_fetch_send(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  // The callback holds call while call holds the callback in its waiters; finish breaks that cycle
  // by taking the list out.
  call->when_done([st, call, rid, r] {
    auto out = call->outcome();
    if (!out) {
      st->drop(rid);
      return r.reject(out.error());
    }
    json headers = json::array();
    // Pairs in a list keep repeated names apart, such as two set-cookie lines, which an object
    // would merge.
    for (auto& [k, v] : out->headers) headers.push_back(json::array({k, v}));
    r.resolve(json{{"status", out->status},
                   {"statusText", out->status_text},
                   {"url", out->url},
                   {"headers", std::move(headers)},
                   {"rid", rid}});
  });
}

void http_fetch_read_body(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  call->when_done([st, call, rid, r] {
    // The body can be fetched once: the entry goes first, whether or not the transfer succeeded,
    // and a second read with this id gets "unknown request id".
    st->drop(rid);
    auto out = call->outcome();
    if (!out) return r.reject(out.error());
    // The body is moved out of the copy that outcome() returned, which spares a second copy of a
    // large answer.
    r.resolve(std::move(out->body));
  });
}

void http_fetch_cancel(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto n = named_call(app, a);
  if (!n) return r.answer(n.take_err());
  auto [st, call, rid] = *n;
  // Set before finish, so the transfer is already told to stop when the waiters run.
  call->cancelled = true;
  // Answers a waiting http_fetch_send right away with the cancelled error, without waiting for
  // libcurl to notice the flag at its next progress call.
  call->finish(err(std::string(kCancelled)));
  st->drop(rid);
  r.resolve(nullptr);
}

// Unlike http_fetch_cancel, an unknown id is not an error here, since the entry may already be
// gone after the body was read.
void http_fetch_cancel_body(App& app, const Args& a, const config::Grant&, const Reply& r) {
  auto rid = rid_arg(a);
  if (!rid) return r.answer(rid.take_err());
  auto st = state(app);
  if (auto call = st->find(*rid)) {
    call->cancelled = true;
    st->drop(*rid);
  }
  r.resolve(nullptr);
}

// Keys are the command without its "plugin:" prefix. The std::less<> comparator lets handle search
// with a string_view and build no string. A new operation needs an entry here and must also pass
// check_access.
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

// ---------------------------------------------------------------- the transfer

struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Points to the flag of the running request, which has to outlive the transfer; perform takes it
  // by reference from its caller.
  const std::atomic<bool>* cancelled = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  // libcurl treats any other count than the one it passed as a write error and aborts the
  // transfer.
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this once per header line, and the text is not zero-terminated, so the length
  // must come from the arguments.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new answer (an interim 1xx came first)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    // Names are lower-cased so that callers can compare them directly. The line still has its line
    // ending, hence the trim. The blank line that closes the headers has no colon and is skipped.
    t->headers.emplace_back(helpers::lower(std::string(line.substr(0, colon))), std::string(helpers::trim(line.substr(colon + 1))));
  }
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which perform reports as
  // cancelled.
  return t->cancelled && t->cancelled->load() ? 1 : 0;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = config::parse_url(a), pb = config::parse_url(b);
  // A URL that cannot be parsed counts as another origin, so the credentials are dropped in doubt.
  // A move from http to https is a change of origin too.
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  // Only the stored name is lower-cased, so the name passed in must already be in lower case.
  std::erase_if(headers, [&](const auto& h) { return helpers::lower(h.first) == name; });
}

// Doubles backslashes for the string level of a desktop entry. It is applied after exec_quote: a $
// in the path becomes \$ there and \\$ here, and the desktop undoes the two levels in reverse.
std::string desktop_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// One argument of an Exec line, quoted by the Desktop Entry rules.
std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single % starts a field code in an Exec line, so "100%" has to be written as "100%%".
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------- entry point

void handle(App& app, const std::string& cmd, const json& args, Respond respond, const config::Caller& caller) {
  Reply reply(cmd, std::move(respond));
  // Access is decided before the operation is looked up, so a caller without rights is refused in
  // the same way whether or not the operation exists.
  auto grant = config::check_access(app.context().acl, cmd, caller);
  if (!grant) {
    log::warn(log::kLib, "acl: refused {}", cmd);
    return reply.reject(grant.error());
  }
  // Expects cmd to begin with "plugin:"; "plugin:http|fetch" leaves "http|fetch", the form used as
  // key in the table.
  std::string_view op = std::string_view(cmd).substr(std::string_view("plugin:").size());
  auto it = bodies().find(op);
  if (it == bodies().end()) return reply.reject(std::string(kUnsupported));
  it->second(app, Args(cmd, args), *grant, reply);
}

void cancel_all(App& app) {
  auto st = app.get<PluginState>();
  if (!st) return;
  std::map<std::uint32_t, std::shared_ptr<FetchCall>> calls;
  {
    std::lock_guard lk(st->mu);
    // The table is emptied under the lock and the requests finished outside it, because a waiter
    // calls drop, which takes this mutex again.
    calls.swap(st->fetches);
  }
  for (auto& [rid, call] : calls) {
    call->cancelled = true;
    call->finish(err(std::string(kCancelled)));
  }
}

// ---- operating system

std::string hostname() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even if a long
  // name was truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

json os_info() {
  struct utsname u {};
  std::string release, arch;
  if (uname(&u) == 0) {
    release = u.release;
    arch = u.machine;
  }
  std::string version;
  if (std::ifstream f("/etc/os-release"); f) {
    std::string line;
    while (std::getline(f, line)) {
      // Takes the text after the 11 characters of the key: VERSION_ID="24.04" yields 24.04 once
      // the quotes are cut off below.
      if (!line.starts_with("VERSION_ID=")) continue;
      version = line.substr(11);
      if (version.size() >= 2 && (version.front() == '"' || version.front() == '\'')) version = version.substr(1, version.size() - 2);
    }
  }
  // Some distributions state no VERSION_ID, so the kernel release stands in for it.
  if (version.empty()) version = release;
  json locale = nullptr;
  // The usual precedence of the locale variables; the first one that is not empty decides, and an
  // empty one passes to the next.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env(var);
    if (v.empty()) continue;
    // Drops the encoding and modifier: "ca_ES.UTF-8" becomes "ca_ES" and, after the replacement
    // below, "ca-ES".
    v = v.substr(0, v.find_first_of(".@"));
    // The C locale names no language, so locale stays null, and the search stops instead of trying
    // a variable of lower rank.
    if (v == "C" || v == "POSIX" || v.empty()) break;
    std::replace(v.begin(), v.end(), '_', '-');
    locale = v;
    break;
  }
  return json{{"platform", "linux"}, {"family", "unix"}, {"osType", "linux"}, {"version", version},
              {"arch", arch},        {"locale", locale},  {"exeExtension", ""}, {"eol", "\n"}};
}

std::string os_info_script() {
  // The JSON text doubles as a JavaScript expression. It is dumped as pure ASCII, and invalid
  // UTF-8 is replaced instead of throwing. The doubled braces are how fmt writes a single one.
  return fmt::format(
      "Object.defineProperty(window, '__cavendrelOs', {{value: Object.freeze({}), writable: false, "
      "configurable: false}});",
      os_info().dump(-1, ' ', true, json::error_handler_t::replace));
}

// ---- paths

Result<fs::path> user_dir(std::string_view xdg_name, std::string_view fallback) {
  // Looks for a line such as XDG_DOCUMENTS_DIR="$HOME/Docs" in user-dirs.dirs. The first usable
  // line wins, an unusable one is skipped, and without any the fallback folder under the home
  // directory is returned.
  auto home = home_dir();
  if (!home) return home.take_err();
  std::ifstream f(config_home() / "user-dirs.dirs");
  std::string key = fmt::format("XDG_{}_DIR=", xdg_name);
  std::string line;
  while (f && std::getline(f, line)) {
    line = std::string(helpers::trim(line));
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is, so \" yields a plain
      // quote.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      unescaped += v[i];
    }
    if (unescaped.starts_with("$HOME")) {
      std::string rest = unescaped.substr(5);
      // Refuses names that merely begin like the variable, such as "$HOMEWORK/a".
      if (!rest.empty() && rest.front() != '/') continue;
      // The leading dot keeps the rest relative: joining "/Docs" would replace the home path,
      // while "./Docs" lands inside it. A bare $HOME becomes "." and gives the home directory
      // itself.
      return fs::path(join_paths({home->string(), rest.empty() ? std::string(".") : "." + rest}));
    }
    if (!unescaped.empty() && unescaped.front() == '/') return fs::path(join_paths({unescaped}));
  }
  return *home / fallback;
}

// Joins and normalises by text alone, without reading the disk: "/home/u" and "x/../y/" give
// "/home/u/y". An absolute segment replaces all that came before it, and no segments give an empty
// string.
std::string join_paths(const std::vector<std::string>& segments) {
  fs::path p;
  for (const auto& s : segments) {
    if (s.empty()) continue;
    p /= s;
  }
  if (p.empty()) return {};
  // Normalising keeps a trailing slash, so it is cut off next, but a lone "/" stays as the root.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- autostart

fs::path autostart_entry_path(const std::string& identifier) {
  // Enabling, disabling and the state check all take the path from here; a change of the naming
  // would orphan entries already written.
  return config_home() / "autostart" / (identifier + ".desktop");
}

Result<std::string> autostart_entry(const config::AppContext& ctx, const fs::path& exe) {
  std::string path = exe.string();
  if (!exe.is_absolute()) return err("the executable path is not absolute");
  // The format has one entry per line, so a path with a line break or another control character is
  // refused. It cannot be shortened like the name, because it would then point to another file.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return err("the executable path cannot be written into an autostart entry");
  // Display texts only lose their line breaks, which would otherwise start a new key in the entry.
  auto line = [](std::string_view v) {
    std::string out;
    for (char c : v)
      if (c != '\n' && c != '\r') out += c;
    return out;
  };
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={} --minimized\n"
      "Icon={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      line(ctx.product_name), line(ctx.description), desktop_escape(exec_quote(path)), line(ctx.identifier));
}

Status autostart_enable(const config::AppContext& ctx, const fs::path& exe) {
  // From our own install layout the entry names the `current` link, not this version's directory:
  // after an update the next login must start the new version.
  auto text = autostart_entry(ctx, autoupdate::launch_path(exe));
  if (!text) return text.take_err();
  fs::path target = autostart_entry_path(ctx.identifier);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  // Written beside the target and then renamed over it: within one directory the rename swaps the
  // file in one step, so a login never reads a half-written entry.
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    // Flushed before the check, because a full disk may show up only when the buffered text is
    // written, and the destructor would hide that error.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return err(fmt::format("cannot write {}", target.string()));
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    // A second error code, so that the clean-up does not overwrite the reason the rename failed.
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return err(fmt::format("cannot write {}: {}", target.string(), ec.message()));
  }
  return {};
}

Status autostart_disable(const config::AppContext& ctx) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(autostart_entry_path(ctx.identifier), ec);
  if (ec) return err(fmt::format("cannot remove {}: {}", autostart_entry_path(ctx.identifier).string(), ec.message()));
  return {};
}

Result<bool> autostart_enabled(const config::AppContext& ctx) {
  fs::path p = autostart_entry_path(ctx.identifier);
  std::error_code ec;
  // No entry means disabled, not an error; a path that cannot be examined is answered the same
  // way.
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream f(p);
  if (!f) return err(fmt::format("cannot read {}", p.string()));
  std::string line;
  while (std::getline(f, line)) {
    line = std::string(helpers::trim(line));
    // A desktop's own settings may switch an entry off by marking it instead of deleting it, so an
    // existing file alone does not mean enabled.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// ---- HTTP

Result<HttpResponse> perform(const HttpRequest& request, const config::Grant& grant,
                             const std::atomic<bool>& cancelled, std::chrono::milliseconds total) {
  using clock = std::chrono::steady_clock;
  // One deadline covers all redirects: with a total of 30 s, a first hop of 12 s leaves 18 s for
  // the next. The steady clock is not moved by changes of the system time.
  const auto deadline = clock::now() + total;
  // A copy, because redirects rewrite the address, method, body and headers as they go.
  HttpRequest req = request;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return err("error sending request: cannot create a transfer");
  CURL* c = curl.get();

  for (int hop = 0;; ++hop) {
    // Runs again for each redirect target, so an allowed address cannot lead the request outside
    // the grant.
    if (auto s = config::check_url_scope(grant, req.url); !s) return s.take_err();
    if (cancelled) return err(std::string(kCancelled));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // Leaving here also keeps 0 from being passed as the timeout below, which libcurl would take
    // as no limit.
    if (left.count() <= 0) return err("error sending request: operation timed out");

    // Clears the options of the previous hop, including pointers to its ended locals, but keeps
    // open connections for reuse.
    curl_easy_reset(c);
    // New for each hop, so the body of a redirect is not mixed into the final answer.
    Transfer t;
    t.cancelled = &cancelled;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // every hop passes the scope first
    // Keeps libcurl from using signals for its timeouts, which does not work reliably in a process
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // At least 1 ms is passed, since libcurl reads 0 as its default connect timeout and not as an
    // immediate one.
    if (req.connect_timeout)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(req.connect_timeout->count())));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // The progress callback is called only when this option is off, and without it a running
    // transfer could not be cancelled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // With HEAD set merely as a custom method, libcurl would go on waiting for a body that never
    // comes.
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (req.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer ends.
        // The size is set apart, so the body may contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
      } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // An empty body still announces its length: some servers refuse these methods without one.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      }
      // Setting a body makes libcurl send POST, so the real method is put over it, even for a GET
      // that has a body.
      if (req.method != "GET" || req.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    struct curl_slist* list = nullptr;
    // libcurl sends an empty header only when it is written as "Name;", while "Name:" would remove
    // it.
    for (const auto& [k, v] : req.headers)
      list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    // Removes the Expect header that libcurl may add to larger bodies, which can make it wait for
    // an interim answer before sending them.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // A cancel is reported as such even if the transfer failed with another error at the same
      // moment.
      if (cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return err(std::string(kCancelled));
      if (rc == CURLE_OPERATION_TIMEDOUT) return err("error sending request: operation timed out");
      return err(fmt::format("error sending request: {}", *errbuf ? errbuf : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    char* location = nullptr;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location && *location) {
      // hop starts at 0, so exactly kMaxRedirects redirects are followed and the next one fails.
      if (hop >= kMaxRedirects) return err("error following redirect: too many redirects");
      std::string next = location;
      if (!same_origin(req.url, next)) {
        // Credentials are for the address they were given to.
        drop_header(req.headers, "authorization");
        drop_header(req.headers, "cookie");
        drop_header(req.headers, "proxy-authorization");
      }
      // 303 turns all methods but HEAD into GET, 301 and 302 do so only for POST, and 307 and 308
      // repeat method and body unchanged. The headers that described the dropped body go with it.
      if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
        req.method = "GET";
        req.body.reset();
        drop_header(req.headers, "content-type");
        drop_header(req.headers, "content-length");
      }
      req.url = std::move(next);
      continue;
    }

    HttpResponse out;
    out.status = status;
    out.status_text = std::string(reason(status));
    // The address of the last hop, which lets the page see where its request ended up.
    out.url = req.url;
    out.headers = std::move(t.headers);
    out.body = std::move(t.body);
    return out;
  }
}

}  // namespace cav::app::plugins
