#pragma once
// Importing files from anywhere on the computer into a folder of the synchronised folder, each
// under a free name, never replacing anything.
#include <filesystem>
#include <string>
#include <vector>

#include "archive/lock.hpp"
#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::browse {

// The blocking part: copies every regular source (symbolic links followed) into `target`, in
// order, and returns the names created. Each copy is written under a temporary name that the
// engine never picks up, flushed to disk, then renamed to its free name without replacing
// anything, so a copy that fails part-way never shows up under the final name. The first failure
// ends the run with "No s'ha pogut copiar {name}: {e}"; earlier copies stay.
Result<std::vector<std::string>> import_into(const std::filesystem::path& target,
                                             const std::vector<std::string>& sources);

// The command's body: finds the folder through the engine, confines `into`, then runs
// `import_into` on the blocking pool. It holds `lock` from reading which folders are archived to
// the last copy, so no archive run can take the target folder in between.
Task<Result<std::vector<std::string>>> import_files(App& app, ArchiveLock& lock, std::string into,
                                                    std::vector<std::string> sources);

}  // namespace cav::browse
