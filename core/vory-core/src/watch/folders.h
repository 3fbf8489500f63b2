// The watched-folder list derived from the settings, the file-name filter that the watcher and the walk
// share, and the component-wise containment test of paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/prefs.h"

namespace vory::platform {
class KnownFolders;
}

namespace vory::core {

class Store;

inline constexpr std::string_view kLabelDownloads = "downloads";
inline constexpr std::string_view kLabelChosen = "chosen";

struct WatchedFolder {
  std::filesystem::path path;
  std::string label;  // "downloads" or "chosen"
};

// Downloads first ("downloads", when `watch_downloads` is on and the folder resolves), then every
// `folders` entry that is an existing directory ("chosen"), in stored order, duplicates kept.
std::vector<WatchedFolder> watched_folders_from(const Prefs& prefs, const platform::KnownFolders& known);
// The same from the stored settings (the defaults when none can be read).
std::vector<WatchedFolder> watched_folders(Store& store, const platform::KnownFolders& known);
// The same, but nothing when settings are stored and cannot be read: a list that forgets files must not
// come from defaults taken for them.
std::optional<std::vector<WatchedFolder>> watched_folders_as_stored(Store& store, const platform::KnownFolders& known);
// Same length, and position by position equal paths (component by component) and labels.
bool same_folder_list(const std::vector<WatchedFolder>& a, const std::vector<WatchedFolder>& b);

// True when `path` is `folder` or lies below it, compared component by component (/data covers
// /data/a.txt but not /database/a.txt).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// A file of this name is never indexed: no name, a name beginning with "." or "~$", or one ending in an
// unfinished download's or temporary file's suffix. Looks at the name only.
bool file_name_skipped(const std::filesystem::path& path);

}  // namespace vory::core
