#pragma once
// The attachment store: one process-wide table in memory from attachment id to the file it names (the
// user's own file, or a file of the store's own in the data folder's `attachments` folder). It holds
// paths, never contents; nothing of it is saved, and store files left by an earlier run are swept by
// the next bytes intake.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

inline constexpr std::uint64_t kAttachmentMaxBytes = 26'214'400;        // 25 MiB
inline constexpr std::uint64_t kAttachmentPreviewMaxBytes = 6'291'456;  // 6 MiB
inline constexpr std::chrono::seconds kAttachmentLifetime{86'400};
inline constexpr std::chrono::seconds kAttachmentSweepGrace{60};

// The record the intake commands answer: id, name, mime, size, preview and, for a refused file, error.
struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string preview;
  std::optional<std::string> error;

  static Attachment refused(std::string name, std::string error);
};
nlohmann::ordered_json attachment_json(const Attachment& a);

struct StoredAttachment {
  std::filesystem::path path;
  std::string name;
  std::string mime;
  std::optional<std::string> file_id;
  MonoTime added{};
  bool owned = false;
};

// What lookup copies out.
struct AttachmentRef {
  std::filesystem::path path;
  std::string name;
  std::string mime;
  std::optional<std::string> file_id;
};

class AttachmentStore {
 public:
  explicit AttachmentStore(Clock& clock = SystemClock::instance()) : clock_(clock) {}

  Clock& clock() const { return clock_; }

  void insert(const std::string& id, StoredAttachment entry) VORY_EXCLUDES(mutex_);
  std::optional<AttachmentRef> lookup(const std::string& id) const VORY_EXCLUDES(mutex_);
  bool contains(const std::string& id) const VORY_EXCLUDES(mutex_);
  void set_file_id(const std::string& id, std::string file_id) VORY_EXCLUDES(mutex_);
  std::optional<StoredAttachment> remove(const std::string& id) VORY_EXCLUDES(mutex_);

  // Removes each present id; then deletes the store files among them. The user's files stay.
  void forget(const std::vector<std::string>& ids) VORY_EXCLUDES(mutex_);
  // Entries older than 24 h leave the table; their store files are deleted.
  void purge_expired() VORY_EXCLUDES(mutex_);
  // Files of `folder` that no entry names and that were last written 60 s ago or more (or in the
  // future) are deleted.
  void sweep_folder(const std::filesystem::path& folder) VORY_EXCLUDES(mutex_);

 private:
  Clock& clock_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, StoredAttachment> entries_ VORY_GUARDED_BY(mutex_);
};

// "att-" + wall-clock nanoseconds in hex + a SipHash of them under per-thread random keys, in hex.
std::string new_attachment_id();

// The type of a name's extension from the fixed table; none without a known extension.
std::optional<std::string> mime_for_name(std::string_view name);
// The sent type (trimmed, lower-cased) when it has a "/" and is not application/octet-stream; else by
// the name; else application/octet-stream.
std::string choose_mime(std::string_view name, std::optional<std::string_view> sent);
// The cleaned name, or "Pasted file." + an extension by type.
std::string display_name(std::string_view name, std::string_view mime);
// A data URI of an image of at most 6 MiB, else "".
std::string image_preview(const std::filesystem::path& path, std::string_view mime, std::uint64_t size);

}  // namespace vory::core
