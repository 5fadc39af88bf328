#pragma once
// The folder listing: one directory of the synchronised folder with the synchronisation state of
// every entry, built from the directory itself, the engine's exception lists (what this computer
// needs, what the server needs, what fails) and, when those lists may be partial, per-item
// queries. Every engine read goes through the non-reviving `peek`.
#include "host/json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "syncthing/answers.hpp"
#include "syncthing/manager.hpp"

namespace cav::browse {

inline constexpr const char* kUnreadable = "No s'ha pogut llegir la carpeta";
inline constexpr std::size_t kPageSize = 2000;
inline constexpr std::size_t kMaxItemChecks = 300;

// The seven reason kinds of an item the engine cannot synchronise.
namespace reason {
inline constexpr std::string_view kTooLong = "tooLong";
inline constexpr std::string_view kTrailingDot = "trailingDot";
inline constexpr std::string_view kInvalidName = "invalidName";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kInUse = "inUse";
inline constexpr std::string_view kDiskFull = "diskFull";
inline constexpr std::string_view kOther = "other";
}  // namespace reason

struct LocalState {
  enum class Kind { synced, downloading, queued, uploading, waitingUpload, conflict, error, unknown };
  Kind kind = Kind::unknown;
  std::string reason;  // only for Kind::error

  static LocalState of(Kind k) { return LocalState{k, {}}; }
  static LocalState error(std::string_view r) { return LocalState{Kind::error, std::string(r)}; }
  bool operator==(const LocalState&) const = default;
};

std::string_view kind_name(LocalState::Kind k);
// {"kind": ...} plus "reason" for the error kind.
cav::Json to_json(const LocalState& s);

struct Entry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool incoming = false;
  LocalState local;
};

// name, path, isDir, size, modifiedMs, incoming, local — in that order.
cav::Json to_json(const Entry& e);
cav::Json to_json(const std::vector<Entry>& entries);

// The engine's exception lists for one folder; every path in server-path form.
struct Exceptions {
  std::unordered_set<std::string> downloading;
  std::unordered_set<std::string> queued;
  std::unordered_set<std::string> need_dirs;
  std::unordered_set<std::string> to_upload;
  std::unordered_map<std::string, std::string> errors;  // path -> reason kind
  bool incomplete = false;

  // The state of the item at exactly `path`; none when no list names it.
  std::optional<LocalState> state_of(const std::string& path, const LocalState& upload) const;
  // The state of a directory from the items below it.
  LocalState state_under(std::string_view dir, const LocalState& upload) const;

 private:
  // For each directory that has a listed item somewhere below it, the state that item gives it.
  // Built on first use so that a listing of many directories costs one pass over the lists.
  struct Below {
    std::unordered_map<std::string, std::string> error;  // directory -> reason of an item below
    std::unordered_set<std::string> downloading, queued, to_upload;
  };
  mutable std::optional<Below> below_;
  const Below& below() const;
};

// The items of one engine file list: (server path, is directory). Anything but an array yields
// nothing; elements without a string "name" are skipped.
std::vector<std::pair<std::string, bool>> names(const cav::Json& value);
// Names left out of listings: dot names, "Thumbs.db", "desktop.ini", the six shortcut names.
bool hidden(std::string_view name);
// The reason kind the interface shows for an item the engine cannot synchronise.
std::string_view reason_of(syncthing::ItemProblem problem);
// Classifies an engine error text into one of the seven reason kinds.
std::string_view error_kind(std::string_view text);

// The upload state of this listing: "waitingUpload" while the overview says "paused" or
// "offline", else "uploading" (also when no monitor is registered).
LocalState upload_state(App& app);

// The exception lists of the folder. Never fails: a failed need query sets `incomplete`, the other
// failed queries leave their member empty. A paused folder answers none of these queries, so
// none is made: the result is marked incomplete.
Task<Exceptions> exceptions(syncthing::SyncthingManager& st, const std::string& folder_id,
                            const std::optional<std::string>& server_device, bool paused = false);

// Asks the engine about one item ("/rest/db/file").
Task<LocalState> check_file(syncthing::SyncthingManager& st, const std::string& folder_id,
                            const std::optional<std::string>& server_device, const std::string& path,
                            const LocalState& upload);

// The local entries of `dir` (its key being `key`: "" for the root, else "/A/b") followed by the
// incoming items of `ex`, unsorted. An error text when the directory cannot be opened.
Result<std::vector<Entry>> collect(const std::filesystem::path& dir, const std::string& key, const Exceptions& ex,
                                   const LocalState& upload);

// Directories first, then by lower-cased name as UTF-8 bytes; stable.
void sort_entries(std::vector<Entry>& entries);

// The command's body.
Task<Result<std::vector<Entry>>> list_folder(App& app, std::string path);

}  // namespace cav::browse
