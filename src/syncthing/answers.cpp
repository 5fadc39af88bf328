/*
 * Turns the engine's JSON answers into the program's own types, without keeping any state between
 * calls. Each reader first requires an object or null and otherwise fails with the
 * malformed-answer code; null counts as an answer without content. List entries that lack the
 * needed text are skipped instead of failing the whole answer. File records, need lists and folder
 * errors pass through shared helpers that classify the engine's wording into file types and item
 * problems.
 */
#include "syncthing/answers.hpp"

#include <fmt/format.h>

#include "helpers/helpers.hpp"
#include "helpers/json.hpp"

namespace cav::syncthing {

using json = cav::Json;
namespace read = helpers::read;

namespace {

Err malformed(std::string_view what) {
  return err(fmt::format("malformed engine answer: {}", what), ErrCode::malformed_answer);
}

// An answer that must be an object; null (an empty body) reads as one without members.
bool object_or_null(const json& j) { return j.is_object() || j.is_null(); }

Result<FileSide> read_side(const json& answer, const char* key) {
  const json& side = read::at(answer, key);
  if (!object_or_null(side)) return malformed(fmt::format("\"{}\" is not an object", key));
  FileSide s;
  // Without a type text the default of FileSide stays.
  if (auto t = read::text(side, "type")) s.type = file_type_of(*t);
  s.size = read::count(side, "size");
  s.modified = read::text(side, "modified");
  s.modified_by = read::text(side, "modifiedBy");
  // Set just for a real boolean, so an absent flag leaves the default in place, whereas `ignored`
  // and `invalid` are assigned in every case.
  if (const json& d = read::at(side, "deleted"); d.is_boolean()) s.deleted = d.get<bool>();
  s.ignored = read::is_true(side, "ignored");
  s.invalid = read::is_true(side, "invalid");
  // Kept as the raw JSON value, without interpreting its form.
  if (const json* v = read::member(side, "version")) s.version = *v;
  return s;
}

}  // namespace

FileType file_type_of(std::string_view type) {
  const std::string t = helpers::lower_ascii(type);
  if (t.find("directory") != std::string::npos) return FileType::directory;
  if (t.find("symlink") != std::string::npos) return FileType::symlink;
  // Compared as a whole, because "file" is also part of names such as FILE_INFO_TYPE_DIRECTORY; a
  // search for it would match those too.
  if (t == "file_info_type_file" || t == "file") return FileType::file;
  return FileType::other;
}

bool FileInfo::available_on(std::string_view device) const {
  for (const auto& id : availability)
    if (id == device) return true;
  return false;
}

Result<FileInfo> read_file_info(const json& answer) {
  if (!object_or_null(answer)) return malformed("a file record is not an object");
  FileInfo info;
  auto local = read_side(answer, "local");
  // One malformed side fails the whole record, so a caller does not get half of it.
  if (!local) return local.take_err();
  auto global = read_side(answer, "global");
  if (!global) return global.take_err();
  info.local = std::move(*local);
  info.global = std::move(*global);
  const json& av = read::at(answer, "availability");
  if (!av.is_null() && !av.is_array()) return malformed("\"availability\" is not a list");
  if (av.is_array()) {
    for (const auto& d : av)
      if (auto id = read::text(d, "id")) info.availability.push_back(std::move(*id));
  }
  return info;
}

Result<FileList> read_file_list(const json& list) {
  FileList out;
  if (list.is_null()) return out;
  if (!list.is_array()) return malformed("a file list is not a list");
  // Counts every entry, including those without a name that the loop skips, so it can be larger
  // than the size of `files`.
  out.elements = list.size();
  out.files.reserve(list.size());
  for (const auto& el : list) {
    const json& name = read::at(el, "name");
    if (!name.is_string()) continue;
    const json& type = read::at(el, "type");
    // The flag tells whether the entry is a directory. The string test must come first, since
    // get_ref throws on another type; an entry without a type text counts as no directory.
    out.files.push_back({name.get<std::string>(), type.is_string() &&
                                                     file_type_of(type.get_ref<const std::string&>()) ==
                                                         FileType::directory});
  }
  return out;
}

Result<NeedLists> read_need(const json& answer) {
  if (!object_or_null(answer)) return malformed("the need answer is not an object");
  NeedLists out;
  // Pairs each key with the list it fills, so the three are read and checked alike; the first
  // malformed one fails the answer.
  const std::pair<const char*, FileList*> lists[] = {{"progress", &out.progress}, {"queued", &out.queued}, {"rest", &out.rest}};
  for (auto [key, list] : lists) {
    auto l = read_file_list(read::at(answer, key));
    // The prefix tells which of the lists was malformed, as read_file_list does not know its key.
    if (!l) return with_prefix(fmt::format("\"{}\": ", key), l.take_err());
    *list = std::move(*l);
  }
  return out;
}

Result<FileList> read_remote_need(const json& answer) {
  if (!object_or_null(answer)) return malformed("the remote-need answer is not an object");
  return read_file_list(read::at(answer, "files"));
}

ItemProblem item_problem_of(std::string_view engine_text) {
  const std::string t = helpers::lower_unicode(engine_text);
  auto has = [&](std::string_view p) { return t.find(p) != std::string::npos; };
  // The first match wins, so the specific phrases come before the general ones: "invalid name: too
  // long" is too_long, and a text with both "invalid" and "space or period" is trailing_dot.
  if (has("name too long") || has("too long")) return ItemProblem::too_long;
  if (has("space or period")) return ItemProblem::trailing_dot;
  if (has("invalid") || has("not allowed") || has("reserved")) return ItemProblem::invalid_name;
  if (has("permission denied") || has("access is denied") || has("operation not permitted"))
    return ItemProblem::permission;
  if (has("used by another process") || has("being used") || has("locked")) return ItemProblem::in_use;
  if (has("no space") || has("not enough space") || has("disk full")) return ItemProblem::disk_full;
  return ItemProblem::other;
}

Result<std::vector<FolderError>> read_folder_errors(const json& answer) {
  if (!object_or_null(answer)) return malformed("the folder-error answer is not an object");
  const json& list = read::at(answer, "errors");
  std::vector<FolderError> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return malformed("\"errors\" is not a list");
  for (const auto& el : list) {
    auto path = read::text(el, "path");
    if (!path) continue;
    FolderError e;
    e.path = std::move(*path);
    // A missing text becomes an empty one, which item_problem_of classifies as other; the path
    // alone is enough to keep the entry.
    e.text = read::text(el, "error").value_or("");
    e.problem = item_problem_of(e.text);
    out.push_back(std::move(e));
  }
  return out;
}

Result<IgnoreList> read_ignore_list(const json& answer) {
  if (!object_or_null(answer)) return malformed("the ignore answer is not an object");
  IgnoreList out;
  const json& lines = read::at(answer, "ignore");
  // Anything but a list gives no lines instead of an error, and entries that are not strings are
  // left out.
  if (lines.is_array()) {
    for (const auto& v : lines)
      if (v.is_string()) out.lines.push_back(v.get<std::string>());
  }
  // The engine's own complaint about the patterns is returned beside the lines, not as a failure
  // of this call.
  out.error = read::text(answer, "error").value_or("");
  return out;
}

Result<bool> read_connected(const json& answer, std::string_view device) {
  if (!object_or_null(answer)) return malformed("the connections answer is not an object");
  // A device without an entry reads as not connected, not as an error.
  return read::is_true(read::at(read::at(answer, "connections"), device), "connected");
}

Result<std::string> read_short_id(const json& answer) {
  if (!object_or_null(answer)) return malformed("the status answer is not an object");
  auto id = read::text(answer, "myID");
  // A missing id gives an empty string, so the caller has to expect one in a successful result.
  if (!id) return std::string();
  // A device ID is written in groups of seven characters joined by dashes, so ABCDEFG-HIJKLMN-...
  // is shortened to ABCDEFG.
  return std::string(helpers::utf8_prefix(*id, 7));
}

}  // namespace cav::syncthing
