// The release feed as the update server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autoupdate/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)cav::autoupdate::parse_feed(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
