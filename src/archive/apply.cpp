/*
 * Compares the folders that should be archived with the patterns in the managed block, then
 * un-archives and frees accordingly. `apply` takes the lock, looks up the folder and fills a
 * `Ctx`; `apply_in` does the work on it. The target list is the whole wanted state, not a change
 * to it: a folder left out is un-archived, and an empty list removes the block altogether.
 */
#include "archive/apply.hpp"

#include <algorithm>

#include "archive/block/block.hpp"
#include "archive/free.hpp"
#include "archive/shortcut.hpp"
#include "host/log.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"

namespace cav::archive {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A line of an older release ("(?d)" + the pattern) that stands for a wanted folder: it is the
// same folder and is rewritten without the prefix rather than un-archived.
std::optional<std::string> legacy_of(const std::string& line, const std::vector<std::string>& wanted) {
  if (!line.starts_with(block::kDeletable)) return std::nullopt;
  std::string plain = line.substr(block::kDeletable.size());
  if (!contains(wanted, plain)) return std::nullopt;
  return plain;
}

}  // namespace

Task<Result<std::vector<PathOutcome>>> apply_in(const Ctx& ctx, const std::vector<Target>& targets) {
  auto lines = co_await ctx.read_ignores();
  if (!lines) co_return lines.take_err();
  auto parts = block::split(*lines);
  // A broken block ends the run here, before a shortcut is removed or a folder freed.
  if (!parts) {
    log::warn(log::kArchive, "archive: {}; nothing written", parts.error());
    co_return parts.take_err();
  }
  const std::vector<std::string> current = path_lines(parts->managed);
  std::vector<std::string> wanted;
  for (const auto& t : targets)
    if (auto p = block::pattern(t.path)) wanted.push_back(*p);

  std::vector<std::string> kept, removed;
  for (const auto& line : current) {
    std::optional<std::string> keep;
    if (contains(wanted, line)) keep = line;
    else keep = legacy_of(line, wanted);
    if (keep) {
      // An old and a plain line for the same folder both end up as the plain one, so it is added
      // once.
      if (!contains(kept, *keep)) kept.push_back(*keep);
    } else {
      removed.push_back(line);
    }
  }

  // Un-archive: the shortcut files go; the engine brings the files back once the pattern is out.
  for (const auto& line : removed) {
    auto path = block::path_of(line);
    if (!path) continue;
    auto clean = block::clean(*path);
    if (!clean) continue;
    auto loc = locate(ctx.root, *clean);
    if (!loc) continue;
    remove_shortcuts(loc->folder);
  }

  // Targets not yet in the block are missing from `kept`, so this write adds no pattern for them.
  auto next = compose_with(kept, parts->user);
  if (next != *lines) {
    if (auto w = co_await ctx.write_ignores(next); !w) co_return w.take_err();
    if (!removed.empty()) log::info(log::kArchive, "archive: {} folder(s) back on this laptop", removed.size());
  }

  std::vector<PathOutcome> out;
  out.reserve(targets.size());
  // One at a time, so the outcomes keep the order of `targets`; a target that gave no pattern
  // above still gets its outcome.
  for (const auto& t : targets) out.push_back(co_await free_one(ctx, kept, parts->user, t));
  co_return out;
}

Task<Result<std::vector<PathOutcome>>> apply(std::shared_ptr<syncthing::SyncthingManager> engine,
                                             ArchiveLock& lock, std::vector<Target> targets) {
  auto guard = co_await lock.mutex.lock();
  auto found = co_await monitor::configured_folder(*engine, "no folder configured");
  if (!found) co_return found.take_err();
  const monitor::FolderInfo& folder = *found;
  if (!folder.server_device) co_return err("no server device");
  if (folder.paused) co_return err("sync is paused");
  Ctx ctx;
  ctx.folder_id = folder.id;
  ctx.root = folder.path;
  ctx.server = *folder.server_device;
  ctx.engine = std::move(engine);
  // Capped at 2^30 seconds before the cast, so a huge unsigned value cannot turn negative in the
  // signed type.
  ctx.mod_time_window = std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(folder.mod_time_window_s, 1u << 30)));
  co_return co_await apply_in(ctx, targets);
}

}  // namespace cav::archive
