// The file index: one `file_index` row and one `file` search row per file found in a watched folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "store/store.h"
#include "watch/folders.h"

namespace vory::core {

// The last-write time in Unix milliseconds (truncated); nothing before 1970.
std::optional<std::int64_t> stat_mtime_ms(const struct stat& st);

// Records the file: its metadata is read (following links) before the store is locked, then its
// search row is replaced and its index row upserted (the stored `folder` kept). Throws vory::Error with
// the store's text; the three statements are one transaction, so a failure or a crash leaves both
// rows as they were.
void file_index_put(Store& store, const std::filesystem::path& path, std::string_view folder,
                    const std::optional<std::string>& text, std::int64_t indexed_ms);

// True only when a row is stored with this size and this modification time (NULL equals absent);
// false for anything else, errors included.
bool file_index_unchanged(Store& store, const std::filesystem::path& path, std::uint64_t size,
                          std::optional<std::int64_t> mtime_ms);

// Deletes the index row and the search row of every recorded path that is no longer a regular file or
// lies under none of the watched folders; nothing when `folders_now` has no list. The file system is looked at without the store's lock; the
// deletions run in one transaction. Returns how many files were forgotten; throws vory::Error with the
// store's text.
//
// `folders_now` is asked for the folder list only after the recorded paths are read. A file is indexed
// only after its folder joined the list, so every path read is then judged against a list at least as new
// as the one it was indexed under; a list read before the paths could call a just-added folder's files
// uncovered.
std::size_t file_index_prune(Store& store,
                             const std::function<std::optional<std::vector<WatchedFolder>>()>& folders_now);
std::size_t file_index_prune(Store& store, const std::vector<WatchedFolder>& folders);

}  // namespace vory::core
