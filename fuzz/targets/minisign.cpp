// Signatures and keys: the feed's signature text, a configured key, and the check of a package
// against both. The first byte chooses how the rest is read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "autoupdate/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = cav::autoupdate;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)au::parse_signature(rest); break;
    case 1: (void)au::parse_public_key(rest); break;
    case 2: (void)au::base64_decode(rest); break;
    default: {
      // Signature text, then a newline-free key line after the last NUL.
      auto cut = rest.rfind('\0');
      std::string_view sig = rest.substr(0, cut == std::string_view::npos ? rest.size() : cut);
      std::string_view key = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      static const std::uint8_t file[] = {'p', 'k', 'g'};
      (void)au::verify(std::span<const std::uint8_t>(file), sig, key);
    }
  }
  return 0;
}
