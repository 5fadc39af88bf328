#include "browse/import.hpp"

#include "helpers/helpers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <exception>
#include <system_error>

#include "archive/archived.hpp"
#include "browse/moves.hpp"
#include "browse/paths.hpp"
#include "host/log.hpp"
#include "monitor/monitor.hpp"

namespace cav::browse {

namespace fs = std::filesystem;

namespace {

std::string describe(int e) { return std::error_code(e, std::generic_category()).message(); }

// The engine skips files named ".syncthing.*.tmp" when it scans: its own download temporaries.
std::string temp_name() {
  unsigned char r[8] = {};
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    const auto t = static_cast<unsigned long long>(::getpid()) ^
                   static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof r; ++i) r[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  std::string hex;
  for (unsigned char c : r) hex += fmt::format("{:02x}", c);
  return ".syncthing.cavendrel-import-" + hex + ".tmp";
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Copies `src` into a new temporary file in `dir` and flushes it. Returns the temporary path, or
// the errno of the first failure (nothing is left behind then).
Result<fs::path> copy_to_temp(const fs::path& src, const fs::path& dir, int& e) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    e = errno;
    return err("open");
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    e = errno;
    return err("stat");
  }
  fs::path tmp;
  Fd out(-1);
  for (int attempt = 0; attempt < 16 && out.fd < 0; ++attempt) {
    tmp = dir / temp_name();
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) {
    e = errno;
    return err("create");
  }
  auto fail = [&](int err_no) -> Result<fs::path> {
    e = err_no;
    ::close(out.release());
    ::unlink(tmp.c_str());
    return err("copy");
  };

  static constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out.fd, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      p += w;
      n -= w;
    }
  }
  if (::fchmod(out.fd, st.st_mode & 0777) != 0) return fail(errno);
  if (::fsync(out.fd) != 0) return fail(errno);
  if (::close(out.release()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    return err("close");
  }
  return tmp;
}

bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}


}  // namespace

Result<std::vector<std::string>> import_into(const fs::path& target, const std::vector<std::string>& sources) {
  std::vector<std::string> created;
  for (const auto& source : sources) {
    if (!is_regular(source)) continue;
    const std::string name = fs::path(source).filename().string();
    if (name.empty()) continue;

    int e = 0;
    auto tmp = copy_to_temp(source, target, e);
    if (!tmp.ok()) return err(fmt::format("No s'ha pogut copiar {}: {}", name, describe(e)));

    // The free name, as the moves choose it; a name taken between the test and the rename (or a
    // dangling link, which the test counts as free) moves on to the next number.
    fs::path dest;
    for (unsigned n = 1;; ++n) {
      fs::path candidate = target / (n == 1 ? name : numbered_name(name, n));
      if (exists_following(candidate)) continue;
      if (rename_noreplace(*tmp, candidate, e)) {
        dest = std::move(candidate);
        break;
      }
      if (e != EEXIST) {
        ::unlink(tmp->c_str());
        return err(fmt::format("No s'ha pogut copiar {}: {}", name, describe(e)));
      }
    }
    helpers::fsync_directory(target);
    created.push_back(dest.filename().string());
  }
  log::info(log::kBrowse, "import: {} file(s)", created.size());
  return created;
}

Task<Result<std::vector<std::string>>> import_files(App& app, ArchiveLock& lock, std::string into,
                                                    std::vector<std::string> sources) {
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) co_return err(kNoEngine);
  auto info = co_await monitor::folder_info_ready(*st);
  if (!info.ok()) co_return info.take_err();
  if (!info->has_value()) co_return err(monitor::kNoFolder);
  const fs::path root = (*info)->path;

  auto target = resolve(root, into);
  if (!target.ok()) co_return target.take_err();
  struct stat s {};
  if (::stat(target->c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) co_return err(kNotAFolder);
  auto archived = co_await archive::read_archived(st, &lock, (*info)->id);
  if (!archived.ok()) co_return archived.take_err();
  if (in_archived_folder(root, *target, archived->folders)) co_return err(kArchivedTarget);

  // The job lives in this frame, which outlives the pooled call; the closure only points to it
  // (a closure that owns strings or vectors is destroyed twice by this compiler's coroutines).
  struct Job {
    fs::path dir;
    std::vector<std::string> sources;
  } job{*target, std::move(sources)};
  const Job* j = &job;
  try {
    co_return co_await app.runtime().blocking([j] { return import_into(j->dir, j->sources); });
  } catch (...) {
    co_return err(Runtime::describe(std::current_exception()));
  }
}

}  // namespace cav::browse
