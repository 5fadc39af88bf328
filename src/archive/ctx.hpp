#pragma once
// The archive's whole vocabulary of engine calls for one engine folder. Every call goes through
// `SyncthingManager::request` with its own time-out and never revives the engine: a silent engine
// fails the archive step that asked, it is not restarted from here.
#include "host/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing {
class SyncthingManager;
}

namespace cav::archive {

using json = cav::Json;

// Percent-encoding of a query value: A-Z a-z 0-9 - . _ ~ stay, every other byte (also "/")
// becomes %XX in upper-case hexadecimal.
std::string enc(std::string_view text);

inline constexpr std::chrono::milliseconds kCallTimeout{30000};
inline constexpr std::chrono::milliseconds kScanTimeout{600000};

// One archive run's view of the engine folder. Built once per run, never changed afterwards.
struct Ctx {
  std::string folder_id;
  std::filesystem::path root;  // the folder's root as the engine has it configured
  std::string server;          // the server's engine device id
  std::shared_ptr<syncthing::SyncthingManager> engine;
  std::chrono::milliseconds call_timeout = kCallTimeout;
  std::chrono::milliseconds scan_timeout = kScanTimeout;
  // The folder's modification-time window (its "modTimeWindowS"); zero compares exactly.
  std::chrono::seconds mod_time_window{0};

  // GET `path` (with its query); JSON null for an empty answer body.
  Task<Result<json>> get(std::string path) const;
  // Asks the engine to rescan `sub` (folder-relative, "/" between segments).
  Task<Status> scan(std::string sub) const;
  // The folder's ignore lines. Fails with "ignores have an error: {error}" when the engine says
  // the list does not parse.
  Task<Result<std::vector<std::string>>> read_ignores() const;
  // Writes the lines, reads them back and compares; "ignores read back differ from what was
  // written" when they differ.
  Task<Status> write_ignores(std::vector<std::string> lines) const;
  // True when the server still needs some file at or below the clean folder path.
  Task<Result<bool>> server_needs_under(std::string path) const;
  // True when the engine's global record of the clean folder path is a directory deleted by this
  // computer; false on every failure.
  Task<bool> deleted_here(std::string path) const;

  // Engine requests made by every context of this process (for the benchmark's figures).
  static std::uint64_t requests_made();

 private:
  Task<Result<json>> call(std::string method, std::string path, std::optional<json> body,
                          std::chrono::milliseconds timeout) const;
};

}  // namespace cav::archive
