// The snapshot side without a display: hashes, window choice, the keep decision, the store's session
// rules, the purge, the memory file, the narrative reader and the slides' sections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "snapshots/hash.h"
#include "snapshots/narrative_sync.h"
#include "snapshots/slides.h"
#include "snapshots/meeting_window.h"
#include "snapshots/worker.h"
#include "store/store.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

platform::Frame solid(int w, int h, unsigned char v) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.assign(static_cast<std::size_t>(w) * h * 4, static_cast<char>(v));
  return f;
}

platform::Frame falling(int w, int h) {
  platform::Frame f = solid(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        f.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c] = static_cast<char>(255 - x * 255 / w);
  return f;
}

TEST(SnapshotHash, UniformAndFallingFrames) {
  EXPECT_EQ(hash64_text(frame_hash64(solid(64, 48, 90))), "0000000000000000");
  EXPECT_EQ(frame_hash256(solid(64, 48, 90)), Hash256{});
  EXPECT_EQ(hash64_text(frame_hash64(falling(640, 480))), "ffffffffffffffff");
  const Hash256 h = frame_hash256(falling(640, 480));
  Hash256 inv;
  for (int i = 0; i < 4; ++i) inv.words[i] = ~h.words[i];
  EXPECT_EQ(hamming_distance(h, h), 0u);
  EXPECT_EQ(hamming_distance(h, inv), 256u);
  // 8 × 8 pixels for a 17-column grid: neighbouring cells share a pixel and give 0 bits there.
  EXPECT_LT(hamming_distance(frame_hash256(falling(8, 8)), Hash256{}), 256u);
}

TEST(SnapshotHash, SlideLikeTable) {
  struct Case {
    std::deque<std::uint32_t> d;
    bool want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 25, 0}, true},    {{0, 0, 0, 0, 0, 0, 0, 0, 25}, false},
      {{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, false},    {{0, 0, 0, 0, 0, 0, 0, 30, 10, 10}, true},
      {{0, 0, 0, 0, 0, 0, 0, 10, 10, 10}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_slide_like(c.d), c.want);
}

platform::CaptureWindow win(std::string process, std::string title, double w, double h, std::uint64_t id) {
  platform::CaptureWindow cw;
  cw.process = std::move(process);
  cw.title = std::move(title);
  cw.width = w;
  cw.height = h;
  cw.handle = id;
  return cw;
}

TEST(SnapshotWindows, ChoiceAndShare) {
  const std::vector<platform::CaptureWindow> zoom = {win("Zoom.exe", "Ana is sharing", 300, 60, 1),
                                                     win("ZOOM.EXE", "Zoom Meeting", 1280, 720, 2),
                                                     win("Zoom.exe.bak", "Zoom", 1920, 1080, 3)};
  WindowChoice c = choose_meeting_window("Zoom", zoom);
  ASSERT_TRUE(c.chosen);
  EXPECT_EQ(c.chosen->handle, 2u);
  ASSERT_EQ(c.candidates.size(), 2u);
  std::vector<std::string> titles;
  for (auto& w : c.candidates) titles.push_back(w.title);
  EXPECT_TRUE(share_in_titles("ZOOM", titles));
  for (std::string_view label : {"Meet", "zoom", "", "Safari"}) EXPECT_FALSE(choose_meeting_window(label, zoom).chosen);

  const std::vector<platform::CaptureWindow> chrome = {win("chrome", "Docs", 1000, 800, 1),
                                                       win("chrome.exe", "Standup - Google Meet", 1000, 800, 2),
                                                       win("chrome", "Other", 1000, 800, 3)};
  EXPECT_EQ(choose_meeting_window("Chrome", chrome).chosen->handle, 2u);
  EXPECT_EQ(choose_meeting_window("Chrome", {chrome[0], chrome[2]}).chosen->handle, 3u);
  EXPECT_FALSE(choose_meeting_window("Teams", {win("Teams.exe", "Teams", 319, 600, 1)}).chosen);
  EXPECT_TRUE(share_in_titles("Chrome", {"Weekly Review \u2013 Presentation - Google Chrome"}));
  EXPECT_FALSE(is_meeting_title("Weekly Review \u2013 Presentation - Google Chrome"));
  EXPECT_TRUE(is_meeting_title("Meet \u2013 abc-defg-hij"));
}

TEST(SnapshotKeep, StillSlideKeptOnThirdSampleAndVideoEvery45s) {
  CaptureState c;
  const Hash256 a{{1, 0, 0, 0}};
  EXPECT_FALSE(snapshots_keep_decision(c, a, 0));
  EXPECT_FALSE(snapshots_keep_decision(c, a, 1000));
  EXPECT_TRUE(snapshots_keep_decision(c, a, 2000));
  // Fewer than 14 bits from the kept picture: never kept, and the 45 s clock restarts.
  EXPECT_FALSE(snapshots_keep_decision(c, Hash256{{0xfff, 0, 0, 0}}, 60'000));
  // A picture that never settles (each sample far from the last candidate).
  CaptureState v;
  int kept = 0;
  for (int i = 0; i <= 90; ++i) {
    Hash256 h;
    h.words[i % 4] = (i % 2) ? ~0ull : 0x5555555555555555ull;
    h.words[(i + 1) % 4] = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull;
    kept += snapshots_keep_decision(v, h, i * 1000) ? 1 : 0;
  }
  EXPECT_EQ(kept, 2);  // at 45 s and 90 s
}

struct SnapshotStore : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<Snapshots> s;
  Receiver<OcrJob> rx = unbounded_channel<OcrJob>().second;
  ManualClock clock;
  void SetUp() override {
    auto [tx, r] = unbounded_channel<OcrJob>();
    rx = std::move(r);
    SnapshotsSetup setup;
    setup.data_dir = dir.path();
    setup.memory_dir = dir.path() / "memory";
    setup.clock = &clock;
    s = std::make_shared<Snapshots>(std::move(setup), open_snapshot_store(dir.path()), tx);
  }
  std::int64_t count(const std::string& sql) {
    return s->with_store([&](sql::Database& db) {
      auto q = db.query(sql);
      q.step();
      return q.int64(0);
    });
  }
  void frame(const std::string& sid, const std::string& day, std::int64_t at, const fs::path& path) {
    s->with_store([&](sql::Database& db) {
      db.query(
            "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES(?1,?2,?3,?4,'0','share',0)")
          .bind(1, sid)
          .bind(2, day)
          .bind(3, at)
          .bind(4, path.string())
          .run();
    });
  }
};

TEST_F(SnapshotStore, BeginEndBeginReopensAndRenewsTheNarrative) {
  snapshots_session_begin(*s, "s1", {"Zoom"}, 1000);
  frame("s1", "2026-01-01", 5, dir.path() / "frames" / "a.jpg");
  snapshots_session_end(*s, "s1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative WHERE session_id='s1' AND status='pending_frames'"), 1);
  s->with_store([](sql::Database& db) {
    narrative_mark_frames_posted(db, "s1", 5);
    narrative_store_result(db, "s1", "ready", std::string("old"), std::nullopt, std::nullopt, 6);
  });
  snapshots_session_begin(*s, "s1", {"Teams"}, 9999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_session WHERE ended_at_ms IS NULL AND started_at_ms=1000 AND "
                  "app='Zoom' AND frames_posted_at_ms IS NULL"),
            1);
  EXPECT_EQ(s->slides_status().frames_kept, 1u);
  EXPECT_EQ(s->with_capture([](CaptureState& c) { return c.kept_count; }), 1u);
  snapshots_session_end(*s, "s1");
  // Back to waiting for the new texts, the old markdown kept until the new one comes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM narrative WHERE status='pending_frames' AND polls=0 AND markdown='old'"), 1);
  // End for a session never begun changes nothing and fails nothing; another armed session stays armed.
  snapshots_session_begin(*s, "s2", {"Zoom"}, 1);
  s->set_force(true);
  snapshots_session_end(*s, "never");
  EXPECT_EQ(s->slides_status().session_id, std::optional<std::string>("s2"));
  EXPECT_FALSE(s->slides_status().force);
}

TEST_F(SnapshotStore, OcrResultsAndPaths) {
  frame("s", "2026-01-01", 1, "x");
  s->with_store([](sql::Database& db) {
    ocr_store_text(db, 1, std::string());
    ocr_store_text(db, 99, std::nullopt);
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM frame WHERE ocr_state='done' AND ocr_text=''"), 1);
  EXPECT_TRUE(path_inside("/d/frames/x/y.jpg", "/d/frames"));
  EXPECT_FALSE(path_inside("/d/frames/../secret.jpg", "/d/frames"));
  EXPECT_FALSE(path_inside("/d/framesx/a.jpg", "/d/frames"));
}

TEST_F(SnapshotStore, PurgeOldSessionsAndOrphanDays) {
  const fs::path frames = dir.path() / "frames";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "jpeg";
  };
  const fs::path old1 = frames / "2026-03-02" / "old" / "000000001.jpg";
  const fs::path old2 = frames / "2026-05-20" / "old" / "000000002.jpg";
  const fs::path keep = frames / "2026-03-03" / "keep" / "000000001.jpg";
  const fs::path armed = frames / "2026-01-01" / "armed" / "000000001.jpg";
  for (const fs::path& p : {old1, old2, keep, armed}) touch(p);
  touch(frames / "2026-01-05" / "x" / "a.jpg");
  touch(frames / "2020-ab-cd" / "b.jpg");
  touch(frames / "2026-1-5" / "c.jpg");
  touch(frames / "2026-07-01" / "d.jpg");
  frame("old", "2026-03-02", 1, old1);
  frame("old", "2026-05-20", 2, old2);
  frame("keep", "2026-03-03", 1, keep);
  frame("armed", "2026-01-01", 1, armed);
  frame("outside", "2020-01-01", 1, dir.path() / "elsewhere.jpg");
  touch(dir.path() / "elsewhere.jpg");
  purge_old_frames(*s, "2026-06-01", std::string("armed"));
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(armed));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.jpg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 2);
  EXPECT_FALSE(fs::exists(frames / "2026-01-05"));
  EXPECT_FALSE(fs::exists(frames / "2020-ab-cd"));
  EXPECT_TRUE(fs::exists(frames / "2026-1-5"));
  EXPECT_TRUE(fs::exists(frames / "2026-07-01"));
  EXPECT_EQ(day_minus("2026-06-01", 90), "2026-03-03");
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

TEST(MemoryFile, CreateAppendReplace) {
  testing::TempDir dir;
  const fs::path f = dir.path() / "2026-03-09.md";
  memory_file_write(dir.path(), "2026-03-09", "a", "First  \n\n");
  EXPECT_EQ(read(f), "# 2026-03-09\n\n<!-- vory:meeting a -->\nFirst\n<!-- /vory:meeting a -->\n");
  memory_file_write(dir.path(), "2026-03-09", "b", "Second");
  memory_file_write(dir.path(), "2026-03-09", "a", "");
  EXPECT_EQ(read(f),
            "# 2026-03-09\n\n<!-- vory:meeting a -->\n\n<!-- /vory:meeting a -->\n\n"
            "<!-- vory:meeting b -->\nSecond\n<!-- /vory:meeting b -->\n");
  // A day file in another encoding is left as it is.
  std::ofstream(dir.path() / "2026-03-10.md", std::ios::binary) << "caf\xe9";
  memory_file_write(dir.path(), "2026-03-10", "a", "x");
  EXPECT_EQ(read(dir.path() / "2026-03-10.md"), "caf\xe9");
}

TEST(Narrative, ReplyReadingAndBackoff) {
  EXPECT_EQ(remote_narrative_from_body(R"({"data":{"status":"ready","markdown":"m"}})").markdown, "m");
  EXPECT_EQ(remote_narrative_from_body(R"({"data":5,"status":"generating"})").status, "generating");
  EXPECT_EQ(remote_narrative_from_body(R"(["ready",null,null])").status, "ready");
  for (std::string_view bad : {"not json", R"({"status":"a","status":"b"})", R"({"status":3})", R"({})", "7"}) {
    try {
      remote_narrative_from_body(bad);
      ADD_FAILURE() << bad;
    } catch (const ApiError& e) {
      EXPECT_TRUE(e.display().starts_with("network: ")) << e.display();
    }
  }
  const std::int64_t want[] = {30'000, 60'000, 120'000, 240'000, 480'000, 600'000, 600'000};
  for (int p = 0; p < 7; ++p) EXPECT_EQ(narrative_backoff_ms(30'000, p), want[p]);
}

TEST(Slides, SectionsTimesAndAssignment) {
  EXPECT_EQ(heading_time_ms("## [01:02:03] Wrap-up"), 3'723'000);
  EXPECT_EQ(heading_time_ms("## [2:05] x"), 125'000);
  EXPECT_EQ(heading_time_ms("## [1:2:3:4] x"), std::nullopt);
  EXPECT_EQ(heading_time_ms("## [Intro](x?t=12.5)"), 12'500);
  EXPECT_EQ(heading_time_ms("## x?t=1e400"), 1'000);
  EXPECT_EQ(heading_time_ms("## [99999999999999999999:0:0]"), std::numeric_limits<std::int64_t>::max());
  const auto sections =
      narrative_sections("## [Intro](x?t=12.5)\nline one\nline two\n## no time\nlost\n## [12:05](l?t=725) Pricing\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[1].title, "Pricing");
  EXPECT_EQ(assign_sections({12'400, 140'000}, sections), (std::vector<std::string>{"line one\nline two", ""}));
  const auto two = narrative_sections("## [0:10] a\n## [0:15] b\n");
  EXPECT_EQ(assign_sections({11'000, 100'000}, two), (std::vector<std::string>{"[0:10] a", ""}));
}

TEST_F(SnapshotStore, SlidesThumbnailsAndReply) {
  const fs::path big = dir.path() / "frames" / "2026-01-01" / "s" / "000001000.jpg";
  fs::create_directories(big.parent_path());
  std::ofstream(big, std::ios::binary) << platform::frame_to_jpeg(falling(1280, 720), 1280, 70);
  frame("s", "2026-01-01", 1000, big);
  frame("s", "2026-01-01", 2000, dir.path() / "frames" / ".." / "outside.jpg");
  s->with_store([](sql::Database& db) {
    db.exec("INSERT INTO snapshot_session(session_id,day,started_at_ms) VALUES('s','2026-01-01',5000)");
    db.exec(
        "INSERT INTO narrative(session_id,day,status,markdown,updated_at_ms) VALUES('s','d','ready','## [0:01] "
        "A\n\n',0)");
  });
  const auto reply = meeting_slides(s.get(), "s");
  ASSERT_EQ(reply["slides"].size(), 1u);
  EXPECT_EQ(reply["slides"][0]["at_ms"], 6000);
  EXPECT_EQ(reply["slides"][0]["text"], "[0:01] A");
  EXPECT_EQ(reply["narrative"], "## [0:01] A");
  const platform::Frame thumb =
      platform::image_decode(read(dir.path() / "frames" / "2026-01-01" / "s" / "000001000.thumb.jpg"));
  EXPECT_EQ(thumb.width, 720);
  EXPECT_EQ(thumb.height, 405);
  EXPECT_EQ(meeting_slides(s.get(), "s")["slides"][0]["src"], reply["slides"][0]["src"]);
  EXPECT_EQ(meeting_slides(nullptr, "s").dump(), R"({"slides":[],"narrative":null})");
}

}  // namespace
}  // namespace vory::core
