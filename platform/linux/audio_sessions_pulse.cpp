// Capture sessions from PulseAudio (or PipeWire's pulse server): the uncorked source outputs of every
// capture source that is no monitor of a sink, so a meeting app that records from a headset picked in
// the app, not the default microphone, is seen too, while a recorder of played sound is not. Every query
// opens its own short connection, so a server that went away or came back is simply found or not found
// by the next query, and nothing outlives the query.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "vory/platform/audio_sessions.h"
#include "vory/platform/window_list.h"

namespace vory::platform {

namespace {

// A server that does not answer within this time counts as absent for this pass.
constexpr std::chrono::milliseconds kQueryBudget{2000};

struct Query {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  bool failed = false;
  int pending = 0;
  std::set<std::uint32_t> capture_sources;  // sources that are no monitor of a sink
  std::vector<AudioSession> sessions;

  ~Query() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done` holds, the context fails or the budget is spent.
  template <typename Done>
  bool run(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (failed) return false;
      const pa_context_state_t st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop) < 0) return false;
      if (pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
  }
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (info && info->monitor_of_sink == PA_INVALID_INDEX) q->capture_sources.insert(info->index);
  if (eol) --q->pending;
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  if (eol < 0) q->failed = true;
  if (info && q->capture_sources.contains(info->source) && !info->corked) {
    AudioSession s;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
      try {
        const unsigned long v = std::stoul(pid);
        if (v <= UINT32_MAX) s.pid = static_cast<std::uint32_t>(v);
      } catch (const std::exception&) {
        s.pid = 0;
      }
    }
    if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
      s.process = binary;
    } else if (s.pid != 0) {
      s.process = process_image_name(s.pid);
    }
    q->sessions.push_back(std::move(s));
  }
  if (eol) --q->pending;
}

class PulseAudioSessions final : public AudioSessions {
 public:
  std::vector<AudioSession> active_capture_sessions() override {
    const auto deadline = std::chrono::steady_clock::now() + kQueryBudget;
    Query q;
    q.loop = pa_mainloop_new();
    if (!q.loop) return {};
    q.ctx = pa_context_new(pa_mainloop_get_api(q.loop), "vory-detect");
    if (!q.ctx || pa_context_connect(q.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return {};
    if (!q.run([&] { return pa_context_get_state(q.ctx) == PA_CONTEXT_READY; }, deadline)) return {};

    auto wait_op = [&](pa_operation* op) {
      if (!op) return false;
      ++q.pending;
      const bool ok = q.run([&] { return q.pending == 0; }, deadline);
      pa_operation_unref(op);
      return ok && !q.failed;
    };
    if (!wait_op(pa_context_get_source_info_list(q.ctx, on_source_info, &q)) || q.capture_sources.empty()) return {};
    if (!wait_op(pa_context_get_source_output_info_list(q.ctx, on_source_output, &q))) return {};
    return std::move(q.sessions);
  }
};

}  // namespace

std::shared_ptr<AudioSessions> make_pulse_audio_sessions() { return std::make_shared<PulseAudioSessions>(); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace vory::platform
