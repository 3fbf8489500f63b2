#include "watch/folders.h"

#include <array>
#include <system_error>

#include "search/extract.h"
#include "search/search.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/platform/known_folders.h"
#include "watch/watch.h"

namespace vory::core {

std::vector<WatchedFolder> watched_folders_from(const Prefs& prefs, const platform::KnownFolders& known) {
  std::vector<WatchedFolder> list;
  if (prefs.watch_downloads) {
    try {
      list.push_back(WatchedFolder{known.downloads(), std::string(kLabelDownloads)});
    } catch (const platform::KnownFolderError&) {
      // No home folder: Downloads is left out.
      log::warn_caught(kWatchLogTarget, "finding the Downloads folder to watch");
    }
  }
  for (const std::string& entry : prefs.folders) {
    std::error_code ec;
    if (!entry.empty() && std::filesystem::is_directory(entry, ec))
      list.push_back(WatchedFolder{entry, std::string(kLabelChosen)});
  }
  return list;
}

std::vector<WatchedFolder> watched_folders(Store& store, const platform::KnownFolders& known) {
  return watched_folders_from(load_prefs(store).value_or(prefs_default()), known);
}

std::optional<std::vector<WatchedFolder>> watched_folders_as_stored(Store& store, const platform::KnownFolders& known) {
  StoredPrefs stored = read_stored_prefs(store);
  if (stored.unreadable) return std::nullopt;
  return watched_folders_from(stored.prefs, known);
}

bool same_folder_list(const std::vector<WatchedFolder>& a, const std::vector<WatchedFolder>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].path.compare(b[i].path) != 0) return false;
  }
  return true;
}

bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f) {
    // A trailing separator is an empty last component; it names the same folder.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *f != *p) return false;
    ++p;
  }
  return true;
}

bool file_name_skipped(const std::filesystem::path& path) {
  const std::string raw = path_name_text(path);
  if (raw.empty()) return true;
  const std::string name = unicode_lower(raw);
  if (name[0] == '.' || name.rfind("~$", 0) == 0) return true;
  static constexpr std::array<std::string_view, 6> kSuffixes = {".crdownload", ".part", ".partial",
                                                                ".download",   ".tmp",  ".icloud"};
  for (std::string_view s : kSuffixes) {
    if (name.size() >= s.size() && std::string_view(name).substr(name.size() - s.size()) == s) return true;
  }
  return false;
}

}  // namespace vory::core
