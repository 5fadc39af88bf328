#pragma once
// Free and total space of the volume that holds the synchronised folder.
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>

#include "host/json.hpp"

#include "host/result.hpp"

namespace cav::archive {

struct Space {
  std::uint64_t free = 0;   // bytes available to an unprivileged user
  std::uint64_t total = 0;  // size of the volume in bytes
};

// {"free": ..., "total": ...} in that order.
cav::Json to_json(const Space& s);

namespace disk {

// The Space of a statvfs answer: available blocks and all blocks, each times the fragment size.
Space from_statvfs(const struct statvfs& v);

// statvfs on `path`. Errors: "nul byte found in provided data at position: {n}",
// "statvfs: {description} (os error {n})".
Result<Space> space(const std::filesystem::path& path);

}  // namespace disk

}  // namespace cav::archive
