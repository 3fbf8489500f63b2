#include "recording.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "calendar.h"
#include "cards.h"
#include "meetings/links.h"
#include "naming.h"
#include "net/live.h"
#include "sessions.h"
#include "signin.h"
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

void TimelineFrameSink::operator()(std::uint64_t position, std::span<const float> mic, std::span<const float> system) {
  if (s_.segment_writer) {
    std::lock_guard lock(s_.segment_writer->mutex);
    if (s_.segment_writer->writer) {
      try {
        if (std::optional<SegmentInfo> closed =
                segments_write_frame(*s_.segment_writer->writer, position, mic, system)) {
          store_segment(*closed);
        }
      } catch (const std::exception& e) {
        log::error(kTarget, "segment write: {}", e.what());
      }
    }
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

// ---- the start ----------------------------------------------------------------------------------------

Task<StartOutcome> Runtime::start_recording(StartRequest request) {
  AsyncLockGuard guard = co_await start_stop_.lock();
  bool busy = recording_held();
  {
    std::lock_guard lock(starting_mutex_);
    busy = busy || starting_;
    if (!busy) starting_ = true;
  }
  if (busy) co_return StartOutcome{false, {}, false, std::string(kAlreadyRecording)};

  struct ClearStarting {
    Runtime& rt;
    ~ClearStarting() {
      std::lock_guard lock(rt.starting_mutex_);
      rt.starting_ = false;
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

Task<StartOutcome> Runtime::start_session(StartRequest request) {
  auto fail = [](std::string sentence) { return StartOutcome{false, {}, false, std::move(sentence)}; };

  // Sign-in gate.
  std::optional<ApiClient> account = account_context();
  if (!account) co_return fail(std::string(kSignInToRecord));
  std::optional<SessionEventSender> events = session_events();
  if (!events) co_return fail(std::string(kSignInToRecord));

  update_status([](RuntimeStatus& s) {
    s.recording = RecordingStatus{};
    s.recording.state = "starting";
    s.recording.system_audio = "off";
    s.recording.live = "connecting";
    s.error.reset();
  });

  const std::optional<DetectedMeeting> detected = status().detected;

  std::optional<std::string> platform;
  if (request.hint) {
    platform = meeting_platform_from_url(request.hint->url);
  } else if (detected) {
    platform = naming_filter_unknown(detected->app);
  }

  // The calendar event of the hint, found by its key.
  const std::optional<std::string> hint_key = request.hint ? meeting_hint_request_key(*request.hint) : std::nullopt;
  std::optional<Event> event;
  if (hint_key) event = calendar_find(calendar_events(), *hint_key);

  std::optional<std::string> title;
  if (request.title) {
    title = request.resume_session_id ? naming_continued_title(request.title) : naming_clean_title(request.title);
  }
  if (!title && event) title = naming_clean_title(event->title);
  if (!title && detected) {
    title = naming_clean_title(detected->title);
    if (!title) title = naming_clean_title(detected->event_title);
  }
  if (!title) title = naming_default_title(platform, format_local_hhmm(clock().now_ms()));

  std::optional<std::string> link;
  if (request.hint) {
    link = request.hint->url;
  } else if (detected && detected->url) {
    link = detected->url;
  }

  // The backend session: the one step that waits on the network.
  SessionStart reply;
  std::optional<ApiError> error;
  try {
    auto call = api_start_session(*account, *title, platform, link, request.resume_session_id);
    reply = co_await std::move(call);
  } catch (const ApiError& e) {
    error = e;
  }
  if (error && request.resume_session_id && is_not_found(*error)) {
    log::info(kTarget, "resume refused (404); starting a new session");
    error.reset();
    try {
      auto call = api_start_session(*account, *title, platform, link, std::nullopt);
      reply = co_await std::move(call);
    } catch (const ApiError& e) {
      error = e;
    }
  }
  if (error) co_return fail(start_sentence(*error));

  const std::string session_id = reply.session_id;
  if (!usable_session_id(session_id)) {
    co_return fail("Couldn't start the recording (the backend answered an unusable session id).");
  }
  // Attendees of the meeting's calendar event, by the hint's key or the one detection matched.
  {
    std::optional<std::string> key = request.hint ? hint_key : (detected ? detected->event_key : std::nullopt);
    if (key) {
      if (std::optional<Event> matched = calendar_find(calendar_events(), *key)) {
        const std::vector<Attendee> attendees = calendar_attendees_from_json(matched->attendees);
        if (!attendees.empty()) {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (const Attendee& a : attendees) {
            nlohmann::ordered_json one = nlohmann::ordered_json::object();
            one["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
            one["email"] = a.email ? nlohmann::ordered_json(*a.email) : nlohmann::ordered_json(nullptr);
            list.push_back(std::move(one));
          }
          try {
            store_put_kv(store(), "attendees:" + session_id, json::dump_compact(list));
          } catch (const std::exception&) {
            // The recording goes on without its attendee list.
          }
        }
      }
    }
  }

  const std::string meeting_id = reply.recall_recording_id.value_or(session_id);
  if (reply.created == false) log::info(kTarget, "reattached to active session {}", session_id);

  const bool reopened = request.resume_session_id && *request.resume_session_id == session_id;
  if (reopened && title->ends_with(kContinuedSuffix)) {
    if (auto plain = naming_clean_title(title->substr(0, title->size() - kContinuedSuffix.size()))) title = plain;
  }
  if (request.resume_session_id) {
    log::info(kTarget, "resume of {}: {}", *request.resume_session_id,
              reopened ? "reopened in place" : "continued as a new session");
  }

  const std::filesystem::path folder = data_dir_ / "sessions" / session_id;

  std::uint32_t next_idx = 0;
  std::int64_t offset_ms = 0;
  try {
    next_idx = store_next_segment_idx(store(), session_id);
  } catch (const std::exception&) {}
  if (next_idx == 0) next_idx = reply.next_segment_idx.value_or(0);
  try {
    offset_ms = store_session_end_ms(store(), session_id);
  } catch (const std::exception&) {}
  if (offset_ms == 0)
    offset_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(reply.offset_ms.value_or(0), INT64_MAX));

  SessionRow row;
  row.id = session_id;
  row.track_id = meeting_id;
  row.title = *title;
  row.platform = platform.value_or("");
  row.meeting_url = link;
  row.status = std::string(session_status::kRecording);
  row.started_at_ms = clock().now_ms();
  row.dir = path_to_stored_text(folder);
  try {
    store_put_session(store(), row);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("local store: {}", e.what()));
  }
  // From here on a failed start ends its row at once, so the session is not left "recording" until the
  // next opening (and its audio, if any, goes to the uploader).
  auto end_row = [&] {
    try {
      store_set_session_status(store(), session_id, session_status::kEnded, clock().now_ms());
    } catch (const std::exception& e) {
      log::warn(kTarget, "ending the session row of a failed start: {}", e.what());
    }
  };

  if (std::optional<User> user = status().auth.user) {
    if (std::optional<std::string> key = account_key(*user)) {
      const std::string owner_key = "owner:" + session_id;
      if (!store_get_kv(store(), owner_key)) {
        try {
          store_put_kv(store(), owner_key, *key);
        } catch (const std::exception&) {}
      }
    }
  }

  auto slot = std::make_shared<SegmentSlot>();
  try {
    slot->writer = segments_open_encoder(folder, next_idx);
  } catch (const std::exception& e) {
    end_row();
    co_return fail(fmt::format("audio writer: {}", e.what()));
  }
  slot->writer->offset_ms = offset_ms;

  // Live transcription, microphone then system audio.
  std::array<std::optional<BoundedSender<LiveChunk>>, 2> live;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    auto [results_tx, results_rx] = unbounded_channel<LiveMessage>();
    live[ch] = live_start(services_.executor, clock(), *account, channel_source(ch), std::move(results_tx));
    spawn_detached(services_.executor, live_result_forwarder(std::move(results_rx), ingest_tx_));
  }

  TimelineFrameSink::Setup setup;
  setup.session_id = session_id;
  setup.segment_writer = slot;
  setup.store = store_;
  setup.uploader_wake = uploader_wake();
  setup.ingest = ingest_tx_;
  setup.cloud = live;
  {
    std::lock_guard lock(live_local_mutex_);
    if (live_local_provider_) {
      setup.local[0] = live_local_provider_(0);
      setup.local[1] = live_local_provider_(1);
    }
  }
  auto sink = std::make_shared<TimelineFrameSink>(std::move(setup));

  TimelineHandle timeline;
  try {
    timeline = timeline_spawn_pump(
        clock(),
        [sink](std::uint64_t position, std::span<const float> mic, std::span<const float> system) {
          (*sink)(position, mic, system);
        },
        services_.thread_starter);
  } catch (const std::exception& e) {
    end_row();
    co_return fail(fmt::format("Couldn't start the recording ({}).", e.what()));
  }
  AudioSink mic_sink = timeline_sink(timeline.timeline, 0);
  AudioSink system_sink = timeline_sink(timeline.timeline, 1);

  // Capture.
  std::string system_audio = "off";
  std::optional<std::string> capture_failure;
  std::optional<FixtureSource> fixture_source;
  std::optional<MicCapture> mic_capture;
  std::optional<SystemAudioCapture> system_capture;
  std::optional<std::string> fixture = env_utf8("VORY_AUDIO_FIXTURE");
  if (fixture && clean_config_value(*fixture).empty()) fixture.reset();
  if (fixture) {
    try {
      std::shared_ptr<FixtureClock> pace = services_.fixture_clock ? services_.fixture_clock : fixture_real_clock();
      fixture_source.emplace(audio_fixture_start(*fixture, mic_sink, system_sink, fixture_settings_from_env(), pace));
      system_audio = "ok";
    } catch (const std::exception& e) {
      capture_failure = fmt::format("Audio fixture: {}", e.what());
    }
  } else {
    try {
      mic_capture.emplace(mic_capture_start(audio_host(), mic_sink));
    } catch (const AudioError& e) {
      capture_failure = e.kind() == AudioError::Kind::PermissionDenied ? std::string(kMicrophoneRefused)
                                                                       : fmt::format("Microphone: {}", e.what());
    } catch (const std::exception& e) {
      capture_failure = fmt::format("Microphone: {}", e.what());
    }
    if (!capture_failure) {
      try {
        system_capture.emplace(system_audio_start(audio_host(), system_sink));
        system_audio = "ok";
      } catch (const AudioError& e) {
        if (e.kind() == AudioError::Kind::PermissionDenied) {
          log::warn(kTarget, "system audio denied: {}", e.text());
          system_audio = "denied";
        } else {
          log::warn(kTarget, "system audio unavailable: {}", e.what());
          system_audio = "unavailable";
        }
      } catch (const std::exception& e) {
        log::warn(kTarget, "system audio unavailable: {}", e.what());
        system_audio = "unavailable";
      }
    }
  }
  if (capture_failure) {
    timeline_pump_stop(timeline);
    end_row();
    co_return fail(*capture_failure);
  }

  event_session_started(*events, session_id, meeting_id, link.value_or(""), platform, *title);

  auto recording = std::make_shared<ActiveRecording>();
  recording->heartbeat_task =
      spawn_abortable(services_.executor, heartbeat_task(clock(), session_id, meeting_id, *events));
  recording->mic_capture = std::move(mic_capture);
  recording->session_id = session_id;
  recording->meeting_id = meeting_id;
  recording->offset = std::chrono::milliseconds(offset_ms);
  recording->timeline = std::move(timeline);
  recording->frame_sink = std::move(sink);
  recording->segment_writer = slot;
  recording->line_counter = std::make_shared<LineCounter>();
  // A session taken up in place already holds lines numbered from 1: its numbering goes on after the
  // highest one, so no stored line is replaced.
  try {
    recording->line_counter->value =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, store_max_transcript_seq(store(), session_id)));
  } catch (const std::exception& e) {
    log::warn(kTarget, "reading the transcript numbering of {}: {}", session_id, e.what());
  }
  recording->system_capture = std::move(system_capture);
  recording->fixture_source = std::move(fixture_source);
  recording->live_audio_senders = std::move(live);
  recording->started = clock().mono_now();
  {
    std::lock_guard lock(recording_mutex_);
    recording_ = recording;
  }

  const std::int64_t now_ms = clock().now_ms();
  with_silence([&](SilenceBlock& b) {
    b.code = 1;
    b.last_voice_ms = now_ms;
  });

  // The meeting cards this recording answers leave the list.
  with_cards([](CardBlock& b) { cards_retain_other_meetings(b.cards, b.detected_ref); });
  cards_refresh(*this);

  update_status([&](RuntimeStatus& s) {
    s.recording.state = "recording";
    s.recording.started_at_ms = now_ms;
    s.recording.running_since_ms = now_ms;
    s.recording.elapsed_ms = static_cast<std::uint64_t>(offset_ms);
    s.recording.session_id = session_id;
    s.recording.title = *title;
    s.recording.platform = platform;
    s.recording.system_audio = system_audio;
    if (system_audio == "denied") s.error = std::string(kMicOnly);
  });
  level_signal_->notify_one();

  co_return StartOutcome{true, session_id, reopened, {}};
}

std::optional<std::string> meeting_hint_request_key(const MeetingHint& hint) {
  if (hint.event_id && !hint.event_id->empty()) return *hint.event_id;
  if (hint.event_start && !hint.event_start->empty() && hint.event_title && !hint.event_title->empty())
    return *hint.event_start + "|" + *hint.event_title;
  return std::nullopt;
}

// ---- the stop -----------------------------------------------------------------------------------------

Task<void> Runtime::stop_recording(StopReason reason) {
  AsyncLockGuard guard = co_await start_stop_.lock();
  std::shared_ptr<ActiveRecording> recording;
  {
    std::lock_guard lock(recording_mutex_);
    recording = std::move(recording_);
  }
  if (!recording) co_return;
  const std::string session_id = recording->session_id;
  const std::string meeting_id = recording->meeting_id;
  log::info(kTarget, "recording stopping ({})", stop_reason_name(reason));

  with_silence([](SilenceBlock& b) { b.code = 0; });
  with_cards([](CardBlock& b) {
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
  } catch (const std::exception&) {}

  update_status([](RuntimeStatus& s) { s.recording.state = "finishing"; });

  // Capture first, so nothing reaches the timeline once the pump is gone.
  recording->mic_capture.reset();
  if (recording->system_capture) system_audio_stop(*recording->system_capture);
  recording->system_capture.reset();
  recording->fixture_source.reset();

  if (recording->heartbeat_task.valid()) recording->heartbeat_task.abort();

  timeline_pump_stop(recording->timeline);
  if (std::shared_ptr<TimelineFrameSink> sink = std::move(recording->frame_sink); sink && sink->has_local()) {
    // The pump has ended, so the sink is no longer shared with a running thread.
    auto finish = [sink] { return sink->finish_local(); };
    std::vector<LiveMessage> last = co_await run_blocking(services_.blocking_pool, std::move(finish));
    // The recording has left the slot already, so its lines carry what ingest would read from it.
    for (LiveMessage& message : last) {
      if (FinalLine* line = std::get_if<FinalLine>(&message)) {
        ingest_tx_.send(ClosingLine{std::move(*line), session_id, meeting_id, recording->line_counter,
                                    duration_ms(recording->offset)});
      }
    }
  }

  if (recording->segment_writer) {
    std::lock_guard lock(recording->segment_writer->mutex);
    if (recording->segment_writer->writer) {
      try {
        if (std::optional<SegmentInfo> last = segments_finish(*recording->segment_writer->writer)) {
          put_segment_row(store(), session_id, *last, nullptr);
        }
      } catch (const std::exception& e) {
        log::error(kTarget, "closing last segment: {}", e.what());
      }
      recording->segment_writer->writer.reset();
    }
  }

  for (auto& sender : recording->live_audio_senders) sender.reset();

  co_await clock().async_sleep_for(kStopSettle);

  try {
    store_set_session_status(store(), session_id, session_status::kEnded, clock().now_ms());
  } catch (const std::exception&) {}

  std::string transcript;
  try {
    transcript = store_session_transcript_text(store(), session_id);
  } catch (const std::exception&) {
    transcript.clear();
  }

  if (std::optional<SessionEventSender> events = session_events()) {
    event_session_ended(*events, session_id, meeting_id, transcript);
  }
  if (std::shared_ptr<Notify> wake = uploader_wake()) wake->notify_one();

  update_status([&](RuntimeStatus& s) {
    if (s.recording.session_id && *s.recording.session_id != session_id) return;
    s.recording = RecordingStatus{};
    s.recording.state = "idle";
    s.recording.system_audio = "off";
    s.recording.live = "down";
    s.slides.reset();
  });
  // Once idle: the silence question left with the recording, and what was held back while recording
  // may show again.
  cards_refresh(*this);

  const std::int64_t started_at_ms = row_started.value_or(clock().now_ms());
  events_.send(RecordingFinishedEvent{session_id, status_title, std::string(stop_reason_name(reason))});
  finish_session(session_id, status_title, row_platform, started_at_ms);
}

void Runtime::finish_session(const std::string& session_id, const std::optional<std::string>& status_title,
                             const std::optional<std::string>& platform, std::int64_t started_at_ms) {
  std::optional<std::string> title = naming_clean_title(status_title);
  if (!title) title = naming_default_title(platform, format_local_hhmm(started_at_ms));
  // The day log, task suggestions and the wait for the meeting's notes follow the finish once their
  // services exist; what the finish knows is in the log.
  log::info(kTarget, "recording {} finished: {}", session_id, *title);
}

// ---- pause and resume ---------------------------------------------------------------------------------

void Runtime::pause() {
  std::uint64_t elapsed = 0;
  {
    std::lock_guard lock(recording_mutex_);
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
    if (std::optional<SessionEventSender> events = session_events()) {
      event_send_typed(*events, session_event_type::kPaused, r.session_id, r.meeting_id);
    }
    try {
      store_set_session_status(store(), r.session_id, session_status::kPaused, std::nullopt);
    } catch (const std::exception&) {}
    elapsed = duration_ms(runtime_active_elapsed(r, clock().mono_now()));
  }
  with_silence([](SilenceBlock& b) {
    if (b.code == 1 || b.code == 3) b.code = 2;
  });
  cards_remove(*this, kSilenceAskId);
  update_status([&](RuntimeStatus& s) {
    s.recording.state = "paused";
    s.recording.elapsed_ms = elapsed;
    s.recording.running_since_ms.reset();
  });
}

void Runtime::resume() {
  std::uint64_t elapsed = 0;
  {
    std::lock_guard lock(recording_mutex_);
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
    if (std::optional<SessionEventSender> events = session_events()) {
      event_send_typed(*events, session_event_type::kResumed, r.session_id, r.meeting_id);
    }
    try {
      store_set_session_status(store(), r.session_id, session_status::kRecording, std::nullopt);
    } catch (const std::exception&) {}
    elapsed = duration_ms(runtime_active_elapsed(r, clock().mono_now()));
  }
  const std::int64_t now_ms = clock().now_ms();
  with_silence([&](SilenceBlock& b) {
    if (b.code == 2) {
      b.code = 1;
      b.last_voice_ms = now_ms;
    }
  });
  cards_remove(*this, kSilenceAskId);
  update_status([&](RuntimeStatus& s) {
    s.recording.state = "recording";
    s.recording.elapsed_ms = elapsed;
    s.recording.running_since_ms = clock().now_ms();
  });
  level_signal_->notify_one();
}

// ---- segment files without a row ----------------------------------------------------------------------

namespace {

struct OggSummary {
  bool complete = false;  // the last page ends the stream
  std::uint16_t pre_skip = 0;
  std::uint64_t last_granule = 0;
};

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Walks the pages of an Ogg Opus file: the pre-skip from its OpusHead, the granule of the last page and
// whether that page carries the end-of-stream flag.
OggSummary summarise_ogg(const std::string& bytes) {
  OggSummary out;
  std::size_t pos = 0;
  bool first = true;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  while (pos + 27 <= bytes.size()) {
    if (bytes.compare(pos, 4, "OggS") != 0) return OggSummary{};
    const unsigned char flags = data[pos + 5];
    const std::uint64_t granule = le64(data + pos + 6);
    const std::size_t segments = data[pos + 26];
    if (pos + 27 + segments > bytes.size()) return OggSummary{};
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += data[pos + 27 + i];
    const std::size_t body_at = pos + 27 + segments;
    if (body_at + body > bytes.size()) return OggSummary{};
    if (first) {
      if (body < 19 || bytes.compare(body_at, 8, "OpusHead") != 0) return OggSummary{};
      out.pre_skip = static_cast<std::uint16_t>(data[body_at + 10] | (data[body_at + 11] << 8));
      first = false;
    }
    out.last_granule = granule;
    out.complete = (flags & 0x04) != 0;
    pos = body_at + body;
  }
  if (pos != bytes.size()) out.complete = false;
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("sha256 failed");
  }
  return hex_encode_lower(std::span<const std::uint8_t>(digest, len));
}

}  // namespace

void register_unlisted_segments(Store& store) {
  std::vector<SessionRow> sessions;
  try {
    sessions = store_list_sessions(store);
  } catch (const std::exception& e) {
    log::warn(kTarget, "looking for segment files without a row: {}", e.what());
    return;
  }
  static const std::regex kName(R"(seg-(\d{5,10})\.opus)");
  for (const SessionRow& session : sessions) {
    if (session.dir.empty()) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(session.dir), ec);
    if (ec) continue;
    std::map<std::uint32_t, std::filesystem::path> files;
    for (const auto& entry : it) {
      std::smatch m;
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file(ec) || !std::regex_match(name, m, kName)) continue;
      const unsigned long long idx = std::stoull(m[1].str());
      if (idx > 0xFFFF'FFFFull) continue;
      files[static_cast<std::uint32_t>(idx)] = entry.path();
    }
    if (files.empty()) continue;

    std::map<std::int64_t, SegmentRow> rows;
    try {
      auto lock = store.lock();
      auto q = lock.db().query("SELECT idx,start_ms,duration_ms FROM segment WHERE session_id=?1 ORDER BY idx");
      q.bind(1, session.id);
      while (q.step()) {
        SegmentRow r;
        r.idx = q.int64(0);
        r.start_ms = q.int64(1);
        r.duration_ms = q.int64(2);
        rows[r.idx] = r;
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, "reading the segment rows of {}: {}", session.id, e.what());
      continue;
    }

    for (const auto& [idx, path] : files) {
      if (rows.count(idx)) continue;
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) continue;
      const OggSummary summary = summarise_ogg(bytes);
      // A file cut off in the middle of a write was never closed; only whole segments are sent.
      if (!summary.complete || summary.last_granule < summary.pre_skip) continue;
      SegmentInfo info;
      info.idx = idx;
      info.path = path;
      info.bytes = bytes.size();
      info.duration_ms = (summary.last_granule - summary.pre_skip) * 1000 / kSegmentSampleRate;
      // The file does not say where it starts in the recording: right after the segment before it.
      auto before = rows.lower_bound(idx);
      if (before != rows.begin()) {
        --before;
        info.start_ms = before->second.start_ms + before->second.duration_ms;
      }
      try {
        info.sha256 = sha256_hex(bytes);
        store_put_segment(store, session.id, info);
        log::warn(kTarget, "segment {} of session {} had no row; registered it for upload", idx, session.id);
        SegmentRow r;
        r.idx = idx;
        r.start_ms = info.start_ms;
        r.duration_ms = static_cast<std::int64_t>(info.duration_ms);
        rows[idx] = r;
      } catch (const std::exception& e) {
        log::error(kTarget, "segment row: {}", e.what());
      }
    }
  }
}

}  // namespace vory::core
