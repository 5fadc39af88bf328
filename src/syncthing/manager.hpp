#pragma once
// The managed handle of the local Syncthing engine: its home directory and the two credentials
// shared with it (API key, GUI port), the sidecar process this application spawned, and the REST
// client every engine call goes through.
#include "host/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "http/client.hpp"

namespace cav::syncthing {

struct Child;

// The beginning of every error text that means "no answer came back at all"; such errors carry
// ErrCode::unreachable, which is what callers test.
inline constexpr std::string_view kUnreachable = "syncthing unreachable";
inline constexpr std::string_view kNeverStarted = "Syncthing no s'ha iniciat mai en aquesta sessió";
inline constexpr std::string_view kNotRunning = "Syncthing no s'està executant";
inline constexpr std::string_view kNotReady = "Syncthing did not become ready in time";

// What a command says when the application manages no engine handle: the interface's file,
// archive and browse commands, and the pause toggle.
inline constexpr const char* kUnavailable = "Syncthing no disponible";
inline constexpr const char* kNotManaged = "Syncthing not managed";

// "syncthing unreachable: not started": no GUI port is recorded (or a stop holds).
Err not_started();

// Percent-encodes a folder or device id for a REST path or query value: the unreserved
// characters A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX (upper-case hex).
std::string enc(std::string_view id);

// A free TCP port on 127.0.0.1 (nothing reserves it afterwards).
Result<std::uint16_t> free_port();
// Writes `contents` to `path` (created with, then set to, permissions 0600).
Status write_private(const std::filesystem::path& path, std::string_view contents);
// 40 lower-case hexadecimal digits from the system's secure random source.
std::string gen_api_key();
// The credential-file reading rule: the file as UTF-8 text with leading byte-order marks removed
// and white space trimmed at both ends; a missing, unreadable or non-UTF-8 file gives nullopt.
std::optional<std::string> read_credential(const std::filesystem::path& path);
// ".gui-port" contents: digits with an optional leading "+", leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The standard reason phrase of an HTTP status, "<unknown status code>" for codes without one.
std::string_view reason_phrase(long status);

// Time limits and waits, injectable so tests can shrink them. The defaults are the real values.
struct Timing {
  std::chrono::milliseconds request_timeout{15000};  // every REST call but the event long-poll
  std::chrono::milliseconds events_timeout{45000};   // paths beginning "/rest/events"
  int ready_attempts = 60;                           // readiness wait: pings ...
  std::chrono::milliseconds ready_interval{500};     // ... this far apart
  std::chrono::milliseconds stop_grace{3000};        // SIGTERM → SIGKILL in stop()
};

class SyncthingManager : public std::enable_shared_from_this<SyncthingManager> {
 public:
  // Builds the manager; touches neither the disk nor the network.
  // Its REST calls go through `client`: the application's one client (a client of its own when none
  // is given).
  static std::shared_ptr<SyncthingManager> create(std::filesystem::path home,
                                                  std::shared_ptr<http::Client> client = nullptr);
  ~SyncthingManager();
  SyncthingManager(const SyncthingManager&) = delete;
  SyncthingManager& operator=(const SyncthingManager&) = delete;

  // ---- REST client
  // One exchange with a caller-chosen time-out; no retry, no revive.
  Task<Result<cav::Json>> request(std::string method, std::string path,
                                       std::optional<cav::Json> body,
                                       std::chrono::milliseconds timeout);
  // `request` with the standard time-out (45 s for "/rest/events...", else 15 s).
  Task<Result<cav::Json>> send_once(std::string method, std::string path,
                                         std::optional<cav::Json> body = std::nullopt);
  // `send_once`; when the engine gives no answer, one revive and one retry.
  Task<Result<cav::Json>> send(std::string method, std::string path,
                                    std::optional<cav::Json> body = std::nullopt);
  // A GET that never revives (for pollers).
  Task<Result<cav::Json>> peek(std::string path);
  // GET /rest/system/ping.
  Task<Status> ping();
  // Re-tests the engine and restarts the sidecar when it still does not answer (one at a time).
  Task<Status> revive();

  // ---- sidecar
  // Adopts an engine that answers on the recorded port or starts the sidecar; then applies the
  // engine options and starts the event loop (once per process). Overlapping calls run one
  // adopt-or-start at a time.
  Task<Status> ensure_running(App& app);
  // Starts the sidecar (or adopts our own engine that already answers) and waits until it answers.
  Task<Status> start(App& app);
  // Stops the sidecar this process spawned (the engine child included), or the one an earlier run
  // of ours left on this home, and clears the GUI port, without blocking the calling thread. An
  // engine somebody else started keeps running. The stop holds: nothing restarts the engine (no
  // revive) until an explicit start (`ensure_running`, `start`).
  Task<void> stop();
  // `stop` blocking the calling thread: for the exit path, once nothing else needs that thread.
  void stop_blocking();
  // From now on a revive refuses to restart the engine, until an explicit start. `stop` does this
  // first; the update does it before it asks the engine to shut down.
  void hold_stopped();
  bool stop_held() const { return held_.load(); }
  // Engine settings every started or adopted engine receives; never fails.
  Task<void> apply_options();
  // Clears introducer flags and removes introduced devices; never fails.
  Task<void> forget_introduced_devices();

  // Makes sure the home exists, the API key is loaded or made, and the GUI port is loaded when
  // none is recorded.
  Status load_or_init_creds();

  // ---- accessors
  std::string api_key() const;
  std::string base_url() const;         // "http://127.0.0.1:{port}", also for port 0
  Result<std::string> gui_url() const;  // fails with "Syncthing no s'està executant" for port 0
  std::uint16_t gui_port() const;
  const std::filesystem::path& home() const { return home_; }
  // Bumped whenever a new engine process is started or an engine is adopted, so that readers of
  // the event stream restart their cursor.
  std::uint64_t generation() const { return generation_.load(); }
  // True while a sidecar spawned by this process is held (not stopped, not released).
  bool has_child() const;
  std::shared_ptr<http::Client> http() const { return http_; }
  App* app() const { return app_.load(); }

  // ---- wiring
  // Called by `ensure_running` once per process, after the options are applied (the event loop).
  void set_event_loop_starter(std::function<void(App&)> starter);
  // The engine executable; by default "syncthing" in the directory of our own executable.
  void set_sidecar(std::filesystem::path executable);
  void set_timing(const Timing& t);
  Timing timing() const;

 private:
  SyncthingManager(std::filesystem::path home, std::shared_ptr<http::Client> client);
  Task<Status> start_locked(App& app, std::uint16_t pinged_port);
  void adopt(std::uint16_t port);
  Task<Status> wait_for_ping(std::shared_ptr<Child> child);
  std::shared_ptr<Child> take_child();
  std::shared_ptr<Child> begin_stop();
  void claim_leftover();
  void forget_pid_file();
  void spawn_event_loop(App& app);
  std::chrono::milliseconds timeout_for(std::string_view path) const;
  Result<std::filesystem::path> resolve_sidecar() const;

  const std::filesystem::path home_;
  std::shared_ptr<http::Client> http_;
  mutable std::mutex key_mu_;
  std::string api_key_;
  mutable std::mutex port_mu_;
  std::uint16_t gui_port_ = 0;
  mutable std::mutex child_mu_;
  std::shared_ptr<Child> child_;
  std::atomic<App*> app_{nullptr};
  AsyncMutex revive_lock_;
  AsyncMutex start_lock_;  // one adopt-or-start at a time (ensure_running and revive)
  std::atomic<bool> event_loop_started_{false};
  std::atomic<bool> held_{false};  // a stop the app asked for, until an explicit start
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint16_t> confirmed_port_{0};  // port of the engine last started or adopted
  mutable std::mutex cfg_mu_;
  std::function<void(App&)> event_loop_starter_;
  std::optional<std::filesystem::path> sidecar_;
  Timing timing_;
};

}  // namespace cav::syncthing
