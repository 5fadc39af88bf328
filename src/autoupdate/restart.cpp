#include "autoupdate/restart.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace cav::autoupdate {

std::vector<std::string> restart_args(const std::filesystem::path& executable, std::vector<std::string> args) {
  if (args.empty()) args.emplace_back();
  args[0] = executable.string();
  return args;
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
