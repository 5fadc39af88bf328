#pragma once
// A private desktop session for host integration tests: a temporary home with its own XDG
// folders, a D-Bus session bus of our own (no service activation, so nothing starts behind the
// test's back and no name clashes with other tests), optionally gnome-keyring unlocked on it, and
// processes started inside it in process groups of their own, killed when the rig goes away.
//
// Tests that need GTK or the bus inside this very process run in a child: the parent test starts
// the session, then re-runs this executable with `--gtest_filter` on a test guarded by
// CAV_CHILD_ONLY(), which finds the session in its environment.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_host.hpp"

namespace cav::test {

bool is_child_run();
#define CAV_CHILD_ONLY() \
  if (!::cav::test::is_child_run()) GTEST_SKIP() << "runs as a child of its parent test"

class Proc {
 public:
  Proc(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
       const std::filesystem::path& output, const std::optional<std::string>& stdin_text = std::nullopt);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal); nothing when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  // What the process wrote to standard output and standard error so far.
  std::string output() const;
  // SIGKILL to the whole process group, then reaps.
  void kill();
  // What this process leaves running in its group once it has ended is not ours to end (a
  // launcher such as `gio open` starts the application in its own group).
  void keep_group() { keep_group_ = true; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
  bool keep_group_ = false;
};

class Session {
 public:
  // With `keyring`, gnome-keyring's secret service runs unlocked on the bus.
  explicit Session(bool keyring = false);
  ~Session();

  const std::filesystem::path& root() const { return root_.path(); }
  const std::string& bus_address() const { return bus_address_; }
  // The variables every process of the session gets.
  std::map<std::string, std::string> env() const;
  void start_keyring();

  // A process inside the session; `extra` overrides or adds variables.
  std::unique_ptr<Proc> spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra = {},
                              const std::string& name = "proc");
  // Runs `filter` of this test executable in a child inside the session; answers its exit status
  // and output. Fails the calling test with the output when the child failed.
  int run_child_test(const std::string& filter, const std::map<std::string, std::string>& extra = {});

  // A new connection to the session bus (the caller unrefs it).
  GDBusConnection* connect() const;
  bool wait_name(const std::string& name, std::chrono::milliseconds limit) const;
  // The process id of the owner of `name`, or -1.
  pid_t name_owner_pid(const std::string& name) const;

 private:
  TempDir root_;
  std::string bus_address_;
  std::unique_ptr<Proc> bus_;
  std::unique_ptr<Proc> keyring_;
  std::vector<std::unique_ptr<Proc>> procs_;
  int counter_ = 0;
};

// Session bus connection of a child run (from DBUS_SESSION_BUS_ADDRESS), or of any process.
GDBusConnection* session_connection();

// Polls `pred` every 10 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));
// Iterates the default main context (this thread must own it) until `pred` holds or `limit` passes.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(15));
// Runs `fn` on another thread while this thread keeps the default main context turning, so a
// synchronous D-Bus call may be answered by this very process.
void on_side(const std::function<void()>& fn);

std::string read_file(const std::filesystem::path& p);

}  // namespace cav::test
