/*
 * Measures a volume through statvfs and turns the block counts into bytes, ready for JSON.
 */
#include "archive/space.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace cav::archive {

cav::Json to_json(const Space& s) {
  cav::Json j;
  j["free"] = s.free;
  j["total"] = s.total;
  return j;
}

namespace disk {

Space from_statvfs(const struct statvfs& v) {
  Space s;
  // Widened before multiplying so narrow field types cannot overflow: 1000 blocks of 4096 give
  // 4096000 bytes.
  s.free = static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
  s.total = static_cast<std::uint64_t>(v.f_blocks) * static_cast<std::uint64_t>(v.f_frsize);
  return s;
}

Result<Space> space(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // The C string would end at the nul, making statvfs measure a different, shorter path.
  if (auto nul = native.find('\0'); nul != std::string::npos) {
    return err(fmt::format("nul byte found in provided data at position: {}", nul));
  }
  struct statvfs v {};
  if (::statvfs(native.c_str(), &v) != 0) {
    int e = errno;
    return err(fmt::format("statvfs: {} (os error {})", std::error_code(e, std::generic_category()).message(), e));
  }
  return from_statvfs(v);
}

}  // namespace disk

}  // namespace cav::archive
