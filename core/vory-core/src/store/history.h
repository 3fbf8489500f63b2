// Clip and dictation history rows of vory.db: image clips with de-duplication, keeping the history to
// its size, removing image files no row names any more, listing and reading clips, listing and
// clearing dictations.
//
// Public operations lock the Store for their whole run and make each change in one transaction; those
// taking a Store::Lock run on a connection the caller has already locked. Database errors are thrown
// as vory::Error with the database's text; missing rows are results, not errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"
#include "vory/base/clock.h"

namespace vory::core {

// At most this many unpinned clips are kept; pinned clips never count and are never pruned.
inline constexpr std::int64_t kClipHistoryLimit = 200;
// At most this many clips are pruned per copy.
inline constexpr std::int64_t kClipPruneBatch = 100;
// store_read_clip looks a clip up among this many rows of the list.
inline constexpr std::int64_t kClipReadWindow = 1200;

struct ClipRow {
  std::int64_t id = 0;
  std::string text;
  std::optional<std::string> app;
  std::string kind;
  bool pinned = false;
  std::int64_t at_ms = 0;
  std::optional<std::string> title;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;

  bool operator==(const ClipRow&) const = default;
};

// What the clipboard history or a screenshot hands over for an image clip. The files are already in
// the clips folder under their final names.
struct ClipImage {
  std::string image;  // <hash>.png
  std::string thumb;  // <hash>.t.png
  std::string hash;   // SHA-256 of the image, lower-case hex; also the file-name stem
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DictationRow {
  std::int64_t id = 0;
  std::string raw;
  std::string cleaned;
  std::optional<std::string> app;
  std::optional<std::string> lang;
  std::optional<std::string> route;
  std::optional<std::string> outcome;
  std::optional<std::int64_t> keyup_to_text_ms;
  std::optional<std::int64_t> total_ms;
  std::int64_t at_ms = 0;

  bool operator==(const DictationRow&) const = default;
};

// The clips folder, known once input starts; process-wide, behind its own read/write lock. Until it is
// set the collection skips the folder scan.
void clips_set_folder(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> clips_folder();

// The id of the clip that now holds the image: the newest clip when it has the same hash (it is only
// moved to the front), otherwise a new image clip, after which the history is pruned.
std::int64_t clips_add(Store& store, const ClipImage& image, const std::optional<std::string>& app,
                       const std::optional<std::string>& bundle_id, std::int64_t at_ms);
void clips_prune(Store::Lock& locked);
// Removes clip_meta rows of removed clips, then the clips folder's image files that no row names and
// every ".part" file that this process is not writing right now.
void clips_gc_image_files(Store::Lock& locked);
// True for 1 to 64 hexadecimal digits followed by ".png" or ".t.png".
bool clips_image_name_ok(std::string_view name);

// Pinned first, then newest first, ties by the larger id.
std::vector<ClipRow> clips_list(Store& store, std::int64_t limit);
std::optional<ClipRow> store_read_clip(Store& store, std::int64_t id);

// What store_read_clip would give of each of these clips for its origin (the app it came from and when),
// in one pass: clips it would not find are left out.
struct ClipOrigin {
  std::optional<std::string> app;
  std::int64_t at_ms = 0;
};
std::map<std::int64_t, ClipOrigin> store_read_clip_origins(Store& store, std::span<const std::int64_t> ids);
// (image file name, thumbnail file name); nothing when the clip has no image.
std::optional<std::pair<std::string, std::string>> clips_get_image(Store& store, std::int64_t id);

// Newest first.
std::vector<DictationRow> store_list_dictations(Store& store, std::int64_t limit);
// Removes every dictation with its search rows.
void store_clear_dictations(Store& store);

}  // namespace vory::core
