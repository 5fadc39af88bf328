#pragma once
// One archive run: brings the engine's ignore list and the local disk in line with the whole
// desired set of archived client folders.
#include <memory>
#include <vector>

#include "archive/ctx.hpp"
#include "archive/lock.hpp"
#include "archive/records.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing {
class SyncthingManager;
}

namespace cav::archive {

// Finds the folder (under the lock, held for the whole run), then `apply_in`. Errors: the folder
// lookup's texts, "no folder configured", "no server device", "sync is paused", and those of
// `apply_in`.
Task<Result<std::vector<PathOutcome>>> apply(std::shared_ptr<syncthing::SyncthingManager> engine,
                                             ArchiveLock& lock, std::vector<Target> targets);

// Reads and splits the ignore list, un-archives the folders that are no longer targets, writes
// the list when it changed, then frees every target in order. The caller holds the lock.
Task<Result<std::vector<PathOutcome>>> apply_in(const Ctx& ctx, const std::vector<Target>& targets);

}  // namespace cav::archive
