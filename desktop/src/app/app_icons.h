#pragma once
// The icon of an installed or running program, as a PNG data URL for the day log's pages. On this
// desktop a program is found through its desktop entry (applications/*.desktop in the XDG data
// folders) and its icon in the icon themes and pixmaps there; without an entry the program's own name
// is tried as an icon name. Every result, a miss included, is kept for the life of the process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::desktop {

// The cache key: lower-cased trimmed bundle (empty when none), "|", lower-cased trimmed name.
std::string app_icon_cache_key(std::string_view name, std::optional<std::string_view> bundle);
// Up to two cleaned base names, from the bundle first, then the name (no folder, no ".exe"/".EXE",
// lower case; none that is empty or holds < > : " | ? *).
std::vector<std::string> app_icon_candidates(std::string_view name, std::optional<std::string_view> bundle);

// The folders searched, most important first: $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS
// (or /usr/local/share and /usr/share).
std::vector<std::filesystem::path> app_icon_data_dirs();

// The data URL of the program's icon, or none. Blocking; safe from several threads.
std::optional<std::string> app_icon_for_program(std::string_view name, std::optional<std::string_view> bundle);
// The same search within the given folders, bypassing the process-wide cache.
std::optional<std::string> app_icon_search(const std::vector<std::string>& candidates,
                                           const std::vector<std::filesystem::path>& data_dirs);
// The name as received, lower-cased, when an icon was found for it; none otherwise.
std::optional<std::string> app_icon_probe(std::string_view name);

// "data:image/png;base64," and the standard base64 of the bytes.
std::string png_data_url(std::string_view png);

}  // namespace vory::desktop
