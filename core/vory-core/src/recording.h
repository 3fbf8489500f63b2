// The life of one recording: its start (sign-in gate, backend session, session row, segment writer, live
// transcription, timeline pump and capture), the workers that run beside it (frame sink, heartbeat, live
// result forwarders), pause and resume, and its stop.
//
// Channel 0 is always the microphone (the user, "me", left in the segment files), channel 1 the system
// audio (the other participants, "them", right).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/fixture.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "ingest.h"
#include "net/gemini_live.h"
#include "runtime.h"
#include "session_events.h"
#include "store.h"
#include "timeline_pump.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"

namespace vory::core {

// ---- sentences ----------------------------------------------------------------------------------------

inline constexpr std::string_view kAlreadyRecording = "already recording";
inline constexpr std::string_view kSignInToRecord = "Sign in to record.";
inline constexpr std::string_view kSignInExpired = "Your sign-in expired. Sign in again.";
inline constexpr std::string_view kCantReachVory = "Can't reach Vory. Check the connection.";
inline constexpr std::string_view kMicrophoneRefused =
    "Vory needs microphone access. Allow it in System Settings → Privacy & Security → Microphone.";
inline constexpr std::string_view kMicOnly =
    "Recording your mic only. Allow System Audio Recording for Vory to capture the other side.";

inline constexpr std::chrono::seconds kHeartbeatInterval{20};
inline constexpr std::chrono::milliseconds kStopSettle{1500};
// 100 ms at 16 kHz: what one live chunk holds at least.
inline constexpr std::size_t kLiveChunkSamples = 1600;

// ---- requests and the current recording ---------------------------------------------------------------

struct MeetingHint {
  std::string url;
  std::optional<std::string> event_id;
  std::optional<std::string> event_title;
  std::optional<std::string> event_start;
};

// The event id when present and not empty, else start + "|" + title when both are; else none.
std::optional<std::string> meeting_hint_request_key(const MeetingHint& hint);

struct StartRequest {
  std::optional<std::string> title;
  std::optional<std::string> resume_session_id;
  std::optional<MeetingHint> hint;
};

struct StartOutcome {
  bool ok = false;
  std::string session_id;
  bool resumed = false;  // the session asked for was reopened in place
  std::string error;     // the sentence, when !ok
};

// The segment writer, shared by the frame sink and the stop.
struct SegmentSlot {
  std::mutex mutex;
  std::unique_ptr<SegmentWriter> writer;  // guarded by mutex
};

struct LineCounter {
  std::mutex mutex;
  std::uint64_t value = 0;  // guarded by mutex
};

class TimelineFrameSink;

struct ActiveRecording {
  std::optional<MicCapture> mic_capture;
  std::string session_id;
  std::string meeting_id;
  MonoTime started{};
  Duration offset{};
  Duration paused_total{};
  std::optional<MonoTime> paused_since;
  TimelineHandle timeline;
  std::shared_ptr<SegmentSlot> segment_writer;
  std::shared_ptr<LineCounter> line_counter;
  TaskHandle<void> heartbeat_task;
  std::optional<SystemAudioCapture> system_capture;
  std::optional<FixtureSource> fixture_source;
  std::array<std::optional<BoundedSender<LiveChunk>>, 2> live_audio_senders;
  std::array<std::atomic<bool>, 2> live_connected{};
  // The pump's frame sink, kept for its finish once the pump has stopped.
  std::shared_ptr<TimelineFrameSink> frame_sink;
};

// Recording time so far: the offset plus the time since `started` without the paused spans.
Duration runtime_active_elapsed(const ActiveRecording& recording, MonoTime now);
// Whole milliseconds of a duration (0 for a negative one).
std::uint64_t duration_ms(Duration d);

// ---- the frame sink -----------------------------------------------------------------------------------

// Called by the pump for every frame: writes it into the open segment, stores the row of a segment that
// closes and wakes the uploader, then feeds both channels to live transcription in 100 ms chunks of
// 16 kHz samples. Never waits: ingest sends are unbounded, live audio sends are try-sends.
class TimelineFrameSink {
 public:
  struct Setup {
    std::string session_id;
    std::shared_ptr<SegmentSlot> segment_writer;
    std::shared_ptr<Store> store;
    std::shared_ptr<Notify> uploader_wake;
    std::optional<Sender<IngestMessage>> ingest;
    std::array<std::optional<BoundedSender<LiveChunk>>, 2> cloud;
    std::array<std::optional<LocalLiveSink>, 2> local;
  };
  explicit TimelineFrameSink(Setup setup);

  void operator()(std::uint64_t position, std::span<const float> mic, std::span<const float> system);

  // At the end of a recording, once the pump is gone: hands the on-device transcription what is left
  // of each channel (the samples short of a whole chunk, then an empty call that finishes the channel)
  // and gives back the lines that come of it, the last words. May block while the engine finishes
  // (bounded by the engine).
  std::vector<LiveMessage> finish_local();
  bool has_local() const { return (s_.local[0] && *s_.local[0]) || (s_.local[1] && *s_.local[1]); }

 private:
  void store_segment(const SegmentInfo& info);
  void feed(std::size_t channel, std::uint64_t position, std::span<const float> samples);

  Setup s_;
  std::array<std::vector<float>, 2> buffers_;
  std::array<Resampler, 2> resamplers_;
  std::array<std::uint64_t, 2> chunk_start_{0, 0};
  std::array<std::uint64_t, 2> sent_end_{0, 0};  // 16 kHz position after the last chunk sent
  std::vector<std::int16_t> chunk_;
};

// Clamped to −1..1, times 32767, truncated toward zero.
std::int16_t live_sample_i16(float sample);

// ---- tasks beside the recording -----------------------------------------------------------------------

// A HEARTBEAT every 20 s, counted after the previous send; runs until aborted.
Task<void> heartbeat_task(Clock& clock, std::string session_id, std::string meeting_id, SessionEventSender events);

// Moves every result of one live stream into the ingest channel until the live client ends (or ingest
// is gone).
Task<void> live_result_forwarder(Receiver<LiveMessage> results, Sender<IngestMessage> ingest);

// ---- repair at opening --------------------------------------------------------------------------------

// Finds the closed segment files of unfinished sessions that have no row (an insert that failed) and
// stores their rows, so their audio is uploaded; a file without its end (cut off mid-write) is left out.
void register_unlisted_segments(Store& store);

}  // namespace vory::core
