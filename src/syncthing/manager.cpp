#include "syncthing/manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/log.hpp"
#include "syncthing/http.hpp"
#include "syncthing/process.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

// ---- the sidecar process this application spawned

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

namespace {

std::string os_error(int e) { return std::strerror(e); }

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

// Unicode white space, for trimming the credential files.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strict UTF-8 decoding into code points with their byte offsets; false for malformed text.
bool decode_utf8(std::string_view s, std::vector<std::pair<char32_t, size_t>>& out) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.emplace_back(cp, i);
    i += len;
  }
  return true;
}

}  // namespace

// ---- free helpers

Err not_started() { return err(std::string(kUnreachable) + ": not started", ErrCode::unreachable); }

std::string enc(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("pick free port: " + os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return err("pick free port: " + os_error(e));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error(e));
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

Status write_private(const fs::path& path, std::string_view contents) {
  auto fail = [&](int e) { return err(fmt::format("write {}: {}", path.string(), os_error(e))); };
  // Created owner-only from the start, so the secret is never readable by others, not even briefly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  (void)::fchmod(fd, 0600);  // an existing file keeps its old mode otherwise; a failure is ignored
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return ok();
}

std::string gen_api_key() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe can be made
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(40);
  for (int i = 0; i < 40; ++i) key += hex[randombytes_random() >> 28];
  return key;
}

std::optional<std::string> read_credential(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // unreadable (a directory, for instance) counts as absent
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::pair<char32_t, size_t>> cps;
  if (!decode_utf8(raw, cps)) return std::nullopt;
  size_t b = 0;
  while (b < cps.size() && cps[b].first == 0xFEFF) ++b;
  while (b < cps.size() && is_space(cps[b].first)) ++b;
  size_t e = cps.size();
  while (e > b && is_space(cps[e - 1].first)) --e;
  if (b == e) return std::string();
  size_t from = cps[b].second;
  size_t to = e < cps.size() ? cps[e].second : raw.size();
  return raw.substr(from, to - from);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// ---- construction and accessors

SyncthingManager::SyncthingManager(fs::path home) : home_(std::move(home)), http_(std::make_shared<HttpClient>()) {}

std::shared_ptr<SyncthingManager> SyncthingManager::create(fs::path home) {
  return std::shared_ptr<SyncthingManager>(new SyncthingManager(std::move(home)));
}

SyncthingManager::~SyncthingManager() = default;

std::string SyncthingManager::api_key() const {
  std::lock_guard lk(key_mu_);
  return api_key_;
}

std::uint16_t SyncthingManager::gui_port() const {
  std::lock_guard lk(port_mu_);
  return gui_port_;
}

std::string SyncthingManager::base_url() const { return fmt::format("http://127.0.0.1:{}", gui_port()); }

Result<std::string> SyncthingManager::gui_url() const {
  auto p = gui_port();
  if (p == 0) return err(std::string(kNotRunning));
  return fmt::format("http://127.0.0.1:{}", p);
}

bool SyncthingManager::has_child() const {
  std::lock_guard lk(child_mu_);
  return child_ != nullptr;
}

void SyncthingManager::set_event_loop_starter(std::function<void(App&)> starter) {
  std::lock_guard lk(cfg_mu_);
  event_loop_starter_ = std::move(starter);
}

void SyncthingManager::set_sidecar(fs::path executable) {
  std::lock_guard lk(cfg_mu_);
  sidecar_ = std::move(executable);
}

void SyncthingManager::set_timing(const Timing& t) {
  std::lock_guard lk(cfg_mu_);
  timing_ = t;
}

Timing SyncthingManager::timing() const {
  std::lock_guard lk(cfg_mu_);
  return timing_;
}

// ---- REST client

std::chrono::milliseconds SyncthingManager::timeout_for(std::string_view path) const {
  auto t = timing();
  return path.substr(0, 12) == "/rest/events" ? t.events_timeout : t.request_timeout;
}

Task<Result<json>> SyncthingManager::request(std::string method, std::string path, std::optional<json> body,
                                             std::chrono::milliseconds timeout) {
  if (gui_port() == 0) co_return not_started();
  HttpRequest r;
  r.method = std::move(method);
  r.url = base_url() + path;
  r.headers.emplace_back("X-API-Key", api_key());
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body->dump();
  }
  r.timeout = timeout;
  r.read_error_body = false;
  auto out = co_await http_->perform(std::move(r));
  switch (out.stage) {
    case HttpOutcome::Stage::no_response:
      co_return err(std::string(kUnreachable) + ": " + out.error, ErrCode::unreachable);
    case HttpOutcome::Stage::body_failed:
      if (out.status < 200 || out.status > 299) break;
      co_return err(out.error);
    case HttpOutcome::Stage::done:
      break;
  }
  if (out.status < 200 || out.status > 299)
    co_return err(fmt::format("syncthing returned {} {}", out.status, reason_phrase(out.status)),
                  out.status == 404 ? ErrCode::not_found : ErrCode::engine_refused);
  std::string text = decode_body(out.body, out.content_type);
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return json(nullptr);
  try {
    co_return json::parse(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." without the tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    co_return err("parse syncthing response: " + what);
  }
}

Task<Result<json>> SyncthingManager::send_once(std::string method, std::string path, std::optional<json> body) {
  auto timeout = timeout_for(path);
  co_return co_await request(std::move(method), std::move(path), std::move(body), timeout);
}

Task<Result<json>> SyncthingManager::send(std::string method, std::string path, std::optional<json> body) {
  auto first = co_await send_once(method, path, body);
  if (first.ok() || first.code() != ErrCode::unreachable) co_return first;
  auto revived = co_await revive();
  if (!revived) co_return revived.take_err();
  co_return co_await send_once(std::move(method), std::move(path), std::move(body));
}

Task<Result<json>> SyncthingManager::peek(std::string path) {
  if (gui_port() == 0) co_return not_started();
  co_return co_await send_once("GET", std::move(path));
}

Task<Status> SyncthingManager::ping() {
  auto r = co_await send_once("GET", "/rest/system/ping");
  if (!r) co_return r.take_err();
  co_return ok();
}

Task<Status> SyncthingManager::revive() {
  auto revive_guard = co_await revive_lock_.lock();
  // Starting is also serialised with ensure_running, so a revive never races a start.
  auto start_guard = co_await start_lock_.lock();
  // A stop the app asked for holds until something asks for the engine again.
  if (held_.load()) co_return not_started();
  auto pinged = gui_port();
  if (co_await ping()) co_return ok();
  log::warn(log::kSyncthing, "syncthing is not answering; restarting the sidecar");
  App* app = app_.load();
  if (!app) co_return err(std::string(kNeverStarted));
  auto started = co_await start_locked(*app, pinged);
  start_guard.release();
  if (!started) co_return started;
  co_await apply_options();
  co_return ok();
}

// ---- credentials

Status SyncthingManager::load_or_init_creds() {
  std::error_code ec;
  fs::create_directories(home_, ec);
  if (ec) return err("create home dir: " + ec.message());
  {
    std::lock_guard lk(key_mu_);
    if (api_key_.empty()) {
      auto stored = read_credential(home_ / ".apikey");
      if (stored && !stored->empty()) {
        api_key_ = *stored;
      } else {
        auto key = gen_api_key();
        auto w = write_private(home_ / ".apikey", key);
        if (!w) return w;
        api_key_ = std::move(key);
      }
    }
  }
  std::lock_guard lk(port_mu_);
  if (gui_port_ == 0) {
    if (auto text = read_credential(home_ / ".gui-port"))
      if (auto p = parse_port(*text)) gui_port_ = *p;
  }
  return ok();
}

// ---- sidecar

Result<fs::path> SyncthingManager::resolve_sidecar() const {
  fs::path exe;
  {
    std::lock_guard lk(cfg_mu_);
    if (sidecar_) exe = *sidecar_;
  }
  if (exe.empty()) {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("resolve syncthing sidecar: " + ec.message());
    exe = self.parent_path() / "syncthing";
  }
  if (::access(exe.c_str(), X_OK) != 0) return err(fmt::format("resolve syncthing sidecar: {}: {}", exe.string(), os_error(errno)));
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
  so.env_set = {{"STGUIAPIKEY", api_key()}, {"STNOUPGRADE", "1"}, {"STNODEFAULTFOLDER", "1"}};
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

Task<void> SyncthingManager::stop() {
  hold_stopped();
  auto child = take_child();
  confirmed_port_.store(0);
  {
    std::lock_guard lk(port_mu_);
    gui_port_ = 0;
  }
  if (child) {
    child->close_stdin();
    // SIGTERM reaches the engine through its monitor; a hung engine gets SIGKILL after the grace.
    co_await proc::terminate_tree_async(child->pid, timing().stop_grace);
    forget_pid_file();
  }
}

void SyncthingManager::stop_blocking() {
  hold_stopped();
  auto child = take_child();
  confirmed_port_.store(0);
  {
    std::lock_guard lk(port_mu_);
    gui_port_ = 0;
  }
  if (child) {
    child->close_stdin();
    proc::terminate_tree(child->pid, timing().stop_grace);
    forget_pid_file();
  }
}

// ---- engine options

namespace {

// (Built outside the coroutines: GCC mishandles braced JSON initialisers inside them.)
json options_body() {
  return json{{"autoUpgradeIntervalH", 0},
              {"globalAnnounceEnabled", false},
              {"localAnnounceEnabled", false},
              {"natEnabled", false},
              {"relaysEnabled", false}};
}
json watcher_delay_body() { return json{{"fsWatcherDelayS", 1}}; }
json not_introducer_body() { return json{{"introducer", false}}; }

}  // namespace

Task<void> SyncthingManager::apply_options() {
  auto r = co_await send_once("PATCH", "/rest/config/options", options_body());
  if (!r) log::warn(log::kSyncthing, "could not apply syncthing options: {}", r.error());

  co_await forget_introduced_devices();

  auto folders = co_await send_once("GET", "/rest/config/folders");
  if (!folders || !folders->is_array()) co_return;
  for (const auto& f : *folders) {
    if (!f.is_object() || !f.contains("id") || !f["id"].is_string()) continue;
    const auto& delay = f.contains("fsWatcherDelayS") ? f["fsWatcherDelayS"] : json();
    bool is_one = (delay.is_number_unsigned() || delay.is_number_integer()) && delay.get<std::int64_t>() == 1;
    if (is_one) continue;
    (void)co_await send_once("PATCH", "/rest/config/folders/" + enc(f["id"].get<std::string>()),
                             watcher_delay_body());
  }
}

Task<void> SyncthingManager::forget_introduced_devices() {
  auto devices = co_await send_once("GET", "/rest/config/devices");
  if (!devices || !devices->is_array()) co_return;
  auto id_of = [](const json& d) -> std::optional<std::string> {
    if (!d.is_object() || !d.contains("deviceID") || !d["deviceID"].is_string()) return std::nullopt;
    return d["deviceID"].get<std::string>();
  };
  for (const auto& d : *devices) {
    auto id = id_of(d);
    if (!id || !d.contains("introducer") || d["introducer"] != json(true)) continue;
    auto r = co_await send_once("PATCH", "/rest/config/devices/" + enc(*id), not_introducer_body());
    if (!r) {
      log::warn(log::kSyncthing, "could not stop introductions: {}", r.error());
      co_return;
    }
  }
  for (const auto& d : *devices) {
    auto id = id_of(d);
    if (!id || !d.contains("introducedBy") || !d["introducedBy"].is_string() ||
        d["introducedBy"].get<std::string>().empty())
      continue;
    (void)co_await send_once("DELETE", "/rest/config/devices/" + enc(*id));
  }
}

}  // namespace cav::syncthing
