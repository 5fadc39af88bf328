/*
 * Turns the error records of the exception lists into a sorted problem list. list_problems waits
 * for the folder details, fetches the lists for that folder and passes them with the folder path
 * to problems_of.
 */
#include "browse/problems.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "helpers/json.hpp"
#include "browse/paths.hpp"
#include "helpers/helpers.hpp"
#include "monitor/monitor.hpp"

namespace cav::browse {

cav::Json to_json(const Problem& p) {
  cav::Json j;
  j["name"] = p.name;
  j["path"] = p.path;
  j["isDir"] = p.is_dir;
  j["reason"] = p.reason;
  return j;
}

cav::Json to_json(const std::vector<Problem>& problems) {
  return helpers::array_of(problems);
}

std::vector<Problem> problems_of(const Exceptions& ex, const std::filesystem::path& root) {
  std::vector<Problem> out;
  out.reserve(ex.errors.size());
  for (const auto& [path, why] : ex.errors) {
    Problem p;
    p.path = path;
    p.name = std::string(helpers::last_segment(path));
    // A needed directory may not exist on this computer yet, so the engine's list is consulted
    // before the disk. An item found in neither place is reported as a file.
    if (ex.need_dirs.count(path)) {
      p.is_dir = true;
    } else if (auto r = resolve(root, path); r.ok()) {
      struct stat st {};
      p.is_dir = ::stat(r->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    p.reason = why;
    out.push_back(std::move(p));
  }
  // The records come from an unordered map; sorting gives the list the same order on each call.
  std::stable_sort(out.begin(), out.end(), [](const Problem& a, const Problem& b) { return a.path < b.path; });
  return out;
}

Task<Result<std::vector<Problem>>> list_problems(App& app) {
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) co_return err(kNoEngine);
  auto info = co_await monitor::folder_info_ready(*st);
  if (!info.ok()) co_return info.take_err();
  if (!info->has_value()) co_return err(monitor::kNoFolder);
  const monitor::FolderInfo folder = **info;
  Exceptions ex = co_await exceptions(*st, folder.id, folder.server_device, folder.paused);
  co_return problems_of(ex, folder.path);
}

}  // namespace cav::browse
