#pragma once

// The search commands: unified search, the folder picker, opening and locating files of the searched
// folders, and the screen-activity search.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "search/search.h"

namespace vory::desktop {

inline constexpr std::string_view kNotInSearchedFolder = "That file isn\u2019t in a folder Search reads.";
inline constexpr std::string_view kPickFolderTitle = "Choose a folder for Vory to search";
// file_locate reads at most this much of a file.
inline constexpr std::size_t kLocateReadLimit = 4u << 20;

// Set while the folder picker's dialog is shown; the panel's hide-on-blur leaves the panel shown then.
std::atomic<bool>& folder_dialog_open();

// The JSON form of the hits, keys in the front end's order.
Json search_hit_to_json(std::vector<core::SearchHit> hits);

// The canonical path of a regular file inside one of the folders Search reads (the effective settings
// after the managed policy), or nothing.
std::optional<std::filesystem::path> file_in_searched_folder(Core& core, std::string_view path);

struct LocateAnswer {
  std::optional<std::uint32_t> line;
  bool operator==(const LocateAnswer&) const = default;
};
// The line of the text file where the query occurs: the first line holding the whole query, else the
// first holding every word; nothing for files not read as text.
LocateAnswer locate_in_file(const std::filesystem::path& canonical, std::string_view q);

// Whether opening the file would run it: an execute bit, an ELF or "#!" header, or a desktop launcher.
bool file_runs_when_opened(const std::filesystem::path& canonical);

void add_search_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
