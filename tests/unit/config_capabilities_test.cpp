/*
 * Pins down what the page may do: which plug-in operations the resolved access table grants, to
 * which window, and which addresses the URL scopes let through. Some tests ask the config
 * functions directly; others send a page call through plugins::handle and then look at the fake
 * platform or a local server for side effects. A refused call can end in three distinct errors: no
 * grant, granted but not supported, or an address outside the scope. The tests tell these apart by
 * their text, which shows how far a call got.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "plugins/plugins.hpp"
#include "commands/dispatch.hpp"
#include "config/capabilities.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"

using namespace cav;
using json = cav::Json;

namespace {

// Runs one page call of a plug-in operation and waits for its answer.
Result<json> call(App& app, const std::string& cmd, json args = json::object(), config::Caller caller = {}) {
  // The reply shares ownership of the promise, so an answer that comes after this function has
  // given up waiting still has a valid object to write to.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  plugins::handle(app, cmd, args, [p](Result<json> r) { p->set_value(std::move(r)); }, caller);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err("no answer");
  return f.get();
}

// Resolved on the first call and kept in a function-local static, so later callers get a reference
// to the same table and it stays valid from one test to the next.
const config::Acl& acl() {
  static const config::Acl a = *config::resolve_acl();
  return a;
}

// The empty braces make a default Caller, which passes as the main window on a local page, so this
// is the grant the page itself would get.
config::Grant http_grant() { return *config::check_access(acl(), "plugin:http|fetch", {}); }

}  // namespace

TEST(ConfigCapabilities, TablesHoldExactlyTheGrantedOperationsPerPlugin) {
  std::map<std::string, std::set<std::string>> ops;
  for (auto& [name, entries] : acl().allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The prefix "plugin:" is 7 characters long. In "plugin:app|version" the bar is at index 10,
    // so the plug-in name is the 10 - 7 = 3 characters from index 7, and the operation is what
    // follows the bar.
    auto bar = name.find('|');
    ops[name.substr(7, bar - 7)].insert(name.substr(bar + 1));
    for (auto& e : entries) {
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(e.webviews.empty()) << name;
      EXPECT_TRUE(e.context.local) << name;
    }
  }
  // Every granted operation by name: one missing or one too many (a set_title, a shell spawn with
  // other rights) is a change of what the page may do.
  const std::map<std::string, std::set<std::string>> want = {
      {"app", {"version", "name", "host_version", "identifier", "bundle_type", "register_listener", "remove_listener",
               "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
                "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
                "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                  "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
                  "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize", "show",
                  "hide", "set_focus", "start_dragging", "minimize", "unminimize", "toggle_maximize"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"open"}},
      {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}},
      {"opener", {"open_url"}},
      {"os", {"hostname"}},
      {"process", {"exit"}},
      {"shell", {"spawn"}},
      {"updater", {"check", "download", "install", "download_and_install"}}};
  EXPECT_EQ(ops, want);
  EXPECT_TRUE(acl().denied.empty());
  EXPECT_TRUE(acl().global_scopes.empty());
  EXPECT_FALSE(acl().app_commands_tested);

  // Only the seven scoped commands carry a scope, each its own record; the five HTTP ones are
  // identical copies.
  std::set<std::uint64_t> ids;
  for (auto& [name, entries] : acl().allowed) {
    bool scoped = name.starts_with("plugin:http|") || name == "plugin:opener|open_url" || name == "plugin:shell|spawn";
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].scope_id.has_value(), scoped) << name;
    if (entries[0].scope_id) ids.insert(*entries[0].scope_id);
  }
  // The set drops duplicates, so 7 ids from 7 scoped entries mean that no two commands share a
  // record. A command_scopes of the same size leaves no room for a record that belongs to no
  // command.
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(acl().command_scopes.size(), ids.size());
  auto spawn = *config::check_access(acl(), "plugin:shell|spawn", {});
  ASSERT_EQ(spawn.scopes.size(), 1u);
  EXPECT_EQ(spawn.scopes[0].allow, (std::vector<json>{{{"name", "binaries/syncthing"}, {"sidecar", true}, {"args", true}}}));
  EXPECT_TRUE(spawn.scopes[0].deny.empty());
}

TEST(ConfigCapabilities, RefusedOperationsGetTheAclTextAndApplicationCommandsPassUntested) {
  test::FakeApp fa;
  // The error has to quote the name exactly as it was sent. The last entry ends in a space and
  // must keep it, and an empty name after the prefix is refused like an unknown one.
  for (std::string cmd : {"plugin:window|set_title", "plugin:process|restart", "plugin:deep-link|get_current",
                          "plugin:os|platform", "plugin:os|version", "plugin:app|exit", "plugin:window|create",
                          "plugin:dialog|save", "plugin:opener|open_path", "plugin:shell|execute",
                          "plugin:log|log", "plugin:window-state|save_window_state", "plugin:nope|x", "plugin:",
                          "plugin:window|set_title "}) {
    auto r = call(*fa.app, cmd);
    ASSERT_FALSE(r.ok()) << cmd;
    EXPECT_EQ(r.error(), "Command " + cmd + " not allowed by ACL");
  }
  // Still the starting title, so the refused set_title calls did not reach the platform.
  EXPECT_EQ(fa.platform.window.title, "Cavendrel Sync");

  // The application's own title command from the same page works without any capability entry.
  EXPECT_TRUE(config::check_access(acl(), "set_window_title", {}).ok());
  std::optional<Result<json>> answer;
  ASSERT_TRUE(commands::dispatch(*fa.app, commands::table(), "set_window_title", json{{"title", "Nou"}},
                                 commands::Reply("set_window_title", [&](Result<json> r) { answer = std::move(r); })));
  // Runs the work queued for the main thread. The answer and the title are read after this step,
  // because the command may finish there rather than inside dispatch.
  fa.platform.run_main();
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error() : "unanswered");
  EXPECT_EQ(fa.platform.window.title, "Nou");
}

TEST(ConfigCapabilities, OnlyTheMainWindowOnLocalPagesHasRights) {
  // Each of these callers departs from the default in one respect: the first names another window
  // and webview, the second keeps the default window but comes from a page that is not local.
  // Either difference alone must cost the caller each grant. It does not help the remote page that
  // its origin is an address the HTTP scope accepts.
  config::Caller other;
  other.window = other.webview = "settings";
  config::Caller remote;
  remote.local = false;
  remote.origin_url = "https://firm.example/";
  for (auto& [name, entries] : acl().allowed) {
    EXPECT_TRUE(config::check_access(acl(), name, {}).ok()) << name;
    auto r = config::check_access(acl(), name, other);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not allowed by ACL");
    EXPECT_FALSE(config::check_access(acl(), name, remote).ok()) << name;
  }
  test::FakeApp fa;
  // The same refusal has to come out of plugins::handle, which shows that the caller is passed on
  // to the access check and not replaced by the default one.
  auto r = call(*fa.app, "plugin:app|version", json::object(), other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command plugin:app|version not allowed by ACL");
}

TEST(ConfigCapabilities, GrantedOperationsThePageNeverCallsAreNotSupportedHere) {
  test::FakeApp fa;
  // Nothing lets the page start programs, run the updater or open addresses itself.
  for (std::string cmd : {"plugin:shell|spawn", "plugin:updater|check", "plugin:updater|download_and_install",
                          "plugin:updater|install", "plugin:opener|open_url", "plugin:event|emit",
                          "plugin:window|show", "plugin:window|hide", "plugin:menu|new", "plugin:tray|new",
                          "plugin:image|from_path", "plugin:path|resolve", "plugin:webview|internal_toggle_devtools"}) {
    // One set of arguments serves the whole list. The program is the one that the spawn scope
    // names, so the refusal of spawn cannot be put down to its scope.
    auto r = call(*fa.app, cmd, json{{"program", "binaries/syncthing"}, {"url", "https://x.example/"}});
    ASSERT_FALSE(r.ok()) << cmd;
    // These names are in the granted table, and the text differs from the ACL text, so the calls
    // passed the access check and stopped after it.
    EXPECT_EQ(r.error(), "not supported on this host") << cmd;
  }
  EXPECT_TRUE(fa.platform.open.calls.empty());
  EXPECT_TRUE(fa.platform.window.calls.empty());
}

TEST(ConfigCapabilities, HttpScopeTable) {
  auto g = http_grant();
  ASSERT_EQ(g.scopes.size(), 1u);
  // Scheme and host compare without regard to case. Over https an explicit ":443" counts as no
  // port, and over http localhost passes with or without a port. The '@' in "/@user/x" belongs to
  // the path, so it is not read as user information.
  for (std::string url : {"https://firm.example/", "https://firm.example:443/sync/hello", "https://firm.example",
                          "HTTPS://Firm.Example/a/b?c=d#e", "https://firm.example/@user/x",
                          "https://127.0.0.1/", "http://localhost:1420/", "http://localhost/",
                          "http://localhost:80/x", "http://LOCALHOST:8080/sync/hello?x=1"}) {
    EXPECT_TRUE(config::check_url_scope(g, url).ok()) << url;
  }
  for (std::string url : {"http://127.0.0.1:1420/", "http://127.0.0.1/", "http://[::1]:1420/",
                          "https://firm.example:8443/", "https://firm.example:444/", "https://localhost:1420/",
                          "http://firm.example/", "http://localhost.:1420/", "http://localhost:80@127.0.0.1/",
                          "http://localhost.firm.example/", "ftp://localhost/", "file:///etc/passwd",
                          "ws://localhost:1420/", "https://user@firm.example/x",
                          "https://firm.example\\@localhost:1420/", "http://localhost%3A1420@firm.example/"}) {
    auto s = config::check_url_scope(g, url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error(), "url not allowed on the configured scope: " + url);
  }
  // Here just the failure is checked, not the text. The third address looks like the accepted
  // localhost ones except for the newline at its end.
  for (std::string url : {"not a url", "/relative", "http://localhost:1/\n", ""})
    EXPECT_FALSE(config::check_url_scope(g, url).ok()) << url;
}

TEST(ConfigCapabilities, UrlPatternRules) {
  // The address has a port other than the default, a query and a fragment, so each part of a
  // pattern can make the match fail by itself.
  auto u = *config::parse_url("https://a.example:8443/p/q?x=1#f");
  EXPECT_EQ(u.port, "8443");
  // A pattern with a path but no port stands for the default port, so 8443 does not match it. The
  // patterns with ":*" below accept that port.
  EXPECT_FALSE(config::url_pattern_matches("https://*/*", u));
  EXPECT_TRUE(config::url_pattern_matches("https://*:8443", u));   // no path: any path
  EXPECT_TRUE(config::url_pattern_matches("https://*:*/p/*", u));
  EXPECT_FALSE(config::url_pattern_matches("https://*:*/q/*", u));
  EXPECT_TRUE(config::url_pattern_matches("https://*.example:*/*?x=*", u));
  EXPECT_FALSE(config::url_pattern_matches("https://*:*/*?y=*", u));
  EXPECT_FALSE(config::url_pattern_matches("https://*:*/*#g", u));
  // A port equal to the default of its scheme is parsed to an empty string, while 443 under http
  // is kept. This is what lets an address with ":443" match an https pattern that has no port.
  EXPECT_EQ(config::parse_url("https://a.example:443/")->port, "");
  EXPECT_EQ(config::parse_url("http://a.example:80/")->port, "");
  EXPECT_EQ(config::parse_url("http://a.example:443/")->port, "443");

  // A deny pattern wins over an allow pattern.
  config::Grant g;
  // The first brace group is the allow list, the second the deny list. blocked.example matches
  // both patterns and ok.example matches just the first, so the two checks differ in the deny list
  // alone.
  g.scopes.push_back({{json{{"url", "https://*/*"}}}, {json{{"url", "https://blocked.example/*"}}}});
  EXPECT_TRUE(config::check_url_scope(g, "https://ok.example/").ok());
  EXPECT_FALSE(config::check_url_scope(g, "https://blocked.example/x").ok());
  // A grant without scopes allows no address: having no patterns means refusal, not freedom from
  // the check.
  EXPECT_FALSE(config::check_url_scope(config::Grant{}, "https://ok.example/").ok());
}

TEST(ConfigCapabilities, RefusedAddressesOpenNoConnection) {
  test::HttpServer server;
  test::FakeApp fa;
  auto port = server.port();
  // Each address names the port on which the server really listens, so a request that got past the
  // check would be counted. The first two fall outside the scope because http is given a numeric
  // host, the last two because https is given a port other than its default.
  for (std::string url : {fmt::format("http://127.0.0.1:{}/sync/hello", port),
                          fmt::format("http://[::1]:{}/sync/hello", port),
                          fmt::format("https://127.0.0.1:{}/sync/hello", port),
                          fmt::format("https://localhost:{}/sync/hello", port)}) {
    auto r = call(*fa.app, "plugin:http|fetch", json{{"clientConfig", {{"method", "GET"}, {"url", url}}}});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + url);
  }
  // Connections are counted apart from requests because a TCP connection, or a TLS handshake that
  // fails, would not show up as a request.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}
