#pragma once
// Self-update: the release-feed check, the pending-update slot, the background update task, the
// install sequence around a clean engine stop, and the body of "update_now".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autoupdate/download.hpp"
#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing {
class SyncthingManager;
}

namespace cav::autoupdate {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The update service's record of an offered update.
struct Update {
  std::string current_version{};  // the running version
  std::string version{};          // the offered version (canonical)
  std::string notes{};
  std::string pub_date{};
  std::string target{};  // "linux-x86_64"
  std::string url{};
  std::string signature{};
};

// How the update service runs. Built from the application context and the running program's
// location; tests register their own as managed state.
struct Settings {
  std::string endpoint;
  std::string pubkey;           // base64 of the minisign public-key text
  std::string current_version;
  std::string target;
  std::filesystem::path install_root;
  TransferLimits feed_limits{.max_bytes = 1 << 20};
  TransferLimits package_limits{.max_bytes = std::size_t{512} << 20};
  // Engine shutdown before an install: pings until it stops answering ...
  int stop_attempts = 40;
  std::chrono::milliseconds stop_interval{250};
  // ... then this pause before the package is installed.
  std::chrono::milliseconds stop_settle{500};
  // After a failed install the engine is started again, retried while the old one still exits.
  int restart_attempts = 3;
  std::chrono::milliseconds restart_interval{1000};
};

// The update service created from the configuration, or why there is none. A layout we did not
// install (distribution package, development build) gives "cannot update this installation: ...".
Result<Settings> settings_for(App& app);

// ---- the pending-update slot

struct PendingEntry {
  Update update;
  Bytes bytes;
  Clock::time_point stored_at;
};

class PendingUpdate {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit PendingUpdate(Now now = &Clock::now) : now_(std::move(now)) {}

  Clock::time_point now() const { return now_(); }
  std::mutex mu;
  std::optional<PendingEntry> entry;
  // Set while an install sequence runs: only one at a time.
  std::atomic<bool> installing{false};

 private:
  Now now_;
};

bool has_pending(App& app);
std::optional<Clock::duration> pending_age(App& app);
std::optional<std::pair<Update, Bytes>> take_pending(App& app);
void store_pending(App& app, Update update, Bytes bytes);

// ---- the update task

struct LoopTiming {
  Clock::duration first_wait = std::chrono::seconds(60);
  Clock::duration tick = std::chrono::seconds(60);
  Clock::duration check_interval = std::chrono::seconds(21600);
  Clock::duration announce_after = std::chrono::seconds(86400);
};

struct TickState {
  Clock::time_point next_check;
  bool announced = false;
};

struct TickInput {
  bool pending = false;
  bool busy = false;  // consulted only while an update waits
  std::optional<Clock::duration> age;
  Clock::time_point now;
};

enum class TickAction { Idle, Announce, InstallPending, Check };

// One tick's decision. Moves `state` on: sets the announced flag before an announcement and
// moves the next check a full interval past `now` before a check.
TickAction decide_tick(TickState& state, const TickInput& in, const LoopTiming& timing = {});

// Starts the update task; returns at once. The task runs until the process ends.
void spawn(App& app, LoopTiming timing = {});

// Checks the feed and downloads a newer package whose signature verifies. Nullopt: nothing newer.
Task<Result<std::optional<std::pair<Update, Bytes>>>> fetch(App& app);

// ---- installing

// Writes the relaunch marker, stops the engine, installs, restarts. On success it never returns
// (the process is being replaced). On failure: marker removed, engine started again, error text.
Task<Status> install(App& app, Update update, Bytes bytes);
// Installs the update waiting in the slot, if any; logs a failure.
Task<void> install_pending(App& app);
// The body of "update_now".
Task<Status> install_if_available(App& app);
// Asks the engine to stop before the install (log records under the syncthing target).
Task<void> shutdown_for_update(syncthing::SyncthingManager& st, const Settings& settings);

// What the window runs after every hide: installs a waiting update unless the interface has
// declared itself busy (the update task then installs it later).
void after_hide(App& app);

}  // namespace cav::autoupdate
