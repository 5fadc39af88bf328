#include "syncthing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace cav::syncthing::proc {

namespace {

std::string os_error(int e) { return std::strerror(e); }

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

Result<Spawned> spawn(const SpawnOptions& o) {
  Pipe in, out, errp;
  bool pipes = !o.output_file;
  if (pipes && (!in.open() || !out.open() || !errp.open())) return err(os_error(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (pipes) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, errp.w, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, o.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // A process group of its own, so the whole engine can be signalled at once and a terminal's
  // signals never reach it; default signal dispositions and an empty mask in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  std::vector<std::string> env_text;
  env_text.reserve(order.size());
  for (const auto& k : order) env_text.push_back(k + "=" + env[k]);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string prog = o.program.string();
  std::vector<std::string> argv_text{prog};
  argv_text.insert(argv_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return err(os_error(rc));

  Spawned s;
  s.pid = pid;
  if (pipes) {
    s.stdin_fd = in.take_w();
    s.stdout_fd = out.take_r();
    s.stderr_fd = errp.take_r();
  }
  return s;
}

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

void terminate_tree(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  // The children must be known before the parent ends: afterwards they belong to someone else.
  auto kids = children_of(pid);
  std::vector<pid_t> groups;
  for (pid_t k : kids) groups.push_back(pgid_of(k));
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // A child that appears while we wait (the parent restarting its engine) is added too.
    for (pid_t k : children_of(pid)) {
      bool known = false;
      for (pid_t x : kids) known = known || x == k;
      if (!known) {
        kids.push_back(k);
        groups.push_back(pgid_of(k));
      }
    }
    bool any = alive(pid);
    for (pid_t k : kids) any = any || alive(k);
    if (!any) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (foreign_group(pid)) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (size_t i = 0; i < kids.size(); ++i)
    if (alive(kids[i])) kill_group_and_self(kids[i], groups[i]);
  wait_ended(pid, std::chrono::seconds(2));
  for (pid_t k : kids) wait_ended(k, std::chrono::seconds(2));
}

}  // namespace cav::syncthing::proc
