// Idle cost of the status monitor and the event loop: with a connected, idle engine pair, the back
// end's CPU time and its engine requests per minute. The back end talks to the laptop engine
// through a counting proxy on 127.0.0.1, so every request it makes is seen.
//
//   monitor_idle [SECONDS=60]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;

namespace {

// Forwards TCP connections to `upstream` and counts the HTTP requests sent through it, by path
// (query stripped).
class CountingProxy {
 public:
  // The address is zero-initialised, so bind gets port 0 and the kernel picks a free one, which
  // getsockname then reads back. The accept thread starts last, once the socket is listening and
  // port_ is set.
  explicit CountingProxy(std::uint16_t upstream) : upstream_(upstream) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("proxy: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CountingProxy() {
    // The flag alone would not end accept_loop, which normally sits blocked in accept. Shutting
    // the listening socket down makes that call fail on Linux, and the loop returns.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor has been joined, nothing can add to fds_ or pumps_ while they are walked
    // below. The join comes before taking mu_ because accept_loop may need that mutex to finish
    // registering a connection.
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.detach();
  }
  std::uint16_t port() const { return port_; }
  // Clears the tallies only. Open connections keep running, so a client that reuses one is still
  // counted afterwards.
  void reset() {
    std::lock_guard lk(mu_);
    counts_.clear();
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lk(mu_);
    return counts_;
  }

 private:
  // Each accepted client gets its own upstream connection and two pump threads, one per direction.
  // Only the client-to-engine pump is told to look for requests.
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      // When the engine cannot be reached, the client just sees its connection closed, and the
      // loop goes on to the next one.
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(c);
      fds_.push_back(u);
      pumps_.emplace_back([this, c, u] { pump(c, u, true); });
      pumps_.emplace_back([this, c, u] { pump(u, c, false); });
    }
  }
  // Copies bytes one way until end of stream or an error, then passes the end on by shutting down
  // the write side of the other socket. With requests set it also keeps a copy in buf to find the
  // request heads, which can be split over several reads or arrive several to a chunk.
  void pump(int from, int to, bool requests) {
    std::string buf;
    std::size_t skip = 0;  // body bytes of the current request still to pass
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      // Data is forwarded before it is parsed, so counting never changes what the engine receives.
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // by default end the whole benchmark.
      if (::send(to, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      if (!requests) continue;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        // Body bytes are dropped so that their content is not taken for a request head. With 5000
        // bytes to skip and 1200 buffered, the buffer is emptied, 3800 remain, and the loop waits
        // for the next chunk.
        if (skip) {
          const auto k = std::min(skip, buf.size());
          buf.erase(0, k);
          skip -= k;
          if (skip) break;
        }
        const auto end = buf.find("\r\n\r\n");
        // An incomplete head stays in buf and is searched again when more bytes have arrived.
        if (end == std::string::npos) break;
        const std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        // The two spaces of the request line enclose the target. "GET /rest/db/need?folder=x
        // HTTP/1.1" is counted as "GET /rest/db/need"; without a question mark find gives npos and
        // the whole target is kept.
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        target = head.substr(0, sp1) + " " + target.substr(0, target.find('?'));
        // 16 is the length of "Content-Length: ", so the conversion starts at the first digit and
        // stops at the carriage return. Without the header skip stays 0 and the next byte begins a
        // new head.
        if (auto cl = head.find("Content-Length: "); cl != std::string::npos)
          skip = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
        std::lock_guard lk(mu_);
        ++counts_[target];
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards fds_, pumps_ and counts_, which the accept thread, the pumps and the caller's thread
  // share.
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::map<std::string, int> counts_;
};

// Adds user and system time over all threads of this process, so only the difference between two
// calls measures an interval.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  test::EngineOptions laptop_options;
  laptop_options.name = "laptop";
  test::EngineOptions server_options;
  server_options.name = "server";
  test::EnginePair pair("cav-folder", laptop_options, server_options);
  pair.wait_connected();
  pair.wait_idle();

  CountingProxy proxy(pair.laptop().gui_port());
  test::TempDir backend_home;
  // The back end gets a home of its own that pairs the laptop engine's key with the proxy's port.
  // Both files must be written before load_or_init_creds runs on that home, since they are what
  // steers its requests through the proxy.
  if (!syncthing::write_private(backend_home.path() / ".apikey", pair.laptop().api_key()) ||
      !syncthing::write_private(backend_home.path() / ".gui-port", std::to_string(proxy.port()))) {
    fmt::print(stderr, "cannot write credentials\n");
    return 1;
  }

  test::FakeApp fa;
  auto st = syncthing::SyncthingManager::create(backend_home.path());
  if (!st->load_or_init_creds()) return 1;
  fa.app->manage(st);
  auto mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  monitor::spawn_event_loop(*fa.app);

  // Let the loop catch up with the pair's start-up events before measuring.
  std::this_thread::sleep_for(20s);
  const auto state = mon->snapshot().state;
  // The tallies are cleared and the event and CPU baselines taken only after the warm-up, so
  // start-up work stays out of the result.
  proxy.reset();
  const auto overviews0 = fa.platform.events_named("sync:overview").size();
  const auto changes0 = fa.platform.events_named("sync:changed").size();
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  // The measured time is used rather than the requested seconds, because a sleep may overrun.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto counts = proxy.counts();
  const auto overviews = fa.platform.events_named("sync:overview").size() - overviews0;
  const auto changes = fa.platform.events_named("sync:changed").size() - changes0;

  int total = 0;
  for (const auto& [k, v] : counts) total += v;
  // Scales a count to a minute: over 30 s the factor is 2, so 12 requests are shown as 24 per
  // minute.
  const double per_min = 60.0 / wall;
  fmt::print("monitor idle cost over {:.1f} s (connected idle engine pair, overview state {})\n", wall, state);
  fmt::print("  back-end CPU time: {:.3f} s ({:.3f}% of one core; the counting proxy included)\n", cpu,
             100.0 * cpu / wall);
  fmt::print("  engine requests: {} ({:.1f} per minute)\n", total, total * per_min);
  for (const auto& [k, v] : counts) fmt::print("    {:<40} {:>5} ({:.1f}/min)\n", k, v, v * per_min);
  fmt::print("  sync:overview emitted: {} ({:.1f}/min); sync:changed emitted: {}\n", overviews, overviews * per_min,
             changes);
  st->stop();
  return 0;
}
