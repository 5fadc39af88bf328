/*
 * Turns one built-in JSON capability into an access table keyed by plug-in command, and answers
 * from it whether a caller may run a command and whether it may use a URL. resolve_acl expands the
 * permissions and files one entry per operation. check_access picks the entries that fit the
 * caller and gathers their scopes in a Grant, against which check_url_scope then tests an address.
 * For plug-in commands and for URLs refusal is the default, and a matching denial wins over a
 * permission.
 */
#include "config/capabilities.hpp"
#include "helpers/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace cav::config {

using json = cav::Json;

// The one capability of the application: what the page in the window labelled "main" may call
// of the host's plug-ins. Local pages only; the scoped grants carry allow lists and no deny list.
const char* const kMainCapability = R"({
  "identifier": "main-window",
  "description": "Rights of the interface in the main window",
  "windows": ["main"],
  "local": true,
  "permissions": [
    "core:default",
    "core:window:allow-show",
    "core:window:allow-hide",
    "core:window:allow-set-focus",
    "core:window:allow-start-dragging",
    "core:window:allow-minimize",
    "core:window:allow-unminimize",
    "core:window:allow-toggle-maximize",
    "autostart:default",
    "dialog:allow-open",
    {"identifier": "opener:allow-open-url",
     "allow": [{"url": "http://localhost:*/*"}, {"url": "https://*/*"}]},
    {"identifier": "http:default",
     "allow": [{"url": "https://*/*"}, {"url": "http://localhost:*/*"}]},
    "os:allow-hostname",
    "process:allow-exit",
    {"identifier": "shell:allow-spawn",
     "allow": [{"name": "binaries/syncthing", "sidecar": true, "args": true}]},
    "updater:default"
  ]
})";

namespace {

// The host's default permission sets: each names further sets or, as "=op", operations of the
// plug-in the set belongs to.
const std::map<std::string, std::vector<std::string>>& default_sets() {
  // Built on first use and constant after that. An item without = is expanded in turn, so it must
  // be another key of this map or an allow- permission; otherwise expand fails, and resolve_acl
  // with it.
  static const std::map<std::string, std::vector<std::string>> sets = {
      {"core:default",
       {"core:app:default", "core:event:default", "core:image:default", "core:menu:default",
        "core:path:default", "core:resources:default", "core:tray:default", "core:webview:default",
        "core:window:default"}},
      {"core:app:default",
       {"=version", "=name", "=host_version", "=identifier", "=bundle_type", "=register_listener",
        "=remove_listener", "=supports_multiple_windows"}},
      {"core:event:default", {"=listen", "=unlisten", "=emit", "=emit_to"}},
      {"core:image:default", {"=new", "=from_bytes", "=from_path", "=rgba", "=size"}},
      {"core:menu:default",
       {"=new", "=append", "=prepend", "=insert", "=remove", "=remove_at", "=items", "=get", "=popup",
        "=create_default", "=set_as_app_menu", "=set_as_window_menu", "=text", "=set_text",
        "=is_enabled", "=set_enabled", "=set_accelerator", "=set_as_windows_menu_for_nsapp",
        "=set_as_help_menu_for_nsapp", "=is_checked", "=set_checked", "=set_icon"}},
      {"core:path:default",
       {"=resolve_directory", "=resolve", "=normalize", "=join", "=dirname", "=extname", "=basename",
        "=is_absolute"}},
      {"core:resources:default", {"=close"}},
      {"core:tray:default",
       {"=new", "=get_by_id", "=remove_by_id", "=set_icon", "=set_menu", "=set_tooltip", "=set_title",
        "=set_visible", "=set_temp_dir_path", "=set_icon_as_template", "=set_icon_with_as_template",
        "=set_show_menu_on_left_click"}},
      {"core:webview:default",
       {"=get_all_webviews", "=webview_position", "=webview_size", "=internal_toggle_devtools"}},
      {"core:window:default",
       {"=get_all_windows", "=scale_factor", "=inner_position", "=outer_position", "=inner_size",
        "=outer_size", "=is_fullscreen", "=is_minimized", "=is_maximized", "=is_focused",
        "=is_decorated", "=is_resizable", "=is_maximizable", "=is_minimizable", "=is_closable",
        "=is_visible", "=is_enabled", "=title", "=current_monitor", "=primary_monitor",
        "=monitor_from_point", "=available_monitors", "=cursor_position", "=theme",
        "=is_always_on_top", "=activity_name", "=scene_identifier", "=internal_toggle_maximize"}},
      {"autostart:default", {"=enable", "=disable", "=is_enabled"}},
      {"http:default",
       {"=fetch", "=fetch_send", "=fetch_read_body", "=fetch_cancel", "=fetch_cancel_body"}},
      {"updater:default", {"=check", "=download", "=install", "=download_and_install"}},
  };
  return sets;
}

// "core:window:allow-show" -> "window"; "http:default" -> "http".
std::string plugin_of(std::string_view permission) {
  // For core:default this gives "default", which is no listed plug-in. That set holds just further
  // sets; an "=op" item added to it would be filed under that name.
  if (permission.starts_with("core:")) permission.remove_prefix(5);
  return std::string(permission.substr(0, permission.find(':')));
}

// Expands one permission into (plug-in, operation) pairs.
Status expand(const std::string& permission, std::vector<std::pair<std::string, std::string>>& out,
              int depth = 0) {
  // Stops sets that name each other from recursing for ever. The present sets stay well below the
  // limit: core:default is depth 0 and core:window:default depth 1, where the items are
  // operations.
  if (depth > 4) return err(fmt::format("permission {} nests too deep", permission));
  if (auto it = default_sets().find(permission); it != default_sets().end()) {
    for (const auto& item : it->second) {
      if (item.starts_with("=")) {
        out.emplace_back(plugin_of(permission), item.substr(1));
      } else if (auto s = expand(item, out, depth + 1); !s) {
        return s;
      }
    }
    return {};
  }
  // Not a set, so it has to be one allow- permission: core:window:allow-start-dragging gives the
  // pair window and start_dragging. Another form, a deny- name included, is an error and is not
  // skipped.
  auto colon = permission.rfind(':');
  if (colon == std::string::npos) return err(fmt::format("unknown permission {}", permission));
  std::string_view name = std::string_view(permission).substr(colon + 1);
  if (!name.starts_with("allow-")) return err(fmt::format("unknown permission {}", permission));
  std::string op(name.substr(6));
  std::replace(op.begin(), op.end(), '-', '_');
  out.emplace_back(plugin_of(permission), std::move(op));
  return {};
}


// A local entry fits local callers and a remote entry remote ones. For a remote caller the origin
// must also parse and match the entry's pattern. After that one window or webview label is enough;
// an entry with both lists empty matches nobody.
bool entry_matches(const AclEntry& e, const Caller& c) {
  if (e.context.local != c.local) return false;
  if (!e.context.local) {
    auto origin = parse_url(c.origin_url);
    if (!origin || !url_pattern_matches(e.context.remote_url, *origin)) return false;
  }
  for (const auto& w : e.windows)
    if (glob_match(w, c.window)) return true;
  for (const auto& w : e.webviews)
    if (glob_match(w, c.webview)) return true;
  return false;
}

// The pointers lead into table, so they hold only while that table is alive and unchanged. A
// command without entries gives an empty list, which check_access reads as no denial in one table
// and no permission in the other.
std::vector<const AclEntry*> matching(const std::map<std::string, std::vector<AclEntry>>& table,
                                      std::string_view cmd, const Caller& c) {
  std::vector<const AclEntry*> out;
  auto it = table.find(std::string(cmd));
  if (it == table.end()) return out;
  for (const auto& e : it->second)
    if (entry_matches(e, c)) out.push_back(&e);
  return out;
}

// ---- URL Pattern strings

struct Pattern {
  std::string scheme, host, port;
  std::optional<std::string> path, query, fragment;
};

std::optional<Pattern> parse_pattern(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Pattern p;
  // glob_match compares letters exactly, so scheme and host are folded here; path, query and
  // fragment keep their case.
  p.scheme = helpers::lower_ascii(std::string(s.substr(0, sep)));
  std::string_view rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The colons inside the brackets are no port separator: [::1]:8080 splits into [::1] and 8080.
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  p.host = helpers::lower_ascii(std::string(host));
  p.port = std::string(port);
  if (!rest.empty() && rest.front() == '/') {
    auto q = rest.find_first_of("?#");
    p.path = std::string(rest.substr(0, q));
    rest = q == std::string_view::npos ? std::string_view{} : rest.substr(q);
  }
  if (!rest.empty() && rest.front() == '?') {
    auto h = rest.find('#');
    p.query = std::string(rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1));
    rest = h == std::string_view::npos ? std::string_view{} : rest.substr(h);
  }
  if (!rest.empty() && rest.front() == '#') p.fragment = std::string(rest.substr(1));
  return p;
}

// Values that are neither a string nor an object with a string url are skipped. The shell grant's
// entry has a name and no url, so it yields no pattern.
std::vector<std::string> url_patterns(const std::vector<ScopeValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (v.is_object() && v.contains("url") && v["url"].is_string()) out.push_back(v["url"].get<std::string>());
  }
  return out;
}

}  // namespace

// Windows, webviews and locality are read once into base, and each operation gets a copy. The
// first permission that cannot be expanded ends the build, so no partial Acl comes out. Nothing is
// added to denied or global_scopes here, though check_access consults both.
Result<Acl> resolve_acl() {
  json cap = json::parse(kMainCapability, nullptr, false);
  if (cap.is_discarded() || !cap.is_object()) return err("the capability is not valid JSON");
  AclEntry base;
  for (const auto& w : cap.value("windows", json::array())) base.windows.push_back(w.get<std::string>());
  for (const auto& w : cap.value("webviews", json::array())) base.webviews.push_back(w.get<std::string>());
  base.context.local = cap.value("local", true);
  if (cap.contains("remote")) {
    base.context.local = false;
    base.context.remote_url = cap["remote"].get<std::string>();
  }

  Acl acl;
  std::uint64_t next_scope = 1;
  for (const auto& perm : cap.value("permissions", json::array())) {
    std::string id;
    std::optional<ScopeRecord> scope;
    if (perm.is_string()) {
      id = perm.get<std::string>();
    } else if (perm.is_object() && perm.contains("identifier") && perm["identifier"].is_string()) {
      id = perm["identifier"].get<std::string>();
      ScopeRecord rec;
      for (const auto& v : perm.value("allow", json::array())) rec.allow.push_back(v);
      for (const auto& v : perm.value("deny", json::array())) rec.deny.push_back(v);
      scope = std::move(rec);
    } else {
      return err("a capability permission must be a name or {identifier, allow, deny}");
    }
    std::vector<std::pair<std::string, std::string>> ops;
    if (auto s = expand(id, ops); !s) return s.take_err();
    for (auto& [plugin, op] : ops) {
      AclEntry e = base;
      if (scope) {
        // Each operation gets its own id and its own copy of the scope. In permission order,
        // opener's one operation takes 1, the five of http:default take 2 to 6, and shell's spawn
        // takes 7.
        e.scope_id = next_scope++;
        acl.command_scopes[*e.scope_id] = *scope;
      }
      auto& list = acl.allowed[fmt::format("plugin:{}|{}", plugin, op)];
      list.push_back(std::move(e));
    }
  }
  return acl;
}

std::string acl_refusal(std::string_view cmd) { return fmt::format("Command {} not allowed by ACL", cmd); }

// Names without the plugin: prefix are not looked up in the Acl and get an empty Grant. For the
// rest, denials are tried before permissions, and having no matching permission is a refusal.
Result<Grant> check_access(const Acl& acl, std::string_view cmd, const Caller& caller) {
  if (!cmd.starts_with("plugin:")) return Grant{};
  if (!matching(acl.denied, cmd, caller).empty()) return err(acl_refusal(cmd));
  auto entries = matching(acl.allowed, cmd, caller);
  if (entries.empty()) return err(acl_refusal(cmd));
  Grant g;
  for (const auto* e : entries) {
    // An entry without a scope still permits the command but adds no patterns, so a successful
    // Grant can have empty scopes.
    if (!e->scope_id) continue;
    if (auto it = acl.command_scopes.find(*e->scope_id); it != acl.command_scopes.end()) g.scopes.push_back(it->second);
  }
  // 7 is the length of the prefix, so plugin:http|fetch gives http, the key of the plug-in's
  // global scope.
  std::string_view rest = cmd.substr(7);
  std::string plugin(rest.substr(0, rest.find('|')));
  if (auto it = acl.global_scopes.find(plugin); it != acl.global_scopes.end()) g.global = it->second;
  return g;
}

bool glob_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch, go back to the last star and let it take one more character. For a*c and
      // abcc the star first takes b; the pattern then ends with a c left over, so the star takes
      // bc and the last c matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Result<UrlParts> parse_url(std::string_view url) { return helpers::url::parse(url); }

bool url_pattern_matches(std::string_view pattern, const UrlParts& url) {
  auto p = parse_pattern(pattern);
  if (!p) return false;
  if (!glob_match(p->scheme, url.scheme)) return false;
  if (!glob_match(p->host, url.host)) return false;
  // A pattern without a port needs a URL whose port is empty: localhost alone refuses port 8080,
  // while localhost:* takes it and an empty port too.
  if (p->port.empty() ? !url.port.empty() : !glob_match(p->port, url.port)) return false;
  if (p->path && *p->path != "/" && !glob_match(*p->path, url.path)) return false;
  if (p->query && !p->query->empty() && !glob_match(*p->query, url.query)) return false;
  if (p->fragment && !p->fragment->empty() && !glob_match(*p->fragment, url.fragment)) return false;
  return true;
}

std::string url_refusal(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

Status check_url_scope(const Grant& grant, std::string_view url) {
  // An address that does not parse, or that two parsers could read apart, matches no pattern.
  auto parts = parse_url(url);
  if (!parts) return err(url_refusal(url));
  std::vector<std::string> allow, deny;
  auto add = [&](const ScopeRecord& r) {
    for (auto& p : url_patterns(r.allow)) allow.push_back(std::move(p));
    for (auto& p : url_patterns(r.deny)) deny.push_back(std::move(p));
  };
  for (const auto& r : grant.scopes) add(r);
  if (grant.global) add(*grant.global);
  // The patterns of all scopes are pooled by now, so a deny from one scope overrides an allow from
  // another.
  for (const auto& d : deny)
    if (url_pattern_matches(d, *parts)) return err(url_refusal(url));
  for (const auto& a : allow)
    if (url_pattern_matches(a, *parts)) return {};
  // An empty allow list ends here too, so a Grant without URL patterns permits no address.
  return err(url_refusal(url));
}

}  // namespace cav::config
