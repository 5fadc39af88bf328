#pragma once
// Child processes for the engine: spawned in a process group of their own, found again through
// /proc, and stopped together with the children they started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::syncthing::proc {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;                             // without the program itself
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) our environment
  // Where standard output and error go: pipes to us when empty, else this file (appended).
  std::optional<std::filesystem::path> output_file;
};

struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input (pipes mode), else -1
  int stdout_fd = -1;  // read ends (pipes mode), else -1
  int stderr_fd = -1;
};

// Starts the program in a new process group whose id is its pid. Our ends of the pipes are
// close-on-exec. The error text is the operating system's. The program is forked from one thread
// that lives as long as this process and receives SIGTERM when this process ends, however it ends.
Result<Spawned> spawn(const SpawnOptions& o);

// The pids whose parent is `parent` (read from /proc).
std::vector<pid_t> children_of(pid_t parent);
// True while `pid` exists and has not terminated (a zombie counts as ended).
bool alive(pid_t pid);
// The process's command line arguments (read from /proc), empty when gone.
std::vector<std::string> cmdline(pid_t pid);

// Stops `pid` (our child) and every child it started: SIGTERM to `pid`, up to `grace` for all of
// them to end, then SIGKILL to the process group of `pid` and to each remaining child and its group.
// Returns once they have ended (or 2 s after the SIGKILL). Does not reap `pid`.
void terminate_tree(pid_t pid, std::chrono::milliseconds grace);
// `terminate_tree` without blocking the calling thread: the waits are timers of the task.
Task<void> terminate_tree_async(pid_t pid, std::chrono::milliseconds grace);

// The steps of stopping a process tree: SIGTERM on construction, then `step` until everything
// has ended or the caller's grace has passed, then `kill_rest`.
class TreeStop {
 public:
  explicit TreeStop(pid_t pid);
  // Picks up children that appeared since; true once the process and its children have ended.
  bool step();
  bool ended() const;
  // SIGKILL to what is left (the process's group and each child's group).
  void kill_rest();

 private:
  pid_t pid_;
  std::vector<pid_t> kids_;
  std::vector<pid_t> groups_;
};

// SIGKILL at once to `pid`'s group and to its children's groups (the process group is frozen
// first so that no new child escapes). Does not reap `pid`.
void kill_tree(pid_t pid);

// Waits (polling, without reaping) until `pid` has ended or `limit` has passed; true when ended.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit);

}  // namespace cav::syncthing::proc
