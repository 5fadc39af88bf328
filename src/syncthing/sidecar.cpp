// The sidecar's life: adopt or start, the readiness wait, the output drain, and the stop that holds.
#include "syncthing/manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "helpers/helpers.hpp"
#include "host/log.hpp"
#include "syncthing/child.hpp"
#include "syncthing/process.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

namespace {


// The pid of the sidecar we started last on this home, so that a later run knows an engine it
// finds answering there as its own (left by a run that ended without stopping it).
constexpr const char* kPidFile = ".sidecar-pid";

// True when `pid` is a sidecar started on `home` the way we start it.
bool is_our_sidecar(pid_t pid, const fs::path& home) {
  if (pid <= 0 || !proc::alive(pid)) return false;
  auto args = proc::cmdline(pid);
  if (args.size() < 2 || args[1] != "serve") return false;
  const std::string want = "--home=" + home.string();
  return std::find(args.begin(), args.end(), want) != args.end();
}

// Reads one of the engine's output pipes until it closes; the text is not kept.
Task<void> drain_pipe(int fd) {
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Waits for the process to end and reaps it; the wait status, or nullopt when it is not ours to reap.
Task<std::optional<int>> wait_exit(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    asio::posix::stream_descriptor d(ex, pfd);
    co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return status;
    if (r < 0 && errno != EINTR) co_return std::nullopt;
    co_await sleep_for(50ms);
  }
}

// One per spawned process: keeps the pipes empty and records the exit.
Task<void> watch_exit(std::shared_ptr<Child> child) {
  auto status = co_await wait_exit(child->pid);
  if (!status) co_return;
  std::string code = WIFEXITED(*status) ? fmt::format("Some({})", WEXITSTATUS(*status)) : std::string("None");
  {
    std::lock_guard lk(child->mu);
    child->exited = true;
    child->code = code;
  }
  log::warn(log::kSyncthing, "syncthing exited: code={}", code);
}

// True when something else listens on the port (our bind is refused).
bool port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool used = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return used;
}

}  // namespace

// ---- sidecar

Result<fs::path> SyncthingManager::resolve_sidecar() const {
  fs::path exe;
  {
    std::lock_guard lk(cfg_mu_);
    if (sidecar_) exe = *sidecar_;
  }
  if (exe.empty()) {
    auto self = helpers::current_executable();
    if (!self) return err("resolve syncthing sidecar: " + self.error());
    exe = self->parent_path() / "syncthing";
  }
  if (::access(exe.c_str(), X_OK) != 0) return err(fmt::format("resolve syncthing sidecar: {}: {}", exe.string(), helpers::os_error(errno)));
  return exe;
}

void SyncthingManager::adopt(std::uint16_t port) {
  if (confirmed_port_.exchange(port) != port) {
    generation_.fetch_add(1);
    log::info(log::kSyncthing, "syncthing: using the engine that answers on port {}", port);
  }
}

void SyncthingManager::spawn_event_loop(App& app) {
  std::function<void(App&)> starter;
  {
    std::lock_guard lk(cfg_mu_);
    starter = event_loop_starter_;
  }
  if (starter && !event_loop_started_.exchange(true)) starter(app);
}

Task<Status> SyncthingManager::ensure_running(App& app) {
  App* none = nullptr;
  app_.compare_exchange_strong(none, &app);
  {
    auto guard = co_await start_lock_.lock();
    held_.store(false);
    auto creds = load_or_init_creds();
    if (!creds) co_return creds;
    auto port = gui_port();
    bool adopted = false;
    if (port != 0 && co_await ping()) {
      adopt(port);
      claim_leftover();
      adopted = true;
    }
    if (!adopted) {
      auto started = co_await start_locked(app, port);
      if (!started) co_return started;
    }
  }
  co_await apply_options();
  spawn_event_loop(*app_.load());
  co_return ok();
}

Task<Status> SyncthingManager::start(App& app) {
  auto guard = co_await start_lock_.lock();
  held_.store(false);
  co_return co_await start_locked(app, 0);
}

Task<Status> SyncthingManager::start_locked(App& app, std::uint16_t pinged_port) {
  auto creds = load_or_init_creds();
  if (!creds) co_return creds;

  // An engine of ours that answers on the recorded port (one adopted earlier and left running, for
  // instance) is used as it is: a second engine on the same home must never start.
  if (auto p = gui_port(); p != 0 && p != pinged_port && co_await ping()) {
    adopt(p);
    claim_leftover();
    co_return ok();
  }

  // A child of ours that does not answer (hung, or still exiting) would keep the GUI port and the
  // home's database lock: stop it before its successor starts.
  std::shared_ptr<Child> old;
  {
    std::lock_guard lk(child_mu_);
    old = std::exchange(child_, nullptr);
  }
  if (old) {
    old->close_stdin();
    auto grace = timing().stop_grace;
    pid_t pid = old->pid;
    co_await app.runtime().blocking([pid, grace] {
      proc::terminate_tree(pid, grace);
      return 0;
    });
  }
  confirmed_port_.store(0);

  std::uint16_t port = 0;
  {
    std::lock_guard lk(port_mu_);
    port = gui_port_;
    if (port != 0 && port_in_use(port)) {
      // Another program holds the recorded port (our own engine would have answered the ping).
      log::warn(log::kSyncthing, "syncthing: port {} is taken by another program; choosing a new one", port);
      port = 0;
    }
    if (port == 0) {
      auto fp = free_port();
      if (!fp) co_return fp.take_err();
      port = *fp;
    }
  }
  auto w = write_private(home_ / ".gui-port", std::to_string(port));
  if (!w) co_return w;
  {
    std::lock_guard lk(port_mu_);
    gui_port_ = port;
  }

  auto exe = resolve_sidecar();
  if (!exe) co_return exe.take_err();
  proc::SpawnOptions so;
  so.program = *exe;
  so.args = {"serve", "--no-browser", "--no-restart", "--home=" + home_.string(),
             fmt::format("--gui-address=127.0.0.1:{}", port)};
  // The API key travels in the environment (STGUIAPIKEY, read like --gui-apikey): a command line
  // is readable by every local user, the environment only by the owner.
  // No self-upgrade, and no "default" folder in a fresh home (it would be taken for ours).
  // STMONITORED: the engine runs as our child itself, without Syncthing's own monitor process.
  // With --no-restart that monitor restarts nothing (our supervision revives the engine), and a
  // monitor ended in the engine's first moments, before it forwards signals, left the engine
  // running with no one to stop it; our parent-death signal now reaches the engine directly.
  so.env_set = {{"STGUIAPIKEY", api_key()}, {"STNOUPGRADE", "1"}, {"STNODEFAULTFOLDER", "1"}, {"STMONITORED", "yes"}};
  auto spawned = proc::spawn(so);
  if (!spawned) co_return err("spawn syncthing: " + spawned.error());
  log::info(log::kSyncthing, "syncthing: started the sidecar (pid {}) on port {}", spawned->pid, port);

  auto child = std::make_shared<Child>();
  child->pid = spawned->pid;
  child->port = port;
  child->stdin_fd = spawned->stdin_fd;
  auto& rt = app.runtime();
  rt.spawn(drain_pipe(spawned->stdout_fd), "syncthing output drain");
  rt.spawn(drain_pipe(spawned->stderr_fd), "syncthing output drain");
  rt.spawn(watch_exit(child), "syncthing output drain");

  {
    std::lock_guard lk(port_mu_);
    gui_port_ = port;
  }
  {
    std::lock_guard lk(child_mu_);
    child_ = child;
  }
  (void)write_private(home_ / kPidFile, std::to_string(child->pid));
  generation_.fetch_add(1);
  // A stop that came while we were starting: either it took the new child out of the slot and
  // ends it, or we see its hold here (it is set before the slot is emptied) and end it ourselves.
  if (held_.load()) {
    if (auto mine = take_child(); mine == child) {
      mine->close_stdin();
      co_await proc::terminate_tree_async(mine->pid, timing().stop_grace);
    }
    co_return not_started();
  }
  auto ready = co_await wait_for_ping(child);
  if (ready) confirmed_port_.store(port);
  co_return ready;
}

Task<Status> SyncthingManager::wait_for_ping(std::shared_ptr<Child> child) {
  auto t = timing();
  auto exited = [&]() -> std::optional<Err> {
    if (auto code = child->exit_code())
      return err(fmt::format("syncthing exited before it answered: code={}", *code));
    return std::nullopt;
  };
  for (int i = 0; i < t.ready_attempts; ++i) {
    if (held_.load()) {
      if (auto mine = take_child(); mine == child) {
        mine->close_stdin();
        co_await proc::terminate_tree_async(mine->pid, t.stop_grace);
      }
      co_return not_started();
    }
    if (co_await ping()) co_return ok();
    if (auto e = exited()) co_return *e;
    co_await sleep_for(t.ready_interval);
    if (auto e = exited()) co_return *e;
  }
  co_return err(std::string(kNotReady));
}

std::shared_ptr<Child> SyncthingManager::take_child() {
  std::lock_guard lk(child_mu_);
  return std::exchange(child_, nullptr);
}

void SyncthingManager::hold_stopped() { held_.store(true); }

void SyncthingManager::claim_leftover() {
  std::lock_guard lk(child_mu_);
  if (child_) return;
  auto text = read_credential(home_ / kPidFile);
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 9) return;
  const auto pid = static_cast<pid_t>(std::stol(*text));
  if (pid == ::getpid() || !is_our_sidecar(pid, home_)) return;
  auto child = std::make_shared<Child>();
  child->pid = pid;
  child->port = gui_port();
  child->spawned_here = false;
  child_ = std::move(child);
  log::info(log::kSyncthing, "syncthing: the engine on port {} was left by an earlier run (pid {}); it is ours to stop",
            gui_port(), pid);
}

void SyncthingManager::forget_pid_file() {
  std::error_code ec;
  fs::remove(home_ / kPidFile, ec);
}

// The first half of every stop the app asks for: the engine is held stopped, no request goes to its
// port any more, and the child (if this process holds one) is handed over to be ended.
std::shared_ptr<Child> SyncthingManager::begin_stop() {
  hold_stopped();
  auto child = take_child();
  confirmed_port_.store(0);
  {
    std::lock_guard lk(port_mu_);
    gui_port_ = 0;
  }
  if (child) child->close_stdin();
  return child;
}

Task<void> SyncthingManager::stop() {
  if (auto child = begin_stop()) {
    // SIGTERM first, so the engine closes its database; a hung engine gets SIGKILL after the grace.
    co_await proc::terminate_tree_async(child->pid, timing().stop_grace);
    forget_pid_file();
  }
}

void SyncthingManager::stop_blocking() {
  if (auto child = begin_stop()) {
    proc::terminate_tree(child->pid, timing().stop_grace);
    forget_pid_file();
  }
}

}  // namespace cav::syncthing
