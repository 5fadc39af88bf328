/*
 * Parses version texts into their parts, writes them back as text and ranks two of them. Parsing
 * cuts the text from the right, build metadata first and pre-release next, so that just the three
 * core numbers are left to read. Ranking relies on what parsing refuses: since numeric pre-release
 * identifiers carry no leading zeros, their length alone can decide which is larger.
 */
#include "autoupdate/version.hpp"

#include "helpers/helpers.hpp"

#include <charconv>

namespace cav::autoupdate {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A value above the 64-bit range makes from_chars report an error, so it gives nullopt instead of
// wrapping round. "0" passes, "01" does not.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;  // no leading zeros
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  Version v;
  // The build part goes first because it may contain dashes itself: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : helpers::split(build, '.'))
      if (!ident_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = text.substr(dash + 1);
    for (auto id : helpers::split(pre, '.')) {
      if (!ident_chars(id)) return std::nullopt;
      // "rc.01" is refused, while "rc.0" and "rc.0a" pass. Identifiers stay text, so a long run of
      // digits cannot overflow here.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = helpers::split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = numeric(core[0]), mi = numeric(core[1]), pa = numeric(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string Version::str() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compare numerically without overflow: longer digit strings (no leading zeros) are larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace cav::autoupdate
