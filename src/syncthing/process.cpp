#include "syncthing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "helpers/helpers.hpp"

extern char** environ;

namespace cav::syncthing::proc {

namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  int take_r() { return std::exchange(r, -1); }
  int take_w() { return std::exchange(w, -1); }
};

// Reads /proc/{pid}/stat: the state letter and the parent pid.
bool read_stat(pid_t pid, char& state, pid_t& ppid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // The command name sits in parentheses and may hold spaces: parse after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long parent = 0;
  if (!(rest >> state >> parent)) return false;
  ppid = static_cast<pid_t>(parent);
  return true;
}

pid_t pgid_of(pid_t pid) {
  pid_t g = ::getpgid(pid);
  return g > 0 ? g : -1;
}

}  // namespace

namespace {

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls.
struct Prepared {
  std::string prog;
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
  std::string output_file;
  bool pipes = true;
};

Prepared prepare(const SpawnOptions& o) {
  Prepared p;
  p.pipes = !o.output_file;
  if (o.output_file) p.output_file = o.output_file->string();
  // Environment: ours, with the requested variables set.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    std::string k = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (!env.count(k)) order.push_back(k);
    env[k] = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env_set) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  }
  p.env_text.reserve(order.size());
  for (const auto& k : order) p.env_text.push_back(k + "=" + env[k]);
  for (auto& s : p.env_text) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);

  p.prog = o.program.string();
  p.argv_text.push_back(p.prog);
  p.argv_text.insert(p.argv_text.end(), o.args.begin(), o.args.end());
  for (auto& s : p.argv_text) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  return p;
}

// Runs in the child between fork and exec. Reports a failure as an errno through `report`.
[[noreturn]] void become_child(const Prepared& p, pid_t parent, int in_r, int out_w, int err_w, int report) {
  auto fail = [report] {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  // The kernel sends SIGTERM when the thread that forked us ends, and that thread lives as long as
  // the application: however the application ends (quit, crash, SIGKILL), the engine is told to
  // stop. SIGTERM rather than SIGKILL: the engine closes its database and exits cleanly.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the application is already gone
  // A process group of its own, so the whole engine can be signalled at once and a terminal's
  // signals never reach it; default signal dispositions and an empty mask.
  if (::setpgid(0, 0) != 0) fail();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.pipes) {
    if (::dup2(in_r, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail();
  } else {
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(p.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull < 0 || out < 0) fail();
    if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail();
  }
  ::execve(p.prog.c_str(), p.argv.data(), p.envp.data());
  fail();
}

Result<Spawned> spawn_here(const SpawnOptions& o) {
  Pipe in, out, errp, report;
  bool pipes = !o.output_file;
  if (pipes && (!in.open() || !out.open() || !errp.open())) return err(helpers::os_error(errno));
  if (!report.open()) return err(helpers::os_error(errno));
  Prepared p = prepare(o);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return err(helpers::os_error(errno));
  if (pid == 0) become_child(p, parent, in.r, out.w, errp.w, report.w);
  ::close(report.take_w());
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report.r, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(helpers::os_error(child_errno));
  }
  Spawned s;
  s.pid = pid;
  if (pipes) {
    s.stdin_fd = in.take_w();
    s.stdout_fd = out.take_r();
    s.stderr_fd = errp.take_r();
  }
  return s;
}

// The one thread that forks every sidecar. It is started on first use and never ends, so the
// parent-death signal of its children fires only when the whole application ends.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread must outlive every caller
    return *s;
  }
  Result<Spawned> run(const SpawnOptions& o) {
    std::packaged_task<Result<Spawned>()> job([&o] { return spawn_here(o); });
    auto done = job.get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<Result<Spawned>()> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<Spawned>()>> jobs_;
};

}  // namespace

Result<Spawned> spawn(const SpawnOptions& o) { return Spawner::get().run(o); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    char state = 0;
    pid_t ppid = 0;
    if (read_stat(pid, state, ppid) && ppid == parent) out.push_back(pid);
  }
  return out;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // A pidfd turns readable once every thread of the process has exited. The state letter alone is
  // not enough: a multi-threaded process shows its leader as a zombie while other threads are still
  // closing its files (its listening sockets among them).
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    ::close(pfd);
    if (n >= 0) return n == 0;
  } else if (errno == ESRCH) {
    return false;
  }
  char state = 0;
  pid_t ppid = 0;
  if (!read_stat(pid, state, ppid)) return false;
  return state != 'Z' && state != 'X' && state != 'x';
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string part;
  while (std::getline(f, part, '\0')) out.push_back(part);
  return out;
}

bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Never signal our own group (or init's): only groups that the engine made for itself.
bool foreign_group(pid_t g) { return g > 1 && g != ::getpgrp(); }

void kill_group_and_self(pid_t pid, pid_t known_group) {
  if (foreign_group(known_group)) ::kill(-known_group, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  // Freeze the group so that no child appears between listing and killing.
  if (foreign_group(pid)) ::kill(-pid, SIGSTOP);
  auto kids = children_of(pid);
  std::vector<pid_t> groups;
  for (pid_t k : kids) groups.push_back(pgid_of(k));
  if (foreign_group(pid)) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (size_t i = 0; i < kids.size(); ++i) kill_group_and_self(kids[i], groups[i]);
  // SIGKILL is delivered asynchronously: wait (briefly) until they are really gone.
  wait_ended(pid, std::chrono::seconds(2));
  for (pid_t k : kids) wait_ended(k, std::chrono::seconds(2));
}

TreeStop::TreeStop(pid_t pid) : pid_(pid) {
  if (pid_ <= 0) return;
  // The children must be known before the parent ends: afterwards they belong to someone else.
  for (pid_t k : children_of(pid_)) {
    kids_.push_back(k);
    groups_.push_back(pgid_of(k));
  }
  ::kill(pid_, SIGTERM);
}

bool TreeStop::step() {
  if (pid_ <= 0) return true;
  // A child that appears while we wait (the parent restarting its engine) is added too.
  for (pid_t k : children_of(pid_)) {
    if (std::find(kids_.begin(), kids_.end(), k) != kids_.end()) continue;
    kids_.push_back(k);
    groups_.push_back(pgid_of(k));
  }
  return ended();
}

bool TreeStop::ended() const {
  if (pid_ <= 0) return true;
  if (alive(pid_)) return false;
  for (pid_t k : kids_)
    if (alive(k)) return false;
  return true;
}

void TreeStop::kill_rest() {
  if (pid_ <= 0) return;
  if (foreign_group(pid_)) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  for (size_t i = 0; i < kids_.size(); ++i)
    if (alive(kids_[i])) kill_group_and_self(kids_[i], groups_[i]);
}

void terminate_tree(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  TreeStop t(pid);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!t.step()) {
    if (std::chrono::steady_clock::now() >= until) {
      t.kill_rest();
      auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!t.ended() && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Task<void> terminate_tree_async(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) co_return;
  TreeStop t(pid);
  auto until = std::chrono::steady_clock::now() + grace;
  while (!t.step()) {
    if (std::chrono::steady_clock::now() >= until) {
      t.kill_rest();
      auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!t.ended() && std::chrono::steady_clock::now() < gone) co_await sleep_for(std::chrono::milliseconds(10));
      co_return;
    }
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cav::syncthing::proc
