/*
 * Frees one folder in a fixed order: resolve it, have the engine scan it and check for pending
 * uploads, write its pattern, verify the files, delete the confirmed ones, prune empty directories
 * and leave a shortcut. `free_one` drives this, and each early exit reports through `waiting` or
 * as already freed. The caller's `patterns` vector carries the block's state from one target to
 * the next. Disk changes work relative to open directory descriptors, so a path swapped for a link
 * in the meantime is not followed.
 */
#include "archive/free.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "archive/block/block.hpp"
#include "archive/shortcut.hpp"
#include "helpers/helpers.hpp"
#include "syncthing/answers.hpp"
#include "host/log.hpp"

namespace cav::archive {

namespace fs = std::filesystem;

namespace {

// The pointer is not owned: the hooks object must outlive its use here, until another pointer or
// null is stored.
std::atomic<TestHooks*> g_hooks{nullptr};

// Sole owner of one descriptor, with -1 for none. Declaring the move operations removes the copy
// operations, so a descriptor cannot be closed twice through two owners.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens `rel` (a relative path) beneath the directory `dirfd`: no component may be a link and
// nothing may lead above `dirfd`.
Fd open_beneath(int dirfd, const std::string& rel, std::uint64_t flags) {
  // Starts zeroed because the kernel refuses a `mode` other than zero when no file is being
  // created.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Takes over `fd`: the directory stream closes it at the end, and the failure branch closes it by
// hand. Children are pruned before their parent is tried, so a chain of empty directories a/b/c
// disappears as c, then b, then a.
void prune_fd(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are gathered first and removed afterwards, so the directory does not change while
  // `readdir` is still going through it.
  std::vector<std::string> dirs;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) dirs.emplace_back(name);
  }
  for (const auto& name : dirs) {
    // `O_NOFOLLOW` matters even after the type check above: a directory replaced by a link since
    // then fails to open instead of being entered.
    int cfd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd >= 0) prune_fd(cfd);
    // Fails while the directory still holds something; that is the point.
    (void)::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

// Compares whole path components, so "/data/sync2" is not inside "/data/sync" as a plain text
// prefix would suggest. The root itself is not inside either, because something must remain after
// it. Both paths have to be canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

}  // namespace

void set_test_hooks(TestHooks* hooks) { g_hooks.store(hooks); }

Result<Located> locate(const fs::path& root, const std::string& clean) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return err("synced folder: " + ec.message());
  fs::path joined = r;
  for (const auto& s : helpers::split(clean, '/')) joined /= s;
  struct stat st{};
  // The unresolved path is returned for every kind of `stat` failure; `free_one` repeats the call
  // and tells a missing folder from an unreadable one.
  if (::stat(joined.c_str(), &st) != 0) return Located{r, joined};
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) return err(ec.message());
  if (!inside(r, resolved)) return err("path leads outside the synced folder");
  return Located{r, resolved};
}

void prune_empty(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) prune_fd(fd);
}

Status make_dirs_beneath(const fs::path& root, const std::string& clean) {
  // `O_PATH` is enough, as the descriptor only serves as the starting point for the next step.
  // Each segment is created and opened relative to the directory opened just before it.
  Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return err(helpers::os_error(root.string(), errno));
  fs::path at = root;
  for (std::string_view piece : helpers::split(clean, '/')) {
    const std::string seg(piece);
    at /= seg;
    // An existing name is accepted, so a path that is partly there gets completed; the open that
    // follows decides whether it really is a directory.
    if (::mkdirat(cur.get(), seg.c_str(), 0777) != 0 && errno != EEXIST) return err(helpers::os_error(at.string(), errno));
    // An existing link of that name (to anywhere) is refused here: nothing is created through it.
    Fd next = open_beneath(cur.get(), seg, O_PATH | O_DIRECTORY);
    if (!next.ok()) return err(helpers::os_error(at.string(), errno));
    cur = std::move(next);
  }
  return ok();
}

Deleted delete_checked(const fs::path& root, const std::vector<Checked>& checked) {
  Deleted d;
  Fd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Saved at once, since later system calls may overwrite `errno` before the loop reports it.
  const int root_errno = errno;
  for (const auto& c : checked) {
    if (!c.confirmed) {
      // Files the server does not know stay and count; links and our own files do not.
      if (!c.link && !is_ours_or_clutter(c.name)) ++d.left;
      continue;
    }
    if (!rootfd.ok()) {
      log::warn(log::kArchive, "archive: cannot delete a file: {}", helpers::os_error(root.string(), root_errno));
      ++d.left;
      continue;
    }
    // "a/b/c.txt" splits into parent "a/b" and name "c.txt"; a file directly in the root, "c.txt",
    // gets the parent ".".
    size_t slash = c.raw.rfind('/');
    std::string parent = slash == std::string::npos ? std::string(".") : c.raw.substr(0, slash);
    std::string name = slash == std::string::npos ? c.raw : c.raw.substr(slash + 1);
    Fd dir = open_beneath(rootfd.get(), parent, O_PATH | O_DIRECTORY);
    struct stat st{};
    // The order of the tests matters: `st` is only meaningful once the open and the `fstatat` have
    // succeeded. Links are not followed, so a link put in the file's place fails the regular-file
    // test and counts as changed.
    bool same = dir.ok() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_dev == c.dev && st.st_ino == c.ino &&
                static_cast<std::uint64_t>(st.st_size) == c.size && same_time(st.st_mtim, c.modified);
    if (!same) {
      log::warn(log::kArchive, "archive: a file changed while the folder was checked; kept");
      ++d.left;
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      log::warn(log::kArchive, "archive: cannot delete a file: {}", helpers::os_error(c.path.string(), errno));
      ++d.left;
      continue;
    }
    ++d.freed;
    log::info(log::kArchive, "archive: deleted {}", c.path.string());
  }
  return d;
}

PathOutcome waiting(const std::string& path, std::string reason) {
  log::info(log::kArchive, "archive: not freed yet ({})", reason);
  return PathOutcome{path, false, std::move(reason)};
}

Task<PathOutcome> free_one(const Ctx& ctx, std::vector<std::string>& patterns,
                           const std::vector<std::string>& user, const Target& target) {
  auto clean = block::clean(target.path);
  if (!clean) co_return waiting(target.path, "not a folder path");
  auto pat = block::pattern(target.path);
  if (!pat) co_return waiting(target.path, "not a folder path");
  auto loc = locate(ctx.root, *clean);
  if (!loc) co_return waiting(target.path, loc.error());
  const fs::path root = loc->root, folder = loc->folder;
  const bool in_block = std::find(patterns.begin(), patterns.end(), *pat) != patterns.end();

  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only a folder that is not there counts as archived already. A folder that is there but
    // cannot be read (permissions, a link loop, an I/O error) still holds files that would stop
    // syncing under the pattern: report it and change nothing.
    const int e = errno;
    if (e != ENOENT && e != ENOTDIR) co_return waiting(target.path, helpers::os_error(folder.string(), e));
    // Missing here: archived already (or never downloaded); keep the engine from bringing it back.
    if (!in_block) {
      // Works on a copy, so a failed write leaves `patterns` as it was.
      auto next = patterns;
      next.push_back(*pat);
      auto w = co_await ctx.write_ignores(compose_with(next, user));
      if (!w) co_return waiting(target.path, "write ignores: " + w.error());
      patterns = std::move(next);
    }
    // Only a deletion made on this computer is undone. A folder deleted elsewhere or never
    // downloaded stays missing, and the target counts as freed even when putting the folder back
    // fails.
    if (co_await ctx.deleted_here(*clean)) {
      auto made = make_dirs_beneath(root, *clean);
      if (made) {
        log::info(log::kArchive, "archive: an archived folder was renamed or deleted here; put it back");
        write_shortcut(folder, target.folder_id);
        (void)co_await ctx.scan(*clean);
      } else {
        log::warn(log::kArchive, "archive: cannot put an archived folder back: {}", made.error());
      }
    }
    co_return PathOutcome{target.path, true, std::nullopt};
  }

  // When the walk fails or finds other files, control falls through to a new verification, which
  // gives files left by an earlier run another chance. The scan and the pattern write are then
  // skipped.
  if (in_block) {
    // Already freed: only our shortcut, system clutter and links are left.
    std::vector<Walked> list;
    if (walk(root, folder, list)) {
      bool only_ours = std::all_of(list.begin(), list.end(), [](const Walked& w) {
        return w.kind == Kind::link || is_ours_or_clutter(helpers::last_segment(w.rel));
      });
      if (only_ours) {
        bool has = std::any_of(list.begin(), list.end(), [](const Walked& w) { return ends_with_shortcut(w.rel); });
        if (!has) write_shortcut(folder, target.folder_id);
        co_return PathOutcome{target.path, true, std::nullopt};
      }
    }
  }

  auto conns = co_await ctx.get("/rest/system/connections");
  if (!conns) co_return waiting(target.path, conns.error());
  auto connected = syncthing::read_connected(*conns, ctx.server);
  if (!connected) co_return waiting(target.path, connected.error());
  if (!*connected) co_return waiting(target.path, "server not connected");

  bool added = false;
  if (!in_block) {
    // The scan has to come before the question about needs: local changes the engine has not
    // noticed yet would be missing from its answer.
    if (auto s = co_await ctx.scan(*clean); !s) co_return waiting(target.path, "scan: " + s.error());
    auto needs = co_await ctx.server_needs_under(*clean);
    if (!needs) co_return waiting(target.path, needs.error());
    if (*needs) co_return waiting(target.path, "changes still to upload");
    if (auto* h = g_hooks.load(); h && h->before_ignore_write) h->before_ignore_write(target);
    // The pattern must be in force before anything is deleted; otherwise the engine would take the
    // missing files for deletions and pass them on to the server.
    auto next = patterns;
    next.push_back(*pat);
    auto w = co_await ctx.write_ignores(compose_with(next, user));
    // `write_ignores` can also fail after the engine took the list, for instance when reading it
    // back fails, so the former list is written again. The first error is the one reported.
    if (!w) {
      (void)co_await ctx.write_ignores(compose_with(patterns, user));
      co_return waiting(target.path, "write ignores: " + w.error());
    }
    patterns = std::move(next);
    added = true;
  }

  auto checked = co_await verify(ctx, root, folder, *clean);
  if (!checked) {
    // Only a pattern added in this call is taken out again. One that was there before stays,
    // because files below it may already have been deleted in an earlier run.
    if (added) {
      std::erase(patterns, *pat);
      auto w = co_await ctx.write_ignores(compose_with(patterns, user));
      if (!w) log::warn(log::kArchive, "archive: could not take a path back out of the block: {}", w.error());
    } else {
      log::warn(log::kArchive, "archive: a path already in the block did not verify; nothing deleted");
    }
    co_return waiting(target.path, checked.error());
  }

  if (auto* h = g_hooks.load(); h && h->before_delete) h->before_delete(*checked);
  // The shortcut comes last, after deletion and pruning, in the folder that `prune_empty` leaves
  // standing.
  Deleted d = delete_checked(root, *checked);
  prune_empty(folder);
  write_shortcut(folder, target.folder_id);
  log::info(log::kArchive, "archive: freed {} file(s), {} left on disk", d.freed, d.left);
  // With 8 files deleted and 2 left the target is still waiting, but its pattern stays in the
  // block, so the next run starts from the `in_block` branch.
  if (d.left == 0) co_return PathOutcome{target.path, true, std::nullopt};
  co_return waiting(target.path, fmt::format("{} file(s) only on this laptop left in place", d.left));
}

}  // namespace cav::archive
