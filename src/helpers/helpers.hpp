#pragma once
// Small text, file and process helpers that several modules need alike.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.hpp"

namespace cav::helpers {

// `s` without the characters of `set` at either end.
std::string_view trim(std::string_view s, std::string_view set = " \t\r\n");
// ASCII letters lowered (or raised); every other byte stays. For protocol words (schemes, host
// names, header names); text people read is lowered with `lower_unicode`.
std::string lower_ascii(std::string_view s);
std::string upper(std::string_view s);

// The pieces of `s` between the separators, in order: "a..b" gives "a", "", "b"; the empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep);

// The text after the last "/" of `path` (all of it when it has none).
std::string_view last_segment(std::string_view path);

// The longest prefix of UTF-8 `text` that holds at most `max_chars` characters; a sequence is
// never cut (a stray byte counts as one character).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// True when every byte is below 0x80 (such text is its own NFC form and lower-case mapping is
// byte by byte).
bool is_ascii(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence.
bool valid_utf8(std::string_view s);
// The code points of well-formed UTF-8 with the byte offset of each; false for anything else.
bool decode_utf8(std::string_view s, std::vector<std::pair<char32_t, std::size_t>>& out);

// `bytes` as well-formed UTF-8 (the strictness of `valid_utf8`): each ill-formed sequence becomes
// U+FFFD; well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);
// Unicode NFC of UTF-8 text; ill-formed sequences become U+FFFD.
std::string nfc(std::string_view text);
// Full Unicode lower-case mapping (root locale); ill-formed sequences become U+FFFD.
std::string lower_unicode(std::string_view text);
// `text` without Unicode white space at either end (stops at an ill-formed sequence).
std::string_view trim_unicode(std::string_view text);

// Makes the entries of `dir` (names created, renamed or removed in it) durable: fsync of the
// directory itself. Best effort: a directory that cannot be opened is passed over.
void fsync_directory(const std::filesystem::path& dir);
// Makes everything written on the file system that holds `dir` durable (syncfs), for a step that
// must not be seen before many files written just before it. Best effort, as above.
void sync_filesystem(const std::filesystem::path& dir);

// The operating system's text for an errno value.
std::string os_error(int e);
// "{what}: {the operating system's text}", as a failure names the path or call it concerns.
std::string os_error(std::string_view what, int e);

// Replaces `path` in one step with a file of permissions 0600 holding `contents`: written under a
// temporary name in the same directory, flushed, then renamed over it. A crash leaves the old file
// or the new one, never half of either. Failure: "write {path}: {e}".
Status write_private_atomic(const std::filesystem::path& path, std::string_view contents);

// The running program's own path (what /proc/self/exe names, without a " (deleted)" mark left by
// an update that replaced it). Failure: the operating system's text.
Result<std::filesystem::path> current_executable();

}  // namespace cav::helpers
