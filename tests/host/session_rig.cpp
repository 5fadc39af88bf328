/*
 * Starts processes in process groups of their own and builds a temporary session around a private
 * D-Bus daemon for them. Session's constructor makes the folders, writes the bus configuration,
 * starts the daemon and polls until a client can connect; the keyring comes after that because it
 * needs the bus. spawn() hands env() to Proc, which lays it over the inherited environment, and
 * run_child_test() uses spawn() to run this same executable again. wait_for() just polls, while
 * pump_until() and on_side() also turn the default GLib context.
 */
#include "session_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace cav::test {

namespace fs = std::filesystem;

bool is_child_run() { return std::getenv("CAV_HOST_CHILD") != nullptr; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Proc::Proc(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& output,
           const std::optional<std::string>& stdin_text)
    : output_(output) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  // These pointers lead into argv and envs, so neither vector may change before posix_spawnp() has
  // returned.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe's write end out of the child, which would otherwise hold its own
  // standard input open and not see end of file. dup2 onto descriptor 0 clears the flag on the
  // copy.
  if (stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 is already the output file
  // here.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why kill(-pid_) also reaches
  // descendants that stay in it.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (stdin_text) {
    ::close(in_pipe[0]);
    if (rc == 0) {
      const char* p = stdin_text->data();
      std::size_t left = stdin_text->size();
      while (left > 0) {
        ssize_t n = ::write(in_pipe[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    ::close(in_pipe[1]);
  }
  // posix_spawnp() returns the error number instead of setting errno. The destructor does not run
  // when the constructor throws, so descriptors and spawn objects are released before this line.
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

Proc::~Proc() { kill(); }

// Polls without blocking and stores the status, because a pid can be reaped just once; later calls
// return the stored value. A limit of zero still makes one check.
std::optional<int> Proc::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 is stored as 3, and death by SIGKILL (9) as 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Whatever the process left behind in its group goes too.
      if (!keep_group_) ::kill(-pid_, SIGKILL);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Proc::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

std::string Proc::output() const { return read_file(output_); }

void Proc::kill() {
  // With the initial -1 the call below would signal process 1, and with 0 the test's own group.
  if (pid_ <= 0) return;
  // keep_group() spares the group once the process itself has been reaped; one still running is
  // killed together with its group.
  if (keep_group_ && status_) return;
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

namespace {

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Session::Session(bool keyring) {
  for (auto d : {"home", "data", "config", "cache", "state", "run"}) fs::create_directories(root() / d);
  fs::permissions(root() / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::string conf = kBusConfig;
  auto socket = (root() / "run" / "bus").string();
  conf.replace(conf.find("@SOCKET@"), 8, socket);
  {
    std::ofstream out(root() / "bus.conf");
    out << conf;
  }
  bus_address_ = "unix:path=" + socket;
  bus_ = std::make_unique<Proc>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (root() / "bus.conf").string(), "--nofork", "--nopidfile"},
      std::map<std::string, std::string>{}, root() / "dbus-daemon.log");
  // The socket file may exist before the daemon answers, so a completed connection is the real
  // test.
  bool up = wait_for([&] {
    if (!fs::exists(socket)) return false;
    GDBusConnection* c = connect();
    if (!c) return false;
    g_object_unref(c);
    return true;
  });
  // A throw here still destroys bus_, an already built member, and so ends the daemon.
  if (!up) throw std::runtime_error("private session bus did not come up: " + bus_->output());
  if (keyring) start_keyring();
}

Session::~Session() {
  for (auto& p : procs_) p->kill();
  if (keyring_) keyring_->kill();
  if (bus_) bus_->kill();
}

std::map<std::string, std::string> Session::env() const {
  return {
      {"HOME", (root() / "home").string()},
      {"XDG_DATA_HOME", (root() / "data").string()},
      {"XDG_CONFIG_HOME", (root() / "config").string()},
      {"XDG_CACHE_HOME", (root() / "cache").string()},
      {"XDG_STATE_HOME", (root() / "state").string()},
      {"XDG_RUNTIME_DIR", (root() / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      // No accessibility bus and no dconf on a bus without service activation.
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
  };
}

void Session::start_keyring() {
  if (keyring_) return;
  // The secret service with a login keyring whose password is "ci", unlocked at once.
  keyring_ = std::make_unique<Proc>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env(),
      root() / "keyring.log", std::string("ci"));
  if (!wait_name("org.freedesktop.secrets", std::chrono::seconds(15)))
    throw std::runtime_error("gnome-keyring did not come up: " + keyring_->output());
}

std::unique_ptr<Proc> Session::spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
                                     const std::string& name) {
  auto e = env();
  for (auto& [k, v] : extra) e[k] = v;
  // The counter is shared by all names (proc-1.log, then child-2.log), because Proc appends and a
  // reused file would mix two outputs. The caller owns the process, and dropping the pointer kills
  // it.
  return std::make_unique<Proc>(std::move(argv), e, root() / (name + "-" + std::to_string(++counter_) + ".log"));
}

int Session::run_child_test(const std::string& filter, const std::map<std::string, std::string>& extra) {
  auto e = extra;
  e["CAV_HOST_CHILD"] = "1";
  auto exe = fs::read_symlink("/proc/self/exe").string();
  auto p = spawn({exe, "--gtest_filter=" + filter, "--gtest_color=no"}, e, "child");
  auto st = p->wait(std::chrono::seconds(240));
  if (!st) {
    ADD_FAILURE() << "child " << filter << " did not finish:\n" << p->output();
    return -1;
  }
  std::string out = p->output();
  // Exit status 0 is not proof: GoogleTest also returns it when the filter matches nothing or the
  // test skips itself. The text stands for exactly one passed test, so a filter must select one.
  if (*st != 0) ADD_FAILURE() << "child " << filter << " exited with " << *st << ":\n" << out;
  else if (out.find("[  PASSED  ] 1 test") == std::string::npos)
    ADD_FAILURE() << "child " << filter << " ran no test:\n" << out;
  return *st;
}

// Opens a private connection, not the shared one of g_bus_get_sync(). The message-bus flag makes
// GDBus register with the daemon and get a unique name. Failure gives null, which the constructor
// polls on.
GDBusConnection* Session::connect() const {
  GError* e = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (e) g_error_free(e);
  return c;
}

bool Session::wait_name(const std::string& name, std::chrono::milliseconds limit) const {
  GDBusConnection* c = connect();
  if (!c) return false;
  bool ok = wait_for(
      [&] {
        GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) return false;
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        return has == TRUE;
      },
      limit);
  g_object_unref(c);
  return ok;
}

pid_t Session::name_owner_pid(const std::string& name) const {
  GDBusConnection* c = connect();
  if (!c) return -1;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(c);
  if (!r) return -1;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

GDBusConnection* session_connection() {
  GError* e = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (e) g_error_free(e);
  return c;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the clock is read, so even a zero limit checks it once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The non-blocking iteration lets the predicate be checked after each dispatch; the short
    // sleep is for when nothing was pending.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void on_side(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  pump_until([&] { return done.load(); }, std::chrono::seconds(60));
  // fn and done are borrowed by the thread, so the join must come even when the 60 seconds have
  // passed.
  t.join();
}

}  // namespace cav::test
