#pragma once
// The last step of a restart: replace this process with the newly installed program. Called by
// the host once its event loop has ended (a spawned child could not become the single instance
// while we still hold it).
#include <filesystem>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace cav::autoupdate {

// The argument vector for the new program: `executable`, then the options ("-…") among `args`
// (this process's own, program path first). Links and other plain arguments are left out.
std::vector<std::string> restart_args(const std::filesystem::path& executable, std::vector<std::string> args);

// execv's `executable` with `args` (as built by restart_args). Returns only when that failed.
Status exec_into(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace cav::autoupdate
