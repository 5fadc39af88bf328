#pragma once
// The proof that a client folder is safe on the server, file by file, from the engine's own
// records. Nothing here deletes anything; freeing (free.hpp) acts on the records it gives.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "host/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ctx.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "syncthing/answers.hpp"

namespace cav::archive {

enum class Kind { file, link, other };

// One entry found by `walk` (directories are never listed themselves).
struct Walked {
  std::string rel;           // relative to the root, "/" separators, NFC (invalid UTF-8 → U+FFFD)
  std::string raw;           // relative to the root as the bytes on disk, for the deletion
  std::filesystem::path path;  // the full path as found under the folder
  Kind kind = Kind::file;
  std::uint64_t size = 0;
  timespec modified{};
  dev_t dev = 0;
  ino_t ino = 0;
};

// The verdict on one walked entry.
struct Checked {
  std::filesystem::path path;
  std::string raw;   // relative to the root on disk
  std::string name;  // last segment, NFC
  timespec modified{};
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool link = false;       // a symbolic link: left in place, never asked about, never counted
  bool confirmed = false;  // the engine proved the server's copy of this very content
};

// Lists every non-directory entry below `dir` (which must lie under `root`) without following
// symbolic links. Entries found before a failure stay in `out`.
Status walk(const std::filesystem::path& root, const std::filesystem::path& dir, std::vector<Walked>& out);

// Judges the engine's record of one file against the local size and modification time. Reasons:
// "not ignored", "the server has no valid copy", "size differs from the server's",
// "unreadable date", "date differs from the server's", "version differs from the server's".
// Times must be equal to the nanosecond, and the local and global version vectors equal.
Status judge(const syncthing::FileInfo& record, std::uint64_t size, const timespec& modified,
             std::chrono::seconds window = std::chrono::seconds(0));

// Engine time stamps (RFC 3339 with an optional fraction) in milliseconds / nanoseconds since
// 1970-01-01T00:00:00Z.
std::optional<__int128> parse_ms(std::string_view text);
std::optional<__int128> parse_ns(std::string_view text);
__int128 disk_ms(const timespec& t);
__int128 disk_ns(const timespec& t);

// Rescans the folder, walks it, asks the engine about every file and finally makes sure the
// server needs nothing below it. `path` is the folder's clean path.
Task<Result<std::vector<Checked>>> verify(const Ctx& ctx, std::filesystem::path root,
                                          std::filesystem::path dir, std::string path);

}  // namespace cav::archive
