#pragma once
// Real Syncthing engines for tests: a seeded home in a temporary directory, the engine started on
// 127.0.0.1 in a process group of its own, a small synchronous REST helper, and a pair of engines
// (the laptop and the firm's server device) that know each other and share a folder.
// Every engine is killed (its whole process tree) when its object goes away.
#include <sys/types.h>

#include "host/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "host/result.hpp"
#include "support/fake_host.hpp"

namespace cav::test {

struct EngineOptions {
  std::filesystem::path home = {};  // empty: a fresh temporary directory owned by the engine object
  std::string api_key = {};     // empty: 40 random hexadecimal digits
  std::uint16_t gui_port = 0;   // 0: a free port
  bool write_creds = false;     // write home/.apikey and home/.gui-port (0600) so a manager adopts it
  bool start = true;            // false: seed only; call start() later
  std::string name = {};        // device name shown in logs and config; empty: "engine"
};

// A synchronous answer: the status (0 when no answer came) and the body text.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string error;  // transport failure, when status is 0
};

// Synchronous HTTP for tests (libcurl), with the API-key header when `api_key` is not empty.
HttpAnswer http_call(const std::string& method, const std::string& url, const std::string& api_key,
                     const std::optional<std::string>& body = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A stand-in for the engine executable (the test executable itself, which turns into the stand-in
// when started as the sidecar). Started like the sidecar ("serve ... --home=H
// --gui-address=127.0.0.1:P", the API key in --gui-apikey=K or else in STGUIAPIKEY), it appends "{pid} {port} {args...}" to H/starts.log
// and "STNOUPGRADE={v} STNODEFAULTFOLDER={v}" to H/env.log, then behaves as H/fake-mode says:
//   "serve" (default or missing file): answers on the port; wrong API key → 403; GET /rest/config/*
//   → []; GET /rest/system/ping → {"ping": "pong"}; anything else → 200 with an empty body;
//   /rest/drop closes the connection without an answer; every request is appended to
//   H/requests.log as "METHOD target". SIGTERM ends it with code 0; a taken port with code 1.
//   "hang": never listens, ignores SIGTERM.
//   "exit1": ends at once with code 1.
std::filesystem::path write_fake_sidecar();
// Every live process started on `home` (the monitor and the engine both carry "--home=").
std::vector<pid_t> engine_processes(const std::filesystem::path& home);
// Stops `pid` with SIGSTOP and waits until the kernel shows it stopped: kill() returns before
// every thread of a busy process has stopped, and a request sent meanwhile may still be answered.
void stop_process(pid_t pid);
// Lines of a text file (empty when missing).
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Kills (by pid) every process with the argument "--home={home}" when this test process ends
// without destroying the watchdog first (a crash, a time-out kill), so that no engine outlives its
// test. A small shell in a process group of its own waits for the end of a pipe that only this
// process holds. Destroying the watchdog disarms it.
class HomeWatchdog {
 public:
  explicit HomeWatchdog(const std::filesystem::path& home);
  ~HomeWatchdog();
  HomeWatchdog(const HomeWatchdog&) = delete;
  HomeWatchdog& operator=(const HomeWatchdog&) = delete;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class Engine {
 public:
  explicit Engine(EngineOptions o = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine and waits (up to 30 s) until it answers a ping. Throws std::runtime_error
  // with the engine's output when it does not come up.
  void start();
  // SIGKILL to the whole process tree, then reaps. Safe to call again.
  void kill();
  // Asks the engine to shut down through REST and waits until its processes have ended.
  void shutdown();
  bool running() const;
  pid_t pid() const { return pid_; }           // the monitor process (our child)
  pid_t engine_pid() const;                     // the engine proper (the monitor's child), -1 if none

  const std::filesystem::path& home() const { return home_; }
  std::uint16_t gui_port() const { return gui_port_; }
  std::uint16_t listen_port() const { return listen_port_; }
  const std::string& api_key() const { return api_key_; }
  std::string base_url() const;
  // The engine's device id (read once from /rest/system/status).
  const std::string& device_id();
  // Writes home/.apikey and home/.gui-port with this engine's credentials (permissions 0600).
  void write_creds();

  // REST helpers: the decoded JSON answer (null for an empty body) or "HTTP {status}: {body}" /
  // the transport error.
  Result<cav::Json> get(const std::string& path);
  Result<cav::Json> post(const std::string& path, const std::optional<cav::Json>& body = std::nullopt);
  Result<cav::Json> put(const std::string& path, const cav::Json& body);
  Result<cav::Json> patch(const std::string& path, const cav::Json& body);
  Result<cav::Json> del(const std::string& path);
  Result<cav::Json> call(const std::string& method, const std::string& path,
                              const std::optional<cav::Json>& body = std::nullopt,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Adds a device that this engine reaches at 127.0.0.1:{listen_port}.
  void add_device(const std::string& device_id, std::uint16_t listen_port, const std::string& name = "peer");
  // Adds (or replaces) a send-receive folder shared with the given devices.
  void add_folder(const std::string& folder_id, const std::filesystem::path& dir,
                  const std::vector<std::string>& devices, const cav::Json& extra = cav::Json::object());
  // Rescans the folder now (synchronous on the engine's side).
  void scan(const std::string& folder_id);
  // The folder's status record (GET /rest/db/status).
  cav::Json folder_status(const std::string& folder_id);
  // The engine's output so far (its log file in the home).
  std::string output() const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path home_;
  std::string api_key_;
  std::uint16_t gui_port_ = 0;
  std::uint16_t listen_port_ = 0;
  bool port_movable_ = false;  // chosen here and not yet seen running: another may be taken
  bool creds_written_ = false;
  std::string device_id_;
  pid_t pid_ = -1;
  bool start_once();
  std::unique_ptr<HomeWatchdog> watchdog_;
};

// Two engines that know each other by loopback addresses and share one folder: `laptop` plays
// this computer, `server` the firm's server device.
class EnginePair {
 public:
  explicit EnginePair(std::string folder_id = "cav-folder", EngineOptions laptop_options = {},
                      EngineOptions server_options = {});

  Engine& laptop() { return *laptop_; }
  Engine& server() { return *server_; }
  const std::string& folder_id() const { return folder_id_; }
  const std::filesystem::path& laptop_dir() const { return laptop_dir_; }
  const std::filesystem::path& server_dir() const { return server_dir_; }

  // Waits until each engine sees the other connected; throws after `limit`.
  void wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until both engines are idle on the folder with nothing needed and the same global
  // state; throws after `limit`.
  void wait_idle(const std::string& folder_id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  void wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(60)) { wait_idle(folder_id_, limit); }
  // Rescans the folder on both engines.
  void scan(const std::string& folder_id);
  void scan() { scan(folder_id_); }

 private:
  TempDir dirs_;
  std::string folder_id_;
  std::filesystem::path laptop_dir_, server_dir_;
  std::unique_ptr<Engine> laptop_, server_;
};

}  // namespace cav::test
