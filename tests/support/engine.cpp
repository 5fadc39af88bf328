/*
 * Runs syncthing as child processes for tests and drives them over loopback HTTP. An Engine
 * prepares its home, key and ports, spawns the process and waits for a ping; its REST helpers all
 * pass through call() to http_call(). EnginePair builds two engines, introduces them to each
 * other, and its waits poll both sides for as long as logs or status records keep changing. The
 * same executable can also act as a scripted engine, chosen before main by environment and
 * arguments. The exact argument "--home=PATH" ties the parts together, since the watchdog and
 * engine_processes() find processes by it.
 */
#include "support/engine.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/http_server.hpp"
#include "syncthing/manager.hpp"
#include "syncthing/process.hpp"

extern char** environ;

namespace cav::test {

namespace fs = std::filesystem;
using json = cav::Json;

namespace {

// A remainder from 0 to 15 picks each of the 40 digits, 4 bits apiece, so a key carries at most
// 160 bits.
std::string random_key() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 40; ++i) s += "0123456789abcdef"[rd() % 16];
  return s;
}

std::uint16_t pick_port() {
  auto p = syncthing::free_port();
  if (!p) throw std::runtime_error("free port: " + p.error());
  return *p;
}

// Reads standard output only; a caller that wants error text in the exception adds "2>&1" to the
// command, as the Engine constructor does. The command goes through a shell, so paths in it need
// shell_quote().
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  // The output is read to its end before pclose() waits for the child. The result is a wait status
  // and not the bare exit code: a command that exits with 1 is reported as 256.
  int rc = ::pclose(f);
  if (rc != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", command, rc, out));
  return out;
}

// Inside single quotes the shell takes everything literally except the quote itself, so a quote is
// written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// libcurl's write callback. A body can arrive in several pieces, hence the append; returning any
// count other than the bytes received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void write_0600(const fs::path& p, const std::string& text) {
  // The mode given to open() counts only when the file is created. A file that already exists
  // keeps its old mode, which is why fchmod() follows the write.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("write " + p.string());
  // A short write counts as a failure too; the rest is not retried.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    throw std::runtime_error("write " + p.string());
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

// The predicate runs before the clock is read, so it is tried at least once even with a limit of
// zero, and once more after the last sleep. The total wait can exceed the limit by one step plus
// the time the predicate takes.
template <class Pred>
bool poll_until(std::chrono::milliseconds limit, Pred pred, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// Waits for `done` while `progress` keeps changing: the wait gives up only after `idle` without any
// change of what `progress` reports (or after `cap` in all), so a loaded machine that is still
// getting somewhere is waited for and a stuck one is not.
template <class Done, class Progress>
bool wait_with_progress(Done done, Progress progress, std::chrono::milliseconds idle, std::chrono::milliseconds cap,
                        std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto start = std::chrono::steady_clock::now();
  auto last_change = start;
  auto seen = progress();
  for (;;) {
    // Checked before the time limits, so a condition met during the last sleep still counts as
    // success.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    auto p = progress();
    // Any difference counts as progress, not just growth. With an idle limit of 30 s, a change
    // noticed at 25 s moves the give-up time to 55 s, but never past the cap.
    if (p != seen) {
      seen = std::move(p);
      last_change = now;
    }
    if (now - last_change >= idle || now - start >= cap) return false;
    std::this_thread::sleep_for(step);
  }
}

// Keeps the last n bytes, where a log shows its latest events; 6500 bytes lose their first 500 and
// gain the leading mark.
std::string tail(const std::string& text, std::size_t n = 6000) {
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

}  // namespace

// Every call uses a curl handle of its own, so no connection or option carries over to the next
// one. On a transport failure the status stays 0 and the body may hold whatever part had arrived.
HttpAnswer http_call(const std::string& method, const std::string& url, const std::string& api_key,
                     const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (!c) {
    a.error = "curl_easy_init failed";
    return a;
  }
  curl_slist* headers = nullptr;
  if (!api_key.empty()) headers = curl_slist_append(headers, ("X-API-Key: " + api_key).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  // A header with no value removes it from the request. libcurl may otherwise send "Expect:
  // 100-continue" with larger bodies and pause for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces the verb only; whether a body is sent depends on the POSTFIELDS options below, so PUT
  // and PATCH work through the same path as POST.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The star matches every host, so proxy variables in the environment cannot divert loopback
  // requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  // Without this libcurl would wait for the body that a HEAD answer's Content-Length announces but
  // never delivers.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (body) {
    // libcurl keeps this pointer and does not copy the text, so the body has to stay alive until
    // the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    a.error = curl_easy_strerror(rc);
  }
  // The list is likewise used by reference during the transfer and can be freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// ---- the stand-in sidecar
//
// The test executable itself plays the engine: started with CAV_FAKE_SIDECAR=1 and "serve" as its
// first argument, it runs the stand-in from a static initialiser and never reaches the test main.

namespace {

// The file is opened and closed for each line, so the line is flushed on return. A test can read
// it at once, and a later _Exit(), which flushes no streams, loses nothing.
void append_line(const fs::path& file, const std::string& line) {
  std::ofstream f(file, std::ios::app);
  f << line << "\n";
}

// Never returns, because returning would let the static initialiser finish and the test main run.
// Each path ends in _Exit() or in an endless pause().
[[noreturn]] void run_fake_sidecar(const std::vector<std::string>& argv) {
  std::map<std::string, std::string> opt;
  std::string joined;
  for (size_t i = 1; i < argv.size(); ++i) {
    joined += (i > 1 ? " " : "") + argv[i];
    const auto& a = argv[i];
    // Split at the first "=", so a value may contain more of them. In "--home=/tmp/a" the sign is
    // at index 6, which gives a name of 6 - 2 = 4 characters, "home". Arguments without "=" appear
    // only in the logged line.
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) opt[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  fs::path home = opt.count("home") ? opt["home"] : ".";
  std::string key = opt.count("gui-apikey") ? opt["gui-apikey"] : std::string(std::getenv("STGUIAPIKEY") ? std::getenv("STGUIAPIKEY") : "");
  std::string addr = opt.count("gui-address") ? opt["gui-address"] : "127.0.0.1:0";
  std::string port = addr.substr(addr.rfind(':') + 1);
  std::string mode = "serve";
  {
    std::ifstream m(home / "fake-mode");
    std::string line;
    if (m && std::getline(m, line) && !line.empty()) mode = line;
  }
  auto env = [](const char* k) { const char* v = std::getenv(k); return std::string(v ? v : ""); };
  // Logged before the mode is acted on, so launches that exit at once or hang leave a record too.
  append_line(home / "starts.log", fmt::format("{} {} {}", ::getpid(), port, joined));
  append_line(home / "env.log", fmt::format("STNOUPGRADE={} STNODEFAULTFOLDER={}", env("STNOUPGRADE"), env("STNODEFAULTFOLDER")));
  if (mode == "exit1") std::_Exit(1);
  if (mode == "hang") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ::signal(SIGTERM, [](int) { std::_Exit(0); });
  // std::stoi() throws when the port has no leading digits, so a malformed address ends with code
  // 1 as well.
  try {
    static HttpServer server(static_cast<std::uint16_t>(std::stoi(port)));
    server.set_fallback([home, key](const RecordedRequest& r) {
      // Recorded before the key check, so refused and dropped requests are listed too. The drop
      // target below needs no key for the same reason of order.
      append_line(home / "requests.log", r.method + " " + r.target);
      if (r.target == "/rest/drop") return ScriptedResponse::of(ScriptedResponse::Mode::close);
      ScriptedResponse out;
      if (r.header("x-api-key") != key) {
        out = ScriptedResponse::text("CSRF Error", 403);
      } else if (r.method == "GET" && r.target.rfind("/rest/config/", 0) == 0) {
        out = ScriptedResponse::json("[]");
      } else if (r.target == "/rest/system/ping") {
        out = ScriptedResponse::json(R"({"ping": "pong"})");
      } else {
        out = ScriptedResponse::json("");
      }
      // A fresh connection for every request: a dropped answer is then never re-sent by the
      // client as a stale keep-alive connection.
      out.headers.emplace_back("Connection", "close");
      return out;
    });
    for (;;) ::pause();
  } catch (const std::exception&) {
    std::_Exit(1);  // the port is taken, as a real engine would end
  }
}

// Initialised before main, where no argv is at hand, so the arguments are read from /proc, where
// they are separated by zero bytes. The variable alone is not enough: write_fake_sidecar() sets it
// in the test process, whose other children may inherit it, so "serve" must also be the first
// argument.
const bool kFakeSidecarStarted = [] {
  if (!std::getenv("CAV_FAKE_SIDECAR")) return false;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string part;
  while (std::getline(f, part, '\0')) argv.push_back(part);
  if (argv.size() < 2 || argv[1] != "serve") return false;
  run_fake_sidecar(argv);
}();

}  // namespace

fs::path write_fake_sidecar() {
  ::setenv("CAV_FAKE_SIDECAR", "1", 1);
  (void)kFakeSidecarStarted;
  return fs::read_symlink("/proc/self/exe");
}

// A last line without a newline still counts, and a final newline adds no empty entry.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream f(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

std::vector<pid_t> engine_processes(const fs::path& home) {
  std::vector<pid_t> out;
  const std::string arg = "--home=" + home.string();
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty range and not an exception.
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    auto name = d.path().filename().string();
    // Only all-digit names in /proc are processes; this also keeps std::stol() from meeting other
    // text.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!syncthing::proc::alive(pid)) continue;
    // The whole argument must match, so a home of /tmp/a does not pick up an engine running on
    // /tmp/ab.
    for (const auto& a : syncthing::proc::cmdline(pid))
      if (a == arg) out.push_back(pid);
  }
  return out;
}

void stop_process(pid_t pid) {
  ::kill(pid, SIGSTOP);
  // The third field of /proc/PID/stat is the state: "T" once the process is stopped.
  const auto stat = "/proc/" + std::to_string(pid) + "/stat";
  // At most 500 polls of 10 ms, about 5 s; after that the function returns without reporting that
  // the state was not seen.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(stat);
    std::string line;
    if (!std::getline(in, line)) return;  // gone
    // The process name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is sought. In "12 (a b) S 1" it is at index 7 and the state two further on, at 9.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- HomeWatchdog

HomeWatchdog::HomeWatchdog(const fs::path& home) {
  // The shell gets the bare path, so that its own arguments never hold the engine's argument.
  std::string arg = home.string();
  // The read end becomes the shell's standard input. Both ends are close-on-exec, and the copy
  // made by dup2 is not, so neither the shell nor an engine spawned later keeps the write end
  // open, which would hold back the end of the pipe.
  int fds[2];
  // Without a pipe both members keep -1, and the destructor then has nothing to do.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a kill aimed at the test's process group must not take the watchdog along.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Once the pipe ends, every process that has exactly this argument (a temporary home that only
  // this test made, so only engines this test started) is killed by its pid.
  std::string sh = "/bin/sh", c = "-c",
              script =
                  "read _; for d in /proc/[0-9]*; do "
                  "{ tr '\\0' '\\n' < \"$d/cmdline\"; } 2>/dev/null | grep -qxF -- \"--home=$0\" && kill -KILL \"${d#/proc/}\"; "
                  "done";
  // With "sh -c script arg" the argument after the script becomes $0, so the home reaches the
  // script without any quoting.
  char* argv[] = {sh.data(), c.data(), script.data(), arg.data(), nullptr};
  if (::posix_spawn(&pid_, "/bin/sh", &fa, &attr, argv, environ) == 0) {
    // The write end stays open for as long as this object lives. When the process dies the kernel
    // closes it, and the shell's "read" returns.
    fd_ = fds[1];
  } else {
    // posix_spawn() leaves the pid unspecified on failure, and the destructor must not signal a
    // stray number.
    pid_ = -1;
    ::close(fds[1]);
  }
  ::close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

// The shell is killed and reaped before the write end is closed. In the opposite order the closed
// pipe would wake it, and it would kill the engines on this home.
HomeWatchdog::~HomeWatchdog() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

// ---- Engine

Engine::Engine(EngineOptions o) {
  if (o.home.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    home_ = own_dir_->path() / "home";
  } else {
    home_ = o.home;
  }
  api_key_ = o.api_key.empty() ? random_key() : o.api_key;
  gui_port_ = o.gui_port ? o.gui_port : pick_port();
  // A port the caller asked for is never exchanged by start(); only one picked here may be.
  port_movable_ = o.gui_port == 0;
  auto printed = run_capture(std::string(CAV_SEED_ENGINE_HOME) + " " + shell_quote(home_.string()) + " 2>&1");
  // The seeding program prints the listen port. std::stoi() stops at the trailing newline, so
  // "22001\n" gives 22001, and it throws if the output does not begin with a number.
  listen_port_ = static_cast<std::uint16_t>(std::stoi(printed));
  if (o.write_creds) write_creds();
  if (o.start) start();
}

// Members go in reverse order of declaration after this: the watchdog first, the temporary
// directory last, so the home is removed only once the engine is dead.
Engine::~Engine() { kill(); }

std::string Engine::base_url() const { return fmt::format("http://127.0.0.1:{}", gui_port_); }

// The flag makes start() write both files again when it moves to another port, so a reader never
// keeps the abandoned one.
void Engine::write_creds() {
  creds_written_ = true;
  write_0600(home_ / ".apikey", api_key_);
  write_0600(home_ / ".gui-port", std::to_string(gui_port_));
}

// Reads the whole log on each call and gives an empty string when there is none. Its size also
// serves as the sign of progress while engines start or connect.
std::string Engine::output() const {
  std::ifstream f(home_ / "engine.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Engine::start() {
  if (running()) return;
  // A port found free can be taken before the engine binds it (often as the local end of some
  // other test's connection): a port chosen here is then exchanged for another, a few times.
  for (int attempt = 1;; ++attempt) {
    // The search for the bind error begins here, so a message left by an earlier launch is not
    // blamed on this one.
    const auto log_start = output().size();
    if (start_once()) break;
    const bool taken = output().find("bind: address already in use", log_start) != std::string::npos;
    // Another port is tried only if the port was picked here and the log shows it was taken, with
    // three launches at most. Any other failure ends the loop at once.
    if (!port_movable_ || !taken || attempt == 3) {
      auto out = output();
      kill();
      throw std::runtime_error("engine did not come up on port " + std::to_string(gui_port_) + ":\n" + out);
    }
    kill();
    gui_port_ = pick_port();
    if (creds_written_) write_creds();
  }
  // From the first success the port is fixed, so a later kill() and start() keep base_url() and
  // any written credentials valid.
  port_movable_ = false;
  // Tests pair engines right after they start; an engine that dials its peer before the peer knows
  // it would otherwise wait a whole minute before dialling again.
  if (auto r = patch("/rest/config/options", {{"reconnectionIntervalS", 1}}); !r)
    throw std::runtime_error("set reconnection interval: " + r.error());
}

// One launch on the current port; true once it answers.
bool Engine::start_once() {
  syncthing::proc::SpawnOptions so;
  so.program = "/usr/bin/syncthing";
  so.args = {"serve", "--no-browser", "--no-restart", "--home=" + home_.string(),
             fmt::format("--gui-address=127.0.0.1:{}", gui_port_), "--gui-apikey=" + api_key_};
  so.env_set = {{"STNODEFAULTFOLDER", "1"}, {"STNOUPGRADE", "1"}};
  so.output_file = home_ / "engine.log";
  auto s = syncthing::proc::spawn(so);
  if (!s) throw std::runtime_error("spawn syncthing: " + s.error());
  pid_ = s->pid;
  // Created once and kept over restarts: it looks for the home and not for a pid, so it covers
  // later launches as well.
  if (!watchdog_) watchdog_ = std::make_unique<HomeWatchdog>(home_);
  bool up = wait_with_progress(
      [&] {
        // A dead process ends the wait early instead of using up the idle limit. The wait then
        // reports success, which is why the return below checks the process again.
        if (!syncthing::proc::alive(pid_)) return true;
        auto a = http_call("GET", base_url() + "/rest/system/ping", api_key_, std::nullopt, std::chrono::seconds(2));
        return a.status == 200;
      },
      [&] { return output().size(); }, std::chrono::seconds(30), std::chrono::seconds(180));
  return up && syncthing::proc::alive(pid_);
}

bool Engine::running() const { return pid_ > 0 && syncthing::proc::alive(pid_); }

pid_t Engine::engine_pid() const {
  if (pid_ <= 0) return -1;
  for (pid_t k : syncthing::proc::children_of(pid_))
    if (syncthing::proc::alive(k)) return k;
  return -1;
}

// Repeated calls do nothing, since pid_ is -1 after the first.
void Engine::kill() {
  if (pid_ <= 0) return;
  // The engine proper may be stopped (SIGSTOP) by a test: SIGKILL reaches it all the same.
  auto kids = syncthing::proc::children_of(pid_);
  // The children were listed beforehand because, once their parent dies, they are given a new one
  // and can no longer be found through it.
  syncthing::proc::kill_tree(pid_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Only the monitor is this process's child and can be reaped with waitpid(); the others can just
  // be watched until they end, up to 5 s each.
  for (pid_t k : kids) syncthing::proc::wait_ended(k, std::chrono::seconds(5));
  pid_ = -1;
}

void Engine::shutdown() {
  if (pid_ <= 0) return;
  auto kids = syncthing::proc::children_of(pid_);
  (void)post("/rest/system/shutdown");
  // The answer to the request is ignored, as the engine may end before sending it; the end of the
  // process is what counts. After 10 s kill() takes over and does the reaping itself.
  bool ended = poll_until(std::chrono::seconds(10), [&] { return !syncthing::proc::alive(pid_); });
  if (!ended) {
    kill();
    return;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  for (pid_t k : kids)
    if (!syncthing::proc::wait_ended(k, std::chrono::seconds(5))) ::kill(k, SIGKILL);
  pid_ = -1;
}

// An empty string means not read yet, so the first call needs a running engine. Later calls use
// the stored id and work even when it is stopped.
const std::string& Engine::device_id() {
  if (device_id_.empty()) {
    auto st = get("/rest/system/status");
    if (!st) throw std::runtime_error("system status: " + st.error());
    device_id_ = (*st)["myID"].get<std::string>();
  }
  return device_id_;
}

// The path is appended directly to the base URL, so it must begin with "/" and have its parameters
// already encoded. A status outside 200 to 299 becomes an error, such as "HTTP 404: ..." with the
// body.
Result<json> Engine::call(const std::string& method, const std::string& path, const std::optional<json>& body,
                          std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto a = http_call(method, base_url() + path, api_key_, text, timeout);
  if (a.status == 0) return err(a.error);
  if (a.status < 200 || a.status > 299) return err(fmt::format("HTTP {}: {}", a.status, a.body));
  // A body of whitespace alone, such as a single newline, counts as empty and gives null.
  auto first = a.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return json(nullptr);
  // The last argument turns parse exceptions off; invalid JSON comes back as a discarded value,
  // which is then returned as a plain string.
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded()) return json(a.body);  // a text answer (shutdown, scan)
  return j;
}

// These wrappers use call()'s default time limit of 60 s; a request that needs longer calls it
// directly, as scan() does.
Result<json> Engine::get(const std::string& path) { return call("GET", path); }
Result<json> Engine::post(const std::string& path, const std::optional<json>& body) { return call("POST", path, body); }
Result<json> Engine::put(const std::string& path, const json& body) { return call("PUT", path, body); }
Result<json> Engine::patch(const std::string& path, const json& body) { return call("PATCH", path, body); }
Result<json> Engine::del(const std::string& path) { return call("DELETE", path); }

// The port is the peer's listen_port(), where it accepts sync connections, and not its REST port.
// The peer needs a matching entry for this engine, so a pair takes two calls.
void Engine::add_device(const std::string& device_id, std::uint16_t listen_port, const std::string& name) {
  json d = {{"deviceID", device_id},
            {"name", name},
            {"addresses", json::array({fmt::format("tcp://127.0.0.1:{}", listen_port)})},
            {"compression", "metadata"},
            {"introducer", false},
            {"paused", false},
            {"autoAcceptFolders", false}};
  auto r = put("/rest/config/devices/" + syncthing::enc(device_id), d);
  if (!r) throw std::runtime_error("add device: " + r.error());
}

void Engine::add_folder(const std::string& folder_id, const fs::path& dir, const std::vector<std::string>& devices,
                        const json& extra) {
  json devs = json::array();
  for (const auto& d : devices) devs.push_back({{"deviceID", d}});
  json f = {{"id", folder_id},
            {"label", folder_id},
            {"path", dir.string()},
            {"type", "sendreceive"},
            {"devices", devs},
            {"rescanIntervalS", 3600},
            {"fsWatcherEnabled", true},
            {"fsWatcherDelayS", 1},
            {"paused", false}};
  // Merged last, so the caller's values win: {"paused": true} replaces the default. A key is
  // replaced as a whole, so an extra "devices" drops the list built above.
  for (auto it = extra.begin(); it != extra.end(); ++it) f[it.key()] = it.value();
  auto r = put("/rest/config/folders/" + syncthing::enc(folder_id), f);
  if (!r) throw std::runtime_error("add folder: " + r.error());
}

void Engine::scan(const std::string& folder_id) {
  // The answer arrives only when the scan is over, hence 120 s in place of the usual limit.
  auto r = call("POST", "/rest/db/scan?folder=" + syncthing::enc(folder_id), std::nullopt, std::chrono::seconds(120));
  if (!r) throw std::runtime_error("scan: " + r.error());
}

json Engine::folder_status(const std::string& folder_id) {
  auto r = get("/rest/db/status?folder=" + syncthing::enc(folder_id));
  if (!r) throw std::runtime_error("folder status: " + r.error());
  return *r;
}

// ---- EnginePair

EnginePair::EnginePair(std::string folder_id, EngineOptions laptop_options, EngineOptions server_options)
    : folder_id_(std::move(folder_id)) {
  // Everything lies below dirs_, which is declared before the engines and so is removed after they
  // have been destroyed.
  laptop_dir_ = dirs_ / "laptop-folder";
  server_dir_ = dirs_ / "server-folder";
  fs::create_directories(laptop_dir_);
  fs::create_directories(server_dir_);
  if (laptop_options.home.empty()) laptop_options.home = dirs_ / "laptop-home";
  if (server_options.home.empty()) server_options.home = dirs_ / "server-home";
  // The start option of the caller is overridden, because device_id() below needs both engines to
  // answer.
  laptop_options.start = true;
  server_options.start = true;
  laptop_ = std::make_unique<Engine>(laptop_options);
  server_ = std::make_unique<Engine>(server_options);
  const auto lid = laptop_->device_id();
  const auto sid = server_->device_id();
  laptop_->add_device(sid, server_->listen_port(), "server");
  server_->add_device(lid, laptop_->listen_port(), "laptop");
  // Folders come after devices, since an engine can share a folder only with a device it already
  // has in its configuration.
  server_->add_folder(folder_id_, server_dir_, {lid});
  laptop_->add_folder(folder_id_, laptop_dir_, {sid});
}

// The limit is the time allowed without progress; the whole wait may last four times as long, 120
// s for the default of 30 s.
void EnginePair::wait_connected(std::chrono::milliseconds limit) {
  auto connected = [](Engine& e, const std::string& other) {
    auto c = e.get("/rest/system/connections");
    if (!c) return false;
    auto& conns = (*c)["connections"];
    // The key is checked first because indexing a missing one would insert null, on which value()
    // throws.
    return conns.contains(other) && conns[other].value("connected", false);
  };
  const auto lid = laptop_->device_id();
  const auto sid = server_->device_id();
  // Progress: both engines alive and the logs still growing (dials, handshakes, index exchange).
  bool ok = wait_with_progress(
      [&] {
        // An engine that has ended stops the wait at once; the check afterwards turns this into
        // the exception.
        if (!laptop_->running() || !server_->running()) return true;
        return connected(*laptop_, sid) && connected(*server_, lid);
      },
      [&] { return laptop_->output().size() + server_->output().size(); }, limit, limit * 4);
  if (!ok || !laptop_->running() || !server_->running())
    throw std::runtime_error(fmt::format("engines did not connect ({}):\n--- laptop engine log\n{}\n--- server engine log\n{}",
                                         !laptop_->running() || !server_->running() ? "an engine ended" : "no progress",
                                         tail(laptop_->output()), tail(server_->output())));
}

void EnginePair::wait_idle(const std::string& folder_id, std::chrono::milliseconds limit) {
  auto settled = [&] {
    auto a = laptop_->get("/rest/db/status?folder=" + syncthing::enc(folder_id));
    auto b = server_->get("/rest/db/status?folder=" + syncthing::enc(folder_id));
    if (!a || !b) return false;
    auto idle = [](const json& s) {
      // The defaults lean towards waiting: a record without "state" or "needTotalItems" is not
      // idle. A missing "pullErrors" counts as no errors.
      return s.value("state", "") == "idle" && s.value("needTotalItems", 1) == 0 &&
             s.value("pullErrors", 0) == 0;
    };
    if (!idle(*a) || !idle(*b)) return false;
    // The two defaults differ, -1 and -2, so a field missing on both sides does not pass as equal.
    for (const char* k : {"globalFiles", "globalDirectories", "globalDeleted", "globalBytes", "localFiles",
                          "localBytes"})
      if ((*a).value(k, -1) != (*b).value(k, -2)) return false;
    // Each side must also know that the other is complete.
    auto ca = laptop_->get("/rest/db/completion?folder=" + syncthing::enc(folder_id) + "&device=" + server_->device_id());
    auto cb = server_->get("/rest/db/completion?folder=" + syncthing::enc(folder_id) + "&device=" + laptop_->device_id());
    return ca && cb && (*ca).value("completion", 0.0) >= 100.0 && (*cb).value("completion", 0.0) >= 100.0;
  };
  // Serves both as the progress value and as text for the exception. A failed request contributes
  // its error message, so a change there counts as progress too.
  auto status_text = [&] {
    auto a = laptop_->get("/rest/db/status?folder=" + syncthing::enc(folder_id));
    auto b = server_->get("/rest/db/status?folder=" + syncthing::enc(folder_id));
    return (a ? a->dump() : a.error()) + "\n" + (b ? b->dump() : b.error());
  };
  // Progress: the two folder status records still changing.
  if (!wait_with_progress(settled, status_text, limit, limit * 4))
    throw std::runtime_error(fmt::format("folder {} did not settle:\n{}\n--- laptop engine log\n{}\n--- server engine log\n{}",
                                         folder_id, status_text(), tail(laptop_->output()), tail(server_->output())));
}

// One after the other: the server's scan begins only when the laptop's has finished, and is
// skipped if that one throws.
void EnginePair::scan(const std::string& folder_id) {
  laptop_->scan(folder_id);
  server_->scan(folder_id);
}

}  // namespace cav::test
