/*
 * Turns launch arguments into links of the application's scheme and passes the newest on to the
 * interface. urls_from_args brings each argument into URL form or reads the folder link out of a
 * shortcut file; receive picks the last link with the scheme, stores it in a slot, emits an event
 * without a payload and shows the window. The interface then collects the value through the take
 * functions. init registers the slots first, because receive stores a link only in a slot it can
 * find.
 */
#include "connect/connect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "archive/shortcut.hpp"
#include "helpers/percent.hpp"
#include "host/log.hpp"
#include "window/window.hpp"

namespace cav::connect {

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The local path of a "file:" URI (no host, or "localhost"), percent-decoded; nothing for any
// other URI or a malformed escape.
std::optional<std::string> local_path_of(std::string_view uri) {
  constexpr std::string_view kFile = "file://";
  if (uri.size() < kFile.size()) return std::nullopt;
  for (std::size_t i = 0; i < kFile.size(); ++i)
    if ((uri[i] >= 'A' && uri[i] <= 'Z' ? uri[i] - 'A' + 'a' : uri[i]) != kFile[i]) return std::nullopt;
  uri.remove_prefix(kFile.size());
  // Removes the nine letters of the host but leaves the slash: "localhost/home/a" becomes
  // "/home/a". Any other host leaves text that does not start with "/" and is turned down next.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  auto decoded = helpers::percent_decode(uri, helpers::BadEscape::fail);
  // A decoded "%00" would end the path early once it is passed to open as a C string.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

// The text of the <string> element that follows <key>URL</key> in a property list.
std::optional<std::string_view> plist_url(std::string_view text) {
  // A plain text search, not an XML parse: entities stay as written, and the first <string>
  // anywhere after the key is taken.
  const auto key = text.find("<key>URL</key>");
  if (key == std::string_view::npos) return std::nullopt;
  const auto open = text.find("<string>", key);
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + std::string_view("<string>").size();
  const auto close = text.find("</string>", start);
  if (close == std::string_view::npos) return std::nullopt;
  // A view into the caller's text, which must outlive it.
  std::string_view v = text.substr(start, close - start);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<std::string> shortcut_link(std::string_view arg) {
  std::string path;
  if (auto local = local_path_of(arg)) {
    path = std::move(*local);
  } else if (arg.starts_with('/')) {
    // A bare path is taken literally, so "%20" in it is part of the file name; only URIs are
    // decoded.
    path = std::string(arg);
  } else {
    return std::nullopt;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // The name is tested before the file is opened, so arguments naming other files are never opened
  // here.
  if (!archive::is_shortcut(std::filesystem::path(path).filename().string())) return std::nullopt;
  // Non-blocking, so a pipe that carries the name cannot hold the launch up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read. The sign is
  // tested before the cast, which would turn a negative size into a huge one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxShortcutBytes)
    return std::nullopt;
  // One byte more than the limit, so a file that grew after the size check shows itself: 65537
  // bytes read means too large.
  std::string text(kMaxShortcutBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked for, so it repeats until end of file or a full buffer; an
  // interrupted read is tried again.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) return std::nullopt;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxShortcutBytes) return std::nullopt;
  text.resize(got);
  auto link = plist_url(text);
  if (!link) return std::nullopt;
  auto url = url_text(*link);
  if (!url || !url->starts_with(kFolderPrefix)) return std::nullopt;
  return url;
}

// No slash, dot or percent sign gets through, so an accepted id is always a single plain name.
bool valid_folder_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxFolderId) return false;
  for (char c : id)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::string> url_text(std::string_view raw) {
  // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
  // would be trimmed as blanks.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::size_t colon = raw.find(':');
  // Empty text has no colon, so the first test ends the check before raw[0] is read.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(raw[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = raw[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < colon; ++i)
    out.push_back(raw[i] >= 'A' && raw[i] <= 'Z' ? static_cast<char>(raw[i] - 'A' + 'a') : raw[i]);
  for (std::size_t i = colon; i < raw.size(); ++i) {
    auto b = static_cast<unsigned char>(raw[i]);
    if (b == '\t' || b == '\n' || b == '\r') continue;
    if (b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`') {
      out += fmt::format("%{:02X}", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::vector<std::string> urls_from_args(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-")) continue;
    // An archived folder's shortcut file, opened in the file manager, stands for its folder link.
    if (auto link = shortcut_link(args[i])) {
      urls.push_back(std::move(*link));
      continue;
    }
    // Other file paths and plain arguments have no scheme and are skipped here.
    if (auto u = url_text(args[i])) urls.push_back(std::move(*u));
  }
  return urls;
}

void receive(App& app, const std::vector<std::string>& urls) {
  const std::string* last = nullptr;
  // Runs to the end on purpose: a later link replaces an earlier one, and only one link per batch
  // is handled.
  for (const auto& u : urls)
    if (u.starts_with(kScheme)) last = &u;
  if (!last) return;
  const std::string& link = *last;

  if (!link.starts_with(kFolderPrefix)) {
    log::info(log::kConnect, "connect: link received");
    // Stored before the event goes out, so a listener that asks at once finds the link.
    if (auto p = app.get<PendingLink>()) p->put(link);
    app.emit("connect:link", nullptr);
    window::show_main(app);
    return;
  }

  std::string_view id = std::string_view(link).substr(kFolderPrefix.size());
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // "folder/ab12/" has been cut to "ab12"; "folder/" leaves an empty id and fails here. A refused
  // link leaves the waiting id as it was and does not bring the window forward.
  if (!valid_folder_id(id)) {
    log::warn(log::kConnect, "connect: malformed folder link");
    return;
  }
  log::info(log::kConnect, "connect: folder link received");
  if (auto p = app.get<PendingFolder>()) p->put(std::string(id));
  app.emit("open:folder", nullptr);
  window::show_main(app);
}

void init(App& app) {
  // Both slots must be registered before the start-up links are handled, or those links would be
  // announced with nothing to collect.
  app.manage(std::make_shared<PendingLink>());
  app.manage(std::make_shared<PendingFolder>());
  auto urls = urls_from_args(app.platform().args());
  if (!urls.empty()) receive(app, urls);
  // Links opened while we run arrive as the arguments of a second launch, which the single-
  // instance hand-over passes to `receive` (see the set-up's second-launch handler).
}

// Taking empties the slot, so a second call gives nothing until another link arrives.
std::optional<std::string> take_connect_link(PendingLink& pending) { return pending.take(); }
std::optional<std::string> take_folder_link(PendingFolder& pending) { return pending.take(); }

}  // namespace cav::connect
