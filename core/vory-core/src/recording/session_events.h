// Session events: what the runtime tells the backend's meeting stream about a running recording. Each is
// a JSON object whose members are kept in ascending byte order of their keys (nlohmann::json's map
// order), which is the order they are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vory/base/channel.h"

namespace vory::core {

using SessionEvent = nlohmann::json;
// The sending end of the session-event channel (unbounded, first in first out). A send never waits; when
// the meeting-stream task that reads it is gone, the event is dropped without a message.
using SessionEventSender = vory::Sender<SessionEvent>;

namespace session_event_type {
inline constexpr std::string_view kStarted = "SESSION_STARTED";
inline constexpr std::string_view kPaused = "SESSION_PAUSED";
inline constexpr std::string_view kResumed = "SESSION_RESUMED";
inline constexpr std::string_view kHeartbeat = "HEARTBEAT";
inline constexpr std::string_view kTranscriptSegment = "TRANSCRIPT_SEGMENT";
inline constexpr std::string_view kEnded = "SESSION_ENDED";
}  // namespace session_event_type

// ---- the records ----

// url is "" without a meeting link; platform is null when unknown; engine is always "native".
SessionEvent session_started_record(std::string_view session_id, std::string_view meeting_id,
                                    std::string_view meeting_url, const std::optional<std::string>& platform,
                                    std::string_view title);
SessionEvent session_typed_record(std::string_view type, std::string_view session_id, std::string_view meeting_id);
// start and end in seconds, written as floating-point numbers (3 s is 3.0), null when not finite;
// timestamp_ms is the wall clock when the record is built.
SessionEvent transcript_segment_record(std::string_view session_id, std::string_view meeting_id,
                                       std::string_view speaker, std::string_view text, bool partial,
                                       std::int64_t sequence, double start_s, double end_s, std::int64_t timestamp_ms);
// fullTranscript only when the text holds more than white space; it is sent untrimmed.
SessionEvent session_ended_record(std::string_view session_id, std::string_view meeting_id,
                                  std::string_view full_transcript);

// ---- the builders: build the record and send it ----

void event_session_started(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                           std::string_view meeting_url, const std::optional<std::string>& platform,
                           std::string_view title);
void event_send_typed(SessionEventSender& tx, std::string_view type, std::string_view session_id,
                      std::string_view meeting_id);
// Reads the wall clock itself for `timestamp`.
void event_transcript_segment(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                              std::string_view speaker, std::string_view text, bool partial, std::int64_t sequence,
                              double start_s, double end_s);
void event_session_ended(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                         std::string_view full_transcript);

// The compact JSON text the meeting stream sends for a record.
std::string session_event_text(const SessionEvent& event);

}  // namespace vory::core
