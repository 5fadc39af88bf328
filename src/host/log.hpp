#pragma once
// One logging facade for the whole back end. Every record carries the module path of the code
// that writes it as its target ("cavendrel_sync_lib::window", ...).
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cav::log {

enum class Level { debug, info, warn, error };

inline constexpr std::string_view kLib = "cavendrel_sync_lib";
inline constexpr std::string_view kWindow = "cavendrel_sync_lib::window";
inline constexpr std::string_view kConnect = "cavendrel_sync_lib::connect";
inline constexpr std::string_view kTokens = "cavendrel_sync_lib::tokens";
inline constexpr std::string_view kCommands = "cavendrel_sync_lib::commands";
inline constexpr std::string_view kSyncthing = "cavendrel_sync_lib::syncthing";
inline constexpr std::string_view kMonitor = "cavendrel_sync_lib::monitor";
inline constexpr std::string_view kArchive = "cavendrel_sync_lib::archive";
inline constexpr std::string_view kBrowse = "cavendrel_sync_lib::browse";
inline constexpr std::string_view kAutoupdate = "cavendrel_sync_lib::autoupdate";
inline constexpr std::string_view kTray = "cavendrel_sync_lib::tray";
inline constexpr std::string_view kConfig = "cavendrel_sync_lib::config";

// Standard output plus a file "cavendrel-sync.log" in `dir` capped at 1,000,000 bytes.
// Without init, records go to standard output only.
void init(const std::filesystem::path& dir);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::debug, target, fmt::format(f, std::forward<A>(a)...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it lives (tests read what was logged).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records whose message contains `needle`.
  std::vector<Record> matching(std::string_view needle) const;
  void push(Record r);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace cav::log
