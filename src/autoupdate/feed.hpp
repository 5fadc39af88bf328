#pragma once
// The release feed: one JSON document naming the newest version and, per target, where its
// package lies and the package's signature.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace cav::autoupdate {

struct FeedPlatform {
  std::string url;
  std::string signature;
};

struct Feed {
  std::string version;  // canonical form
  std::string notes;
  std::string pub_date;
  std::map<std::string, FeedPlatform> platforms;
};

// {"version", "notes", "pub_date", "platforms": {target: {"url", "signature"}}}. "version" must be
// a semantic version and "platforms" an object; "notes" and "pub_date" are optional texts.
Result<Feed> parse_feed(std::string_view body);

// The feed key of this machine: "linux-" followed by the machine name ("linux-x86_64").
std::string current_target();

}  // namespace cav::autoupdate
