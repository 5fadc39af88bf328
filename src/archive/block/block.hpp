#pragma once
// The archive's managed block in the engine's ignore list: two marker lines at the top of the
// list fence the archive's own lines; every line outside them belongs to the user and is carried
// through every rewrite unchanged. Everything here is pure text work: no engine, no disk.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"

namespace cav::archive::block {

inline constexpr std::string_view kBegin = "// cavendrel-sync: begin (managed, do not edit)";
inline constexpr std::string_view kEnd = "// cavendrel-sync: end";

// The prefix that older releases put before every archive pattern line. Such lines are still
// read (`path_of`, `split`), but no longer written: with it the engine may delete files left in
// an archived folder (never proven to be on the server) when the server removes that folder.
inline constexpr std::string_view kDeletable = "(?d)";

// The managed lines (trimmed, empty ones left out) and the user's lines (untouched), in order.
struct Split {
  std::vector<std::string> managed;
  std::vector<std::string> user;
  bool operator==(const Split&) const = default;
};

// True when `line`, trimmed of white space, is the begin marker / the end marker, byte for byte.
bool is_begin(std::string_view line);
bool is_end(std::string_view line);
bool is_marker(std::string_view line);

// Splits a list into managed and user lines. Errors: "managed block is broken ({k} begin, {n} end)"
// and "managed block ends before it begins".
Result<Split> split(const std::vector<std::string>& lines);

// Begin marker, managed lines, end marker, user lines; the user lines alone when `managed` is empty.
std::vector<std::string> compose(const std::vector<std::string>& managed,
                                 const std::vector<std::string>& user);

// The clean form of a folder path: NFC, without leading/trailing "/", no empty, "." or ".."
// segment, and no CR, LF or NUL (such a path would break the one-pattern-per-line list). None
// when nothing usable is left.
std::optional<std::string> clean(std::string_view path);

// "/" + clean path with the engine's special characters escaped + "/**"; none when `clean` is.
std::optional<std::string> pattern(std::string_view path);

// The folder path ("/" + clean form) an archive pattern line ignores, for lines written by
// `pattern` and for lines of older releases that start with "(?d)/"; none for any other line.
std::optional<std::string> path_of(std::string_view line);

}  // namespace cav::archive::block

namespace cav::archive {

// The managed lines that are archive pattern lines, unchanged and in order.
std::vector<std::string> path_lines(const std::vector<std::string>& managed);

// The whole list: with at least one pattern, the six shortcut lines then the patterns as the
// managed block, then the user lines; with none, the user lines alone.
std::vector<std::string> compose_with(const std::vector<std::string>& patterns,
                                      const std::vector<std::string>& user);

}  // namespace cav::archive
