// The three snapshot threads' bodies step by step: capture ticks on a scripted window list, OCR jobs on
// a scripted reader, and narrative passes against a stand-in backend, all on the manual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "snapshots/narrative_sync.h"
#include "snapshots/ocr.h"
#include "snapshots/start.h"
#include "snapshots/worker.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "vory/platform/fake_capture.h"
#include "vory/platform/fake_ocr.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

platform::Frame picture(int w, int h, int seed) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto v = static_cast<char>(((x * 7 + y * 3) * (seed + 1) / 16) % 256);
      for (int c = 0; c < 3; ++c) f.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + c] = v;
      f.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = '\xff';
    }
  return f;
}

struct SnapshotThreads : ::testing::Test {
  testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<platform::FakeWindowCapture> capture = std::make_shared<platform::FakeWindowCapture>();
  std::shared_ptr<platform::FakeTextReader> reader = std::make_shared<platform::FakeTextReader>();
  std::shared_ptr<Snapshots> s;
  std::optional<Receiver<OcrJob>> rx;
  std::optional<BroadcastReceiver<std::string>> slides;
  AsyncRuntime async;

  void SetUp() override {
    auto [tx, r] = unbounded_channel<OcrJob>();
    rx.emplace(std::move(r));
    SnapshotsSetup setup;
    setup.data_dir = dir.path();
    setup.memory_dir = dir.path() / "home" / "Vory" / "memory";
    setup.capture = capture;
    setup.reader = reader;
    setup.clock = &clock;
    setup.blocking_pool = async.blocking_executor();
    s = std::make_shared<Snapshots>(std::move(setup), open_snapshot_store(dir.path()), tx);
    slides.emplace(s->subscribe_slides());
  }
  void zoom(const std::string& title, const platform::Frame& f) {
    capture->set_windows({{7, 1, "Zoom Meeting", 1280, 720, "Zoom.exe"}, {8, 1, title, 300, 60, "Zoom.exe"}}, {{7, f}});
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      snapshots_tick(*s);
      clock.advance(std::chrono::seconds(1));
    }
  }
  std::string announced() {
    std::optional<BroadcastResult<std::string>> r = slides->try_recv();
    return r && r->value ? *r->value : std::string();
  }
  // Session "sid" begun and ended; the account that talks to the backend.
  ApiClient ended_session_at(const testing::HttpServer& backend) {
    snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
    snapshots_session_end(*s, "sid");
    ApiClient account;
    account.endpoints.api_url = backend.base_url();
    account.token = "tok";
    return account;
  }
  std::vector<FrameRow> rows(const std::string& id) {
    return s->with_store([&](sql::Database& db) { return frames_of_session(db, id); });
  }
};

TEST_F(SnapshotThreads, ShareKeepsTheSettledSlideOnTheThirdSample) {
  const std::int64_t start = clock.now_ms();
  snapshots_session_begin(*s, "sid", {"Zoom"}, start);
  zoom("Ana is sharing", picture(1600, 900, 1));
  ticks(3);
  const std::vector<FrameRow> kept = rows("sid");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].mode, "share");
  EXPECT_EQ(kept[0].at_ms, 2000);
  const fs::path file = kept[0].path;
  EXPECT_EQ(file.filename(), "000002000.jpg");
  EXPECT_EQ(file.parent_path().filename(), "sid");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  EXPECT_EQ(platform::image_decode(b.str()).width, 1280);
  const SlidesStatus st = s->slides_status();
  EXPECT_TRUE(st.share_detected);
  EXPECT_EQ(st.frames_kept, 1u);
  EXPECT_EQ(st.window_title, std::optional<std::string>("Zoom Meeting"));
  EXPECT_EQ(announced(), "sid");
  std::optional<OcrJob> job = rx->try_recv();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->frame_id, kept[0].id);
}

// A recording reopened after a stop keeps its first start: frames of the reopened part count from it, so
// the slides stay in the order and at the times they were shown.
// Unarmed, the worker waits for an arming or the next day rather than ticking every second; an arming
// wakes it at once, and from there it samples every second; a session's end sends it back to its wait.
TEST_F(SnapshotThreads, TheWorkerWaitsUnarmedUntilASessionBeginsOrTheNextDay) {
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> was = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::jthread worker([&](std::stop_token stop) { snapshots_worker(*s, stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 2024-01-01T00:00:00Z: the next day begins in 24 h, and nothing falls due before it.
  EXPECT_EQ(clock.next_deadline(), clock.mono_now() + std::chrono::hours(24));

  zoom("Ana is sharing", picture(1600, 900, 1));
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  // Woken, it ticks and then waits a second for the next one.
  ASSERT_TRUE(testing::eventually([&] { return clock.next_deadline() == clock.mono_now() + std::chrono::seconds(1); }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(testing::eventually([&] { return rows("sid").size() == 1; }));

  snapshots_session_end(*s, "sid");
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(testing::eventually([&] { return clock.next_deadline() > clock.mono_now() + std::chrono::hours(1); }));
  worker.request_stop();
}

TEST_F(SnapshotThreads, AReopenedSessionCountsFramesFromItsFirstStart) {
  const std::int64_t start = clock.now_ms();
  snapshots_session_begin(*s, "sid", {"Zoom"}, start);
  zoom("Ana is sharing", picture(1600, 900, 1));
  ticks(3);
  snapshots_session_end(*s, "sid");
  clock.advance(std::chrono::minutes(2));
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  zoom("Ana is sharing", picture(1600, 900, 5));
  ticks(3);
  const std::vector<FrameRow> kept = rows("sid");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].at_ms, 2000);
  EXPECT_EQ(kept[1].at_ms, 3000 + 120000 + 2000);
  EXPECT_EQ(fs::path(kept[1].path).filename(), "000125000.jpg");
}

TEST_F(SnapshotThreads, NoShareKeepsNothingForceKeepsAndPauseStops) {
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  zoom("Zoom toolbar", picture(1280, 720, 2));
  ticks(5);
  EXPECT_TRUE(rows("sid").empty());
  EXPECT_FALSE(s->slides_status().share_detected);
  snapshots_set_paused(*s, true);
  s->set_force(true);
  ticks(5);
  EXPECT_TRUE(rows("sid").empty());
  snapshots_set_paused(*s, false);
  ticks(3);
  ASSERT_EQ(rows("sid").size(), 1u);
  EXPECT_EQ(rows("sid")[0].mode, "force");
}

// The switch turned on during a pause: before any session of the recording, and off and on again.
TEST_F(SnapshotThreads, APauseHoldsWhenTheSessionIsBegunAgainUntilTheResume) {
  zoom("Zoom toolbar", picture(1280, 720, 2));
  s->set_force(true);
  snapshots_set_paused(*s, true);
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  ticks(4);
  EXPECT_TRUE(rows("sid").empty());
  snapshots_session_end(*s, "sid");
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  s->set_force(true);
  ticks(4);
  EXPECT_TRUE(rows("sid").empty());
  snapshots_set_paused(*s, false);
  ticks(3);
  ASSERT_EQ(rows("sid").size(), 1u);
  EXPECT_EQ(rows("sid")[0].mode, "force");
}

TEST_F(SnapshotThreads, CaptureFailureIsReportedOnceAndNoWindowIsNoError) {
  snapshots_session_begin(*s, "sid", {"Zoom"}, clock.now_ms());
  capture->set_windows({{7, 1, "Zoom Meeting", 1280, 720, "Zoom.exe"}});  // no frame: capture fails
  ticks(2);
  EXPECT_EQ(s->slides_status().last_error, std::optional<std::string>("no such window"));
  capture->set_windows({});
  ticks(1);
  EXPECT_FALSE(s->slides_status().window_title);
  capture->set_supported(false);
  ticks(1);
  EXPECT_EQ(s->slides_status().permission, SlidesPermission::unsupported);
}

TEST_F(SnapshotThreads, OcrStoresAnnouncesAndFailsMissingFiles) {
  s->with_store([&](sql::Database& db) {
    db.exec(
        "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES('sid','d',1,'x','0','share',0)");
    db.exec(
        "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES('sid','d',2,'y','0','share',0)");
  });
  reader->set_text("Quarterly plan\nRevenue up");
  ocr_handle_job(*s, {1, dir.path() / "frames" / "d" / "sid" / "000000001.jpg"});
  reader->set_text(std::nullopt);
  ocr_handle_job(*s, {2, dir.path() / "frames" / "d" / "sid" / "000000002.jpg"});
  ocr_handle_job(*s, {99, dir.path() / "frames" / "d" / "sid" / "gone.jpg"});
  const std::vector<FrameRow> r = rows("sid");
  EXPECT_EQ(r[0].ocr_text, std::optional<std::string>("Quarterly plan\nRevenue up"));
  EXPECT_EQ(r[1].ocr_text, std::nullopt);
  EXPECT_EQ(s->with_store([](sql::Database& db) {
    auto q = db.query("SELECT group_concat(ocr_state) FROM frame");
    q.step();
    return q.text(0);
  }),
            "done,failed");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(announced(), "sid");
}

TEST_F(SnapshotThreads, AnOcrTextTheStoreRefusesIsLoggedAndTheFrameStaysPending) {
  s->with_store([&](sql::Database& db) {
    db.exec(
        "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES('sid','d',1,'x','0','share',0)");
    db.exec("CREATE TRIGGER refuse_text BEFORE UPDATE ON frame BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  reader->set_text("Agenda");
  log::LogCapture logged;
  ocr_handle_job(*s, {1, dir.path() / "frames" / "d" / "sid" / "000000001.jpg"});
  EXPECT_TRUE(logged.contains(log::Level::warn, kSnapshotsTarget, "storing the text of frame 1"));
  EXPECT_TRUE(logged.contains(log::Level::warn, kSnapshotsTarget, "disk full"));
  EXPECT_EQ(rows("sid").at(0).ocr_text, std::nullopt);
  EXPECT_EQ(announced(), "sid");
}

TEST_F(SnapshotThreads, NarrativePostsPollsStoresAndWritesTheMemoryFile) {
  testing::HttpServer backend;
  int polls = 0;
  backend.route("POST", "/api/v1/meetings/sid/frames",
                [](const testing::HttpRequest&) { return testing::HttpResponse::json(200, "{}"); });
  backend.route("GET", "/api/v1/meetings/sid/narrative", [&](const testing::HttpRequest&) {
    return ++polls == 1
               ? testing::HttpResponse::json(200, R"({"status":"generating"})")
               : testing::HttpResponse::json(200, R"({"data":{"status":"ready","markdown":"## Plan\nRevenue"}})");
  });
  s->with_store([&](sql::Database& db) {
    db.exec(
        "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,ocr_state,ocr_text,created_at_ms) "
        "VALUES('sid','2026-03-09',2000,'x','0','share','done','Revenue up',0)");
  });
  const ApiClient account = ended_session_at(backend);
  HttpClient http(async.blocking_executor(), HttpClient::Options{});
  narrative_sync(*s, account, http);
  const auto posted = backend.requests_to("/api/v1/meetings/sid/frames");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posted[0].body),
            nlohmann::json::parse(R"({"frames":[{"at_ms":2000,"ocr_text":"Revenue up"}]})"));
  EXPECT_EQ(posted[0].header("Authorization"), std::optional<std::string>("Bearer tok"));
  EXPECT_EQ(posted[0].header("X-Session-Token"), std::optional<std::string>("tok"));
  EXPECT_EQ(posted[0].header("X-Vory-Platform"), std::optional<std::string>(api_platform_name()));
  EXPECT_EQ(polls, 1);
  // Not ready: polled again after the back-off, not before.
  clock.advance(std::chrono::seconds(29));
  narrative_sync(*s, account, http);
  EXPECT_EQ(polls, 1);
  clock.advance(std::chrono::seconds(1));
  narrative_sync(*s, account, http);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(s->with_store([](sql::Database& db) {
    auto q = db.query("SELECT COUNT(*) FROM narrative_fts WHERE narrative_fts MATCH 'revenue'");
    q.step();
    return q.int64(0);
  }),
            1);
  const std::string day = snapshots_day_of(clock.now_ms());
  std::ifstream in(dir.path() / "home" / "Vory" / "memory" / (day + ".md"));
  std::ostringstream b;
  b << in.rdbuf();
  EXPECT_NE(b.str().find("<!-- vory:meeting sid -->\n## Plan\nRevenue\n<!-- /vory:meeting sid -->"), std::string::npos);
}

// The runtime's end joins this thread: a request the backend never answers must not hold it there.
TEST_F(SnapshotThreads, AStopEndsTheNarrativeThreadInTheMiddleOfARequest) {
  testing::HttpServer backend;
  backend.route("POST", "/api/v1/meetings/sid/frames",
                [](const testing::HttpRequest&) { return testing::HttpResponse::json(200, "{}"); });
  backend.inject("POST", "/api/v1/meetings/sid/frames", testing::Fault::hold());
  s->with_store([&](sql::Database& db) {
    db.exec(
        "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,ocr_state,ocr_text,created_at_ms) "
        "VALUES('sid','2026-03-09',2000,'x','0','share','done','Revenue up',0)");
  });
  s->set_account(ended_session_at(backend));
  std::atomic<bool> ended{false};
  std::jthread net([&](std::stop_token stop) {
    narrative_sync_loop(*s, stop);
    ended = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return !backend.requests_to("/api/v1/meetings/sid/frames").empty(); }));
  net.request_stop();
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
  backend.release_stalled();
}

TEST_F(SnapshotThreads, NarrativeGivesUpAfter48HoursOfFailures) {
  testing::HttpServer backend;
  backend.route("POST", "/api/v1/meetings/sid/frames",
                [](const testing::HttpRequest&) { return testing::HttpResponse::json(200, "{}"); });
  backend.route("GET", "/api/v1/meetings/sid/narrative",
                [](const testing::HttpRequest&) { return testing::HttpResponse::json(503, "down"); });
  const ApiClient account = ended_session_at(backend);
  HttpClient http(async.blocking_executor(), HttpClient::Options{});
  auto status = [&] {
    return s->with_store([](sql::Database& db) {
      auto q = db.query("SELECT status || '|' || COALESCE(error,'') FROM narrative");
      q.step();
      return q.text(0);
    });
  };
  narrative_sync(*s, account, http);
  EXPECT_EQ(status(), "waiting_transcript|http 503: down");
  for (int i = 0; i < 300 && status().starts_with("waiting"); ++i) {
    clock.advance(std::chrono::minutes(10));
    narrative_sync(*s, account, http);
  }
  EXPECT_EQ(status(), "failed|http 503: down");
}

// A process killed while it stores frames leaves rows waiting for OCR; the next start reads those
// first, in id order, and the store is whole.
TEST(SnapshotRestart, FramesLeftWaitingByAKilledProcessAreReadFirstInIdOrder) {
  testing::TempDir dir;
  const std::string day = snapshots_day_string(SystemClock::instance());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    sql::Database db = open_snapshot_store(dir.path());
    // Killed mid-write by the parent; the bound only keeps a parent that failed early from leaving it
    // filling the disk.
    for (int i = 0; i < 100000; ++i) {
      const fs::path file = dir.path() / "frames" / day / "sid" / fmt::format("{:09}.jpg", i * 1000);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "jpeg";
      db.query(
            "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) "
            "VALUES('sid',?1,?2,?3,'0000000000000000','share',0)")
          .bind(1, day)
          .bind(2, i * 1000)
          .bind(3, file.string())
          .run();
      if (i == 20) (void)!::write(ready[1], "r", 1);
    }
    ::_exit(0);
  }
  // Whatever the assertions below do, the writer does not outlive this test.
  struct Reap {
    pid_t pid;
    void now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Reap() { now(); }
  } reap{child};
  ::close(ready[1]);
  char c = 0;
  ssize_t got = 0;
  do got = ::read(ready[0], &c, 1);
  while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  ASSERT_EQ(got, 1);
  reap.now();

  std::vector<std::string> waiting;
  {
    sql::Database db = open_snapshot_store(dir.path());
    auto q = db.query("PRAGMA integrity_check");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "ok");
    auto rows = db.query("SELECT path FROM frame WHERE ocr_state='pending' ORDER BY id");
    waiting = collect_text_column(rows);
  }
  ASSERT_GT(waiting.size(), 20u);
  auto reader = std::make_shared<platform::FakeTextReader>();
  reader->set_text("slide");
  AsyncRuntime async;
  SnapshotsStart start;
  start.data_dir = dir.path();
  start.reader = reader;
  start.blocking_pool = async.blocking_executor();
  SnapshotsRunning running = snapshots_start(std::move(start));
  ASSERT_TRUE(vory::testing::eventually([&] { return reader->reads().size() >= waiting.size(); }));
  const auto reads = reader->reads();
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(reads[i].first.string(), waiting[i]) << i;
  running = {};
}

}  // namespace
}  // namespace vory::core
