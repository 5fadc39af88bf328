// The two credentials shared with the engine (API key, GUI port) and their files in its home.
#include "syncthing/manager.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "helpers/helpers.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

namespace {

// Unicode white space, for trimming the credential files.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port, and getsockname then reads that choice
// back into the same struct. The socket is closed before returning, so the port should be put to
// use soon.
Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("pick free port: " + helpers::os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return err("pick free port: " + helpers::os_error(e));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return err(helpers::os_error(e));
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

Status write_private(const fs::path& path, std::string_view contents) {
  // Created owner-only under a temporary name and renamed over the old file: the secret is never
  // readable by others, and a crash never leaves half a key.
  return helpers::write_private_atomic(path, contents);
}

std::string gen_api_key() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe can be made
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  key.reserve(40);
  // The shift keeps the top 4 of 32 random bits, so the index stays within 0 to 15: 0xA3000000 >>
  // 28 is 10, which gives 'a'.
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
  // Each entry pairs a code point with its byte offset in `raw`, so trimming counts characters
  // while the final cut is made in bytes.
  std::vector<std::pair<char32_t, size_t>> cps;
  if (!helpers::decode_utf8(raw, cps)) return std::nullopt;
  size_t b = 0;
  while (b < cps.size() && cps[b].first == 0xFEFF) ++b;
  while (b < cps.size() && is_space(cps[b].first)) ++b;
  size_t e = cps.size();
  while (e > b && is_space(cps[e - 1].first)) --e;
  // A file holding nothing but white space gives an empty string, not nullopt; load_or_init_creds
  // treats both as "no key".
  if (b == e) return std::string();
  size_t from = cps[b].second;
  // The end is the offset of the first trimmed character, or the end of the file. For a byte-order
  // mark followed by "ab\n", the offsets are 0, 3, 4 and 5, so bytes 3 up to 5 remain: "ab".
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
    // Checked after each digit, so `v` never exceeds 655359 and cannot wrap, however long the text
    // is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// ---- credentials

Status SyncthingManager::load_or_init_creds() {
  std::error_code ec;
  fs::create_directories(home_, ec);
  if (ec) return err("create home dir: " + ec.message());
  {
    // Held across the read, the generation and the write, so that overlapping calls on this
    // manager cannot each make a different key.
    std::lock_guard lk(key_mu_);
    if (api_key_.empty()) {
      auto stored = read_credential(home_ / ".apikey");
      if (stored && !stored->empty()) {
        api_key_ = *stored;
      } else {
        auto key = gen_api_key();
        // The key reaches the disk before it is kept in memory; after a failed write api_key_
        // stays empty and the next call tries again.
        auto w = write_private(home_ / ".apikey", key);
        if (!w) return w;
        api_key_ = std::move(key);
      }
    }
  }
  std::lock_guard lk(port_mu_);
  // A port already in memory wins over the file. A missing or malformed file leaves 0, and the
  // call still succeeds.
  if (gui_port_ == 0) {
    if (auto text = read_credential(home_ / ".gui-port"))
      if (auto p = parse_port(*text)) gui_port_ = *p;
  }
  return ok();
}

}  // namespace cav::syncthing
