#pragma once
// The engine's answers read into typed records, in one place. Every answer is outside input: a
// member that is missing or of another type reads as absent, as each record below says, and an
// answer of the wrong shape altogether (an array, a number or a text where an object belongs, a
// list that is not a list) is refused with ErrCode::malformed_answer instead of being read as
// "nothing to report", which would look like a folder in step.
//
// An empty answer body arrives as JSON null; it reads as an object without members.
#include "host/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"

namespace cav::syncthing {

// ---------------------------------------------------------------- one file ("/rest/db/file")

// The engine's FILE_INFO_TYPE_* (older engines wrote FILE, DIRECTORY, ...).
enum class FileType { file, directory, symlink, other };
FileType file_type_of(std::string_view type);

// One side ("local" or "global") of the engine's record of a file.
struct FileSide {
  FileType type = FileType::other;          // other also when "type" is missing or not a text
  std::optional<std::uint64_t> size;        // a JSON integer from 0 up; none for 1024.0 or -1
  std::optional<std::string> modified;      // RFC 3339 text, as the engine wrote it
  std::optional<std::string> modified_by;   // short id of the device that made this version
  std::optional<bool> deleted;              // none unless a JSON boolean
  bool ignored = false;                     // JSON true only
  bool invalid = false;                     // JSON true only
  std::optional<cav::Json> version;         // the version vector as sent; none when missing
};

struct FileInfo {
  FileSide local;   // all absent when the engine has no local record
  FileSide global;  // all absent when the engine has no global record
  // Ids of the connected devices that have the global version ("availability", null when none).
  std::vector<std::string> availability;

  bool available_on(std::string_view device) const;
};

// Refused when the answer, its "local" or "global", or its "availability" has the wrong shape.
Result<FileInfo> read_file_info(const cav::Json& answer);

// ---------------------------------------------------------------- file lists ("/rest/db/need", "/rest/db/remoteneed")

struct ListedFile {
  std::string name;  // as the engine wrote it: folder-relative, no leading "/"
  bool is_dir = false;
};

struct FileList {
  std::vector<ListedFile> files;  // elements without a text "name" are passed over
  std::size_t elements = 0;       // every element of the engine's page, passed over or not
};

// One list value: null or missing is the empty list; anything else that is not an array is
// refused.
Result<FileList> read_file_list(const cav::Json& list);

struct NeedLists {
  FileList progress;  // being downloaded now
  FileList queued;    // waiting in the engine's queue
  FileList rest;      // still to come
};
Result<NeedLists> read_need(const cav::Json& answer);
// The "files" of a remote-need answer.
Result<FileList> read_remote_need(const cav::Json& answer);

// ---------------------------------------------------------------- folder errors ("/rest/folder/errors")

// Why the engine cannot synchronise an item, from the text it reports (the engine gives only a
// text; this is the one place that reads it).
enum class ItemProblem { too_long, trailing_dot, invalid_name, permission, in_use, disk_full, other };
ItemProblem item_problem_of(std::string_view engine_text);

struct FolderError {
  std::string path;  // as the engine wrote it
  std::string text;  // the engine's text; empty when it sent none
  ItemProblem problem = ItemProblem::other;
};
// "errors" null or missing: none. Elements without a text "path" are passed over.
Result<std::vector<FolderError>> read_folder_errors(const cav::Json& answer);

// ---------------------------------------------------------------- ignore list ("/rest/db/ignores")

struct IgnoreList {
  std::vector<std::string> lines;  // the text items of "ignore", in order
  std::string error;               // the engine's complaint about the list; empty when none
};
Result<IgnoreList> read_ignore_list(const cav::Json& answer);

// ---------------------------------------------------------------- devices

// "/rest/system/connections": whether `device` is listed with "connected" true.
Result<bool> read_connected(const cav::Json& answer, std::string_view device);
// "/rest/system/status": the first 7 characters of "myID", the form a file record's "modifiedBy"
// names a device by; empty when "myID" is missing or not a text.
Result<std::string> read_short_id(const cav::Json& answer);

}  // namespace cav::syncthing
