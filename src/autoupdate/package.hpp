#pragma once
// The per-user installation and its packages.
//
// Layout (created by our own installer, the only kind we update):
//   ROOT/versions/<version>/{cavendrel-sync, syncthing, VERSION, ...}
//   ROOT/current -> versions/<version>        (relative symbolic link)
// Everything that launches the application (the .desktop file, the autostart entry) points at
// ROOT/current/cavendrel-sync, so swapping the link switches versions in one rename.
//
// A package is a tar.gz of one version's directory (its entries at the archive root).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace cav::autoupdate {

inline constexpr std::string_view kExecutableName = "cavendrel-sync";
inline constexpr std::string_view kEngineName = "syncthing";
inline constexpr std::string_view kVersionFile = "VERSION";

// The installation root when `executable` (the resolved path of the running program) lies in a
// layout we installed and may write; otherwise why this installation cannot be updated.
Result<std::filesystem::path> detect_install_root(const std::filesystem::path& executable);

// Unpacks a tar.gz into `dest`, which must not exist yet. Only regular files and directories are
// accepted; absolute names, ".." segments, links and special files are refused. Nothing is ever
// written outside `dest`, and on failure `dest` is removed again.
Status extract_package(std::span<const std::uint8_t> package, const std::filesystem::path& dest);

// Installs a verified package as `version` under `root` and points `current` at it. The
// package's VERSION must name `version`. On failure `current` is untouched and no new directory
// is left behind.
Status install_package(const std::filesystem::path& root, std::span<const std::uint8_t> package,
                       std::string_view version);

// The program a restart runs: ROOT/current/cavendrel-sync.
std::filesystem::path current_executable(const std::filesystem::path& root);

// The path that launchers (autostart entry, .desktop file) should name for the running program
// `executable` (as /proc/self/exe resolves it): ROOT/current/cavendrel-sync inside our own layout,
// so that they follow updates; `executable` itself anywhere else.
std::filesystem::path launch_path(const std::filesystem::path& executable);

}  // namespace cav::autoupdate
