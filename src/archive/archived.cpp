/*
 * Answers which folders are archived from the managed block, not from the disk: `read_archived`
 * fetches the lines and `archived_folders` turns them into the paths that `covers` tests against.
 */
#include "archive/archived.hpp"

#include "archive/block/block.hpp"
#include "archive/ctx.hpp"

namespace cav::archive {

Result<std::vector<std::string>> archived_folders(const std::vector<std::string>& lines) {
  auto parts = block::split(lines);
  if (!parts) return parts.take_err();
  std::vector<std::string> out;
  // `path_of` answers "/Clients/Acme"; the leading slash is cut to give the clean form.
  for (const auto& line : path_lines(parts->managed))
    if (auto p = block::path_of(line)) out.push_back(p->substr(1));
  return out;
}

bool covers(const std::vector<std::string>& folders, std::string_view rel) {
  for (const auto& f : folders) {
    if (rel == f) return true;
    // The slash test keeps "Clients/Acme2" from counting as below "Clients/Acme".
    if (rel.size() > f.size() && rel.starts_with(f) && rel[f.size()] == '/') return true;
  }
  return false;
}

Task<Result<Archived>> read_archived(std::shared_ptr<syncthing::SyncthingManager> engine, ArchiveLock* lock,
                                     std::string folder_id) {
  Archived out;
  // On an error return `out` is dropped, and the lock with it.
  if (lock) out.guard = co_await lock->mutex.lock();
  Ctx ctx;
  ctx.folder_id = std::move(folder_id);
  ctx.engine = std::move(engine);
  auto lines = co_await ctx.read_ignores();
  if (!lines) co_return lines.take_err();
  auto folders = archived_folders(*lines);
  if (!folders) co_return folders.take_err();
  out.folders = std::move(*folders);
  co_return out;
}

}  // namespace cav::archive
