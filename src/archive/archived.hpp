#pragma once
// Which client folders the archive keeps on the server only. The managed block of the engine's
// ignore list is the one authority: a folder is archived from the moment its pattern is written,
// long before its files are deleted and its shortcut file appears (and also when that file could
// not be written). Whatever puts files into the synchronised folder asks here first, under the
// same lock that every archive run holds, so the two never interleave.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/lock.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing {
class SyncthingManager;
}

namespace cav::archive {

// The clean paths ("Clients/Acme") of the folders named by the managed block of `lines`; the
// block's own error text when it is broken.
Result<std::vector<std::string>> archived_folders(const std::vector<std::string>& lines);

// True when the clean path `rel` (NFC, "/" between segments, empty for the root) is one of
// `folders` or lies below one of them.
bool covers(const std::vector<std::string>& folders, std::string_view rel);

// The archived folders read from the engine, with the lock that keeps them so while it is held.
struct Archived {
  AsyncMutex::Guard guard;  // owns nothing when read without the lock
  std::vector<std::string> folders;
};

// Reads the folder's ignore list from the engine (never reviving it) and the folders its block
// names. With `lock`, the lock is taken first and handed back held, so nothing changes the block
// until the caller lets go. Errors: the engine's text, or the broken block's.
Task<Result<Archived>> read_archived(std::shared_ptr<syncthing::SyncthingManager> engine, ArchiveLock* lock,
                                     std::string folder_id);

}  // namespace cav::archive
