#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) and their
// precedence, as release feeds and VERSION files write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cav::autoupdate {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata; ignored by precedence

  // "1.2.3", "1.2.3-rc.1", "1.2.3+abc"; a leading "v" is accepted. Anything else gives nullopt.
  static std::optional<Version> parse(std::string_view text);
  // The canonical text (no leading "v").
  std::string str() const;
};

// Precedence: negative, zero or positive as `a` is lower than, equal to or higher than `b`.
// Build metadata does not count.
int compare(const Version& a, const Version& b);

}  // namespace cav::autoupdate
