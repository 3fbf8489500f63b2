#include "session_events.h"

#include <cmath>

#include "vory/base/json_helpers.h"
#include "vory/base/time.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

SessionEvent base_record(std::string_view type, std::string_view session_id, std::string_view meeting_id) {
  SessionEvent e = SessionEvent::object();
  e["type"] = std::string(type);
  e["session_id"] = std::string(session_id);
  e["meeting_id"] = std::string(meeting_id);
  e["meetingId"] = std::string(meeting_id);
  return e;
}

SessionEvent seconds(double s) { return std::isfinite(s) ? SessionEvent(s) : SessionEvent(nullptr); }

bool only_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = vory::utf8::decode_at(text, pos);
    if (!cp || !vory::utf8::is_white_space(*cp)) return false;
  }
  return true;
}

void send(SessionEventSender& tx, SessionEvent event) {
  // A receiver that has gone away means no meeting stream: the event is dropped, as designed.
  (void)tx.send(std::move(event));
}

}  // namespace

SessionEvent session_started_record(std::string_view session_id, std::string_view meeting_id,
                                    std::string_view meeting_url, const std::optional<std::string>& platform,
                                    std::string_view title) {
  SessionEvent e = base_record(session_event_type::kStarted, session_id, meeting_id);
  e["url"] = std::string(meeting_url);
  e["platform"] = platform ? SessionEvent(*platform) : SessionEvent(nullptr);
  e["title"] = std::string(title);
  e["engine"] = "native";
  return e;
}

SessionEvent session_typed_record(std::string_view type, std::string_view session_id, std::string_view meeting_id) {
  return base_record(type, session_id, meeting_id);
}

SessionEvent transcript_segment_record(std::string_view session_id, std::string_view meeting_id,
                                       std::string_view speaker, std::string_view text, bool partial,
                                       std::int64_t sequence, double start_s, double end_s, std::int64_t timestamp_ms) {
  SessionEvent e = base_record(session_event_type::kTranscriptSegment, session_id, meeting_id);
  e["speaker"] = std::string(speaker);
  e["text"] = std::string(text);
  e["isPartial"] = partial;
  e["timestamp"] = timestamp_ms;
  e["sequence"] = sequence;
  e["startTime"] = seconds(start_s);
  e["endTime"] = seconds(end_s);
  return e;
}

SessionEvent session_ended_record(std::string_view session_id, std::string_view meeting_id,
                                  std::string_view full_transcript) {
  SessionEvent e = base_record(session_event_type::kEnded, session_id, meeting_id);
  if (!only_white_space(full_transcript)) e["fullTranscript"] = std::string(full_transcript);
  return e;
}

void event_session_started(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                           std::string_view meeting_url, const std::optional<std::string>& platform,
                           std::string_view title) {
  send(tx, session_started_record(session_id, meeting_id, meeting_url, platform, title));
}

void event_send_typed(SessionEventSender& tx, std::string_view type, std::string_view session_id,
                      std::string_view meeting_id) {
  send(tx, session_typed_record(type, session_id, meeting_id));
}

void event_transcript_segment(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                              std::string_view speaker, std::string_view text, bool partial, std::int64_t sequence,
                              double start_s, double end_s) {
  send(tx, transcript_segment_record(session_id, meeting_id, speaker, text, partial, sequence, start_s, end_s,
                                     vory::time_now_ms()));
}

void event_session_ended(SessionEventSender& tx, std::string_view session_id, std::string_view meeting_id,
                         std::string_view full_transcript) {
  send(tx, session_ended_record(session_id, meeting_id, full_transcript));
}

std::string session_event_text(const SessionEvent& event) { return vory::json::dump_compact(event); }

}  // namespace vory::core
