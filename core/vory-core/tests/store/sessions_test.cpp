#include "store/sessions.h"

#include <gtest/gtest.h>

#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

class SessionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  static SessionRow row(std::string id, std::int64_t started, std::string status = "recording") {
    SessionRow r;
    r.id = std::move(id);
    r.title = "Weekly";
    r.platform = "Zoom";
    r.status = std::move(status);
    r.started_at_ms = started;
    r.dir = "/data/sessions/" + r.id;
    return r;
  }
  static SegmentInfo segment(std::uint32_t index, std::int64_t start_ms) {
    return {index, "/data/sessions/s/seg-" + std::to_string(index) + ".opus", "ab12", 1000, start_ms, 60000};
  }
};

TEST_F(SessionsTest, PutAndGetKeepsEveryField) {
  SessionRow r = row("s1", 100);
  r.track_id = "rec-1";
  r.meeting_url = "https://zoom.us/j/1";
  r.ended_at_ms = 200;
  store_put_session(*store, r);
  EXPECT_EQ(store_get_session(*store, "s1"), r);

  SessionRow bare = row("s2", 50);
  store_put_session(*store, bare);
  EXPECT_EQ(store_get_session(*store, "s2"), bare);  // absent optionals stay absent
  EXPECT_EQ(store_get_session(*store, "nope"), std::nullopt);
}

TEST_F(SessionsTest, PutOfAnExistingIdChangesOnlyStatusAndTrackId) {
  SessionRow first = row("s", 100);
  first.meeting_url = "https://meet.google.com/abc";
  first.ended_at_ms = 150;
  store_put_session(*store, first);

  SessionRow again = row("s", 999, "paused");
  again.title = "Other";
  again.platform = "Teams";
  again.track_id = "rec-2";
  again.dir = "/elsewhere";
  store_put_session(*store, again);

  SessionRow expected = first;
  expected.status = "paused";
  expected.track_id = "rec-2";
  EXPECT_EQ(store_get_session(*store, "s"), expected);
}

TEST_F(SessionsTest, SetStatusKeepsOrReplacesTheEndTime) {
  store_put_session(*store, row("s", 1));
  store_set_session_status(*store, "s", session_status::kEnded, 500);
  EXPECT_EQ(store_get_session(*store, "s")->ended_at_ms, 500);
  store_set_session_status(*store, "s", session_status::kFinalized, std::nullopt);
  EXPECT_EQ(store_get_session(*store, "s")->ended_at_ms, 500);
  EXPECT_EQ(store_get_session(*store, "s")->status, "finalized");
  store_set_session_status(*store, "missing", "ended", 1);  // no row: still a success
}

TEST_F(SessionsTest, ListHoldsTheUnfinishedSessionsOldestFirst) {
  store_put_session(*store, row("c", 30, "ended"));
  store_put_session(*store, row("a", 10, "recording"));
  store_put_session(*store, row("f", 5, "finalized"));
  store_put_session(*store, row("x", 1, "abandoned"));
  store_put_session(*store, row("b", 20, "paused"));
  store_put_session(*store, row("d", 40, "finishing"));
  std::vector<std::string> ids;
  for (const SessionRow& r : store_list_sessions(*store)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(SessionsTest, SegmentsIndexesAndUploads) {
  EXPECT_EQ(store_next_segment_idx(*store, "s"), 0u);
  EXPECT_EQ(store_session_end_ms(*store, "s"), 0);
  for (std::uint32_t i = 0; i < 5; ++i) store_put_segment(*store, "s", segment(i, i * 60000));
  EXPECT_EQ(store_next_segment_idx(*store, "s"), 5u);
  EXPECT_EQ(store_session_end_ms(*store, "s"), 300000);

  store_mark_segment_uploaded(*store, "s", 0, 1234);
  store_mark_segment_uploaded(*store, "s", 2, -1);
  std::vector<std::int64_t> pending;
  for (const SegmentRow& r : store_pending_segments(*store, "s")) pending.push_back(r.idx);
  EXPECT_EQ(pending, (std::vector<std::int64_t>{1, 3, 4}));

  // Replacing an uploaded segment clears its upload mark, so it is sent again.
  store_put_segment(*store, "s", segment(0, 0));
  const auto rows = store_pending_segments(*store, "s");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (SegmentRow{"s", 0, "/data/sessions/s/seg-0.opus", "ab12", 1000, 0, 60000}));
}

TEST_F(SessionsTest, SegmentEndIsZeroWhenNotPositive) {
  store_put_segment(*store, "s", {0, "p", "h", 1, -5000, 1000});
  EXPECT_EQ(store_session_end_ms(*store, "s"), 0);
}

TEST_F(SessionsTest, SegmentPathThatIsNotUtf8IsStoredWithReplacements) {
  store_put_segment(*store, "s",
                    {0,
                     std::filesystem::path("/tmp/a\xff"
                                           "b.opus"),
                     "h", 1, 0, 1});
  EXPECT_EQ(store_pending_segments(*store, "s").at(0).path,
            "/tmp/a\xEF\xBF\xBD"
            "b.opus");
}

TEST_F(SessionsTest, TranscriptText) {
  EXPECT_EQ(store_session_transcript_text(*store, "s"), "");
  const TranscriptLine lines[] = {
      {"s", 2, "them", "hi", 500, 900},       {"s", 1, "me", "hello", 100, 400},
      {"s", 3, "ME", "loud", 500, 950},  // same start: by seq; capitals are not "me"
      {"s", 4, "system", "beep", 2000, 2100}, {"other", 1, "me", "elsewhere", 0, 1},
  };
  store_put_transcript_lines(*store, lines);
  EXPECT_EQ(store_session_transcript_text(*store, "s"), "You: hello\nThem: hi\nThem: loud\nThem: beep");

  // A line sent again under the same seq replaces the earlier one.
  store_put_transcript_line(*store, {"s", 1, "me", "hello again", 100, 400});
  EXPECT_EQ(store_session_transcript_text(*store, "s"), "You: hello again\nThem: hi\nThem: loud\nThem: beep");
}

TEST_F(SessionsTest, TranscriptBatchIsAllOrNothing) {
  {
    auto lock = store->lock();
    // A trigger makes the third insert fail, as a full disk would.
    lock.db().exec(
        "CREATE TRIGGER fail_third BEFORE INSERT ON transcript WHEN NEW.seq = 3 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  const TranscriptLine lines[] = {{"s", 1, "me", "a", 0, 1}, {"s", 2, "me", "b", 1, 2}, {"s", 3, "me", "c", 2, 3}};
  try {
    store_put_transcript_lines(*store, lines);
    FAIL() << "the batch succeeded";
  } catch (const vory::Error& e) {
    EXPECT_STREQ(e.what(), "disk full");  // the database's text, nothing added
  }
  EXPECT_EQ(store_session_transcript_text(*store, "s"), "");
}

TEST_F(SessionsTest, TranscriptRowOfAnotherTypeFailsTheText) {
  {
    auto lock = store->lock();
    lock.db().exec("INSERT INTO transcript(session_id,seq,channel,text,start_ms,end_ms) VALUES('s',1,'me',X'00',0,1)");
  }
  EXPECT_THROW(store_session_transcript_text(*store, "s"), vory::Error);
}

}  // namespace
}  // namespace vory::core
