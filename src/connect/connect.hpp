#pragma once
// Deep links of the "cavendrel-sync" scheme: folder links ("cavendrel-sync://folder/{id}") ask the
// interface to open an archived client folder, every other link (the connect link) is handed to
// the interface whole. The last link of each kind waits in its slot until the interface takes it.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace cav::connect {

inline constexpr std::string_view kScheme = "cavendrel-sync://";
inline constexpr std::string_view kFolderPrefix = "cavendrel-sync://folder/";
inline constexpr std::size_t kMaxFolderId = 64;

// A text slot behind its own mutex, held only to put or take the value.
class Slot {
 public:
  void put(std::string value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }
  std::optional<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> value_;
};

// The last connect link, the whole URL text.
struct PendingLink : Slot {};
// The last folder id from a folder link.
struct PendingFolder : Slot {};

// Registers both slots, handles the URLs the process was started with. Never fails.
void init(App& app);
// Handles one batch of URL texts: keeps the last one of our scheme, stores it, tells the
// interface ("connect:link" / "open:folder") and brings the window forward.
void receive(App& app, const std::vector<std::string>& urls);
// The URLs among a launch's arguments (the program path first, which is skipped), each in its
// serialised text form. An argument that names an archived folder's shortcut file (a local path
// or a "file://" URI; the file manager hands one over when the user opens such a file) stands for
// the folder link inside it.
std::vector<std::string> urls_from_args(const std::vector<std::string>& args);
// The folder link carried by the shortcut file that `arg` names (a local path or a "file://"
// URI). Only a regular file with one of the six shortcut names is read, at most kMaxShortcutBytes
// of it, and only a "cavendrel-sync://folder/" link is taken from it: anything else gives nothing.
std::optional<std::string> shortcut_link(std::string_view arg);
inline constexpr std::size_t kMaxShortcutBytes = 64 * 1024;
// The serialised form of a URL as the operating system handed it over: surrounding blanks and
// control characters trimmed, tabs and line ends removed, the scheme in lower case, and blanks,
// control characters, `"`, `<`, `>`, "`" and bytes outside ASCII percent-encoded. Nothing when
// the text does not start with a scheme and ":".
std::optional<std::string> url_text(std::string_view raw);
// 1 to 64 characters, each one of A-Z, a-z, 0-9, "-" and "_".
bool valid_folder_id(std::string_view id);

std::optional<std::string> take_connect_link(PendingLink& pending);
std::optional<std::string> take_folder_link(PendingFolder& pending);

}  // namespace cav::connect
