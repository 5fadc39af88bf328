/*
 * Independent text and file routines that share no state. The functions returning string views
 * point into the caller's text, which must stay alive while they are used. write_private_atomic
 * syncs the file's contents but not its directory, so a caller that needs the new name itself to
 * survive a power cut calls fsync_directory afterwards.
 */
#include "helpers/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <random>

namespace cav::helpers {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(set);
  // The end index is inclusive, hence the + 1: for " ab " b is 1 and e is 2, giving two
  // characters.
  return s.substr(b, e - b + 1);
}

// Bytes outside A-Z are left alone, so UTF-8 text stays intact but its accented letters do not
// change case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Gives one part more than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and empty text yields one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path ending in "/" gives an empty segment.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. Any byte that is no valid lead
    // counts as one character, so malformed text still moves forward.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text must not carry the index past it.
    i = std::min(text.size(), i + n);
    ++chars;
  }
  return text.substr(0, i);
}

// Appends each code point with its starting byte offset. On failure the entries decoded so far
// remain in out.
bool decode_utf8(std::string_view s, std::vector<std::pair<char32_t, std::size_t>>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    char32_t cp;
    std::size_t len;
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
      // Reached by stray continuation bytes, by 0xC0 and 0xC1, which could only begin overlong
      // forms, and by 0xF5 and above, which lie beyond Unicode.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses values written with more bytes than needed, such as E0 80 80, values above 0x10FFFF
    // and the surrogate range.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out.emplace_back(cp, i);
    i += len;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> ignored;
  ignored.reserve(s.size());
  return decode_utf8(s, ignored);
}

std::string os_error(int e) { return std::strerror(e); }

std::string os_error(std::string_view what, int e) { return fmt::format("{}: {}", what, std::strerror(e)); }

namespace {

template <class F>
void with_directory(const fs::path& dir, F f) {
  // Best effort: a directory that cannot be opened is skipped, and the caller is not told.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  f(fd);
  ::close(fd);
}

}  // namespace

void fsync_directory(const fs::path& dir) {
  // Makes changes to the directory's entries, such as a rename, durable; the files' contents need
  // their own sync.
  with_directory(dir, [](int fd) { ::fsync(fd); });
}

void sync_filesystem(const fs::path& dir) {
  // Flushes the whole file system that holds the directory, not just the directory.
  with_directory(dir, [](int fd) { ::syncfs(fd); });
}

Status write_private_atomic(const fs::path& path, std::string_view contents) {
  auto fail = [&](int e) { return err(fmt::format("write {}: {}", path.string(), os_error(e))); };
  std::random_device rd;
  fs::path tmp = path;
  // Placed beside the target, as in "a.json.tmp-0012ab34", because rename cannot cross file
  // systems.
  tmp += fmt::format(".tmp-{:08x}", rd());
  // O_EXCL makes an existing file of that name an error instead of overwriting it, and the mode
  // keeps the contents private to the owner from the start.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    auto n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // Replaces the target in one step, so a reader sees either the old contents or all of the new.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return ok();
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec.message());
  std::string s = exe.string();
  // Linux adds this ending once the running file has been removed or replaced. "/opt/app
  // (deleted)" becomes "/opt/app", the path where a replacement would lie.
  if (constexpr std::string_view gone = " (deleted)"; s.ends_with(gone)) exe = s.substr(0, s.size() - gone.size());
  return exe;
}

}  // namespace cav::helpers
