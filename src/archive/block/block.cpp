/*
 * Translates between client folder paths and lines of the engine's ignore list, and keeps the
 * application's lines apart from the user's. `split` takes the list apart at the two markers and
 * `compose` puts it together again; `pattern` and `path_of` are each other's inverse for a single
 * folder, both passing the path through `clean` so that one folder has one spelling.
 * `compose_with` adds the shortcut lines that `path_lines` filters out.
 */
#include "archive/block/block.hpp"

#include <fmt/format.h>

#include "archive/shortcut.hpp"
#include "helpers/helpers.hpp"

namespace cav::archive::block {

namespace {

// Escaped by `pattern`: the engine's glob characters and its escape character.
bool special(char c) {
  switch (c) {
    case '*':
    case '?':
    case '[':
    case ']':
    case '{':
    case '}':
    case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_begin(std::string_view line) { return helpers::trim_unicode(line) == kBegin; }
bool is_end(std::string_view line) { return helpers::trim_unicode(line) == kEnd; }
bool is_marker(std::string_view line) {
  auto t = helpers::trim_unicode(line);
  return t == kBegin || t == kEnd;
}

// Accepts no block or exactly one. Markers are recognised with blanks around them, and blank lines
// inside the block are dropped, while the user's lines are kept untouched.
Result<Split> split(const std::vector<std::string>& lines) {
  size_t k = 0, n = 0, b = 0, e = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto t = helpers::trim_unicode(lines[i]);
    if (t == kBegin) {
      ++k;
      b = i;
    } else if (t == kEnd) {
      ++n;
      e = i;
    }
  }
  // Two complete pairs are refused as well: the loop remembers only the last position of each
  // marker.
  if (k != n || k >= 2) return err(fmt::format("managed block is broken ({} begin, {} end)", k, n));
  Split out;
  if (k == 0) {
    out.user = lines;
    return out;
  }
  if (e < b) return err("managed block ends before it begins");
  for (size_t i = b + 1; i < e; ++i) {
    auto t = helpers::trim_unicode(lines[i]);
    if (!t.empty()) out.managed.emplace_back(t);
  }
  // The user's lines from before and after the block are joined in order; `compose` then puts the
  // block in front of them all.
  out.user.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(b));
  out.user.insert(out.user.end(), lines.begin() + static_cast<std::ptrdiff_t>(e) + 1, lines.end());
  return out;
}

std::vector<std::string> compose(const std::vector<std::string>& managed,
                                 const std::vector<std::string>& user) {
  std::vector<std::string> out;
  out.reserve(managed.size() + user.size() + 2);
  // With nothing to manage the markers are left out too, so the list holds the user's lines alone.
  if (!managed.empty()) {
    out.emplace_back(kBegin);
    out.insert(out.end(), managed.begin(), managed.end());
    out.emplace_back(kEnd);
  }
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

// "/Clients/Acme/" becomes "Clients/Acme". Slashes are forgiven at the ends only: "Clients//Acme"
// has an empty segment and is refused, as are "." and "..", which could name a folder outside the
// intended one.
std::optional<std::string> clean(std::string_view path) {
  std::string n = helpers::nfc(path);
  // One line of the ignore list per pattern: a line break or NUL inside a path would split it
  // into lines the engine reads as further patterns.
  for (char c : n)
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
  size_t first = n.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  size_t last = n.find_last_not_of('/');
  std::string c = n.substr(first, last - first + 1);
  size_t start = 0;
  for (;;) {
    size_t slash = c.find('/', start);
    std::string_view seg = std::string_view(c).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return c;
}

std::optional<std::string> pattern(std::string_view path) {
  auto c = clean(path);
  if (!c) return std::nullopt;
  std::string out = "/";
  out.reserve(c->size() + 8);
  for (char ch : *c) {
    if (special(ch)) out += '\\';
    out += ch;
  }
  out += "/**";
  return out;
}

std::optional<std::string> path_of(std::string_view line) {
  std::string_view rest = line;
  if (rest.starts_with(kDeletable)) rest.remove_prefix(kDeletable.size());
  if (rest.size() < 4 || !rest.starts_with('/') || !rest.ends_with("/**")) return std::nullopt;
  std::string_view middle = rest.substr(1, rest.size() - 4);
  std::string raw;
  raw.reserve(middle.size());
  for (size_t i = 0; i < middle.size(); ++i) {
    if (middle[i] == '\\') {
      // A backslash at the very end escapes nothing, so the line is not one that `pattern` writes.
      if (i + 1 == middle.size()) return std::nullopt;
      raw += middle[++i];
    } else {
      raw += middle[i];
    }
  }
  auto c = clean(raw);
  if (!c) return std::nullopt;
  return "/" + *c;
}

}  // namespace cav::archive::block

namespace cav::archive {

// Lines are passed on as they stand, old prefix included, so that the caller can tell which ones
// need rewriting.
std::vector<std::string> path_lines(const std::vector<std::string>& managed) {
  std::vector<std::string> out;
  for (const auto& l : managed)
    if (block::path_of(l)) out.push_back(l);
  return out;
}

std::vector<std::string> compose_with(const std::vector<std::string>& patterns,
                                      const std::vector<std::string>& user) {
  if (patterns.empty()) return block::compose({}, user);
  std::vector<std::string> managed;
  managed.reserve(6 + patterns.size());
  // Syncthing goes by the first pattern that matches, so the shortcut lines take precedence over
  // the folder patterns below them.
  for (const auto& l : shortcut_lines()) managed.push_back(l);
  managed.insert(managed.end(), patterns.begin(), patterns.end());
  return block::compose(managed, user);
}

}  // namespace cav::archive
