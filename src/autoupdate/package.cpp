/*
 * Installs an update package into the versioned layout and works out paths within that layout.
 * install_package unpacks into a hidden directory beside the other versions, checks what came out,
 * renames it to its final name and only then swaps the `current` link. Extraction goes entry by
 * entry: the name is split into segments, parent directories are made, and the file is written
 * with one of two modes. Failures before the swap remove the new directory; afterwards, old
 * versions are cleared away.
 */
#include "autoupdate/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "helpers/helpers.hpp"
#include "host/log.hpp"

namespace cav::autoupdate {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  // Should libsodium fail to start, the process id still keeps names apart between running
  // processes.
  if (sodium_init() < 0) return std::to_string(::getpid());
  return fmt::format("{:08x}", randombytes_random());
}

// Splits an archive member name into safe relative segments, or fails.
Result<std::vector<std::string>> safe_segments(std::string_view name) {
  if (name.empty()) return err("empty entry name");
  if (name.front() == '/') return err(fmt::format("absolute entry name {}", name));
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash ends in one empty segment, which is
  // dropped. "./a//b/" gives {"a", "b"}, and "./" gives an empty list, which is a success.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto seg = name.substr(start, end - start);
    if (seg == "..") return err(fmt::format("entry name {} leaves the package", name));
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    start = end + 1;
  }
  return out;
}

// Closes the descriptor on every return path of write_file. Error texts are built before the
// destructor runs, so close cannot change the errno they report.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_file(struct archive* a, const fs::path& path, bool executable) {
  Fd f;
  // O_EXCL makes a second entry with the same name an error instead of overwriting the first file.
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (f.fd < 0) return err(fmt::format("create {}: {}", path.string(), helpers::os_error(errno)));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return err(fmt::format("read package: {}", archive_error_string(a) ? archive_error_string(a) : "error"));
    const char* p = buf.data();
    // write may accept only part of the buffer, so p and n move on by what was taken until nothing
    // is left. An interrupted call is repeated with the same range.
    while (n > 0) {
      ssize_t w = ::write(f.fd, p, static_cast<std::size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(fmt::format("write {}: {}", path.string(), helpers::os_error(errno)));
      }
      p += w;
      n -= w;
    }
  }
  // The umask may have narrowed the mode; packages carry exactly these two.
  if (::fchmod(f.fd, executable ? 0755 : 0644) != 0)
    return err(fmt::format("chmod {}: {}", path.string(), helpers::os_error(errno)));
  return {};
}

// Creates the first count segments below dest, which must already exist. A file entry passes one
// less than its segment count, leaving out its own name.
Status make_dirs(const fs::path& dest, const std::vector<std::string>& segs, std::size_t count) {
  fs::path p = dest;
  for (std::size_t i = 0; i < count; ++i) {
    p /= segs[i];
    // An existing name is normal, since several entries share parents. The lstat that follows
    // rejects the case where an earlier entry put a regular file there.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
      return err(fmt::format("create {}: {}", p.string(), helpers::os_error(errno)));
    struct stat st {};
    // Only directories we made ourselves can be here: the package holds no links.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(fmt::format("{} is not a directory", p.string()));
  }
  return {};
}

Status extract_into(struct archive* a, const fs::path& dest) {
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return {};
    // A warning still delivers a usable header, so only worse results end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err(fmt::format("read package: {}", archive_error_string(a) ? archive_error_string(a) : "error"));
    const char* raw = archive_entry_pathname(e);
    if (!raw) return err("package entry without a name");
    std::string_view name = raw;
    auto segs = safe_segments(name);
    if (!segs) return segs.take_err();
    // Tested before the file type, because a hard link's entry can otherwise look like a regular
    // file.
    if (archive_entry_hardlink(e) || archive_entry_symlink(e))
      return err(fmt::format("package entry {} is a link", name));
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto ok = make_dirs(dest, *segs, segs->size()); !ok) return ok;
      continue;
    }
    if (type != AE_IFREG) return err(fmt::format("package entry {} is not a regular file", name));
    // Must come before the size() - 1 below, which would wrap around for an empty list.
    if (segs->empty()) return err(fmt::format("package entry {} has no file name", name));
    if (auto ok = make_dirs(dest, *segs, segs->size() - 1); !ok) return ok;
    fs::path target = dest;
    for (auto& s : *segs) target /= s;
    // One execute bit for owner, group or others is enough: 0711 is written as 0755, and 0640 as
    // 0644.
    bool executable = (archive_entry_perm(e) & 0111) != 0;
    if (auto ok = write_file(a, target, executable); !ok) return ok;
  }
}

Result<std::string> read_text(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a link in place of the file counts as missing.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err("missing");
  std::ifstream in(p, std::ios::binary);
  if (!in) return err("unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}


}  // namespace

// Judges by path shape first: for ROOT/versions/1.2.0/cavendrel-sync the grandparent must be
// called "versions", and ROOT is the directory above it.
Result<fs::path> detect_install_root(const fs::path& executable) {
  auto not_ours = [](std::string why) { return err(fmt::format("cannot update this installation: {}", why)); };
  fs::path dir = executable.parent_path();
  fs::path versions = dir.parent_path();
  if (versions.filename() != "versions")
    return not_ours(fmt::format("{} was not installed by Cavendrel Sync's own installer", dir.string()));
  fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec))
    return not_ours(fmt::format("{} has no current version link", root.string()));
  // Both must be writable: new versions are created in versions, while the link is replaced in the
  // root itself.
  if (::access(root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0)
    return not_ours(fmt::format("{} is not writable", root.string()));
  return root;
}

Status extract_package(std::span<const std::uint8_t> package, const fs::path& dest) {
  // mkdir fails if dest exists, and this return comes before the cleanup below, so a directory
  // that was already there is never removed.
  if (::mkdir(dest.c_str(), 0755) != 0) return err(fmt::format("create {}: {}", dest.string(), helpers::os_error(errno)));
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  Status st;
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    st = err(fmt::format("read package: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "error"));
  } else {
    st = extract_into(a.get(), dest);
  }
  if (!st) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return st;
}

fs::path current_executable(const fs::path& root) { return root / "current" / std::string(kExecutableName); }

// Checks the same layout as detect_install_root but not write access, and falls back to the given
// path instead of an error.
fs::path launch_path(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  fs::path versions = dir.parent_path();
  std::error_code ec;
  if (versions.filename() != "versions" || executable.filename() != kExecutableName ||
      !fs::is_symlink(versions.parent_path() / "current", ec))
    return executable;
  return current_executable(versions.parent_path());
}

Status install_package(const fs::path& root, std::span<const std::uint8_t> package, std::string_view version) {
  const fs::path versions = root / "versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return err(fmt::format("create {}: {}", versions.string(), ec.message()));

  // Placed inside versions so that the later rename stays within one parent directory. The random
  // part keeps it clear of leftovers from an interrupted install.
  const fs::path incoming = versions / fmt::format(".incoming-{}-{}", version, random_suffix());
  // Returns directly, since extract_package has already removed its directory; from here on errors
  // go through fail, which removes it.
  if (auto ok = extract_package(package, incoming); !ok) return ok;
  auto fail = [&](std::string msg) -> Status {
    std::error_code e;
    fs::remove_all(incoming, e);
    return err(std::move(msg));
  };

  // The signature covers the package bytes, not the version it is offered as: without this check
  // an older signed package could be replayed as a new one.
  auto text = read_text(incoming / std::string(kVersionFile));
  if (!text) return fail("package has no VERSION file");
  auto held = helpers::trim(*text);
  // The match is on exact text after trimming, so "1.4.0\n" in the file equals "1.4.0", but
  // another spelling of the same version does not.
  if (held != version) return fail(fmt::format("package holds version {}, the feed offered {}", held, version));
  if (!is_executable_file(incoming / std::string(kExecutableName)))
    return fail(fmt::format("package has no {} executable", kExecutableName));
  if (!is_executable_file(incoming / std::string(kEngineName)))
    return fail(fmt::format("package has no {} executable", kEngineName));

  const fs::path link = root / "current";
  const fs::path final_dir = versions / std::string(version);
  fs::path previous = fs::read_symlink(link, ec);
  // An unreadable or absent link counts as no previous version, and the install goes on.
  if (ec) previous.clear();
  // The link text is relative to the root, not to the working directory: "versions/1.2.0" becomes
  // ROOT/versions/1.2.0.
  fs::path previous_dir = previous.empty() ? fs::path() : (previous.is_absolute() ? previous : root / previous);
  // Has to precede the remove_all below, which would otherwise delete the version in use when it
  // is offered again.
  if (!previous.empty() && fs::equivalent(previous_dir, final_dir, ec))
    return fail(fmt::format("version {} is already the current one", version));
  // A directory of that name is a leftover that `current` does not use.
  fs::remove_all(final_dir, ec);
  if (ec) return fail(fmt::format("remove {}: {}", final_dir.string(), ec.message()));
  // The new files are flushed before `current` can name them, so a power cut cannot leave the
  // link pointing at empty files.
  helpers::sync_filesystem(incoming);
  if (::rename(incoming.c_str(), final_dir.c_str()) != 0)
    return fail(fmt::format("rename {}: {}", final_dir.string(), helpers::os_error(errno)));

  // The swap: a new link under a temporary name, renamed over `current` in one step.
  const fs::path tmp_link = root / fmt::format(".current-{}", random_suffix());
  const std::string rel = fmt::format("versions/{}", version);
  if (::symlink(rel.c_str(), tmp_link.c_str()) != 0 || ::rename(tmp_link.c_str(), link.c_str()) != 0) {
    // Saved at once, because the removals below can overwrite errno. fail is not used here:
    // incoming has already been renamed, so final_dir is what must go.
    auto e = errno;
    fs::remove(tmp_link, ec);
    fs::remove_all(final_dir, ec);
    return err(fmt::format("switch current version: {}", helpers::os_error(e)));
  }
  helpers::sync_filesystem(root);

  // Keep the new version and the one running now; everything else (older versions, leftovers of
  // interrupted installs) goes.
  for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    std::error_code same;
    // equivalent compares the directories themselves, as the link may spell the path differently.
    // Its separate error code keeps a failed comparison from ending the loop.
    if (p == final_dir || (!previous_dir.empty() && fs::equivalent(p, previous_dir, same))) continue;
    std::error_code rm;
    fs::remove_all(p, rm);
    // The switch is already complete, so a directory that cannot be removed is only logged; the
    // next install tries again.
    if (rm) log::warn(log::kAutoupdate, "update: could not remove {}: {}", p.string(), rm.message());
  }
  return {};
}

}  // namespace cav::autoupdate
