#pragma once
// The records the interface hands to and reads from an archive run.
#include "host/json.hpp"

#include <optional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace cav::archive {

// One folder the interface wants archived on this computer.
struct Target {
  std::string path;       // "/"-rooted, relative to the synchronised folder's root
  std::string folder_id;  // the firm server's id of the client folder (only for the shortcut)
};

// The answer for one target.
struct PathOutcome {
  std::string path;                      // the target's path, unchanged
  bool freed = false;                    // the local copy is gone (now or earlier)
  std::optional<std::string> waiting;    // why it is not freed yet
};

// {"path", "folderId"} (other keys ignored) or ["path", "folderId"]; the error message says what
// was wrong (the caller wraps it into the command's argument error).
Result<Target> target_from_json(const cav::Json& j);
Result<std::vector<Target>> targets_from_json(const cav::Json& j);

// {"path", "freed"} plus "waiting" when there is a reason, in that key order.
cav::Json to_json(const PathOutcome& o);
cav::Json to_json(const std::vector<PathOutcome>& outcomes);

}  // namespace cav::archive
