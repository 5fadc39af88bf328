#include "autoupdate/restart.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace cav::autoupdate {

std::vector<std::string> restart_args(const std::filesystem::path& executable, std::vector<std::string> args) {
  std::vector<std::string> out{executable.string()};
  // Only options travel on. Anything else is what the desktop handed the first launch (a link
  // from the desktop entry's %u, a file): it has been handled, and handing it over again would
  // replay a used connect code and open the window after a silent update.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with("-")) out.push_back(std::move(args[i]));
  return out;
}

Status exec_into(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return err(fmt::format("execv {}: {}", executable.string(), std::strerror(errno)));
}

}  // namespace cav::autoupdate
