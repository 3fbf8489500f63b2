// One recording through the built program, driven by its JSON lines as an outside tool would: signed in
// from the keyring, audio from the fixture file, the backend and its stream a stand-in on 127.0.0.1.
// The recording runs in real time (the program's own clock), so this test takes a little over two minutes.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/testing/stand_in_backend.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using Json = nlohmann::ordered_json;

struct SegmentRow {
  std::int64_t idx, start_ms, duration_ms;
};

std::vector<SegmentRow> segment_rows(const fs::path& db, const std::string& session) {
  std::vector<SegmentRow> rows;
  for (const auto& r :
       db_rows(db, "SELECT idx,start_ms,duration_ms FROM segment WHERE session_id=?1 ORDER BY idx", session))
    rows.push_back({std::stoll(r[0]), std::stoll(r[1]), std::stoll(r[2])});
  return rows;
}

std::set<std::string> transcript_channels(const fs::path& db, const std::string& session) {
  std::set<std::string> channels;
  for (const auto& r : db_rows(db, "SELECT channel FROM transcript WHERE session_id=?1", session))
    channels.insert(r[0]);
  return channels;
}

TEST(VoryRecording, AFixtureRecordingWithAPauseThroughTheDriver) {
  char tmpl[] = "/tmp/vory-recording-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 140.0);

  vory::core::test::StandInBackend backend;
  backend.script_live({{"good morning"}, {"hello from the other side"}});
  {
    Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                       {{"VORY_AUDIO_FIXTURE", wav.string()}});
    ASSERT_TRUE(child.started());
    Driver driver(child);

    // Signed in, and the meeting stream up, before the recording starts.
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

    Json started = driver.ask("start_recording", {{"title", "Weekly sync"}});
    ASSERT_EQ(started["ok"], "s-1") << started.dump() << child.err();
    ASSERT_TRUE(backend.wait_stream_event("SESSION_STARTED"));

    // 60 s recording, 10 s paused, 70 s recording: 130 s of audio in three segments.
    driver.read_for(60s);
    EXPECT_EQ(driver.ask("pause_recording")["ok"], nullptr);
    EXPECT_EQ(driver.ask("snapshot")["ok"]["recording"]["state"], "paused");
    driver.read_for(10s);
    EXPECT_EQ(driver.ask("resume_recording")["ok"], nullptr);
    driver.read_for(70s);
    Json stopped = driver.ask("stop_recording");
    EXPECT_FALSE(stopped.contains("err")) << stopped.dump();
    EXPECT_TRUE(driver.wait_event("recording:finished", 30s)) << child.err();
    EXPECT_EQ(driver.ask("snapshot")["ok"]["recording"]["state"], "idle");

    const std::vector<SegmentRow> rows = segment_rows(data / "vory.db", "s-1");
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rows[i].idx, i);
      EXPECT_EQ(rows[i].start_ms, i * 60'000);
      EXPECT_EQ(rows[i].duration_ms, 60'000);
    }
    // The last one holds the ten seconds after the second minute, give or take the commands' timing.
    EXPECT_EQ(rows[2].start_ms, 120'000);
    EXPECT_GT(rows[2].duration_ms, 5'000);
    EXPECT_LT(rows[2].duration_ms, 15'000);
    EXPECT_EQ(transcript_channels(data / "vory.db", "s-1"), (std::set<std::string>{"me", "them"}));

    EXPECT_TRUE(backend.wait_finalized("s-1"));
    EXPECT_EQ(backend.stored_segments("s-1").size(), 3u);
    ASSERT_TRUE(backend.wait_stream_event("SESSION_ENDED"));
    EXPECT_GE(backend.stream_events_of("HEARTBEAT").size(), 5u) << child.err();
    EXPECT_EQ(backend.stream_events_of("SESSION_PAUSED").size(), 1u);
    EXPECT_EQ(backend.stream_events_of("SESSION_RESUMED").size(), 1u);
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  fs::remove_all(home);
}

// The fixture's speed sets how fast its audio is played into the recording, not the recording's pace: the
// timeline follows the wall clock and keeps the newest audio, so a segment still covers wall-clock time.
TEST(VoryRecording, AFasterFixtureStillRecordsWallClockTime) {
  char tmpl[] = "/tmp/vory-recording-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 140.0);
  vory::core::test::StandInBackend backend;
  {
    Child child =
        vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                             {{"VORY_AUDIO_FIXTURE", wav.string()}, {"VORY_AUDIO_FIXTURE_SPEED", "4"}});
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    Json started = driver.ask("start_recording", {{"title", "Fast fixture"}});
    ASSERT_TRUE(started["ok"].is_string()) << started.dump() << child.err();
    const auto t0 = std::chrono::steady_clock::now();
    driver.read_for(6s);
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    Json stopped = driver.ask("stop_recording");
    EXPECT_FALSE(stopped.contains("err")) << stopped.dump();
    const std::vector<SegmentRow> rows = segment_rows(data / "vory.db", started["ok"]);
    ASSERT_EQ(rows.size(), 1u);
    // About the wall-clock time (less the timeline's 200 ms lag), not four times it.
    EXPECT_GT(rows[0].duration_ms, wall_ms - 1'000);
    EXPECT_LT(rows[0].duration_ms, wall_ms + 500);
    EXPECT_EQ(child.finish(), 0);
    std::string log;
    for (const auto& e : fs::directory_iterator(data / "logs")) log += vory::desktop::test::read_file(e.path());
    EXPECT_NE(log.find("speed 4x"), std::string::npos) << "the fixture ran at its speed";
  }
  fs::remove_all(home);
}

}  // namespace
