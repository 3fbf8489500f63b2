#pragma once
// How files reach the attachment store: paths (dropped on a window or copied in the file manager) and
// bytes pasted into the front end as base64 text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attachments/store.h"
#include "vory/base/clock.h"

namespace vory::core {

// The base64 length of 25 MiB plus 1,020 characters, tested before decoding.
inline constexpr std::size_t kAttachBase64MaxChars = 34'953'556;
inline constexpr std::chrono::seconds kDropMaxAge{15};

inline constexpr std::string_view kAttachCantRead = "Couldn't read this file";
inline constexpr std::string_view kAttachFolder = "Folders can't be attached";
inline constexpr std::string_view kAttachEmpty = "This file is empty";
inline constexpr std::string_view kAttachTooLarge = "Over 25 MB, too large to attach";
inline constexpr std::string_view kAttachCantKeep = "Couldn't keep this file";

// One record per path, in order; refused paths carry `error`. Reads metadata only (and the file itself
// for the preview of a small image); never opens a FIFO or a device.
std::vector<Attachment> attach_paths(AttachmentStore& store, const std::vector<std::filesystem::path>& paths);

// The decoded bytes of the pasted text (a whole data URI is taken too), or none with the sentence why.
std::optional<std::string> attach_decode_base64(std::string_view base64, std::string_view& error);

// Writes the bytes as a store file into `folder` (purging and sweeping first) and stores them.
std::variant<Attachment, std::string> keep_bytes(AttachmentStore& store, std::string bytes, std::string name,
                                                 std::string mime, const std::filesystem::path& folder);

// The paths of the most recent drop on any window, with the time of the drop.
class DroppedPaths {
 public:
  explicit DroppedPaths(Clock& clock = SystemClock::instance()) : clock_(clock) {}
  void set(std::vector<std::filesystem::path> paths);
  // Empties the slot; the paths when the drop is at most 15 s old.
  std::vector<std::filesystem::path> take();

 private:
  struct Drop {
    std::vector<std::filesystem::path> paths;
    MonoTime at;
  };
  Clock& clock_;
  Mutex mutex_;
  std::optional<Drop> drop_ VORY_GUARDED_BY(mutex_);
};

// The local files of a text/uri-list or an x-special/gnome-copied-files text: only file:// URIs with an
// empty or "localhost" host, percent-decoded, absolute.
std::vector<std::filesystem::path> clipboard_file_paths(std::string_view text, bool gnome_copied_files);

}  // namespace vory::core
