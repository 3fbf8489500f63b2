#include "ingest.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "runtime/runtime.h"
#include "store/sessions.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

constexpr std::string_view kTarget = kRuntimeLogTarget;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Voice resets the silence watchdog's count; a question already on screen is answered by it.
void voice_update(Runtime& rt) {
  const std::int64_t now_ms = rt.clock().now_ms();
  rt.recorder().with_silence([&](SilenceBlock& b) {
    if (b.code == 1) {
      b.last_voice_ms = now_ms;
    } else if (b.code == 3) {
      b.code = 1;
      b.last_voice_ms = now_ms;
    }
  });
}

struct LineContext {
  std::string session_id;
  std::string meeting_id;
  std::uint64_t seq = 0;
  std::uint64_t offset_ms = 0;
  double elapsed_s = 0;
};

// The line with the user's dictionary applied (the holder's current list, taken once per line).
std::string clean_line(const Runtime& rt, const std::string& text) {
  const std::shared_ptr<const CompiledDictionary> compiled = rt.compiled_dictionary();
  return compiled ? dictation_clean_text(*compiled, text) : text;
}

void handle_interim(Runtime& rt, const PartialLine& line, std::optional<SessionEventSender>& events) {
  const std::string text = clean_line(rt, line.text);
  if (!blank(text)) voice_update(rt);
  const MonoTime now = rt.clock().mono_now();
  std::optional<LineContext> ctx =
      rt.recorder().with_recording([&](const ActiveRecording* r) -> std::optional<LineContext> {
        if (r == nullptr) return std::nullopt;
        LineContext c{r->session_id, r->meeting_id};
        {
          MutexLock lock(r->line_counter->mutex);
          c.seq = r->line_counter->value;
        }
        c.elapsed_s = std::chrono::duration<double>(runtime_active_elapsed(*r, now)).count();
        return c;
      });
  if (!ctx) return;
  if (events) {
    event_transcript_segment(*events, ctx->session_id, ctx->meeting_id, live_source_speaker(line.source), text, true,
                             static_cast<std::int64_t>(ctx->seq), ctx->elapsed_s, ctx->elapsed_s);
  }
}

void store_final(const FinalLine& line, const LineContext* ctx, std::optional<SessionEventSender>& events,
                 std::vector<TranscriptLine>& rows, std::vector<RecentLine>& recent);

void handle_final(Runtime& rt, const FinalLine& raw, std::optional<SessionEventSender>& events,
                  std::vector<TranscriptLine>& rows, std::vector<RecentLine>& recent) {
  FinalLine line = raw;
  line.text = clean_line(rt, raw.text);
  if (!blank(line.text)) voice_update(rt);
  std::optional<LineContext> ctx =
      rt.recorder().with_recording([&](const ActiveRecording* r) -> std::optional<LineContext> {
        if (r == nullptr) return std::nullopt;
        LineContext c{r->session_id, r->meeting_id};
        {
          MutexLock lock(r->line_counter->mutex);
          c.seq = ++r->line_counter->value;
        }
        c.offset_ms = duration_ms(r->offset);
        return c;
      });
  if (ctx) store_final(line, &*ctx, events, rows, recent);
}

// The recording has left the runtime: the line brings its context along.
void handle_closing(const Runtime& rt, const ClosingLine& closing, std::optional<SessionEventSender>& events,
                    std::vector<TranscriptLine>& rows, std::vector<RecentLine>& recent) {
  if (!closing.counter) return;
  FinalLine line = closing.line;
  line.text = clean_line(rt, closing.line.text);
  LineContext c{closing.session_id, closing.meeting_id};
  {
    MutexLock lock(closing.counter->mutex);
    c.seq = ++closing.counter->value;
  }
  c.offset_ms = closing.offset_ms;
  store_final(line, &c, events, rows, recent);
}

void store_final(const FinalLine& line, const LineContext* ctx, std::optional<SessionEventSender>& events,
                 std::vector<TranscriptLine>& rows, std::vector<RecentLine>& recent) {
  const std::string& text = line.text;
  const std::uint64_t start_ms = ctx->offset_ms + line.start_ms;
  const std::uint64_t end_ms = ctx->offset_ms + line.end_ms;
  rows.push_back(TranscriptLine{ctx->session_id, static_cast<std::int64_t>(ctx->seq),
                                std::string(live_source_channel(line.source)), text,
                                static_cast<std::int64_t>(start_ms), static_cast<std::int64_t>(end_ms)});
  if (events) {
    event_transcript_segment(*events, ctx->session_id, ctx->meeting_id, live_source_speaker(line.source), text, false,
                             static_cast<std::int64_t>(ctx->seq), static_cast<double>(start_ms) / 1000.0,
                             static_cast<double>(end_ms) / 1000.0);
  }
  recent.push_back(RecentLine{std::string(live_source_speaker(line.source)), text});
}

void handle_live_state(Runtime& rt, const LiveState& state) {
  rt.recorder().with_recording([&](ActiveRecording* r) {
    if (r != nullptr) r->live_connected[state.source == LiveSource::Mic ? 0 : 1].store(state.on);
    return 0;
  });
  std::string live = state.on ? "on" : (rt.recorder().has_live_local_provider() ? "local" : "down");
  rt.update_status([&](RuntimeStatus& s) {
    s.recording.live = std::move(live);
    s.recording.live_reason = state.reason;
  });
}

void handle_vitals(Runtime& rt, const Vitals& vitals) {
  rt.update_status_if_changed([&](RuntimeStatus& s) {
    if (s.upload == vitals) return false;
    s.upload = vitals;
    return true;
  });
}

// The lines of a group reach the status in one write, in their order, after their rows are stored.
void flush_recent(Runtime& rt, std::vector<RecentLine>& recent) {
  if (recent.empty()) return;
  rt.update_status([&](RuntimeStatus& s) {
    for (RecentLine& line : recent) s.recording.push_recent(std::move(line));
  });
  recent.clear();
}

// The rows of one drained group, in one transaction. Should the group fail as a whole, each row is
// tried on its own, so one bad row costs only itself; a row that still fails is dropped, and said so,
// since its text is then gone from the meeting's record.
void flush_rows(Runtime& rt, std::vector<TranscriptLine>& rows) {
  if (rows.empty()) return;
  try {
    store_put_transcript_lines(rt.store(), rows);
  } catch (const std::exception&) {
    for (const TranscriptLine& line : rows) {
      try {
        store_put_transcript_line(rt.store(), line);
      } catch (const std::exception&) {
        log::warn_caught(kTarget, "storing transcript line {} of {}", line.seq, line.session_id);
      }
    }
  }
  rows.clear();
}

Task<void> handle_stream(std::shared_ptr<Runtime> rt, StreamLink link) {
  switch (link) {
    case StreamLink::Down:
    case StreamLink::Up: {
      const bool up = link == StreamLink::Up;
      rt->update_status([&](RuntimeStatus& s) { s.recording.stream_connected = up; });
      co_return;
    }
    case StreamLink::StopRequested: {
      log::info(kTarget, "server asked to stop");
      auto stop = rt->recorder().stop_recording(StopReason::server);
      co_await std::move(stop);
      co_return;
    }
    case StreamLink::Refused: {
      std::optional<ApiClient> account = rt->account().account_context();
      if (!account) co_return;
      bool refused = false;
      try {
        auto fetch = api_get_user(std::move(*account));
        co_await std::move(fetch);
      } catch (const ApiError& e) {
        refused = e.kind() == ApiError::Kind::NotSignedIn;
      } catch (const std::exception&) {
        if (is_abort(std::current_exception())) throw;
        log::warn_caught(kTarget, "asking the backend whether the refused session is signed out");
      }
      if (!refused) co_return;
      rt->account().delete_token();
      runtime_set_connection(*rt, std::nullopt);
      rt->update_status([](RuntimeStatus& s) {
        s.auth.status = std::string(auth_status::kSignedOut);
        s.auth.user.reset();
      });
      co_return;
    }
  }
}

}  // namespace

std::string_view live_source_channel(LiveSource source) { return source == LiveSource::Mic ? "me" : "them"; }
std::string_view live_source_speaker(LiveSource source) { return source == LiveSource::Mic ? "You" : "Them"; }

Task<void> transcript_ingest(std::weak_ptr<Runtime> weak, Receiver<IngestMessage> messages) {
  std::vector<IngestMessage> batch;
  std::vector<TranscriptLine> rows;
  std::vector<RecentLine> recent;
  batch.reserve(kIngestBatch);
  rows.reserve(kIngestBatch);
  while (true) {
    std::optional<IngestMessage> first = co_await messages.recv();
    if (!first) co_return;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kIngestBatch) {
      std::optional<IngestMessage> more = messages.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }

    std::shared_ptr<Runtime> rt = weak.lock();
    if (!rt) co_return;
    // The signed-in connection's event sender, looked up once per group rather than once per line.
    std::optional<SessionEventSender> events = rt->account().session_events();
    for (IngestMessage& message : batch) {
      if (const StreamLink* link = std::get_if<StreamLink>(&message)) {
        // A stop renders the transcript: it must see every line handled before it.
        flush_rows(*rt, rows);
        flush_recent(*rt, recent);
        auto handled = handle_stream(rt, *link);
        co_await std::move(handled);
        events = rt->account().session_events();  // a stop or a refusal may have changed the connection
      } else if (const FinalLine* line = std::get_if<FinalLine>(&message)) {
        handle_final(*rt, *line, events, rows, recent);
      } else if (const PartialLine* partial = std::get_if<PartialLine>(&message)) {
        handle_interim(*rt, *partial, events);
      } else if (const LiveState* state = std::get_if<LiveState>(&message)) {
        handle_live_state(*rt, *state);
      } else if (const ClosingLine* closing = std::get_if<ClosingLine>(&message)) {
        handle_closing(*rt, *closing, events, rows, recent);
      } else if (const Vitals* vitals = std::get_if<Vitals>(&message)) {
        handle_vitals(*rt, *vitals);
      }
    }
    flush_rows(*rt, rows);
    flush_recent(*rt, recent);
  }
}

}  // namespace vory::core
