#pragma once
// The sidecar process the manager holds: its pid, its standard input, and its exit once seen.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace cav::syncthing {

struct Child {
  pid_t pid = -1;
  std::uint16_t port = 0;
  // False for an engine an earlier run of ours left behind: ours to stop, not ours to reap.
  bool spawned_here = true;
  std::mutex mu;
  int stdin_fd = -1;
  bool exited = false;
  std::string code;  // "Some(n)" or "None", once exited

  void close_stdin() {
    std::lock_guard lk(mu);
    if (stdin_fd >= 0) ::close(std::exchange(stdin_fd, -1));
  }
  std::optional<std::string> exit_code() {
    std::lock_guard lk(mu);
    if (!exited) return std::nullopt;
    return code;
  }
  ~Child() {
    if (stdin_fd >= 0) ::close(stdin_fd);
  }
};

}  // namespace cav::syncthing
