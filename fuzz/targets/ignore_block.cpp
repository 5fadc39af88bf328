// The engine's ignore list with the archive's managed block: split, the pattern lines read back,
// and a rewrite that must give the same split again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archive/block/block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace block = cav::archive::block;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& line : lines) {
    (void)block::path_of(line);
    if (auto p = block::pattern(line)) {
      // A pattern written for a folder reads back as that folder.
      auto back = block::path_of(*p);
      if (!back || *back != "/" + *block::clean(line)) std::abort();
    }
  }
  auto split = block::split(lines);
  if (!split) return 0;
  auto again = block::split(block::compose(split->managed, split->user));
  if (!again || split->user != again->user) std::abort();
  return 0;
}
