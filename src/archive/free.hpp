#pragma once
// Freeing one archived client folder: its pattern goes into the managed block, every file is
// proven to be on the server, the proven files are deleted here and a shortcut file stays.
// Nothing is deleted that was not proven, and a file is deleted only when it is still the very
// file that was proven.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/ctx.hpp"
#include "archive/records.hpp"
#include "archive/verify.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::archive {

struct Located {
  std::filesystem::path root;    // the synchronised folder's root, every link resolved
  std::filesystem::path folder;  // the folder: resolved when it exists, else root + clean path
};

// Joins a clean folder path to the root. "synced folder: {e}" when the root cannot be resolved;
// "path leads outside the synced folder" for the root itself or a place outside it.
Result<Located> locate(const std::filesystem::path& root, const std::string& clean);

// Removes every empty subdirectory below `dir` (never `dir` itself), without following links.
void prune_empty(const std::filesystem::path& dir);

// Creates the clean folder path below `root`, one directory at a time, never through a link.
Status make_dirs_beneath(const std::filesystem::path& root, const std::string& clean);

struct Deleted {
  std::uint64_t freed = 0;  // files deleted
  std::uint64_t left = 0;   // files kept that are neither ours nor clutter nor links
};

// Deletes the confirmed files of a verification. Each one's directory is opened beneath `root`
// without following any link, and the file is deleted only when device, inode, size and
// modification time are still those that were proven. Every deleted path is logged.
Deleted delete_checked(const std::filesystem::path& root, const std::vector<Checked>& checked);

// A not-freed-yet outcome, logged at info.
PathOutcome waiting(const std::string& path, std::string reason);

// Frees one target (see above). `patterns` are the block's archive pattern lines as they stand
// in the engine now; a pattern added here stays added for the targets after this one.
Task<PathOutcome> free_one(const Ctx& ctx, std::vector<std::string>& patterns,
                           const std::vector<std::string>& user, const Target& target);

// Points where tests step in to change the disk at the worst moment. Only tests set them; when
// no hooks are set (every application build) nothing is called.
struct TestHooks {
  // After the checks of a folder new to the block, right before its pattern is written.
  std::function<void(const Target&)> before_ignore_write;
  // After the verification, right before the deletion.
  std::function<void(const std::vector<Checked>&)> before_delete;
};
void set_test_hooks(TestHooks* hooks);

}  // namespace cav::archive
