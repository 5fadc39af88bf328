#pragma once
// The problem list: every item the engine cannot synchronise here, with its reason kind.
#include "host/json.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "browse/listing.hpp"
#include "host/app.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"

namespace cav::browse {

struct Problem {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::string reason;
};

// name, path, isDir, reason — in that order.
cav::Json to_json(const Problem& p);
cav::Json to_json(const std::vector<Problem>& problems);

// The records of `ex.errors`, sorted by path bytes; `root` is used to tell folders on disk.
std::vector<Problem> problems_of(const Exceptions& ex, const std::filesystem::path& root);

// The command's body.
Task<Result<std::vector<Problem>>> list_problems(App& app);

}  // namespace cav::browse
