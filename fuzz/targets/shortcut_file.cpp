// A shortcut file handed over by the file manager: the folder link read out of its content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/shortcut.hpp"
#include "connect/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("cav-fuzz-shortcut-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  static const std::filesystem::path file = dir / std::string(cav::archive::kShortcutFileName);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto link = cav::connect::shortcut_link(file.string());
  // Only a folder link is ever taken from a shortcut file (its id is checked where links arrive),
  // in the serialised form.
  if (link && (!link->starts_with(cav::connect::kFolderPrefix) || cav::connect::url_text(*link) != link))
    std::abort();
  return 0;
}
