#pragma once
// The user's own lines of the engine's ignore list, read and replaced around the archive's
// managed block, which is carried through unchanged. Both hold ArchiveLock for their whole run.
#include <memory>
#include <string>
#include <vector>

#include "archive/lock.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing {
class SyncthingManager;
}

namespace cav::archive {

// The folder's ignore lines (GET through `send`: one revive and retry); the folder id is
// percent-encoded into the query.
Task<Result<std::vector<std::string>>> get_ignores(syncthing::SyncthingManager& st, std::string folder_id);
// Writes the lines (POST through `send`). Fails with "ignores have an error: {error}" when the
// engine answers that the new list does not parse.
Task<Status> set_ignores(syncthing::SyncthingManager& st, std::string folder_id, std::vector<std::string> lines);

// The user's lines: everything outside the managed block, unchanged and in order.
Task<Result<std::vector<std::string>>> own_ignores(syncthing::SyncthingManager& st, ArchiveLock& lock,
                                                   std::string folder_id);

// Replaces the user's lines, keeping the managed block. Marker lines among `patterns` are dropped;
// a pattern holding a line break is refused ("a pattern holds a line break") before anything is
// read. When the engine rejects the new list, the previous list is written back and the engine's
// complaint is the error.
Task<Status> set_own_ignores(syncthing::SyncthingManager& st, ArchiveLock& lock, std::string folder_id,
                             std::vector<std::string> patterns);

}  // namespace cav::archive
