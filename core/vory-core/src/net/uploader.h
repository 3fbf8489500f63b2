// The segment uploader: a long-lived task that makes the backend hold every recorded segment file and
// then closes each finished meeting there. It works from the local store only: every pass walks the open
// sessions, asks the backend which segments it holds, sends the missing files one at a time, marks them
// uploaded, and finalizes an ended session once nothing of it is pending. Sessions the backend rejects
// (409), or keeps not knowing for a day, are abandoned. Failed passes back off (4 s doubling to 120 s); a
// quiet pass waits 60 s or until woken. The task ends by itself when the backend says "not signed in".
//
// The store is reached through UploadStore, which the core implements over vory.db (upload_store.h), so
// this library does not depend on the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <vory/base/channel.h>
#include <vory/base/runtime.h>
#include <vory/base/sync.h>

#include "api.h"

namespace vory {
class Clock;
}

namespace vory::core {

// The uploader's report after every pass.
struct UploadStatus {
  std::uint64_t pending_segments = 0;
  std::optional<std::string> last_error;
  std::optional<bool> backend_supports_native;
  bool operator==(const UploadStatus&) const = default;
};

inline constexpr std::chrono::seconds kUploadFirstBackoff{2};
inline constexpr std::chrono::seconds kUploadMaxBackoff{120};
inline constexpr std::chrono::seconds kUploadIdleWait{60};
// A segment is about 480 KB; a slow uplink still gets it through in this time.
inline constexpr std::chrono::seconds kUploadSegmentTimeout{180};
// A session the backend does not know is abandoned only after this many counted passes and a day after
// it ended: a backend that lost track for a while (a deploy, a restore) gets time to recover.
inline constexpr std::uint32_t kUploadNotFoundPasses = 5;
inline constexpr std::int64_t kUploadNotFoundAgeMs = 86'400'000;
// uploaded_at_ms of a segment given up because its file could not be read.
inline constexpr std::int64_t kSegmentGivenUp = -1;
inline constexpr std::string_view kUploadChannelLayout = "L=mic,R=system";

namespace upload_keys {
inline constexpr std::string_view kUnabandonDone = "uploader.unabandon.v1";
inline constexpr std::string_view kAbandoned404 = "abandoned404:";
inline constexpr std::string_view kNotFoundCount = "up404:";
inline constexpr std::string_view kOwner = "owner:";
inline constexpr std::string_view kAttendees = "attendees:";
}  // namespace upload_keys

struct UploadSession {
  std::string id;
  std::string status;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
};

struct UploadSegment {
  std::string session_id;
  std::uint32_t idx = 0;
  std::string path;
  std::string sha256;
  std::int64_t bytes = 0;
  std::int64_t start_ms = 0;
  std::int64_t duration_ms = 0;
};

// What the uploader needs of the local store. Reads throw on a database failure (with the database's
// text); the uploader decides what a failure means. Implementations are safe to call from any thread.
class UploadStore {
 public:
  virtual ~UploadStore() = default;
  // Sessions in 'recording', 'paused', 'finishing' or 'ended', oldest start first.
  virtual std::vector<UploadSession> open_sessions() = 0;
  // Ids of the sessions in 'abandoned'.
  virtual std::vector<std::string> abandoned_sessions() = 0;
  // Segments whose uploaded_at_ms is empty, lowest index first.
  virtual std::vector<UploadSegment> pending_segments(std::string_view session_id) = 0;
  virtual void mark_uploaded(std::string_view session_id, std::uint32_t idx, std::int64_t uploaded_at_ms) = 0;
  // Changes the status only; the end time stays.
  virtual void set_status(std::string_view session_id, std::string_view status) = 0;
  // Nothing when absent (or unreadable).
  virtual std::optional<std::string> kv_get(std::string_view key) = 0;
  virtual void kv_put(std::string_view key, std::string_view value) = 0;
  virtual void kv_delete(std::string_view key) = 0;
};

// ---------------------------------------------------------------------------------------------------
// Rules (no I/O)

// The pause after one more failed pass: doubled, at most 120 s.
std::chrono::seconds upload_next_backoff(std::chrono::seconds backoff);

// The held reply: {"held":[…]} or [[…]], indices unsigned 32-bit. Nothing for anything else (a missing
// or duplicate "held", a negative, fractional or too large index).
std::optional<std::vector<std::uint32_t>> upload_parse_held(std::string_view body);

enum class UploadOutcome : std::uint8_t { Done, Rejected, NotFound };
// What a backend error of one session means: Rejected (409), NotFound (404/405), or nothing when the
// whole pass fails with it. Logs the warning line of each case.
std::optional<UploadOutcome> upload_classify_error(const ApiError& error, std::string_view session_id);

// The finalize body: "participants": null, and "attendees" when the stored text is valid JSON.
nlohmann::ordered_json upload_finalize_body(const std::optional<std::string>& attendees);

// ---------------------------------------------------------------------------------------------------
// The task

struct UploaderConfig {
  std::shared_ptr<UploadStore> store;
  ApiClient client;
  Sender<UploadStatus> status;
  std::optional<std::string> user_id;
  // Where segment files are read.
  boost::asio::any_io_executor blocking_pool;
  std::chrono::milliseconds segment_timeout = kUploadSegmentTimeout;
};

// The task's state across passes. Only the uploader task touches it.
struct UploaderState {
  std::chrono::seconds backoff = kUploadFirstBackoff;
  std::optional<std::string> last_error;
  std::uint64_t pending_segments = 0;
  std::optional<bool> backend_supports_native;
};

// The re-check of abandoned sessions run at every task start.
void uploader_unabandon(UploadStore& store);

// One pass. Throws ApiError when the pass fails.
boost::asio::awaitable<void> upload_pass(std::shared_ptr<UploaderConfig> config, std::shared_ptr<UploaderState> state,
                                         Clock& clock);

struct UploaderHandle {
  // Signalled after each new segment row: a waiting task starts its next pass at once, a running pass
  // is followed by another at once.
  std::shared_ptr<Notify> wake;
  TaskHandle<void> task;
};

// Starts the task (start step, then passes for ever) on a strand of `ex`.
UploaderHandle upload_loop(const boost::asio::any_io_executor& ex, Clock& clock, UploaderConfig config);

}  // namespace vory::core
