/*
 * Moves files in two separate steps that share nothing but the plan. plan_moves resolves the
 * target folder and each source under the root, picks names that are free both on disk and within
 * the plan, and returns pairs of server paths without changing anything. execute_moves receives
 * such pairs, which may have travelled through JSON in between, so it resolves each path again,
 * repeats the archive check and relies on rename_noreplace to keep a file that has since taken the
 * name.
 */
#include "browse/moves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "helpers/json.hpp"
#include "archive/archived.hpp"
#include "browse/paths.hpp"
#include "host/log.hpp"

namespace cav::browse {

namespace fs = std::filesystem;

cav::Json to_json(const MovePlan& m) {
  cav::Json j;
  j["from"] = m.from;
  j["to"] = m.to;
  return j;
}

cav::Json to_json(const std::vector<MovePlan>& plan) {
  return helpers::array_of(plan);
}

Result<MovePlan> move_plan_from_json(const cav::Json& v) {
  if (v.is_object()) {
    auto from = v.find("from");
    auto to = v.find("to");
    if (from == v.end()) return err("missing field `from`");
    if (to == v.end()) return err("missing field `to`");
    if (!from->is_string() || !to->is_string()) return err("invalid type: expected a string");
    return MovePlan{from->get<std::string>(), to->get<std::string>()};
  }
  if (v.is_array()) {
    if (v.size() != 2) return err(fmt::format("invalid length {}, expected struct MovePlan with 2 elements", v.size()));
    if (!v[0].is_string() || !v[1].is_string()) return err("invalid type: expected a string");
    return MovePlan{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  return err("invalid type: expected struct MovePlan");
}

std::string numbered_name(std::string_view name, unsigned n) {
  // The last dot splits the name: "report.pdf" with 2 gives "report (2).pdf" and "a.tar.gz" gives
  // "a.tar (2).gz". A leading dot is not an extension, so ".profile" gives ".profile (2)".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

namespace {

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// lstat looks at the name itself, so a link whose target is missing still counts as present;
// exists_following reports such a link as absent.
bool exists_here(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A file as the listing shows one: a regular file, or a symbolic link (to anything), taken as
// the link itself.
bool is_file_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

bool is_dir_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps a lone "/" so that plan_moves can recognise the root by comparing with it: "/A/b//"
// becomes "/A/b", "/" stays "/".
std::string trim_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

fs::path unique_target(const fs::path& folder, std::string_view name) {
  fs::path first = folder / std::string(name);
  if (!exists_following(first)) return first;
  // Counting starts at 2 because the unnumbered file is the first: with "a.txt" and "a (2).txt"
  // present the answer is "a (3).txt".
  for (unsigned n = 2;; ++n) {
    fs::path p = folder / numbered_name(name, n);
    if (!exists_following(p)) return p;
  }
}

bool in_archived_folder(const fs::path& root, const fs::path& dir, const std::vector<std::string>& archived) {
  // An empty relative path makes resolve return the canonical root. `dir` is canonical too, and
  // relative_to needs both in that form because it compares components as text.
  auto canon_root = resolve(root, "");
  if (!canon_root.ok()) return false;
  auto rel = relative_to(*canon_root, dir);
  return rel && archive::covers(archived, *rel);
}

bool rename_noreplace(const fs::path& from, const fs::path& to, int& errno_out) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  errno_out = errno;
  // Only these two codes mean that the flag is unsupported and lead to the link fallback. Every
  // other failure, EEXIST included, goes straight back to the caller.
  if (errno_out != EINVAL && errno_out != ENOSYS) return false;
  // A file system without the no-replace flag: a hard link is just as atomic about a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    errno_out = errno;
    return false;
  }
  if (::unlink(from.c_str()) != 0) {
    // The error is saved before the clean-up, since the second unlink may overwrite errno.
    // Removing the new name leaves the file under its old one instead of under both.
    errno_out = errno;
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

Result<std::vector<MovePlan>> plan_moves(const fs::path& root, const std::vector<std::string>& paths,
                                         std::string_view into, const std::vector<std::string>& archived) {
  auto target = resolve(root, into);
  if (!target.ok()) return target.take_err();
  if (!is_dir_at(*target)) return err(kNotAFolder);
  if (in_archived_folder(root, *target, archived)) return err(kArchivedTarget);
  const std::string target_key = trim_trailing_slashes(server_path(into));

  std::vector<MovePlan> plan;
  std::vector<fs::path> chosen;
  for (const auto& entry : paths) {
    auto src = resolve_entry(root, entry);
    if (!src.ok()) return src.take_err();
    if (!is_file_entry(*src)) return err(kOnlyFiles);
    // A file already in the target is skipped, not refused or renumbered, so the plan can be
    // shorter than `paths`, or empty.
    if (src->parent_path() == *target) continue;
    const std::string name = src->filename().string();
    if (name.empty()) return err(kInvalidPath);

    fs::path dest = unique_target(*target, name);
    // Planning writes nothing, so the disk cannot show names promised to earlier entries. Moving
    // "/A/x.txt" and "/B/x.txt" into an empty folder finds "x.txt" free twice; `chosen` turns the
    // second into "x (2).txt".
    if (std::find(chosen.begin(), chosen.end(), dest) != chosen.end()) {
      for (unsigned n = 2;; ++n) {
        fs::path p = *target / numbered_name(name, n);
        if (!exists_following(p) && std::find(chosen.begin(), chosen.end(), p) == chosen.end()) {
          dest = std::move(p);
          break;
        }
      }
    }
    chosen.push_back(dest);
    const std::string new_name = dest.filename().string();
    // The root key already ends in a slash, so joining it like the others would give "//x.txt".
    const std::string to = target_key == "/" ? "/" + new_name : target_key + "/" + new_name;
    plan.push_back(MovePlan{server_path(entry), server_path(to)});
  }
  return plan;
}

// Moves run in plan order and stop at the first error; files moved before it stay at their new
// place. The count is returned only when the whole plan succeeds.
Result<std::size_t> execute_moves(const fs::path& root, const std::vector<MovePlan>& plan,
                                  const std::vector<std::string>& archived) {
  std::size_t done = 0;
  for (const auto& m : plan) {
    auto src = resolve_entry(root, m.from);
    if (!src.ok()) return src.take_err();
    // The target file does not exist yet and resolve would answer kGone for it, so only its folder
    // is resolved and the name is checked by hand. For "/x.txt" the folder part is empty, which
    // means the root.
    const auto slash = m.to.rfind('/');
    if (slash == std::string::npos) return err(kInvalidPath);
    const std::string name = m.to.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return err(kInvalidPath);
    auto dest_dir = resolve(root, std::string_view(m.to).substr(0, slash));
    if (!dest_dir.ok()) return dest_dir.take_err();
    if (in_archived_folder(root, *dest_dir, archived)) return err(kArchivedTarget);

    const fs::path dest = *dest_dir / name;
    const std::string taken = fmt::format("Ja hi ha un fitxer anomenat {} a la carpeta de destí", name);
    if (exists_here(dest)) return err(taken);
    int e = 0;
    if (!rename_noreplace(*src, dest, e)) {
      // Something took the name after the check: the file already there is kept.
      if (e == EEXIST) return err(taken);
      log::warn(log::kBrowse, "move {} -> {}: {}", m.from, m.to, std::error_code(e, std::generic_category()).message());
      return err(fmt::format("No s'ha pogut moure {}", name));
    }
    ++done;
  }
  log::info(log::kBrowse, "moved {} file(s)", done);
  return done;
}

}  // namespace cav::browse
