#pragma once
// File commands on items of the synchronised folder through the host's opener: open, reveal,
// move to the Trash. The root is the folder path of the monitor's last overview (no engine
// request), and every path is confined to it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.hpp"
#include "host/result.hpp"
#include "monitor/monitor.hpp"

namespace cav::browse {

inline constexpr const char* kCannotOpenFolder = "No s'ha pogut obrir la carpeta";
inline constexpr const char* kCannotOpenFile = "No s'ha pogut obrir el fitxer";
inline constexpr const char* kCannotReveal = "No s'ha pogut mostrar el fitxer";
inline constexpr const char* kOnlyDeleteFiles = "Només es poden eliminar fitxers";
inline constexpr const char* kCannotDelete = "No s'han pogut eliminar els fitxers";

// The folder root from the monitor's overview; "No hi ha cap carpeta configurada" without one.
Result<std::filesystem::path> folder_root(const monitor::SyncMonitor& m);
// `resolve` of `rel` against that root.
Result<std::filesystem::path> resolve_in_folder(const monitor::SyncMonitor& m, std::string_view rel);

Status open_sync_folder(host::Opener& o, const monitor::SyncMonitor& m, const std::optional<std::string>& rel);
Status open_synced_file(host::Opener& o, const monitor::SyncMonitor& m, std::string_view rel);
Status reveal_synced_file(host::Opener& o, const monitor::SyncMonitor& m, std::string_view rel);
// Every path is resolved and checked to be a regular file before anything moves; then all go to
// the Trash in one call. Result: the number of paths.
Result<std::size_t> delete_synced_files(host::Opener& o, const monitor::SyncMonitor& m,
                                        const std::vector<std::string>& paths);

}  // namespace cav::browse
