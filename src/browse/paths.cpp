/*
 * Translates between path text and real paths under the folder root. resolve and resolve_entry go
 * from text to disk, falling back to nfc_match when a non-ASCII name is not found as spelled;
 * relative_to and server_path go back to NFC text. Containment is judged by `within` on canonical
 * paths.
 */
#include "browse/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "helpers/helpers.hpp"
#include "helpers/percent.hpp"

namespace cav::browse {

namespace fs = std::filesystem;

namespace {

// realpath fails for an item that does not exist, so none also stands for a missing item.
std::optional<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// The single entry of `dir` whose NFC form equals the NFC form of `segment`; none when no entry
// or more than one matches.
std::optional<std::string> nfc_match(const fs::path& dir, std::string_view segment) {
  const std::string want = nfc(segment);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // An ASCII name is its own NFC form: no need to run the normaliser on it.
    if (helpers::is_ascii(name)) {
      if (name != want) continue;
    } else if (nfc(name) != want) {
      continue;
    }
    if (found) return std::nullopt;
    found = std::string(name);
  }
  return found;
}

}  // namespace

std::string nfc(std::string_view text) { return helpers::nfc(text); }

// Whole components are compared, so "/s/Fotos2" is not within "/s/Fotos", although the text begins
// the same.
bool within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi) {
    if (bi->empty()) continue;  // a trailing separator of the base
    if (pi == p.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
  auto canon_root = real(root);
  if (!canon_root) return err(kRootMissing);

  fs::path candidate = *canon_root;
  std::size_t pos = 0;
  // The bound includes rel.size(), so an empty `rel` passes once with an empty segment and leaves
  // the root as candidate. Doubled and trailing slashes are skipped the same way.
  while (pos <= rel.size()) {
    std::size_t next = rel.find('/', pos);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view seg = rel.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return err(kInvalidPath);
    fs::path step = candidate / std::string(seg);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0 && errno == ENOENT && !helpers::is_ascii(seg)) {
      if (auto match = nfc_match(candidate, seg)) step = candidate / *match;
    }
    candidate = std::move(step);
  }

  auto canon = real(candidate);
  if (!canon) return err(kGone);
  // Refusing ".." is not enough, because a link inside the root may lead elsewhere. The check
  // therefore comes after realpath has followed every link.
  if (!within(*canon, *canon_root)) return err(kInvalidPath);
  return *canon;
}

Result<fs::path> resolve_entry(const fs::path& root, std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const auto slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Trailing slashes are gone by now, so the last segment is empty only when nothing is left of
  // `rel`, which names the root.
  if (last.empty()) return resolve(root, rel);
  auto parent = resolve(root, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (!parent) return parent.take_err();
  if (last == "." || last == ".." || last.find('\0') != std::string_view::npos) return err(kInvalidPath);
  fs::path entry = *parent / std::string(last);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    if (errno != ENOENT || helpers::is_ascii(last)) return err(kGone);
    auto match = nfc_match(*parent, last);
    if (!match) return err(kGone);
    entry = *parent / *match;
  }
  return entry;
}

std::optional<std::string> relative_to(const fs::path& root, const fs::path& dir) {
  if (!within(dir, root)) return std::nullopt;
  auto d = dir.begin();
  // Steps over the root's components, which `within` has shown to match: root "/s/F" and dir
  // "/s/F/A/b" leave "A/b".
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    ++d;
  }
  std::string rel;
  for (; d != dir.end(); ++d) {
    if (d->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += d->string();
  }
  return nfc(rel);
}

std::string server_path(std::string_view rel) {
  std::string s = nfc(rel);
  // All leading slashes collapse into one, so "//A/b" becomes "/A/b" and "" becomes "/". Trailing
  // slashes stay, which is why plan_moves trims its target key.
  std::size_t i = s.find_first_not_of('/');
  if (i == std::string::npos) return "/";
  return "/" + s.substr(i);
}

std::string urlencode(std::string_view s) { return helpers::percent_encode(s, helpers::PercentSet::path); }

}  // namespace cav::browse
