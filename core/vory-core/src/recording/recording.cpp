#include "recording.h"

#include "snapshots/snapshots.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "meetings/calendar.h"
#include "meetings/cards.h"
#include "daylog/daylog.h"
#include "meetings/links.h"
#include "meetings/naming.h"
#include "net/live.h"
#include "store/sessions.h"
#include "account/signin.h"
#include "vory/base/env.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kRuntimeLogTarget;

IngestMessage to_ingest(LiveMessage message) {
  return std::visit([](auto&& m) { return IngestMessage(std::move(m)); }, std::move(message));
}

LiveSource channel_source(std::size_t channel) { return channel == 0 ? LiveSource::Mic : LiveSource::System; }

// A session id from the backend names a folder under the data folder: it must be one plain path
// component, so no answer can point the recording's files anywhere else.
bool usable_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

std::string start_sentence(const ApiError& e) {
  switch (e.kind()) {
    case ApiError::Kind::NotSignedIn:
      return std::string(kSignInExpired);
    case ApiError::Kind::Network:
      return std::string(kCantReachVory);
    default:
      return fmt::format("Couldn't start the recording ({}).", e.display());
  }
}

bool is_not_found(const ApiError& e) { return e.kind() == ApiError::Kind::MissingRoute && e.text().starts_with("404"); }

// Stores a closed segment's row; a failed insert is tried once more, since a segment without its row
// is never uploaded. The uploader is woken either way.
void put_segment_row(Store& store, std::string_view session_id, const SegmentInfo& info,
                     const std::shared_ptr<Notify>& uploader_wake) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      store_put_segment(store, session_id, info);
      break;
    } catch (const std::exception& e) {
      log::error(kTarget, "segment row: {}{}", e.what(), attempt == 0 ? " (trying once more)" : "");
    }
  }
  if (uploader_wake) uploader_wake->notify_one();
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::user:
      return "user";
    case StopReason::silence:
      return "silence";
    case StopReason::server:
      return "server";
    case StopReason::quit:
      return "quit";
  }
  return "user";
}

Duration runtime_active_elapsed(const ActiveRecording& r, MonoTime now) {
  Duration current{};
  if (r.paused_since && now >= *r.paused_since) current = now - *r.paused_since;
  const Duration paused = r.paused_total + current;
  const Duration wall = now > r.started ? now - r.started : Duration::zero();
  const Duration active = paused > wall ? Duration::zero() : wall - paused;
  return r.offset + active;
}

std::uint64_t duration_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- frame sink ---------------------------------------------------------------------------------------

std::int16_t live_sample_i16(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

TimelineFrameSink::TimelineFrameSink(Setup setup)
    : s_(std::move(setup)),
      resamplers_{Resampler(kTimelineRate, kLiveSampleRate), Resampler(kTimelineRate, kLiveSampleRate)} {
  for (auto& b : buffers_) b.reserve(kLiveChunkSamples + kTimelineFrame);
  chunk_.reserve(kLiveChunkSamples + kTimelineFrame);
}

std::string_view segment_write_sentence(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT ? kDiskFullNotSaving : kCantSaveAudio;
}

void TimelineFrameSink::operator()(std::uint64_t position, std::span<const float> mic, std::span<const float> system) {
  if (s_.segment_writer) {
    std::optional<std::optional<std::string>> change;
    {
      MutexLock lock(s_.segment_writer->mutex);
      if (SegmentWriter* w = s_.segment_writer->writer.get()) {
        try {
          for (const SegmentInfo& closed : segments_write_frame(*w, position, mic, system)) store_segment(closed);
        } catch (const std::exception& e) {
          log::error(kTarget, "segment write: {}", e.what());
        }
        // Told once per change, not per frame: the held audio is retried once a second meanwhile.
        if (w->write_error && !write_failing_) {
          write_failing_ = true;
          log::error(kTarget, "segment write: {}; holding the audio until it can be written", *w->write_error);
          change = std::string(segment_write_sentence(w->write_errno));
        } else if (!w->write_error && write_failing_) {
          write_failing_ = false;
          log::info(kTarget, "segment files take writes again; {} frames could not be kept", w->dropped_frames);
          change = std::optional<std::string>{};
        }
      }
    }
    if (change && s_.on_write_problem) s_.on_write_problem(std::move(*change));
  }
  feed(0, position, mic);
  feed(1, position, system);
}

std::vector<LiveMessage> TimelineFrameSink::finish_local() {
  std::vector<LiveMessage> out;
  for (std::size_t channel = 0; channel < 2; ++channel) {
    const std::optional<LocalLiveSink>& local = s_.local[channel];
    if (!local || !*local) continue;
    auto deliver = [&](std::vector<LiveMessage> results) {
      for (LiveMessage& result : results) out.push_back(std::move(result));
    };
    std::vector<float>& buffer = buffers_[channel];
    if (!buffer.empty()) {
      chunk_.clear();
      for (float s : buffer) chunk_.push_back(live_sample_i16(s));
      buffer.clear();
      sent_end_[channel] = chunk_start_[channel] + chunk_.size();
      deliver((*local)(chunk_start_[channel], chunk_));
    }
    deliver((*local)(sent_end_[channel], std::span<const std::int16_t>()));
  }
  return out;
}

void TimelineFrameSink::store_segment(const SegmentInfo& info) {
  if (s_.store) put_segment_row(*s_.store, s_.session_id, info, s_.uploader_wake);
}

void TimelineFrameSink::feed(std::size_t channel, std::uint64_t position, std::span<const float> samples) {
  std::vector<float>& buffer = buffers_[channel];
  if (buffer.empty()) chunk_start_[channel] = position * kLiveSampleRate / kTimelineRate;
  resampler_process(resamplers_[channel], samples, buffer);
  if (buffer.size() < kLiveChunkSamples) return;

  chunk_.clear();
  for (float s : buffer) chunk_.push_back(live_sample_i16(s));
  buffer.clear();
  const std::uint64_t start = chunk_start_[channel];
  sent_end_[channel] = start + chunk_.size();

  if (const std::optional<LocalLiveSink>& local = s_.local[channel]; local && *local) {
    for (LiveMessage& result : (*local)(start, chunk_)) {
      if (s_.ingest) s_.ingest->send(to_ingest(std::move(result)));
    }
  }
  if (std::optional<BoundedSender<LiveChunk>>& cloud = s_.cloud[channel]) {
    // A full or closed queue drops the chunk: the pump never waits on the network.
    cloud->try_send(LiveChunk{chunk_, start});
  }
}

// ---- tasks --------------------------------------------------------------------------------------------

Task<void> heartbeat_task(Clock& clock, std::string session_id, std::string meeting_id, SessionEventSender events) {
  while (true) {
    co_await clock.async_sleep_until(clock.mono_now() + kHeartbeatInterval);
    event_send_typed(events, session_event_type::kHeartbeat, session_id, meeting_id);
  }
}

Task<void> live_result_forwarder(Receiver<LiveMessage> results, Sender<IngestMessage> ingest) {
  while (true) {
    std::optional<LiveMessage> message = co_await results.recv();
    if (!message) break;
    if (!ingest.send(to_ingest(std::move(*message)))) break;
  }
  results.close();
}

// ---- naming -------------------------------------------------------------------------------------------

RecordingNaming recording_naming(const StartRequest& request, const std::optional<DetectedMeeting>& detected,
                                 std::string_view local_hhmm, const std::optional<Event>& event) {
  RecordingNaming out;
  if (request.hint) {
    out.platform = meeting_platform_from_url(request.hint->url);
  } else if (detected) {
    out.platform = naming_filter_unknown(detected->app);
  }

  std::optional<std::string> title;
  if (request.title) {
    title = request.resume_session_id ? naming_continued_title(request.title) : naming_clean_title(request.title);
  }
  if (!title && event) title = naming_clean_title(event->title);
  if (!title && detected) {
    title = naming_clean_title(detected->title);
    if (!title) title = naming_clean_title(detected->event_title);
  }
  out.title = title ? std::move(*title) : naming_default_title(out.platform, local_hhmm);

  if (request.hint) {
    out.link = request.hint->url;
  } else if (detected && detected->url) {
    out.link = detected->url;
  }
  return out;
}

// ---- the recorder -------------------------------------------------------------------------------------

Recorder::Recorder(Setup setup)
    : services_(setup.services),
      store_(std::move(setup.store)),
      data_dir_(std::move(setup.data_dir)),
      status_(setup.status),
      events_(setup.events),
      ingest_(std::move(setup.ingest)),
      level_signal_(std::move(setup.level_signal)),
      account_(setup.account),
      cards_(setup.cards),
      calendar_(setup.calendar),
      reload_dictionary_(std::move(setup.reload_dictionary)),
      after_meeting_(std::move(setup.after_meeting)),
      snapshots_(std::move(setup.snapshots)),
      silence_(setup.silence) {}

bool Recorder::recording_held() const {
  MutexLock lock(recording_mutex_);
  return recording_ != nullptr;
}

bool Recorder::start_in_progress() const {
  MutexLock lock(recording_mutex_);
  return starting_;
}

bool Recorder::recording_busy() const {
  {
    MutexLock lock(recording_mutex_);
    if (recording_ != nullptr || starting_) return true;
  }
  const RuntimeStatus s = status();
  return !s.recording.state.empty() && s.recording.state != "idle";
}

SilenceBlock Recorder::silence() const {
  MutexLock lock(silence_mutex_);
  return silence_;
}

void Recorder::set_live_local_provider(LiveLocalProvider provider) {
  MutexLock lock(live_local_mutex_);
  live_local_provider_ = std::move(provider);
}

bool Recorder::has_live_local_provider() const {
  MutexLock lock(live_local_mutex_);
  return static_cast<bool>(live_local_provider_);
}

std::shared_ptr<platform::AudioHost> Recorder::audio_host() {
  MutexLock lock(audio_host_mutex_);
  if (!audio_host_) audio_host_ = services_.audio_host ? services_.audio_host : platform::make_pulse_audio_host();
  return audio_host_;
}

// ---- the start ----------------------------------------------------------------------------------------

Task<StartOutcome> Recorder::start_recording(StartRequest request) {
  AsyncLockGuard guard = co_await start_stop_.lock();
  bool busy = false;
  {
    MutexLock lock(recording_mutex_);
    busy = recording_ != nullptr || starting_;
    if (!busy) starting_ = true;
  }
  if (busy) co_return StartOutcome{false, {}, false, std::string(kAlreadyRecording)};

  struct ClearStarting {
    Recorder& r;
    ~ClearStarting() {
      MutexLock lock(r.recording_mutex_);
      r.starting_ = false;
    }
  };
  StartOutcome out;
  {
    ClearStarting clear{*this};
    try {
      auto run = start_session(std::move(request));
      out = co_await std::move(run);
    } catch (const std::exception& e) {
      if (is_abort(std::current_exception())) throw;
      out = StartOutcome{false, {}, false, fmt::format("Couldn't start the recording ({}).", e.what())};
    }
  }
  if (!out.ok) {
    log::warn(kTarget, "recording start failed: {}", out.error);
    update_status([&](RuntimeStatus& s) {
      s.recording.state = "idle";
      s.error = out.error;
    });
  }
  co_return out;
}

namespace {
// A step of a start that cannot go on: the sentence the user sees.
struct StartFailure {
  std::string sentence;
};
}  // namespace

// What the steps of one start build up, in the order they build it; a failed start drops it in the
// reverse order, so capture ends before the pump and the pump before the writer.
struct Recorder::Start {
  StartRequest request;
  std::optional<ApiClient> account;
  std::optional<SessionEventSender> events;
  RecordingNaming naming;
  // The calendar event of the meeting: found by the hint's key, else by the one detection matched.
  std::optional<Event> event;
  SessionStart reply;
  std::string session_id;
  std::string meeting_id;
  bool reopened = false;
  std::filesystem::path folder;
  std::uint32_t next_idx = 0;
  std::int64_t offset_ms = 0;
  bool row_stored = false;
  std::shared_ptr<SegmentSlot> slot;
  std::array<std::optional<BoundedSender<LiveChunk>>, 2> live;
  std::shared_ptr<TimelineFrameSink> sink;
  std::optional<TimelineHandle> timeline;
  std::string system_audio = "off";
  std::optional<FixtureSource> fixture_source;
  std::optional<MicCapture> mic_capture;
  std::optional<SystemAudioCapture> system_capture;
};

Task<StartOutcome> Recorder::start_session(StartRequest request) {
  Start s;
  s.request = std::move(request);
  try {
    take_connection(s);
    announce_starting();
    const std::optional<DetectedMeeting> detected = status().detected;
    const std::optional<std::string> hint_key =
        s.request.hint ? meeting_hint_request_key(*s.request.hint) : std::nullopt;
    std::optional<Event> hint_event;
    if (hint_key) hint_event = calendar_find(calendar_.get(), *hint_key);
    s.naming = recording_naming(s.request, detected, format_local_hhmm(clock().now_ms()), hint_event);
    if (s.request.hint) {
      s.event = std::move(hint_event);
    } else if (detected && detected->event_key) {
      s.event = calendar_find(calendar_.get(), *detected->event_key);
    }
    co_await open_backend_session(s);
    store_attendees(s);
    place_in_folder(s);
    store_session_row(s);
    store_owner(s);
    open_segment_writer(s);
    if (reload_dictionary_) reload_dictionary_();
    start_live_transcription(s);
    start_timeline(s);
    start_capture(s);
  } catch (const StartFailure& failure) {
    // From the stored row on, a failed start ends its row at once, so the session is not left
    // "recording" until the next opening (and its audio, if any, goes to the uploader).
    if (s.timeline) timeline_pump_stop(*s.timeline);
    if (s.row_stored) end_session_row(s.session_id);
    co_return StartOutcome{false, {}, false, failure.sentence};
  }
  install_recording(s);
  co_return StartOutcome{true, s.session_id, s.reopened, {}};
}

void Recorder::take_connection(Start& s) {
  s.account = account_.account_context();
  if (!s.account) throw StartFailure{std::string(kSignInToRecord)};
  s.events = account_.session_events();
  if (!s.events) throw StartFailure{std::string(kSignInToRecord)};
}

// Attendees of the meeting's calendar event, kept for what follows the meeting.
void Recorder::store_attendees(const Start& s) {
  if (!s.event) return;
  const std::vector<Attendee> attendees = calendar_attendees_from_json(s.event->attendees);
  if (attendees.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Attendee& a : attendees) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
    one["email"] = a.email ? nlohmann::ordered_json(*a.email) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(one));
  }
  try {
    store_put_kv(store(), "attendees:" + s.session_id, json::dump_compact(list));
  } catch (...) {
    // The recording goes on without its attendee list.
    log::warn_caught(kTarget, "storing the attendees of {}", s.session_id);
  }
}

void Recorder::announce_starting() {
  update_status([](RuntimeStatus& s) {
    s.recording = RecordingStatus{};
    s.recording.state = "starting";
    s.recording.system_audio = "off";
    s.recording.live = "connecting";
    s.error.reset();
  });
}

// The one step that waits on the network.
Task<void> Recorder::open_backend_session(Start& s) {
  const RecordingNaming& n = s.naming;
  std::optional<ApiError> error;
  try {
    auto call = api_start_session(*s.account, n.title, n.platform, n.link, s.request.resume_session_id);
    s.reply = co_await std::move(call);
  } catch (const ApiError& e) {
    error = e;
  }
  if (error && s.request.resume_session_id && is_not_found(*error)) {
    log::info(kTarget, "resume refused (404); starting a new session");
    error.reset();
    try {
      auto call = api_start_session(*s.account, n.title, n.platform, n.link, std::nullopt);
      s.reply = co_await std::move(call);
    } catch (const ApiError& e) {
      error = e;
    }
  }
  if (error) throw StartFailure{start_sentence(*error)};

  s.session_id = s.reply.session_id;
  if (!usable_session_id(s.session_id)) {
    throw StartFailure{"Couldn't start the recording (the backend answered an unusable session id)."};
  }
  s.meeting_id = s.reply.recall_recording_id.value_or(s.session_id);
  if (s.reply.created == false) log::info(kTarget, "reattached to active session {}", s.session_id);

  const std::optional<std::string>& resume = s.request.resume_session_id;
  s.reopened = resume && *resume == s.session_id;
  std::string& title = s.naming.title;
  if (s.reopened && title.ends_with(kContinuedSuffix)) {
    if (auto plain = naming_clean_title(title.substr(0, title.size() - kContinuedSuffix.size()))) title = *plain;
  }
  if (resume) {
    log::info(kTarget, "resume of {}: {}", *resume, s.reopened ? "reopened in place" : "continued as a new session");
  }
}

// The session's folder, and where its audio goes on: the next segment index and the offset of its
// first frame, from the store and else from the backend's answer.
void Recorder::place_in_folder(Start& s) {
  s.folder = data_dir_ / "sessions" / s.session_id;
  try {
    s.next_idx = store_next_segment_idx(store(), s.session_id);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "reading the next segment index of {}", s.session_id);
  }
  if (s.next_idx == 0) s.next_idx = s.reply.next_segment_idx.value_or(0);
  try {
    s.offset_ms = store_session_end_ms(store(), s.session_id);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "reading where session {} ended", s.session_id);
  }
  if (s.offset_ms == 0)
    s.offset_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(s.reply.offset_ms.value_or(0), INT64_MAX));
}

void Recorder::store_session_row(Start& s) {
  SessionRow row;
  row.id = s.session_id;
  row.track_id = s.meeting_id;
  row.title = s.naming.title;
  row.platform = s.naming.platform.value_or("");
  row.meeting_url = s.naming.link;
  row.status = std::string(session_status::kRecording);
  row.started_at_ms = clock().now_ms();
  row.dir = path_to_stored_text(s.folder);
  {
    // A stop that could not end this row is still trying; the row is this start's now.
    MutexLock lock(*unended_mutex_);
    unended_rows_->erase(s.session_id);
  }
  try {
    store_put_session(store(), row);
  } catch (const std::exception& e) {
    throw StartFailure{fmt::format("local store: {}", e.what())};
  }
  s.row_stored = true;
}

void Recorder::end_session_row(const std::string& session_id) {
  try {
    store_set_session_status(store(), session_id, session_status::kEnded, clock().now_ms());
  } catch (const std::exception& e) {
    log::warn(kTarget, "ending the session row of a failed start: {}", e.what());
  }
}

void Recorder::store_owner(const Start& s) {
  std::optional<User> user = status().auth.user;
  if (!user) return;
  std::optional<std::string> key = account_key(*user);
  if (!key) return;
  const std::string owner_key = "owner:" + s.session_id;
  try {
    // A failed read stops here too: the key may name an owner already.
    if (store_get_kv(store(), owner_key)) return;
    store_put_kv(store(), owner_key, *key);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "storing the owner of session {}", s.session_id);
  }
}

void Recorder::open_segment_writer(Start& s) {
  s.slot = std::make_shared<SegmentSlot>();
  // Nothing else holds the slot yet; the lock keeps every touch of the writer under it.
  MutexLock lock(s.slot->mutex);
  try {
    s.slot->writer = segments_open_encoder(s.folder, s.next_idx);
  } catch (const std::exception& e) {
    throw StartFailure{fmt::format("audio writer: {}", e.what())};
  }
  s.slot->writer->offset_ms = s.offset_ms;
}

// Microphone then system audio: each channel's cloud stream, whose results go to ingest.
void Recorder::start_live_transcription(Start& s) {
  for (std::size_t ch = 0; ch < 2; ++ch) {
    auto [results_tx, results_rx] = unbounded_channel<LiveMessage>();
    s.live[ch] = live_start(services_.executor, clock(), *s.account, channel_source(ch), std::move(results_tx));
    spawn_detached(services_.executor, live_result_forwarder(std::move(results_rx), ingest_));
  }
}

void Recorder::start_timeline(Start& s) {
  TimelineFrameSink::Setup setup;
  setup.session_id = s.session_id;
  setup.segment_writer = s.slot;
  setup.store = store_;
  setup.uploader_wake = account_.uploader_wake();
  setup.ingest = ingest_;
  setup.cloud = s.live;
  {
    MutexLock lock(live_local_mutex_);
    if (live_local_provider_) {
      setup.local[0] = live_local_provider_(0);
      setup.local[1] = live_local_provider_(1);
    }
  }
  setup.on_write_problem = [this](std::optional<std::string> sentence) {
    update_status([&](RuntimeStatus& st) {
      if (sentence) {
        st.error = std::move(sentence);
      } else if (st.error && (*st.error == kDiskFullNotSaving || *st.error == kCantSaveAudio)) {
        st.error.reset();
      }
    });
  };
  s.sink = std::make_shared<TimelineFrameSink>(std::move(setup));

  try {
    s.timeline = timeline_spawn_pump(
        clock(),
        [sink = s.sink](std::uint64_t position, std::span<const float> mic, std::span<const float> system) {
          (*sink)(position, mic, system);
        },
        services_.thread_starter);
  } catch (const std::exception& e) {
    throw StartFailure{fmt::format("Couldn't start the recording ({}).", e.what())};
  }
}

// The fixture, when one is set, stands for both channels; else the microphone, which must start, and
// the system audio, which may be refused or missing (the recording then has the microphone only).
void Recorder::start_capture(Start& s) {
  AudioSink mic_sink = timeline_sink(s.timeline->timeline, 0);
  AudioSink system_sink = timeline_sink(s.timeline->timeline, 1);
  std::optional<std::string> fixture = env_utf8("VORY_AUDIO_FIXTURE");
  if (fixture && clean_config_value(*fixture).empty()) fixture.reset();
  if (fixture) {
    try {
      std::shared_ptr<FixtureClock> pace = services_.fixture_clock ? services_.fixture_clock : fixture_real_clock();
      s.fixture_source.emplace(audio_fixture_start(*fixture, mic_sink, system_sink, fixture_settings_from_env(), pace));
      s.system_audio = "ok";
    } catch (const std::exception& e) {
      throw StartFailure{fmt::format("Audio fixture: {}", e.what())};
    }
    return;
  }
  try {
    s.mic_capture.emplace(mic_capture_start(audio_host(), mic_sink));
  } catch (const AudioError& e) {
    throw StartFailure{e.kind() == AudioError::Kind::PermissionDenied ? std::string(kMicrophoneRefused)
                                                                      : fmt::format("Microphone: {}", e.what())};
  } catch (const std::exception& e) {
    throw StartFailure{fmt::format("Microphone: {}", e.what())};
  }
  try {
    s.system_capture.emplace(system_audio_start(audio_host(), system_sink));
    s.system_audio = "ok";
  } catch (const AudioError& e) {
    if (e.kind() == AudioError::Kind::PermissionDenied) {
      log::warn(kTarget, "system audio denied: {}", e.text());
      s.system_audio = "denied";
    } else {
      log::warn(kTarget, "system audio unavailable: {}", e.what());
      s.system_audio = "unavailable";
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "system audio unavailable: {}", e.what());
    s.system_audio = "unavailable";
  }
}

// The start has everything: the backend hears of it, the recording takes the slot, the silence
// watchdog starts watching and the status shows it.
void Recorder::install_recording(Start& s) {
  const std::string& session_id = s.session_id;
  event_session_started(*s.events, session_id, s.meeting_id, s.naming.link.value_or(""), s.naming.platform,
                        s.naming.title);

  auto recording = std::make_shared<ActiveRecording>();
  recording->heartbeat_task =
      spawn_abortable(services_.executor, heartbeat_task(clock(), session_id, s.meeting_id, *s.events));
  recording->mic_capture = std::move(s.mic_capture);
  recording->session_id = session_id;
  recording->meeting_id = s.meeting_id;
  recording->offset = std::chrono::milliseconds(s.offset_ms);
  recording->timeline = std::move(*s.timeline);
  recording->frame_sink = std::move(s.sink);
  recording->segment_writer = s.slot;
  recording->line_counter = std::make_shared<LineCounter>();
  // A session taken up in place already holds lines numbered from 1: its numbering goes on after the
  // highest one, so no stored line is replaced.
  try {
    MutexLock lock(recording->line_counter->mutex);
    recording->line_counter->value =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, store_max_transcript_seq(store(), session_id)));
  } catch (const std::exception& e) {
    log::warn(kTarget, "reading the transcript numbering of {}: {}", session_id, e.what());
  }
  recording->system_capture = std::move(s.system_capture);
  recording->fixture_source = std::move(s.fixture_source);
  recording->live_audio_senders = std::move(s.live);
  recording->started = clock().mono_now();
  {
    MutexLock lock(recording_mutex_);
    recording_ = recording;
    // A new recording is not paused, whatever the last one ended in. Set under the lock pause() holds,
    // so a pause straight after the start is not undone.
    if (snapshots_) snapshots_set_paused(*snapshots_, false);
  }

  const std::int64_t now_ms = clock().now_ms();
  with_silence([&](SilenceBlock& b) {
    b.code = 1;
    b.last_voice_ms = now_ms;
  });

  // Slides of the meeting window, when the user wants them.
  if (snapshots_ && load_prefs_or_default(store()).meeting_snapshots) {
    const std::optional<DetectedMeeting> detected = status().detected;
    SnapshotTarget target;
    if (detected) target.app = detected->process ? *detected->process : detected->app;
    try {
      snapshots_session_begin(*snapshots_, session_id, std::move(target), now_ms);
    } catch (const std::exception& e) {
      log::warn(kTarget, "snapshots: {}", e.what());
    }
  }

  // The meeting cards this recording answers leave the list.
  cards_.with_block([](CardBlock& b) { cards_retain_other_meetings(b.cards, b.detected_ref); });
  cards_.refresh();

  update_status([&](RuntimeStatus& st) {
    st.recording.state = "recording";
    st.recording.started_at_ms = now_ms;
    st.recording.running_since_ms = now_ms;
    st.recording.elapsed_ms = static_cast<std::uint64_t>(s.offset_ms);
    st.recording.session_id = session_id;
    st.recording.title = s.naming.title;
    st.recording.platform = s.naming.platform;
    st.recording.system_audio = s.system_audio;
    if (s.system_audio == "denied") st.error = std::string(kMicOnly);
  });
  level_signal_->notify_one();
}

std::optional<std::string> meeting_hint_request_key(const MeetingHint& hint) {
  if (hint.event_id && !hint.event_id->empty()) return *hint.event_id;
  if (hint.event_start && !hint.event_start->empty() && hint.event_title && !hint.event_title->empty())
    return *hint.event_start + "|" + *hint.event_title;
  return std::nullopt;
}

// ---- the stop -----------------------------------------------------------------------------------------

Task<void> Recorder::stop_recording(StopReason reason) {
  AsyncLockGuard guard = co_await start_stop_.lock();
  std::shared_ptr<ActiveRecording> recording;
  {
    MutexLock lock(recording_mutex_);
    recording = std::move(recording_);
  }
  if (!recording) co_return;
  const std::string session_id = recording->session_id;
  const std::string meeting_id = recording->meeting_id;
  log::info(kTarget, "recording stopping ({})", stop_reason_name(reason));

  with_silence([](SilenceBlock& b) { b.code = 0; });
  cards_.with_block([](CardBlock& b) {
    auto it = std::find_if(b.cards.begin(), b.cards.end(), [](const Card& c) { return c.id == kSilenceAskId; });
    if (it != b.cards.end()) b.cards.erase(it);
  });

  const std::optional<std::string> status_title = status().recording.title;

  std::optional<std::string> row_platform;
  std::optional<std::int64_t> row_started;
  try {
    if (std::optional<SessionRow> row = store_get_session(store(), session_id)) {
      row_platform = naming_filter_unknown(row->platform);
      row_started = row->started_at_ms;
    }
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "reading the session row of {}", session_id);
  }

  update_status([](RuntimeStatus& s) { s.recording.state = "finishing"; });

  // Capture first, so nothing reaches the timeline once the pump is gone.
  recording->mic_capture.reset();
  if (recording->system_capture) system_audio_stop(*recording->system_capture);
  recording->system_capture.reset();
  recording->fixture_source.reset();

  if (recording->heartbeat_task.valid()) recording->heartbeat_task.abort();

  if (snapshots_) {
    try {
      snapshots_session_end(*snapshots_, session_id);
    } catch (const std::exception&) {
      // The stop goes on; the session row stays open and a later start of it closes it.
      log::warn_caught(kTarget, "ending the snapshot session of {}", session_id);
    }
  }

  timeline_pump_stop(recording->timeline);
  if (std::shared_ptr<TimelineFrameSink> sink = std::move(recording->frame_sink); sink && sink->has_local()) {
    // The pump has ended, so the sink is no longer shared with a running thread.
    auto finish = [sink] { return sink->finish_local(); };
    std::vector<LiveMessage> last = co_await run_blocking(services_.blocking_pool, std::move(finish));
    // The recording has left the slot already, so its lines carry what ingest would read from it.
    for (LiveMessage& message : last) {
      if (FinalLine* line = std::get_if<FinalLine>(&message)) {
        ingest_.send(ClosingLine{std::move(*line), session_id, meeting_id, recording->line_counter,
                                 duration_ms(recording->offset)});
      }
    }
  }

  // What the files still refuse at the stop is lost from memory; what reached the disk is mended and
  // registered by the next start.
  std::optional<std::string> unsaved;
  if (recording->segment_writer) {
    MutexLock lock(recording->segment_writer->mutex);
    if (SegmentWriter* w = recording->segment_writer->writer.get()) {
      try {
        for (const SegmentInfo& last : segments_finish(*w)) put_segment_row(store(), session_id, last, nullptr);
      } catch (const std::exception& e) {
        log::error(kTarget, "closing last segment: {}", e.what());
      }
      if (w->write_error) {
        log::error(kTarget, "closing last segment: {}; {} bytes of audio could not be saved", *w->write_error,
                   segments_held_bytes(*w));
        unsaved = std::string(w->write_errno == ENOSPC || w->write_errno == EDQUOT ? kEndNotSaved : kEndNotSavedOther);
      }
      recording->segment_writer->writer.reset();
    }
  }

  for (auto& sender : recording->live_audio_senders) sender.reset();

  co_await clock().async_sleep_for(kStopSettle);

  const std::int64_t ended_at_ms = clock().now_ms();
  try {
    store_set_session_status(store(), session_id, session_status::kEnded, ended_at_ms);
  } catch (const std::exception& e) {
    // A full disk refuses the store too: the row is ended as soon as the store takes it (and at the
    // latest by the next start, which ends every row a recording left open).
    log::error(kTarget, "ending the session row of {}: {}; trying again", session_id, e.what());
    if (!unsaved) unsaved = std::string(kEndNotSavedOther);
    retry_session_end(session_id, ended_at_ms);
  }

  std::string transcript;
  try {
    transcript = store_session_transcript_text(store(), session_id);
  } catch (const std::exception&) {
    log::warn_caught(kTarget, "reading the transcript of {}", session_id);
    transcript.clear();
  }

  if (std::optional<SessionEventSender> events = account_.session_events()) {
    event_session_ended(*events, session_id, meeting_id, transcript);
  }
  if (std::shared_ptr<Notify> wake = account_.uploader_wake()) wake->notify_one();

  update_status([&](RuntimeStatus& s) {
    if (s.recording.session_id && *s.recording.session_id != session_id) return;
    s.recording = RecordingStatus{};
    s.recording.state = "idle";
    s.recording.system_audio = "off";
    s.recording.live = "down";
    s.slides.reset();
    // The notice of the failing writes gives way to what the stop could not save, or goes with it.
    if (s.error && (*s.error == kDiskFullNotSaving || *s.error == kCantSaveAudio)) s.error.reset();
    if (unsaved) s.error = unsaved;
  });
  // Once idle: the silence question left with the recording, and what was held back while recording
  // may show again.
  cards_.refresh();

  const std::int64_t started_at_ms = row_started.value_or(clock().now_ms());
  events_.send(RecordingFinishedEvent{session_id, status_title, std::string(stop_reason_name(reason))});
  finish_session(session_id, status_title, row_platform, started_at_ms);
}

void Recorder::retry_session_end(const std::string& session_id, std::int64_t ended_at_ms) {
  {
    MutexLock lock(*unended_mutex_);
    unended_rows_->insert(session_id);
  }
  auto retry = [](std::shared_ptr<Store> store, Clock& clock, std::shared_ptr<Mutex> mutex,
                  std::shared_ptr<std::set<std::string>> unended, std::string id, std::int64_t at) -> Task<void> {
    for (Duration wait = kRowEndRetryFirst;; wait = std::min<Duration>(wait * 2, kRowEndRetryLast)) {
      co_await clock.async_sleep_for(wait);
      MutexLock lock(*mutex);
      // A start that took the session up again owns its row now.
      if (!unended->count(id)) co_return;
      try {
        store_set_session_status(*store, id, session_status::kEnded, at);
        unended->erase(id);
        log::info(kTarget, "ended the session row of {}", id);
        co_return;
      } catch (const std::exception& e) {
        log::warn(kTarget, "ending the session row of {}: {}", id, e.what());
      }
    }
  };
  spawn_detached(services_.executor, retry(store_, clock(), unended_mutex_, unended_rows_, session_id, ended_at_ms));
}

void Recorder::finish_session(const std::string& session_id, const std::optional<std::string>& status_title,
                              const std::optional<std::string>& platform, std::int64_t started_at_ms) {
  std::optional<std::string> title = naming_clean_title(status_title);
  if (!title) title = naming_default_title(platform, format_local_hhmm(started_at_ms));
  std::optional<std::string> label;
  if (platform) label = meeting_platform_display_name(*platform);
  daylog_write_meeting(data_dir_, store(), *title, started_at_ms, clock().now_ms(), {}, {});
  log::info(kTarget, "recording {} finished: {}", session_id, *title);
  // The runtime matches the title to the user's tasks and waits for the notes; the day log gets the
  // backend's version of the entry from the notes processing.
  if (after_meeting_) after_meeting_(PostMeetingInput{session_id, *title, std::move(label), started_at_ms});
}

// ---- pause and resume ---------------------------------------------------------------------------------

void Recorder::pause() {
  std::uint64_t elapsed = 0;
  {
    MutexLock lock(recording_mutex_);
    if (!recording_) {
      log::info(kTarget, "pause: no recording");
      return;
    }
    ActiveRecording& r = *recording_;
    if (r.paused_since) {
      log::info(kTarget, "pause: already paused");
      return;
    }
    r.timeline.timeline->paused.store(true);
    r.paused_since = clock().mono_now();
    if (snapshots_) snapshots_set_paused(*snapshots_, true);
    if (std::optional<SessionEventSender> events = account_.session_events()) {
      event_send_typed(*events, session_event_type::kPaused, r.session_id, r.meeting_id);
    }
    try {
      store_set_session_status(store(), r.session_id, session_status::kPaused, std::nullopt);
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "marking session {} paused", r.session_id);
    }
    elapsed = duration_ms(runtime_active_elapsed(r, clock().mono_now()));
  }
  with_silence([](SilenceBlock& b) {
    if (b.code == 1 || b.code == 3) b.code = 2;
  });
  cards_.remove(kSilenceAskId);
  update_status([&](RuntimeStatus& s) {
    s.recording.state = "paused";
    s.recording.elapsed_ms = elapsed;
    s.recording.running_since_ms.reset();
  });
}

void Recorder::resume() {
  std::uint64_t elapsed = 0;
  {
    MutexLock lock(recording_mutex_);
    if (!recording_) {
      log::info(kTarget, "resume: no recording");
      return;
    }
    ActiveRecording& r = *recording_;
    std::optional<MonoTime> since = std::exchange(r.paused_since, std::nullopt);
    if (!since) {
      log::info(kTarget, "resume: not paused");
      return;
    }
    const MonoTime now = clock().mono_now();
    if (now > *since) r.paused_total += now - *since;
    r.timeline.timeline->paused.store(false);
    if (snapshots_) snapshots_set_paused(*snapshots_, false);
    if (std::optional<SessionEventSender> events = account_.session_events()) {
      event_send_typed(*events, session_event_type::kResumed, r.session_id, r.meeting_id);
    }
    try {
      store_set_session_status(store(), r.session_id, session_status::kRecording, std::nullopt);
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "marking session {} recording again", r.session_id);
    }
    elapsed = duration_ms(runtime_active_elapsed(r, clock().mono_now()));
  }
  const std::int64_t now_ms = clock().now_ms();
  with_silence([&](SilenceBlock& b) {
    if (b.code == 2) {
      b.code = 1;
      b.last_voice_ms = now_ms;
    }
  });
  cards_.remove(kSilenceAskId);
  update_status([&](RuntimeStatus& s) {
    s.recording.state = "recording";
    s.recording.elapsed_ms = elapsed;
    s.recording.running_since_ms = clock().now_ms();
  });
  level_signal_->notify_one();
}

}  // namespace vory::core
