/*
 * Builds, recognises, writes and deletes the link files kept in archived folders. The name tests,
 * the ignore lines and the removal loop all draw on one table, built on first use. For writing,
 * the folder id becomes a link, the link is wrapped in a property list, and that text goes into
 * the directory under a single fixed name. Disk failures end in the log, so callers carry on
 * without a result to check.
 */
#include "archive/shortcut.hpp"

#include "helpers/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "host/log.hpp"

namespace cav::archive {

namespace {

// Writes all of `data` to `fd`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Moves past the bytes already taken, so the next pass resumes there: if 60 of 100 are
    // accepted, 40 remain.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

const std::array<std::string, 6>& shortcut_file_names() {
  // Initialised once, even with concurrent first calls, so the returned reference stays valid. The
  // loop fills two slots per base, indexes 0 to 5; a fourth base would need a larger array.
  static const std::array<std::string, 6> names = [] {
    std::array<std::string, 6> n;
    const std::string_view bases[] = {kShortcutBaseCa, kShortcutBaseEs, kShortcutBaseEn};
    std::size_t i = 0;
    for (auto base : bases) {
      n[i++] = std::string(base) + ".url";
      n[i++] = std::string(base) + ".webloc";
    }
    return n;
  }();
  return names;
}

const std::array<std::string, 6>& shortcut_lines() {
  static const std::array<std::string, 6> lines = [] {
    std::array<std::string, 6> l;
    const auto& names = shortcut_file_names();
    for (std::size_t i = 0; i < names.size(); ++i) l[i] = "(?d)" + names[i];
    return l;
  }();
  return lines;
}

bool is_shortcut(std::string_view name) {
  for (const auto& n : shortcut_file_names()) {
    if (name == n) return true;
  }
  return false;
}

bool is_ours_or_clutter(std::string_view name) {
  return name == "desktop.ini" || name == ".DS_Store" || name == "Thumbs.db" || is_shortcut(name);
}

bool ends_with_shortcut(std::string_view path) {
  for (const auto& n : shortcut_file_names()) {
    if (path.ends_with(n)) return true;
  }
  return false;
}

std::string folder_link(std::string_view folder_id) {
  return std::string(kFolderLinkPrefix) + std::string(folder_id);
}

std::string shortcut_content(std::string_view folder_id) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>URL</key>\n";
  s += "\t<string>" + folder_link(folder_id) + "</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

void write_shortcut(const std::filesystem::path& dir, std::string_view folder_id) {
  const std::string content = shortcut_content(folder_id);
  const std::filesystem::path target = dir / std::string(kShortcutFileName);

  // A symbolic link planted under the shortcut's name must not redirect the write to a file
  // elsewhere: open without following links, and replace a link by a regular file.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  // With O_NOFOLLOW, open reports ELOOP when the final name is a symbolic link. Unlinking removes
  // the link itself and leaves its target alone.
  if (fd < 0 && errno == ELOOP) {
    if (::unlink(target.c_str()) != 0) {
      log::warn(log::kArchive, "archive: cannot write the shortcut: {}", helpers::os_error(errno));
      return;
    }
    // O_EXCL makes this fail if something has taken the name again since the unlink, rather than
    // opening it.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    log::warn(log::kArchive, "archive: cannot write the shortcut: {}", helpers::os_error(errno));
    return;
  }
  bool ok = write_all(fd, content);
  // Saved before close, which may overwrite errno. An error from close is used only if the writing
  // succeeded, so the first failure is the one logged.
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) log::warn(log::kArchive, "archive: cannot write the shortcut: {}", helpers::os_error(e));
}

void remove_shortcuts(const std::filesystem::path& dir) {
  for (const auto& name : shortcut_file_names()) {
    const std::filesystem::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // A failure here is logged and the loop still tries the remaining names.
    if (::unlink(p.c_str()) != 0) {
      log::warn(log::kArchive, "archive: cannot remove the shortcut: {}", helpers::os_error(errno));
    }
  }
}

}  // namespace cav::archive
