// The road of one recording through the runtime, against the stand-in backend and the fixture source,
// on the manual clock: start, pump, pause, ingest, stop, upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../net/net_test_util.h"
#include "runtime/front_end_commands.h"
#include "runtime/control_runtime.h"
#include "recording_fixture.h"
#include "net/live.h"
#include "store/sessions.h"
#include "account/signin.h"
#include "snapshots/snapshots.h"
#include "vory/base/log.h"
#include "vory/platform/fake_audio.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

using namespace std::chrono_literals;

struct RecordingRoad : RecordingFixture, ::testing::Test {};

std::vector<TranscriptLine> transcript_rows(Runtime& rt, const std::string& session_id) {
  std::vector<TranscriptLine> out;
  auto lock = rt.store().lock();
  auto q = lock.db().query("SELECT seq,channel,text,start_ms,end_ms FROM transcript WHERE session_id=?1 ORDER BY seq");
  q.bind(1, session_id);
  while (q.step()) out.push_back(TranscriptLine{session_id, q.int64(0), q.text(1), q.text(2), q.int64(3), q.int64(4)});
  return out;
}

std::vector<SegmentRow> segment_rows(Runtime& rt, const std::string& session_id) {
  std::vector<SegmentRow> out;
  auto lock = rt.store().lock();
  auto q = lock.db().query("SELECT idx,start_ms,duration_ms,bytes FROM segment WHERE session_id=?1 ORDER BY idx");
  q.bind(1, session_id);
  while (q.step()) {
    SegmentRow r;
    r.idx = q.int64(0);
    r.start_ms = q.int64(1);
    r.duration_ms = q.int64(2);
    r.bytes = q.int64(3);
    out.push_back(r);
  }
  return out;
}

std::string session_status_of(Runtime& rt, const std::string& id) {
  auto row = store_get_session(rt.store(), id);
  return row ? row->status : "";
}

bool wait_rows(Runtime& rt, const std::string& session_id, std::size_t n) {
  return testing::eventually([&] { return transcript_rows(rt, session_id).size() >= n; });
}

TEST_F(RecordingRoad, ARecordingWithAPauseBecomesThreeUploadedSegmentsAndItsTranscript) {
  backend.script_live({{"good morning"}, {"hello from the other side"}});
  auto rt = open_runtime();
  sign_in(rt);
  const StartOutcome started = start(rt, StartRequest{"Weekly sync", std::nullopt, std::nullopt});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.session_id, "s-1");
  EXPECT_FALSE(started.resumed);
  RuntimeStatus s = rt->status();
  EXPECT_EQ(s.recording.state, "recording");
  EXPECT_EQ(s.recording.title, "Weekly sync");
  EXPECT_EQ(s.recording.system_audio, "ok");
  EXPECT_EQ(session_status_of(*rt, "s-1"), "recording");
  ASSERT_TRUE(backend.wait_stream_event("SESSION_STARTED"));

  run_for(60s);
  // Both live streams deliver a line once audio reaches them; each becomes a row of its own channel.
  ASSERT_TRUE(wait_rows(*rt, "s-1", 2));
  rt->recorder().pause();
  EXPECT_EQ(rt->status().recording.state, "paused");
  EXPECT_EQ(session_status_of(*rt, "s-1"), "paused");
  const std::uint64_t elapsed_at_pause = rt->status().recording.elapsed_ms;
  EXPECT_EQ(elapsed_at_pause, 60'000u);
  run_for(30s);
  rt->recorder().resume();
  EXPECT_EQ(rt->status().recording.elapsed_ms, elapsed_at_pause);  // the pause does not count
  EXPECT_EQ(session_status_of(*rt, "s-1"), "recording");
  run_for(65s);

  auto finished = rt->events().subscribe();
  stop(rt);
  EXPECT_EQ(session_status_of(*rt, "s-1"), "ended");
  EXPECT_EQ(rt->status().recording.state, "idle");
  bool saw_finished = false;
  while (auto e = finished.try_recv()) {
    if (!e->has_value()) continue;
    if (auto* f = std::get_if<RecordingFinishedEvent>(&e->value.value())) {
      EXPECT_EQ(f->session_id, "s-1");
      EXPECT_EQ(f->title, "Weekly sync");
      EXPECT_EQ(f->reason, "user");
      saw_finished = true;
    }
  }
  EXPECT_TRUE(saw_finished);

  // 125 s of active time: 6230 frames; the 30 s pause left nothing in the files.
  const auto segments = segment_rows(*rt, "s-1");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].start_ms, 0);
  EXPECT_EQ(segments[0].duration_ms, 60'000);
  EXPECT_EQ(segments[1].start_ms, 60'000);
  EXPECT_EQ(segments[1].duration_ms, 60'000);
  EXPECT_EQ(segments[2].start_ms, 120'000);
  EXPECT_GE(segments[2].duration_ms, 4'600);
  EXPECT_LE(segments[2].duration_ms, 4'620);

  // The uploader sends all three by PUT and finalises the meeting.
  ASSERT_TRUE(backend.wait_finalized("s-1"));
  const auto held = backend.stored_segments("s-1");
  ASSERT_EQ(held.size(), 3u);
  for (const auto& seg : segments)
    EXPECT_EQ(held.at(static_cast<std::uint32_t>(seg.idx)).size(), static_cast<std::size_t>(seg.bytes));
  ASSERT_TRUE(wait_status(
                  rt, [&](const RuntimeStatus&) { return session_status_of(*rt, "s-1") == "finalized"; }, 10s) ||
              session_status_of(*rt, "s-1") == "finalized");

  const auto rows = transcript_rows(*rt, "s-1");
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> channels{rows[0].channel, rows[1].channel};
  EXPECT_EQ(channels, (std::set<std::string>{"me", "them"}));
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[1].seq, 2);

  ASSERT_TRUE(backend.wait_stream_event("SESSION_ENDED"));
  const auto ended = backend.stream_events_of("SESSION_ENDED");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].value("fullTranscript", "").find("good morning"), std::string::npos);
  EXPECT_EQ(backend.stream_events_of("SESSION_PAUSED").size(), 1u);
  EXPECT_EQ(backend.stream_events_of("SESSION_RESUMED").size(), 1u);
  EXPECT_EQ(backend.stream_events_of("TRANSCRIPT_SEGMENT").size(), 2u);
  // A heartbeat every 20 s of the 155 s the recording ran, the pause included.
  const std::size_t heartbeats = backend.stream_events_of("HEARTBEAT").size();
  EXPECT_GE(heartbeats, 6u);
  EXPECT_LE(heartbeats, 7u);
}

TEST_F(RecordingRoad, AStalledUploadNeverHoldsUpThePump) {
  backend.server.inject("PUT", "/api/v1/meetings/*", testing::Fault::hold());
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(start(rt).ok);
  run_for(61s);
  // The uploader is stuck on the first segment's PUT; the pump went on at its pace (run_for waits for
  // each tick) and the next segment keeps filling.
  testing::eventually([&] { return !backend.server.requests_to("/api/v1/meetings/s-1/audio/0").empty(); });
  ASSERT_EQ(backend.server.requests_to("/api/v1/meetings/s-1/audio/0").size(), 1u);
  run_for(60s);
  EXPECT_EQ(segment_rows(*rt, "s-1").size(), 2u);
  backend.server.release_stalled();
  backend.server.clear_faults();
  stop(rt);
  EXPECT_EQ(segment_rows(*rt, "s-1").size(), 3u);
}

TEST_F(RecordingRoad, StartGuardsAndFailures) {
  RuntimeServices services;
  auto host = std::make_shared<platform::fake::FakeAudioHost>();
  host->set_mic(std::nullopt);
  services.audio_host = host;
  auto rt = open_runtime(std::move(services));
  // Signed out.
  StartOutcome out = start(rt);
  EXPECT_EQ(out.error, "Sign in to record.");
  EXPECT_EQ(rt->status().recording.state, "idle");
  EXPECT_EQ(rt->status().error, "Sign in to record.");

  sign_in(rt);
  const struct {
    int status;
    std::string body;
    std::string sentence;
  } backend_cases[] = {
      {401, "{}", "Your sign-in expired. Sign in again."},
      {503, "busy", "Couldn't start the recording (http 503: busy)."},
      {200, R"({"created":true})", "Can't reach Vory. Check the connection."},
      {200, R"({"session_id":"../../elsewhere"})",
       "Couldn't start the recording (the backend answered an unusable session id)."},
  };
  for (const auto& c : backend_cases) {
    backend.set_session_reply(c.status, c.body);
    out = start(rt);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.sentence) << c.status << " " << c.body;
    EXPECT_EQ(rt->status().recording.state, "idle");
    EXPECT_EQ(rt->status().error, c.sentence);
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "elsewhere"));

  // A fixture that cannot be read fails after the row was written: the row is ended at once and the
  // pump is gone.
  backend.set_session_reply(200, R"({"session_id":"bad-fixture"})");
  homes.env().set("VORY_AUDIO_FIXTURE", (homes.dir() / "missing.wav").string());
  out = start(rt);
  EXPECT_TRUE(out.error.starts_with("Audio fixture: ")) << out.error;
  EXPECT_EQ(session_status_of(*rt, "bad-fixture"), "ended");
  EXPECT_FALSE(rt->recorder().recording_held());
  EXPECT_NE(clock.next_deadline(), std::optional<MonoTime>(clock.mono_now() + kTimelineTick));

  // Blank counts as unset: the microphone is asked for, and there is none on the fake host.
  homes.env().set("VORY_AUDIO_FIXTURE", "  ");
  out = start(rt);
  EXPECT_TRUE(out.error.starts_with("Microphone: ")) << out.error;

  // Running, a second start is refused and changes nothing.
  homes.env().set("VORY_AUDIO_FIXTURE", wav.string());
  backend.set_session_reply(200, R"({"session_id":"s-ok","recall_recording_id":"m-9"})");
  ASSERT_TRUE(start(rt).ok);
  const RuntimeStatus before = rt->status();
  out = start(rt);
  EXPECT_EQ(out.error, "already recording");
  EXPECT_EQ(rt->status().recording, before.recording);
  EXPECT_EQ(store_get_session(rt->store(), "s-ok")->track_id, "m-9");
  stop(rt);
}

TEST_F(RecordingRoad, APumpThatCannotStartFailsTheStartAndEndsItsRow) {
  RuntimeServices services;
  services.thread_starter = [](std::string, std::function<void(std::stop_token)>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto rt = open_runtime(std::move(services));
  sign_in(rt);
  const StartOutcome out = start(rt);
  EXPECT_TRUE(out.error.starts_with("Couldn't start the recording (spawn timeline pump: ")) << out.error;
  EXPECT_EQ(session_status_of(*rt, "s-1"), "ended");
  EXPECT_FALSE(rt->recorder().recording_held());
}

TEST_F(RecordingRoad, IngestNumbersLinesKeepsRecentAndAppliesTheOffset) {
  backend.set_session_reply(200, R"({"session_id":"s-off","offset_ms":65000,"next_segment_idx":7})");
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(start(rt).ok);
  EXPECT_EQ(rt->status().recording.elapsed_ms, 65'000u);
  Sender<IngestMessage> in = rt->ingest_sender();

  in.send(FinalLine{"from them", 1200, 2500, LiveSource::System});
  for (int i = 2; i <= 6; ++i) in.send(FinalLine{"line " + std::to_string(i), 0, 0, LiveSource::Mic});
  in.send(FinalLine{"  ", 0, 0, LiveSource::Mic});  // blank: still a row, an event and a recent line
  in.send(PartialLine{"interim", LiveSource::Mic});
  ASSERT_TRUE(wait_rows(*rt, "s-off", 7));
  const auto rows = transcript_rows(*rt, "s-off");
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(rows[0].channel, "them");
  EXPECT_EQ(rows[0].start_ms, 66'200);
  EXPECT_EQ(rows[0].end_ms, 67'500);
  EXPECT_EQ(rows[6].text, "  ");

  ASSERT_TRUE(backend.wait_stream_event("TRANSCRIPT_SEGMENT", 8));
  const auto segs = backend.stream_events_of("TRANSCRIPT_SEGMENT");
  EXPECT_EQ(segs[0].value("speaker", ""), "Them");
  EXPECT_DOUBLE_EQ(segs[0].value("startTime", 0.0), 66.2);
  EXPECT_DOUBLE_EQ(segs[0].value("endTime", 0.0), 67.5);
  // The interim text carries the last final's number and the active time as both ends.
  EXPECT_EQ(segs[7].value("isPartial", false), true);
  EXPECT_EQ(segs[7].value("sequence", 0), 7);
  EXPECT_DOUBLE_EQ(segs[7].value("startTime", 0.0), 65.0);

  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) {
    return s.recording.recent.size() == 6 && s.recording.recent.back().text == "  ";
  }));
  EXPECT_EQ(rt->status().recording.recent.front().text, "line 2");

  // The first segment continues the session: index 7, starting at 65 s.
  run_for(61s);
  ASSERT_TRUE(wait_status(rt, [&](const RuntimeStatus&) { return !segment_rows(*rt, "s-off").empty(); }));
  EXPECT_EQ(segment_rows(*rt, "s-off")[0].idx, 7);
  EXPECT_EQ(segment_rows(*rt, "s-off")[0].start_ms, 65'000);

  // Live states, with and without an on-device hook.
  in.send(LiveState{LiveSource::Mic, false, "socket ended"});
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) {
    return s.recording.live == "down" && s.recording.live_reason == "socket ended";
  }));
  rt->recorder().set_live_local_provider([](int) { return std::optional<LocalLiveSink>(); });
  in.send(LiveState{LiveSource::Mic, false, "socket ended"});
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.recording.live == "local"; }));
  in.send(LiveState{LiveSource::Mic, true, std::nullopt});
  ASSERT_TRUE(
      wait_status(rt, [](const RuntimeStatus& s) { return s.recording.live == "on" && !s.recording.live_reason; }));

  // The server asks to stop: the stop runs with the reason server.
  log::LogCapture capture;
  in.send(StreamLink::StopRequested);
  testing::eventually(
      clock, 100ms, [&] { return rt->status().recording.state == "idle"; }, 200s);
  EXPECT_EQ(rt->status().recording.state, "idle");
  EXPECT_TRUE(capture.contains(log::Level::info, kRuntimeLogTarget, "server asked to stop"));
  EXPECT_TRUE(capture.contains(log::Level::info, kRuntimeLogTarget, "recording stopping (server)"));

  // A line after the stop finds no recording and is dropped.
  in.send(FinalLine{"late", 0, 0, LiveSource::Mic});
  in.send(Vitals{42, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.upload.pending_segments == 42; }));
  EXPECT_EQ(transcript_rows(*rt, "s-off").size(), 7u);
}

TEST_F(RecordingRoad, ARowRefusedAgainOnItsOwnIsLoggedAndTheOthersAreKept) {
  backend.set_session_reply(200, R"({"session_id":"s-bad","offset_ms":0,"next_segment_idx":0})");
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(start(rt).ok);
  {
    auto lock = rt->store().lock();
    lock.db().exec(
        "CREATE TRIGGER refuse_two BEFORE INSERT ON transcript WHEN NEW.seq=2 "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  }
  log::LogCapture capture;
  Sender<IngestMessage> in = rt->ingest_sender();
  for (int i = 1; i <= 3; ++i) in.send(FinalLine{"line " + std::to_string(i), 0, 0, LiveSource::Mic});
  ASSERT_TRUE(wait_rows(*rt, "s-bad", 2));
  ASSERT_TRUE(
      capture.wait_for(log::Level::warn, kRuntimeLogTarget, "storing transcript line 2 of s-bad: disk I/O error"));
  const auto rows = transcript_rows(*rt, "s-bad");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[1].seq, 3);
  // Only the row that failed on its own is reported, not the group's first failure.
  int warnings = 0;
  for (const auto& r : capture.records())
    warnings += r.level == log::Level::warn && r.message.find("storing transcript line") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_F(RecordingRoad, IdenticalUploadReportsWakeWatchersOnce) {
  auto rt = open_runtime();
  auto watcher = rt->status_watcher();
  rt->ingest_sender().send(Vitals{3, std::string("http 500: x"), true});
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.upload.pending_segments == 3; }));
  watcher.borrow_and_update();
  const std::uint64_t after_first = watcher.seen_version();
  rt->ingest_sender().send(Vitals{3, std::string("http 500: x"), true});
  rt->ingest_sender().send(LiveState{LiveSource::System, true, std::nullopt});  // a marker that does write
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.recording.live == "on"; }));
  watcher.borrow_and_update();
  EXPECT_EQ(watcher.seen_version(), after_first + 1);  // the marker's write only
}

TEST_F(RecordingRoad, ARefusedStreamSignsOutOnlyWhenTheBackendRefusesTheToken) {
  auto rt = open_runtime();
  sign_in(rt);
  rt->ingest_sender().send(StreamLink::Refused);
  // Still accepted: nothing changes (the fetch goes out and comes back).
  ASSERT_TRUE(backend.server.wait_for_requests(backend.server.requests_to("/api/v1/auth/session").size() + 1));
  // Messages are handled in order: once a later marker shows, the refusal's check has come back.
  rt->ingest_sender().send(LiveState{LiveSource::System, true, std::nullopt});
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.recording.live == "on"; }));
  EXPECT_EQ(rt->status().auth.status, "signed_in");
  backend.refuse_user(true);
  rt->ingest_sender().send(StreamLink::Refused);
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.auth.status == "signed_out" && !s.auth.user; }));
  EXPECT_FALSE(rt->account().account_context());
  EXPECT_FALSE(credentials->read(platform::kApplicationIdentifier, platform::kSessionTokenAccount));
}

TEST_F(RecordingRoad, AReopenedSessionContinuesItsNumberingAndKeepsItsRow) {
  auto rt = open_runtime();
  sign_in(rt);
  backend.set_session_reply(200, R"({"session_id":"s-r"})");
  ASSERT_TRUE(start(rt, StartRequest{"Planning", std::nullopt, std::nullopt}).ok);
  rt->ingest_sender().send(FinalLine{"one", 0, 0, LiveSource::Mic});
  rt->ingest_sender().send(FinalLine{"two", 0, 0, LiveSource::Mic});
  ASSERT_TRUE(wait_rows(*rt, "s-r", 2));
  stop(rt);
  const std::int64_t first_start = store_get_session(rt->store(), "s-r")->started_at_ms;

  clock.advance(5min);
  log::LogCapture capture;
  const StartOutcome again = start(rt, StartRequest{"Planning", std::string("s-r"), std::nullopt});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.resumed);
  EXPECT_TRUE(capture.contains(log::Level::info, kRuntimeLogTarget, "resume of s-r: reopened in place"));
  // Sent with one " (continued)"; shown plain once the same session came back.
  EXPECT_EQ(backend.session_start_bodies().back().value("title", ""), "Planning (continued)");
  EXPECT_EQ(backend.session_start_bodies().back().value("resume_session_id", ""), "s-r");
  EXPECT_EQ(rt->status().recording.title, "Planning");
  EXPECT_EQ(store_get_session(rt->store(), "s-r")->started_at_ms, first_start);

  rt->ingest_sender().send(FinalLine{"three", 0, 0, LiveSource::Mic});
  ASSERT_TRUE(wait_rows(*rt, "s-r", 3));
  const auto rows = transcript_rows(*rt, "s-r");
  EXPECT_EQ(rows[0].text, "one");
  EXPECT_EQ(rows[1].text, "two");
  EXPECT_EQ(rows[2].text, "three");
  EXPECT_EQ(rows[2].seq, 3);
  stop(rt);
}

TEST_F(RecordingRoad, LevelMeterFollowsTheMicAndSendsOneZeroWhenPaused) {
  // Audio arrives faster than the simulated time runs, so every frame carries the tone.
  homes.env().set("VORY_AUDIO_FIXTURE_SPEED", "200").set("VORY_AUDIO_FIXTURE_LOOP", "1");
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(start(rt).ok);
  auto levels = rt->events().subscribe();
  std::vector<float> seen;
  auto drain = [&] {
    while (auto e = levels.try_recv()) {
      if (e->has_value()) {
        if (auto* l = std::get_if<LevelEvent>(&e->value.value())) seen.push_back(l->value);
      }
    }
  };
  run_for(3s);
  rt->recorder().pause();
  run_for(3s);
  // The meter runs on the async runtime, beside the simulated time: give it a moment to see the pause.
  testing::eventually([&] {
    drain();
    return !seen.empty() && seen.back() == 0.0f;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(*std::max_element(seen.begin(), seen.end()), 0.5f);
  // Paused: the last value is a single 0 and nothing follows it, however long the pause.
  ASSERT_EQ(seen.back(), 0.0f);
  run_for(3s);
  drain();
  std::size_t trailing_zeros = 0;
  for (auto it = seen.rbegin(); it != seen.rend() && *it == 0.0f; ++it) ++trailing_zeros;
  EXPECT_EQ(trailing_zeros, 1u);
  EXPECT_EQ(seen.back(), 0.0f);
  stop(rt);
}

// With nothing recording the meter sleeps on the level signal alone: a runtime at rest wakes only for its
// slower loops (meeting detection every 3 s), not once a second; the start of a recording wakes the meter
// at once.
TEST_F(RecordingRoad, LevelMeterWaitsOnNoTimerAtRestAndWakesForARecording) {
  homes.env().set("VORY_AUDIO_FIXTURE_SPEED", "200").set("VORY_AUDIO_FIXTURE_LOOP", "1");
  auto rt = open_runtime();
  sign_in(rt);
  // Hops from one due time to the next over 12 s at rest; each hop lets the woken loop arm its next wait.
  const MonoTime end = clock.mono_now() + 12s;
  int wake_ups = 0;
  for (;;) {
    std::this_thread::sleep_for(30ms);
    const std::optional<MonoTime> next = clock.next_deadline();
    if (!next || *next > end) break;
    clock.advance_to(*next);
    ++wake_ups;
  }
  EXPECT_LE(wake_ups, 6);

  auto levels = rt->events().subscribe();
  ASSERT_TRUE(start(rt).ok);
  float loudest = 0.0f;
  EXPECT_TRUE(testing::eventually([&] {
    while (auto e = levels.try_recv()) {
      if (e->has_value())
        if (auto* l = std::get_if<LevelEvent>(&e->value.value())) loudest = std::max(loudest, l->value);
    }
    run_for(33ms);
    return loudest > 0.5f;
  }));
  stop(rt);
}

TEST_F(RecordingRoad, SlidesTurnedOnDuringAPauseWaitForTheResumeAndTheNextRecordingSamples) {
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(rt->snapshots());
  // The session the capture is armed for, and whether the pause holds its samples back.
  using Armed = std::pair<std::string, bool>;
  const auto capture = [&] {
    return rt->snapshots()->with_capture([](CaptureState& c) {
      return Armed{c.target.has_value() ? c.session_id : "", c.paused};
    });
  };
  const PolicySources no_policy{nullptr, homes.dir() / "no-policy.json"};
  ASSERT_TRUE(start(rt).ok);
  rt->recorder().pause();
  ASSERT_TRUE(prefs_set(*rt, nlohmann::json{{"meeting_snapshots", true}}, no_policy).is_ok());
  EXPECT_EQ(capture(), Armed("s-1", true));
  rt->recorder().resume();
  EXPECT_EQ(capture(), Armed("s-1", false));
  rt->recorder().pause();
  stop(rt);
  const StartOutcome next = start(rt);
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(capture(), Armed(next.session_id, false));
  stop(rt);
}

TEST_F(RecordingRoad, TheControlServerDrivesTheRecording) {
  auto rt = open_runtime();
  const std::optional<ControlServerInfo> info = start_control_server(rt);
  ASSERT_TRUE(info);
  const nlohmann::json control = nlohmann::json::parse(std::ifstream(data_dir() / "control.json"));
  ASSERT_EQ(control.value("port", 0), info->port);
  const std::string token = control.value("token", "");
  auto post = [&](const std::string& path, const std::string& body) {
    return http_exchange(info->port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  std::string reply = post("/recording/start", R"({"title":"From a script"})");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 409 Conflict");
  EXPECT_NE(reply_body(reply).find("Sign in to record."), std::string::npos) << reply;

  sign_in(rt);
  reply = post("/recording/start", R"({"title":"From a script"})");
  ASSERT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(nlohmann::json::parse(reply_body(reply)), (nlohmann::json{{"session_id", "s-1"}}));
  EXPECT_EQ(rt->status().recording.title, "From a script");
  EXPECT_EQ(status_line(post("/recording/pause", "")), "HTTP/1.1 200 OK");
  EXPECT_EQ(rt->status().recording.state, "paused");
  EXPECT_EQ(status_line(post("/recording/resume", "")), "HTTP/1.1 200 OK");
  EXPECT_EQ(rt->status().recording.state, "recording");
  reply = post("/card/action", R"({"id":"meeting::x","action":"record"})");
  EXPECT_NE(reply_body(reply).find("That card is gone."), std::string::npos) << reply;

  std::string stopped;
  std::thread stopper([&] { stopped = post("/recording/stop", ""); });
  // Past the stop's settling wait on the manual clock.
  testing::eventually(
      clock, 100ms, [&] { return rt->status().recording.state == "idle"; }, 200s);
  stopper.join();
  EXPECT_EQ(status_line(stopped), "HTTP/1.1 200 OK");
  // The clock runs on until the stop answers, so on a slow machine the uploader may already have
  // finalised the ended session.
  EXPECT_THAT(session_status_of(*rt, "s-1"), ::testing::AnyOf(std::string("ended"), std::string("finalized")));
}

TEST_F(RecordingRoad, AKilledRecordingKeepsItsSegmentsWholeAndUploadsThem) {
  ASSERT_NO_FATAL_FAILURE(test::kill_when_ready(VORY_RECORDING_CRASH_CHILD, {data_dir().string(), backend.url()}));

  // 90 s in: segment 0 closed with its row, segment 1 cut off in the middle of its file.
  const std::filesystem::path folder = data_dir() / "sessions" / "s-1";
  ASSERT_TRUE(std::filesystem::exists(folder / "seg-00001.opus"));
  auto rt = open_runtime();
  EXPECT_EQ(session_status_of(*rt, "s-1"), "ended");
  const auto segments = segment_rows(*rt, "s-1");
  ASSERT_EQ(segments.size(), 2u);  // the cut-off file is ended at its last whole page and kept
  EXPECT_EQ(segments[0].idx, 0);
  EXPECT_EQ(segments[0].duration_ms, 60'000);
  EXPECT_EQ(segments[1].idx, 1);
  EXPECT_EQ(segments[1].start_ms, 60'000);
  // At most the page being built (a second) went with the kill.
  EXPECT_GE(segments[1].duration_ms, 29'000);
  EXPECT_LE(segments[1].duration_ms, 30'000);
  {
    auto lock = rt->store().lock();
    auto q = lock.db().query("PRAGMA integrity_check");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "ok");
  }
  for (const char* name : {"seg-00000.opus", "seg-00001.opus"}) {
    const std::string check = "opusinfo " + (folder / name).string() + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "opusinfo refused " << name;
  }

  sign_in(rt);
  ASSERT_TRUE(backend.wait_finalized("s-1"));
  const auto held = backend.stored_segments("s-1");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.at(0).size(), static_cast<std::size_t>(segments[0].bytes));
  EXPECT_EQ(held.at(1).size(), static_cast<std::size_t>(segments[1].bytes));
}

}  // namespace
}  // namespace vory::core::test
