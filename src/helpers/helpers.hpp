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
// ASCII letters lowered (or raised); every other byte stays.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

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

// The operating system's text for an errno value.
std::string os_error(int e);

// Replaces `path` in one step with a file of permissions 0600 holding `contents`: written under a
// temporary name in the same directory, flushed, then renamed over it. A crash leaves the old file
// or the new one, never half of either. Failure: "write {path}: {e}".
Status write_private_atomic(const std::filesystem::path& path, std::string_view contents);

// The running program's own path (what /proc/self/exe names, without a " (deleted)" mark left by
// an update that replaced it). Failure: the operating system's text.
Result<std::filesystem::path> current_executable();

}  // namespace cav::helpers
