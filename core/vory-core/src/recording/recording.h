// The recorder: the life of one recording. Its start (sign-in gate, backend session, session row,
// segment writer, live transcription, timeline pump and capture), the workers that run beside it (frame
// sink, heartbeat, live result forwarders), pause and resume, its stop, and the silence block.
//
// Channel 0 is always the microphone (the user, "me", left in the segment files), channel 1 the system
// audio (the other participants, "them", right).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/fixture.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "account_link.h"
#include "meetings/calendar.h"
#include "meetings/cards.h"
#include "ingest.h"
#include "net/gemini_live.h"
#include "meetings/post_meeting.h"
#include "runtime/runtime_events.h"
#include "runtime/runtime_services.h"
#include "runtime/runtime_status.h"
#include "session_events.h"
#include "silence.h"
#include "store/store.h"
#include "timeline_pump.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

class Snapshots;

// ---- sentences ----------------------------------------------------------------------------------------

inline constexpr std::string_view kAlreadyRecording = "already recording";
inline constexpr std::string_view kSignInToRecord = "Sign in to record.";
inline constexpr std::string_view kSignInExpired = "Your sign-in expired. Sign in again.";
inline constexpr std::string_view kCantReachVory = "Can't reach Vory. Check the connection.";
inline constexpr std::string_view kMicrophoneRefused =
    "Vory needs microphone access. Allow it in System Settings → Privacy & Security → Microphone.";
inline constexpr std::string_view kMicOnly =
    "Recording your mic only. Allow System Audio Recording for Vory to capture the other side.";
// Shown while the segment files refuse writes, and cleared once they take them again.
inline constexpr std::string_view kDiskFullNotSaving =
    "Your disk is full, so this meeting isn't being saved. Free up some space and Vory will carry on.";
inline constexpr std::string_view kCantSaveAudio = "Vory can't save this meeting's audio right now. It keeps trying.";
// Shown after a stop that could not save everything.
inline constexpr std::string_view kEndNotSaved = "Vory couldn't save the end of this meeting: the disk is full.";
inline constexpr std::string_view kEndNotSavedOther = "Vory couldn't save the end of this meeting.";

// The sentence for a write failure with this error number.
std::string_view segment_write_sentence(int error_number);

inline constexpr std::chrono::seconds kHeartbeatInterval{20};
inline constexpr std::chrono::milliseconds kStopSettle{1500};
// A session row that a stop could not end is tried again after these waits, doubling in between.
inline constexpr std::chrono::seconds kRowEndRetryFirst{2};
inline constexpr std::chrono::seconds kRowEndRetryLast{60};
// 100 ms at 16 kHz: what one live chunk holds at least.
inline constexpr std::size_t kLiveChunkSamples = 1600;

// Why a recording stops; the name is logged and sent with `recording:finished`.
enum class StopReason : std::uint8_t { user, silence, server, quit };
std::string_view stop_reason_name(StopReason reason);

// What the on-device live transcription gives for one channel: called with a chunk's start (16 kHz
// samples) and its samples, it answers the results of that chunk.
using LocalLiveSink = std::function<std::vector<LiveMessage>(std::uint64_t start, std::span<const std::int16_t>)>;
// Installed by the local speech engine when it starts; asked once per channel at every recording start.
using LiveLocalProvider = std::function<std::optional<LocalLiveSink>(int channel)>;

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

// How a new recording is named and where it is said to take place.
struct RecordingNaming {
  std::string title;
  std::optional<std::string> platform;
  std::optional<std::string> link;
  bool operator==(const RecordingNaming&) const = default;
};
// The hint's link names the platform, else the detected meeting's app does; the title is the one asked
// for (marked as continued for a resume), else the detected meeting's title or event title, else the
// default title of the platform at `local_hhmm`.
// `event`, the calendar event of the hint, gives the title after the one asked for.
RecordingNaming recording_naming(const StartRequest& request, const std::optional<DetectedMeeting>& detected,
                                 std::string_view local_hhmm, const std::optional<Event>& event = std::nullopt);

// The segment writer, shared by the frame sink and the stop.
struct SegmentSlot {
  Mutex mutex;
  std::unique_ptr<SegmentWriter> writer VORY_GUARDED_BY(mutex);
};

struct LineCounter {
  Mutex mutex;
  std::uint64_t value VORY_GUARDED_BY(mutex) = 0;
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
    // Told on the pump thread when the segment files start refusing writes (the sentence to show) and
    // when they take them again (nothing).
    std::function<void(std::optional<std::string>)> on_write_problem;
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
  bool write_failing_ = false;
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

// ---- the recorder ------------------------------------------------------------------------------------

// Owns the running recording, the start/stop lock and the silence block. It reaches the signed-in
// connection through AccountLink and the rest of the runtime through the channels it is built with.
class Recorder {
 public:
  struct Setup {
    const RuntimeServices& services;
    std::shared_ptr<Store> store;
    std::filesystem::path data_dir;
    WatchSender<RuntimeStatus>& status;
    BroadcastSender<RuntimeEvent>& events;
    Sender<IngestMessage> ingest;
    // Woken when a capture that the level meter shows starts or resumes.
    std::shared_ptr<Notify> level_signal;
    const AccountLink& account;
    // The meeting cards a start, a stop or a pause tends, and the calendar a start looks its meeting up in.
    Cards& cards;
    const CalendarEvents& calendar;
    SilenceBlock silence;
    // Reloads and compiles the dictation dictionary into the holder transcript ingest uses.
    std::function<void()> reload_dictionary;
    // Starts what follows a finished meeting (the wait for its notes); given the settled title.
    std::function<void(PostMeetingInput)> after_meeting;
    // The snapshot side; none when its store did not open.
    std::shared_ptr<Snapshots> snapshots;
  };
  explicit Recorder(Setup setup);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The one entry of every start: serialised with stops, refuses a second recording with "already
  // recording", and turns a failure into an idle status showing the sentence.
  Task<StartOutcome> start_recording(StartRequest request);
  // Ends the running recording, if any; never fails.
  Task<void> stop_recording(StopReason reason);
  // The microphone and system-audio host (the PulseAudio host unless the services name one), made on
  // first use; dictation opens its microphone on the same host.
  std::shared_ptr<platform::AudioHost> audio_host();
  void pause();
  void resume();

  // Runs f(ActiveRecording*) under the recording slot's lock (nullptr without a recording).
  template <typename F>
  auto with_recording(F&& f) const {
    MutexLock lock(recording_mutex_);
    return std::forward<F>(f)(recording_.get());
  }
  bool recording_held() const;
  // Whether a recording start is under way.
  bool start_in_progress() const;
  // A recording is held, a start is under way, or the recording state is not idle.
  bool recording_busy() const;

  SilenceBlock silence() const;
  template <typename F>
  auto with_silence(F&& f) {
    MutexLock lock(silence_mutex_);
    return std::forward<F>(f)(silence_);
  }

  void set_live_local_provider(LiveLocalProvider provider);
  bool has_live_local_provider() const;

 private:
  struct Start;  // what the steps of one start build up

  Task<StartOutcome> start_session(StartRequest request);
  // The steps of a start, in order; a step that fails throws the sentence the user sees.
  void take_connection(Start& s);
  void announce_starting();
  Task<void> open_backend_session(Start& s);
  void store_attendees(const Start& s);
  void place_in_folder(Start& s);
  void store_session_row(Start& s);
  void store_owner(const Start& s);
  void open_segment_writer(Start& s);
  void start_live_transcription(Start& s);
  void start_timeline(Start& s);
  void start_capture(Start& s);
  void install_recording(Start& s);
  void end_session_row(const std::string& session_id);
  // Keeps trying to end a session row the store refused at the stop, until it takes it or a start takes
  // the session up again.
  void retry_session_end(const std::string& session_id, std::int64_t ended_at_ms);

  // Hands the finished session on to what follows a meeting.
  void finish_session(const std::string& session_id, const std::optional<std::string>& status_title,
                      const std::optional<std::string>& platform, std::int64_t started_at_ms);
  Store& store() const { return *store_; }
  Clock& clock() const { return *services_.clock; }
  RuntimeStatus status() const { return status_.borrow(); }
  template <typename F>
  void update_status(F&& f) {
    status_.send_modify(std::forward<F>(f));
  }

  const RuntimeServices& services_;
  const std::shared_ptr<Store> store_;
  const std::filesystem::path data_dir_;
  WatchSender<RuntimeStatus>& status_;
  BroadcastSender<RuntimeEvent>& events_;
  Sender<IngestMessage> ingest_;
  const std::shared_ptr<Notify> level_signal_;
  const AccountLink& account_;
  Cards& cards_;
  const CalendarEvents& calendar_;
  const std::function<void()> reload_dictionary_;
  const std::function<void(PostMeetingInput)> after_meeting_;
  const std::shared_ptr<Snapshots> snapshots_;

  // Held by a start or a stop for its whole run, waits included, so the two never overlap. The only
  // lock held across a wait; the locks below are taken inside it, one at a time.
  AsyncMutex start_stop_;

  mutable Mutex recording_mutex_;
  std::shared_ptr<ActiveRecording> recording_ VORY_GUARDED_BY(recording_mutex_);
  bool starting_ VORY_GUARDED_BY(recording_mutex_) = false;

  // Sessions whose row a stop could not end yet; shared with the task that keeps trying.
  const std::shared_ptr<Mutex> unended_mutex_ = std::make_shared<Mutex>();
  const std::shared_ptr<std::set<std::string>> unended_rows_ = std::make_shared<std::set<std::string>>();

  mutable Mutex silence_mutex_;
  SilenceBlock silence_ VORY_GUARDED_BY(silence_mutex_);

  mutable Mutex live_local_mutex_;
  LiveLocalProvider live_local_provider_ VORY_GUARDED_BY(live_local_mutex_);

  Mutex audio_host_mutex_;
  // Made on first use.
  std::shared_ptr<platform::AudioHost> audio_host_ VORY_GUARDED_BY(audio_host_mutex_);
};

}  // namespace vory::core
