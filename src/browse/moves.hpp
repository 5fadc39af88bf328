#pragma once
// Moving files inside the synchronised folder: planning free names in a target folder without
// touching the disk, then carrying the plan out with renames that never replace anything.
#include "host/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"

namespace cav::browse {

inline constexpr const char* kOnlyFiles = "Només es poden moure fitxers";
// A client folder that the archive keeps on the server only: a file put there would be ignored
// by the engine, vanish from the server and stay on this computer alone.
inline constexpr const char* kArchivedTarget =
    "Aquesta carpeta està arxivada al servidor: no s'hi poden afegir fitxers des d'aquest ordinador";

struct MovePlan {
  std::string from;
  std::string to;
  bool operator==(const MovePlan&) const = default;
};

// {"from": ..., "to": ...}
cav::Json to_json(const MovePlan& m);
cav::Json to_json(const std::vector<MovePlan>& plan);
// One plan entry: an object with string "from" and "to", or an array of two strings.
Result<MovePlan> move_plan_from_json(const cav::Json& v);

// "{stem} ({n}){ext}" for `name`: the extension is the last "." and what follows, unless that "."
// is the name's first character.
std::string numbered_name(std::string_view name, unsigned n);

// The first free path for `name` in `folder`: the name itself, else "{stem} ({n}){ext}" from n = 2.
// Any failure of the existence test (which follows symbolic links) counts as free.
std::filesystem::path unique_target(const std::filesystem::path& folder, std::string_view name);

// True when `dir` (canonical) is one of the `archived` folders (clean paths, as the archive's
// managed block names them) or lies below one.
bool in_archived_folder(const std::filesystem::path& root, const std::filesystem::path& dir,
                        const std::vector<std::string>& archived);

// Renames `from` to `to` only when nothing exists at `to` (atomically). A taken name fails with
// EEXIST in `errno_out`.
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to, int& errno_out);

// Moves act on the entries the listing shows: a symbolic link is moved as the link itself, never
// what it points to. A target inside one of the `archived` folders is refused (kArchivedTarget).
Result<std::vector<MovePlan>> plan_moves(const std::filesystem::path& root, const std::vector<std::string>& paths,
                                         std::string_view into, const std::vector<std::string>& archived);

Result<std::size_t> execute_moves(const std::filesystem::path& root, const std::vector<MovePlan>& plan,
                                  const std::vector<std::string>& archived);

}  // namespace cav::browse
