#pragma once
// Paths inside the synchronised folder, as the interface and the engine name them: confinement to
// the folder root, the one comparable text form, and percent-encoding for engine queries.
//
// On Linux "/" is the only separator: a backslash is an ordinary character of a file name (the
// engine keeps it literally), so it is never split on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace cav::browse {

inline constexpr const char* kRootMissing = "No es troba la carpeta";
inline constexpr const char* kInvalidPath = "Camí no vàlid";
inline constexpr const char* kGone = "Aquest element ja no és en aquest ordinador";
inline constexpr const char* kNoEngine = "Syncthing no disponible";
inline constexpr const char* kNotAFolder = "No és una carpeta";

// Text in Unicode NFC (helpers::nfc). Invalid UTF-8 sequences become U+FFFD.
std::string nfc(std::string_view text);

// The canonical path (symbolic links resolved) of the item named by `rel` inside `root`.
// Errors: kRootMissing (root cannot be canonicalised), kInvalidPath ("." or ".." segment, a NUL
// byte, or a result outside the root), kGone (the item cannot be canonicalised).
// A segment that does not exist as given is matched against the directory's entries by NFC form,
// so a name stored decomposed on disk is found by the composed form the listing hands out (only
// when exactly one entry matches).
Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view rel);

// The item named by `rel` itself, as the listing shows it: its folder canonical (every link on the
// way resolved, confined to the root as by `resolve`), its last segment taken as it is, so a
// symbolic link names the link and not what it points to. The empty path and "/" give the
// canonical root. Errors as for `resolve`; kGone when nothing of that name is there.
Result<std::filesystem::path> resolve_entry(const std::filesystem::path& root, std::string_view rel);

// The path of `dir` relative to `root` (both canonical), NFC, "/" between segments, empty for the
// root itself; none when `dir` does not lie at or below `root`.
std::optional<std::string> relative_to(const std::filesystem::path& root, const std::filesystem::path& dir);

// "/" followed by the NFC form of `rel` with its leading "/" removed.
std::string server_path(std::string_view rel);

// Percent-encodes every byte except A-Z a-z 0-9 - . / _ ~ ("%XX", upper-case hex).
std::string urlencode(std::string_view s);

// True when `p` equals `base` or lies below it, compared component by component.
bool within(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace cav::browse
