#include "archive/verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "archive/block/block.hpp"
#include "helpers/helpers.hpp"
#include "archive/shortcut.hpp"
#include "host/log.hpp"

namespace cav::archive {

namespace fs = std::filesystem;
using json = cav::Json;

namespace {

// A signed decimal integer with an optional leading "+" or "-", filling the whole text.
std::optional<std::int64_t> int64_of(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Stamp {
  __int128 seconds;
  std::int64_t nanos;  // fraction of the second
};

__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<Stamp> parse_stamp(std::string_view text) {
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = helpers::split(text.substr(0, t), '-');
  std::string_view time = text.substr(t + 1);
  if (date.size() < 3) return std::nullopt;
  auto year = int64_of(date[0]), month = int64_of(date[1]), day = int64_of(date[2]);
  if (!year || !month || !day) return std::nullopt;

  size_t z = time.find_last_of("+-Z");
  if (z == std::string_view::npos) return std::nullopt;
  std::string_view clock = time.substr(0, z), zone = time.substr(z);

  auto parts = helpers::split(clock, ':');
  if (parts.size() < 3) return std::nullopt;
  auto hour = int64_of(parts[0]), minute = int64_of(parts[1]);
  if (!hour || !minute) return std::nullopt;
  std::string_view secs = parts[2];
  size_t dot = secs.find('.');
  auto whole = int64_of(secs.substr(0, dot));
  if (!whole) return std::nullopt;
  std::string frac = dot == std::string_view::npos ? std::string("0") : std::string(secs.substr(dot + 1));
  if (frac.size() < 9) frac.append(9 - frac.size(), '0');
  auto nanos = int64_of(std::string_view(frac).substr(0, 9));
  if (!nanos) return std::nullopt;

  __int128 offset = 0;
  if (zone != "Z") {
    __int128 sign = zone[0] == '-' ? -1 : 1;
    std::string_view rest = zone.substr(1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto oh = int64_of(rest.substr(0, colon)), om = int64_of(rest.substr(colon + 1));
    if (!oh || !om) return std::nullopt;
    offset = sign * ((__int128)*oh * 60 + *om) * 60;
  }

  __int128 y = *month <= 2 ? (__int128)*year - 1 : (__int128)*year;
  __int128 era = floor_div(y, 400);
  __int128 yoe = y - era * 400;
  __int128 mp = *month >= 3 ? (__int128)*month - 3 : (__int128)*month + 9;
  __int128 days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + (153 * mp + 2) / 5 + *day;
  __int128 seconds = days * 86400 - (__int128)62162121600LL + (__int128)*hour * 3600 +
                     (__int128)*minute * 60 + *whole - offset;
  return Stamp{seconds, *nanos};
}

// Walks the directory open at `fd` (owned), whose path is `dir` and whose path relative to the
// root is `raw` (empty for the root itself).
Status walk_fd(int fd, const fs::path& dir, const std::string& raw, std::vector<Walked>& out) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return err(fmt::format("read {}: {}", dir.string(), std::strerror(e)));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return err(helpers::os_error(dir.string(), errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / std::string(name);
    struct stat st{};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return err(helpers::os_error(path.string(), errno));
    std::string child_raw = raw.empty() ? std::string(name) : raw + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      int cfd = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) return err(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
      auto s = walk_fd(cfd, path, child_raw, out);
      if (!s) return s;
      continue;
    }
    Walked w;
    // "/" is the only separator: a backslash is part of a name, as the engine and the disk have it.
    w.rel = helpers::nfc(child_raw);
    w.raw = std::move(child_raw);
    w.path = std::move(path);
    w.kind = S_ISREG(st.st_mode) ? Kind::file : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
    w.size = static_cast<std::uint64_t>(st.st_size);
    w.modified = st.st_mtim;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    out.push_back(std::move(w));
  }
  return ok();
}

}  // namespace

std::optional<__int128> parse_ms(std::string_view text) {
  auto s = parse_stamp(text);
  if (!s) return std::nullopt;
  return s->seconds * 1000 + s->nanos / 1000000;
}

std::optional<__int128> parse_ns(std::string_view text) {
  auto s = parse_stamp(text);
  if (!s) return std::nullopt;
  return s->seconds * 1000000000 + s->nanos;
}

__int128 disk_ns(const timespec& t) { return (__int128)t.tv_sec * 1000000000 + t.tv_nsec; }

__int128 disk_ms(const timespec& t) {
  __int128 ns = disk_ns(t);
  return ns >= 0 ? ns / 1000000 : -((-ns) / 1000000);
}

Status walk(const fs::path& root, const fs::path& dir, std::vector<Walked>& out) {
  // The path of `dir` relative to the root, component by component.
  auto r = root.begin(), d = dir.begin();
  for (; r != root.end(); ++r, ++d) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (d == dir.end() || *r != *d) return err("prefix not found");
  }
  std::string raw;
  for (; d != dir.end(); ++d) {
    if (d->empty() || *d == ".") continue;
    if (!raw.empty()) raw += '/';
    raw += d->string();
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("read {}: {}", dir.string(), std::strerror(errno)));
  return walk_fd(fd, dir, raw, out);
}

Status judge(const syncthing::FileInfo& record, std::uint64_t size, const timespec& modified,
             std::chrono::seconds window) {
  const syncthing::FileSide& local = record.local;
  const syncthing::FileSide& global = record.global;
  if (!local.ignored) return err("not ignored");
  if (global.deleted != false) return err("the server has no valid copy");
  if (global.ignored || global.invalid) return err("the server has no valid copy");
  if (global.size != size) return err("size differs from the server's");
  auto server_ns = global.modified ? parse_ns(*global.modified) : std::nullopt;
  if (!server_ns) return err("unreadable date");
  // Within the folder's own window, as the engine itself compares: exact (to the nanosecond) when
  // the window is 0, so a same-size edit a moment after the server's copy was taken never passes
  // for that copy; a volume that keeps coarse times gets the tolerance it was configured with.
  __int128 diff = *server_ns - disk_ns(modified);
  if (diff < 0) diff = -diff;
  if (diff > (__int128)window.count() * 1000000000) return err("date differs from the server's");
  // The version this computer last scanned must be the very version the server holds; an edit
  // the engine saw but the server has not taken gives another version.
  if (!local.version || !local.version->is_array() || local.version->empty() || local.version != global.version)
    return err("version differs from the server's");
  return ok();
}

Task<Result<std::vector<Checked>>> verify(const Ctx& ctx, fs::path root, fs::path dir, std::string path) {
  if (auto s = co_await ctx.scan(path); !s) co_return err("scan: " + s.error());
  std::vector<Walked> walked;
  if (auto s = walk(root, dir, walked); !s) co_return s.take_err();

  std::vector<Checked> out;
  out.reserve(walked.size());
  std::uint64_t confirmed = 0;
  const std::string file_query = "/rest/db/file?folder=" + enc(ctx.folder_id) + "&file=";
  for (auto& w : walked) {
    Checked c;
    c.name = std::string(helpers::last_segment(w.rel));
    c.path = std::move(w.path);
    c.raw = std::move(w.raw);
    c.modified = w.modified;
    c.size = w.size;
    c.dev = w.dev;
    c.ino = w.ino;
    // A link holds no document: the engine records it with a fixed size and time, so it could
    // never be proven and would hold the folder back for ever. It stays where it is. Other
    // special files (pipes, sockets) are never proven either; they stay and count as left.
    c.link = w.kind == Kind::link;
    if (c.link || w.kind != Kind::file || is_ours_or_clutter(c.name)) {
      out.push_back(std::move(c));
      continue;
    }
    auto rec = co_await ctx.get(file_query + enc(w.rel));
    if (!rec) {
      if (rec.code() == ErrCode::not_found) {
        out.push_back(std::move(c));
        continue;
      }
      co_return err("file check: " + rec.error());
    }
    auto record = syncthing::read_file_info(*rec);
    if (!record) co_return err("file check: " + record.error());
    if (auto j = judge(*record, c.size, c.modified, ctx.mod_time_window); !j) co_return err("a file did not verify: " + j.error());
    c.confirmed = true;
    ++confirmed;
    out.push_back(std::move(c));
  }
  auto needs = co_await ctx.server_needs_under(path);
  if (!needs) co_return needs.take_err();
  if (*needs) co_return err("changes still to upload");
  log::info(log::kArchive, "archive: {} file(s) confirmed ignored and on the server", confirmed);
  co_return out;
}

}  // namespace cav::archive
