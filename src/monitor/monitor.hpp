#pragma once
// The status monitor: which engine folder is ours (FolderInfo), the overview of the
// synchronisation state that the interface and the tray show, and the event loop that keeps it
// fresh by following the engine's event stream.
#include "host/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "syncthing/manager.hpp"

namespace cav::monitor {

// The engine folder the application works in: the first one the engine lists.
struct FolderInfo {
  std::string id;
  std::string path;
  std::optional<std::string> server_device;
  bool paused = false;
  // The engine's "modTimeWindowS" for the folder: how far apart two modification times may be and
  // still count as the same (file systems with coarse times); 0 means exact.
  std::uint64_t mod_time_window_s = 0;
};

// Raised by every command that needs the folder and finds none configured.
inline constexpr const char* kNoFolder = "No hi ha cap carpeta configurada";

// The overall states, in their order: "paused" and every state after it is an engine whose
// folder can be paused or resumed.
inline constexpr std::string_view kStates[] = {"notSetUp",   "starting", "paused",
                                               "connecting", "offline",  "problems",
                                               "syncing",    "upToDate"};
// Position of `state` in kStates; -1 for a text that is none of them.
int state_rank(std::string_view state);

// The server device among a folder's devices: the first device other than our own that was not
// introduced by another one, else the first introduced one, else none.
std::optional<std::string> server_device(const cav::Json& devices, std::string_view my_id);

// The configured folder; nullopt when the engine has none; an error text when the engine could
// not be asked. Never restarts the engine.
Task<Result<std::optional<FolderInfo>>> folder_info(syncthing::SyncthingManager& st);
// `folder_info`, retried every 250 ms for up to 15 s while the engine gives no answer
// ("syncthing unreachable..."); every other outcome is returned at once.
Task<Result<std::optional<FolderInfo>>> folder_info_ready(syncthing::SyncthingManager& st);
// The same with another time limit and pause between lookups.
Task<Result<std::optional<FolderInfo>>> folder_info_ready(syncthing::SyncthingManager& st,
                                                          std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds interval);

// The configured folder, looked up as `folder_info_ready` does, before a file, archive or browse
// operation: `missing` is the error when the engine has none.
Task<Result<FolderInfo>> configured_folder(syncthing::SyncthingManager& st, const char* missing = kNoFolder);

// The managed engine handle and its configured folder: `no_engine` is the error when the
// application manages no engine handle, kNoFolder when the engine has no folder.
struct EngineFolder {
  std::shared_ptr<syncthing::SyncthingManager> engine;
  FolderInfo folder;
};
Task<Result<EngineFolder>> engine_folder(App& app, const char* no_engine);

// The status record sent to the interface.
struct Overview {
  std::string state = "starting";
  std::uint64_t to_download = 0;
  std::uint64_t to_upload = 0;
  std::uint64_t problems = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> folder_path;
  std::optional<std::string> folder_id;
  std::int64_t checked_at = 0;  // milliseconds since 1970; 0 before the first computation

  bool operator==(const Overview&) const = default;
};

// The eight keys in their documented order: state, toDownload, toUpload, problems, currentFile,
// folderPath, folderId, checkedAt.
cav::Json to_ordered_json(const Overview& o);
void to_json(cav::Json& j, const Overview& o);

// Milliseconds since 1970 by the system clock (0 if the clock reads earlier).
std::int64_t now_ms();

// One computation of the overview from the engine's answers (read-only GETs, no revive).
Task<Result<Overview>> compute(syncthing::SyncthingManager& st,
                               std::chrono::steady_clock::time_point started,
                               std::optional<std::string> current_file);

// How long an overview that only moved `checked_at` is held back from the interface: its
// "checked just now" text needs a check time under a minute old, and the engine's idle polls
// (every 15 s) would otherwise wake the page four times a minute for nothing it shows.
inline constexpr std::chrono::seconds kOverviewResend{30};

// Managed state: the current overview and the instant the application started, which opens the
// 10-second window in which an unconnected engine still counts as "connecting".
class SyncMonitor {
 public:
  // Called after a refresh that changed what the tray shows (state, toDownload or problems), on
  // the thread of that refresh.
  using Listener = std::function<void(App&, const Overview&)>;

  SyncMonitor();
  explicit SyncMonitor(std::chrono::steady_clock::time_point started);

  // A copy of the current overview.
  Overview snapshot() const;
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Stores `next` and tells whether the state, toDownload or problems differ from the record it
  // replaced (what the tray shows).
  bool replace(const Overview& next);
  // Whether `next` goes to the interface: when it differs from the last one sent in anything but
  // `checked_at`, or when the last one sent is `kOverviewResend` old. Records it when it goes.
  bool take_emit(const Overview& next, std::chrono::steady_clock::time_point now);

  // Set once when the event loop is spawned; a second spawn finds it set and does nothing.
  bool claim_event_loop() { return !loop_started_.exchange(true); }
  bool event_loop_started() const { return loop_started_.load(); }
  // Ends the event loop at its next step (its waits are short); it is never started again.
  void cancel_event_loop() { loop_cancelled_.store(true); }
  bool event_loop_cancelled() const { return loop_cancelled_.load(); }

  // Adds a listener of visible changes (from any thread; they stay for the monitor's life).
  void listen(Listener listener);
  // Calls every listener with `overview`, outside the monitor's locks.
  void notify(App& app, const Overview& overview) const;

 private:
  mutable std::mutex listeners_mu_;
  std::vector<Listener> listeners_;
  mutable std::mutex mu_;
  Overview overview_;
  std::optional<Overview> emitted_;
  std::chrono::steady_clock::time_point emitted_at_{};
  const std::chrono::steady_clock::time_point started_;
  std::atomic<bool> loop_started_{false};
  std::atomic<bool> loop_cancelled_{false};
};

// Our folder as the monitor's last overview reported it (no engine request): its path and engine
// id; kNoFolder when that overview names none.
struct ReportedFolder {
  std::string path;
  std::string id;
};
Result<ReportedFolder> reported_folder(const SyncMonitor& m);

// Recomputes the overview, stores it, sends it to the interface as "sync:overview" when
// `take_emit` lets it through and, when the state, toDownload or problems changed, calls the monitor's
// listeners. Never fails; does nothing when the engine handle or the monitor is not managed.
Task<void> refresh(App& app, std::optional<std::string> current_file);

// Pauses a running folder or resumes a paused one, then refreshes the overview at once.
Task<Status> toggle_pause(App& app);

// ---- event loop

// The event types the loop asks the engine for (the `events` query value).
inline constexpr std::string_view kEventTypes =
    "DownloadProgress,ItemStarted,ItemFinished,StateChanged,FolderSummary,FolderCompletion,"
    "FolderErrors,DeviceConnected,DeviceDisconnected,FolderPaused,FolderResumed,ConfigSaved,"
    "LocalIndexUpdated,RemoteIndexUpdated";

// The file named first in a "DownloadProgress" event's data (folders and files taken in
// ascending byte order of their names); none for empty or malformed data.
std::optional<std::string> latest_download(const cav::Json& data);

// What the loop carries from one poll to the next.
struct LoopState {
  std::int64_t cursor = 0;
  std::optional<std::string> current_item;  // full path within the folder
  std::uint64_t generation = 0;             // engine generation the cursor belongs to
};

// The path of one long poll for the events after `since`.
std::string events_path(std::int64_t since);

// One long poll after the cursor. Like `SyncthingManager::send` it revives a silent engine once
// and retries, but the retry asks the new engine from its first event on: a restarted engine
// numbers its events from 1 again. Any answer that is not a JSON array gives an empty list.
Task<Result<std::vector<cav::Json>>> poll_events(syncthing::SyncthingManager& st, LoopState& s);

// Applies one batch of events to `s`; true when the batch may have changed the folder's
// contents (the caller then emits "sync:changed" once).
bool apply_batch(LoopState& s, const std::vector<cav::Json>& events);
// The last path segment of `item` (what the overview shows as the current file).
std::string last_segment(std::string_view item);

// Starts the event loop as a detached task, at most once per application.
void spawn_event_loop(App& app);
// Ends the event loop (on the way out of the application).
void cancel_event_loop(App& app);
// The loop's body: polls, emits "sync:changed", refreshes; runs until the process ends or the
// monitor cancels it.
Task<void> event_loop(App& app);

}  // namespace cav::monitor
