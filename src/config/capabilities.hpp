#pragma once
// The main window's rights over the host's plug-in operations: one capability, resolved into
// access-control tables when the context is built, and the test every "plugin:" call passes
// before anything else happens.
#include "host/json.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/url.hpp"
#include "host/result.hpp"

namespace cav::config {

// A scope value: null, boolean, number, text, list or map (JSON-shaped).
using ScopeValue = cav::Json;

struct ScopeRecord {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// Where a calling page may come from: the interface's own origin, or a remote URL pattern.
struct ExecutionContext {
  bool local = true;
  std::string remote_url;  // only when !local
};

struct AclEntry {
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  ExecutionContext context;
  std::optional<std::uint64_t> scope_id;
};

struct Acl {
  std::map<std::string, std::vector<AclEntry>> allowed;
  std::map<std::string, std::vector<AclEntry>> denied;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> global_scopes;
  // The application declares no permissions for its own commands, so they pass untested.
  bool app_commands_tested = false;
};

// The capability the tables are resolved from (identifier, windows, context, permissions).
extern const char* const kMainCapability;

// Resolves the main window's capability into the tables. Fails only on a malformed capability.
Result<Acl> resolve_acl();

// Who is calling.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;       // a page of the interface's own origin
  std::string origin_url;  // the calling page's address, for remote contexts
};

// What an allowed call carries into the plug-in: the scopes of its matching entries and the
// plug-in's global scope.
struct Grant {
  std::vector<ScopeRecord> scopes;
  std::optional<ScopeRecord> global;
};

// "Command {cmd} not allowed by ACL".
std::string acl_refusal(std::string_view cmd);

// The test of one call. Application commands (names without the "plugin:" prefix) pass with an
// empty grant; a plug-in command passes only with at least one matching allowed entry.
Result<Grant> check_access(const Acl& acl, std::string_view cmd, const Caller& caller);

// Glob match over labels: "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// ---- address scopes (HTTP and opener)

// An address broken into the parts a pattern compares. `port` is empty when the address names
// none or names its scheme's default port.
using UrlParts = helpers::url::Url;

// The address as the HTTP client reads it (helpers::url::parse): an address the page's parser and
// the client could read as two different hosts does not parse.
Result<UrlParts> parse_url(std::string_view url);

// One pattern string in the URL Pattern form ("https://*/*", "http://localhost:*/*") against an
// address. A pattern naming a host but no port matches only addresses without a port of their own;
// a missing or empty search or fragment matches any, and so does a missing path or the path "/".
bool url_pattern_matches(std::string_view pattern, const UrlParts& url);

// "url not allowed on the configured scope: {url}".
std::string url_refusal(std::string_view url);

// The HTTP plug-in's test of one address against a grant: at least one allow pattern matches and
// no deny pattern does. Scope values are {"url": pattern} maps or bare pattern texts.
Status check_url_scope(const Grant& grant, std::string_view url);

}  // namespace cav::config
