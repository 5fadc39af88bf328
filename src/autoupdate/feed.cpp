/*
 * Turns the feed text into a Feed and builds the key that stands for this machine among its
 * platforms.
 */
#include "autoupdate/feed.hpp"

#include <sys/utsname.h>

#include <fmt/format.h>
#include "host/json.hpp"

#include "autoupdate/version.hpp"

namespace cav::autoupdate {

using json = cav::Json;

Result<Feed> parse_feed(std::string_view body) {
  // With exceptions switched off, malformed text comes back as a discarded value, so it ends in
  // the same error as a non-object.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("invalid update feed: not a JSON object");
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return err("invalid update feed: missing version");
  auto parsed = Version::parse(v->get<std::string>());
  if (!parsed) return err(fmt::format("invalid update feed: bad version {}", v->dump()));
  Feed f;
  // Keeps the parsed version's own spelling, not the feed's, so later text comparisons work on one
  // form.
  f.version = parsed->str();
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) f.notes = n->get<std::string>();
  if (auto d = j.find("pub_date"); d != j.end() && d->is_string()) f.pub_date = d->get<std::string>();
  auto p = j.find("platforms");
  if (p == j.end() || !p->is_object()) return err("invalid update feed: missing platforms");
  for (auto& [target, entry] : p->items()) {
    // A malformed platform entry is skipped and not treated as an error, so it cannot block
    // updates for the other targets. An empty platforms object parses too.
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || !url->is_string() || sig == entry.end() || !sig->is_string()) continue;
    f.platforms[target] = {url->get<std::string>(), sig->get<std::string>()};
  }
  return f;
}

std::string current_target() {
  struct utsname u {};
  // If uname fails, the key is still well formed but names no real machine type.
  if (::uname(&u) != 0) return "linux-unknown";
  return fmt::format("linux-{}", u.machine);
}

}  // namespace cav::autoupdate
