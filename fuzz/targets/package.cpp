// An update package: the tar.gz entry checks while it is unpacked, then the VERSION it holds.
// Everything happens inside a scratch root that is emptied after each input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "autoupdate/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = fs::temp_directory_path() / ("cav-fuzz-package-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  auto installed = cav::autoupdate::install_package(root, std::span<const std::uint8_t>(data, size), "1.2.3");
  // Nothing may land outside the root, and a refused package leaves no version behind.
  if (!installed && fs::exists(root / "versions" / "1.2.3")) std::abort();
  fs::remove_all(root, ec);
  return 0;
}
