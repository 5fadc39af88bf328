#pragma once
// Shortcut files left in archived client folders, and the names the archive and the folder
// listing recognise as ours or as system clutter.
//
// Six names count as shortcut files (three base names, each with ".url" and ".webloc"); only the
// Catalan ".webloc" one is ever written. The other five are recognised everywhere but never made.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace cav::archive {

inline constexpr std::string_view kShortcutBaseCa = "Carpeta arxivada - obre-la amb Cavendrel Sync";
inline constexpr std::string_view kShortcutBaseEs =
    "Carpeta archivada - \xC3\xA1" "brela con Cavendrel Sync";  // "á" precomposed (NFC)
inline constexpr std::string_view kShortcutBaseEn = "Archived folder - open it with Cavendrel Sync";

// The one file that write_shortcut creates: the Catalan base name with the extension "webloc".
inline constexpr std::string_view kShortcutFileName =
    "Carpeta arxivada - obre-la amb Cavendrel Sync.webloc";

inline constexpr std::string_view kFolderLinkPrefix = "cavendrel-sync://folder/";

// The six names: Catalan, Spanish, English base name; for each, ".url" then ".webloc".
const std::array<std::string, 6>& shortcut_file_names();

// "(?d)" followed by each of the six names, in the same order (the first managed ignore lines
// whenever the archive holds a folder).
const std::array<std::string, 6>& shortcut_lines();

// True when `name` equals one of the six names byte for byte.
bool is_shortcut(std::string_view name);

// True when `name` is ".DS_Store", "Thumbs.db", "desktop.ini" or a shortcut name. `name` is a
// file name, not a path.
bool is_ours_or_clutter(std::string_view name);

// True when the last bytes of `path` equal one of the six names (no "/" needed before it).
bool ends_with_shortcut(std::string_view path);

// "cavendrel-sync://folder/{folder_id}", the id inserted verbatim.
std::string folder_link(std::string_view folder_id);

// The eight-line property list that carries the folder link.
std::string shortcut_content(std::string_view folder_id);

// Writes (creates or truncates) the Catalan ".webloc" file in `dir`. Never follows a symbolic
// link of that name: such a link is replaced by a regular file. Failures are logged at warn
// ("archive: cannot write the shortcut: {e}") and not returned.
void write_shortcut(const std::filesystem::path& dir, std::string_view folder_id);

// Removes each of the six names present in `dir` (files only; nothing else is touched).
// Failures are logged at warn ("archive: cannot remove the shortcut: {e}") and not returned.
void remove_shortcuts(const std::filesystem::path& dir);

}  // namespace cav::archive
