// Session, segment and transcript rows of vory.db: the durable record of every recording.
//
// Each operation locks the Store for its statement and releases it; a failure throws vory::Error carrying
// the database's text unchanged. A sequence of operations (read the next index, then insert) is not
// atomic: the runtime serialises a recording's start and stop itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/segments.h"
#include "store.h"

namespace vory::core {

// The values of session.status.
namespace session_status {
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kFinishing = "finishing";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kFinalized = "finalized";
inline constexpr std::string_view kAbandoned = "abandoned";
}  // namespace session_status

struct SessionRow {
  std::string id;
  std::optional<std::string> track_id;
  std::string title;
  std::string platform;
  std::optional<std::string> meeting_url;
  std::string status;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::string dir;

  bool operator==(const SessionRow&) const = default;
};

struct SegmentRow {
  std::string session_id;
  std::int64_t idx = 0;
  std::string path;
  std::string sha256;
  std::int64_t bytes = 0;
  std::int64_t start_ms = 0;
  std::int64_t duration_ms = 0;

  bool operator==(const SegmentRow&) const = default;
};

struct TranscriptLine {
  std::string session_id;
  std::int64_t seq = 0;
  std::string channel;  // "me" (microphone) or "them" (system audio)
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// Inserts the session; for an id that exists only `status` and `track_id` change.
void store_put_session(Store& store, const SessionRow& row);
// Sets the status and, when given, the end time (otherwise the stored end time stays).
void store_set_session_status(Store& store, std::string_view id, std::string_view status,
                              std::optional<std::int64_t> ended_at_ms);
// Nothing when there is no such session; an error is thrown, not turned into nothing.
std::optional<SessionRow> store_get_session(Store& store, std::string_view id);
// Sessions still to be ended or uploaded ('recording', 'paused', 'finishing', 'ended'), oldest first.
std::vector<SessionRow> store_list_sessions(Store& store);

// Inserts or replaces the segment row with uploaded_at_ms cleared, so a replaced segment is sent again.
void store_put_segment(Store& store, std::string_view session_id, const SegmentInfo& info);
void store_mark_segment_uploaded(Store& store, std::string_view session_id, std::uint32_t idx,
                                 std::int64_t uploaded_at_ms);
// Segments not yet uploaded, lowest index first.
std::vector<SegmentRow> store_pending_segments(Store& store, std::string_view session_id);
// The highest stored index plus one; 0 for a session without segments.
std::uint32_t store_next_segment_idx(Store& store, std::string_view session_id);
// Recording time at which the last stored segment ends; 0 without segments or for a value not positive.
std::int64_t store_session_end_ms(Store& store, std::string_view session_id);

// The highest stored transcript seq of the session; 0 without lines.
std::int64_t store_max_transcript_seq(Store& store, std::string_view session_id);
// Writes one line; a line sent again with the same seq replaces the earlier one.
void store_put_transcript_line(Store& store, const TranscriptLine& line);
// Writes many lines in one transaction: all of them or none.
void store_put_transcript_lines(Store& store, std::span<const TranscriptLine> lines);
// The transcript as "You: ..." / "Them: ..." lines joined by line feeds, ordered by start, then seq.
std::string store_session_transcript_text(Store& store, std::string_view session_id);

// The path as stored: UTF-8, with every invalid part replaced by U+FFFD.
std::string path_to_stored_text(const std::filesystem::path& path);

}  // namespace vory::core
