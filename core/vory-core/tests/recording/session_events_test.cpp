#include "recording/session_events.h"

#include <gtest/gtest.h>

#include <limits>

namespace vory::core {
namespace {

TEST(SessionEvents, StartedWithoutLinkOrPlatform) {
  auto [tx, rx] = vory::unbounded_channel<SessionEvent>();
  event_session_started(tx, "s-1", "s-1", "", std::nullopt, "Standup");
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(session_event_text(*e),
            R"({"engine":"native","meetingId":"s-1","meeting_id":"s-1","platform":null,"session_id":"s-1",)"
            R"("title":"Standup","type":"SESSION_STARTED","url":""})");
  event_session_started(tx, "s-1", "rec-9", "https://zoom.us/j/1", std::string("Zoom"), "Standup");
  EXPECT_EQ(session_event_text(*rx.try_recv()),
            R"({"engine":"native","meetingId":"rec-9","meeting_id":"rec-9","platform":"Zoom","session_id":"s-1",)"
            R"("title":"Standup","type":"SESSION_STARTED","url":"https://zoom.us/j/1"})");
}

TEST(SessionEvents, TypedRecordsHoldOnlyTheCommonKeys) {
  auto [tx, rx] = vory::unbounded_channel<SessionEvent>();
  for (std::string_view type :
       {session_event_type::kPaused, session_event_type::kResumed, session_event_type::kHeartbeat}) {
    event_send_typed(tx, type, "s", "m");
    EXPECT_EQ(
        session_event_text(*rx.try_recv()),
        std::string(R"({"meetingId":"m","meeting_id":"m","session_id":"s","type":")") + std::string(type) + "\"}");
  }
}

TEST(SessionEvents, TranscriptSegmentKeysAndNumberForms) {
  EXPECT_EQ(session_event_text(
                transcript_segment_record("s", "m", "You", "hello \"there\"", false, 7, 3.0, 4.25, 1700000000123)),
            R"({"endTime":4.25,"isPartial":false,"meetingId":"m","meeting_id":"m","sequence":7,"session_id":"s",)"
            R"("speaker":"You","startTime":3.0,"text":"hello \"there\"","timestamp":1700000000123,)"
            R"("type":"TRANSCRIPT_SEGMENT"})");
  const SessionEvent odd =
      transcript_segment_record("s", "m", "Them", "", true, 0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(), 0);
  EXPECT_TRUE(odd["startTime"].is_null());
  EXPECT_TRUE(odd["endTime"].is_null());
  EXPECT_EQ(session_event_text(transcript_segment_record("s", "m", "You", "x", true, 1, 0.1, 59.999, 5))
                .find(R"("endTime":59.999,)"),
            1u);

  auto [tx, rx] = vory::unbounded_channel<SessionEvent>();
  event_transcript_segment(tx, "s", "m", "You", "x", true, 2, 1.5, 1.5);
  const SessionEvent sent = *rx.try_recv();
  EXPECT_GT(sent["timestamp"].get<std::int64_t>(), 1700000000000);  // read from the wall clock
  EXPECT_TRUE(sent["isPartial"].get<bool>());
}

TEST(SessionEvents, EndedCarriesTheTranscriptOnlyWhenItHoldsText) {
  EXPECT_EQ(session_event_text(session_ended_record("s", "s", "")),
            R"({"meetingId":"s","meeting_id":"s","session_id":"s","type":"SESSION_ENDED"})");
  EXPECT_FALSE(session_ended_record("s", "s", "  \n\t \u3000").contains("fullTranscript"));
  EXPECT_EQ(
      session_event_text(session_ended_record("s", "s", "  You: hi")),
      R"({"fullTranscript":"  You: hi","meetingId":"s","meeting_id":"s","session_id":"s","type":"SESSION_ENDED"})");
}

TEST(SessionEvents, AGoneReceiverDropsTheEventQuietly) {
  auto [tx, rx] = vory::unbounded_channel<SessionEvent>();
  { auto gone = std::move(rx); }
  event_session_ended(tx, "s", "s", "You: hi");
  event_send_typed(tx, session_event_type::kHeartbeat, "s", "s");
  EXPECT_TRUE(tx.is_closed());
}

TEST(SessionEvents, OneSendersEventsArriveInOrder) {
  auto [tx, rx] = vory::unbounded_channel<SessionEvent>();
  for (int i = 1; i <= 50; ++i) event_transcript_segment(tx, "s", "m", "You", "line", false, i, i, i + 0.5);
  for (int i = 1; i <= 50; ++i) EXPECT_EQ((*rx.try_recv())["sequence"], i);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace vory::core
