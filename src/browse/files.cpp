/*
 * Turns paths relative to the synchronised folder into paths on disk and hands them to the host's
 * opener. Each command gets the root from the monitor, resolves against it and stops at the first
 * failure. Errors from the root or the path pass through unchanged, while a failure of the opener
 * is replaced by the command's own fixed message.
 */
#include "browse/files.hpp"

#include <sys/stat.h>

#include "browse/paths.hpp"
#include "host/log.hpp"

namespace cav::browse {

namespace fs = std::filesystem;

Result<fs::path> folder_root(const monitor::SyncMonitor& m) {
  auto folder = monitor::reported_folder(m);
  if (!folder) return folder.take_err();
  return fs::path(folder->path);
}

Result<fs::path> resolve_in_folder(const monitor::SyncMonitor& m, std::string_view rel) {
  auto root = folder_root(m);
  if (!root.ok()) return root.take_err();
  return resolve(*root, rel);
}

Status open_sync_folder(host::Opener& o, const monitor::SyncMonitor& m, const std::optional<std::string>& rel) {
  auto p = resolve_in_folder(m, rel ? *rel : std::string());
  if (!p.ok()) return p.take_err();
  if (!o.open_path(*p).ok()) return err(kCannotOpenFolder);
  return {};
}

Status open_synced_file(host::Opener& o, const monitor::SyncMonitor& m, std::string_view rel) {
  auto p = resolve_in_folder(m, rel);
  if (!p.ok()) return p.take_err();
  if (!o.open_path(*p).ok()) return err(kCannotOpenFile);
  return {};
}

Status reveal_synced_file(host::Opener& o, const monitor::SyncMonitor& m, std::string_view rel) {
  auto p = resolve_in_folder(m, rel);
  if (!p.ok()) return p.take_err();
  if (!o.reveal(*p).ok()) return err(kCannotReveal);
  return {};
}

Result<std::size_t> delete_synced_files(host::Opener& o, const monitor::SyncMonitor& m,
                                        const std::vector<std::string>& paths) {
  // The folder first: without one, even an empty request is refused.
  auto root = folder_root(m);
  if (!root.ok()) return root.take_err();
  // The entries the listing showed: a symbolic link goes to the Trash as the link itself, and
  // what it points to (perhaps another client's document) is left alone.
  std::vector<fs::path> resolved;
  resolved.reserve(paths.size());
  for (const auto& rel : paths) {
    auto p = resolve_entry(*root, rel);
    if (!p.ok()) return p.take_err();
    resolved.push_back(std::move(*p));
  }
  // A separate pass, so that a directory in third place leaves the first two files where they are.
  // lstat looks at the link itself, so a dangling link still passes; a path that has vanished is
  // refused like a directory.
  for (const auto& p : resolved) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return err(kOnlyDeleteFiles);
  }
  // An empty request succeeds without calling the opener.
  if (resolved.empty()) return std::size_t{0};
  if (auto s = o.trash(resolved); !s.ok()) {
    // The opener's own error is kept in the log, since the caller gets just the fixed message.
    log::warn(log::kCommands, "delete {} file(s): {}", paths.size(), s.error());
    return err(kCannotDelete);
  }
  return paths.size();
}

}  // namespace cav::browse
