#include "silence_watchdog.h"

#include <cmath>

#include <fmt/format.h>

#include "recording.h"
#include "snapshots/snapshots.h"
#include "runtime/runtime.h"
#include "vory/base/log.h"

namespace vory::core {

std::int64_t silence_minutes(std::int64_t timeout_ms) {
  const auto minutes = static_cast<std::int64_t>(std::round(static_cast<double>(timeout_ms) / 60'000.0));
  return std::max<std::int64_t>(minutes, 1);
}

Card silence_ask_card(std::int64_t timeout_ms, std::int64_t deadline_ms) {
  Card c;
  c.id = std::string(kSilenceAskId);
  c.tier = std::string(kSilenceAskId);
  c.kind = CardKind::meeting;
  c.title = fmt::format("No one\u2019s spoken for {} min \u2014 stop recording?", silence_minutes(timeout_ms));
  c.body = "If you\u2019re away from the computer too, Vory stops when this runs out.";
  card_set_primary(c, "still_here", "Keep going");
  card_set_secondary(c, "stop", "Stop");
  c.deadline_ms = deadline_ms;
  return c;
}

namespace {

// Whether a window can be captured now. The question is a round trip to the display server, made under
// the capture connection's lock that a capture in progress holds, so it is asked on the blocking pool.
Task<bool> window_capture_supported_now(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<Snapshots> snapshots) {
  auto ask = [snapshots = std::move(snapshots)] {
    platform::WindowCapture* capture = snapshots->capture();
    try {
      return capture != nullptr && capture->supported();
    } catch (const std::exception&) {
      return false;  // a failed question counts as no
    }
  };
  co_return co_await run_blocking(runtime->services().blocking_pool, std::move(ask));
}

}  // namespace

Task<void> slides_status_tick(std::shared_ptr<Runtime> runtime) {
  std::optional<SlidesStatus> slides;
  bool report = false;
  const std::shared_ptr<Snapshots> snapshots = runtime->snapshots();
  if (snapshots && runtime->prefs().meeting_snapshots) {
    slides = snapshots->with_capture([&](CaptureState& c) {
      if (c.status.last_error && !c.error_reported) {
        c.error_reported = c.status.last_error;
        report = true;
      }
      return c.status;
    });
    // Asked afresh every tick, so a display that comes back shows as granted again.
    auto supported = window_capture_supported_now(runtime, snapshots);
    slides->permission = co_await std::move(supported) ? SlidesPermission::granted : SlidesPermission::unsupported;
  }
  if (report) {
    log::warn(kRuntimeLogTarget, "meeting window capture failed: {}", *slides->last_error);
    runtime->set_error(std::string(kCaptureFailedSentence));
    spawn_detached(runtime->services().executor, [](std::shared_ptr<Runtime> rt) -> Task<void> {
      co_await rt->clock().async_sleep_for(kCaptureFailedShown);
      rt->update_status_if_changed([](RuntimeStatus& s) {
        if (s.error != kCaptureFailedSentence) return false;
        s.error.reset();
        return true;
      });
    }(runtime));
  }
  runtime->update_status_if_changed([&](RuntimeStatus& s) {
    if (s.slides == slides) return false;
    s.slides = std::move(slides);
    return true;
  });
}

Task<void> silence_tick(std::shared_ptr<Runtime> runtime) {
  std::array<float, 2> levels{0.0f, 0.0f};
  bool paused = false;
  const bool recording = runtime->recorder().with_recording([&](ActiveRecording* r) {
    if (!r) return false;
    if (r->timeline.timeline) levels = r->timeline.timeline->levels();
    paused = r->paused_since.has_value();
    return true;
  });
  if (!recording) co_return;
  auto slides = slides_status_tick(runtime);
  co_await std::move(slides);
  if (paused) co_return;

  const std::int64_t now = runtime->clock().now_ms();
  if (levels[0] > kVoiceLevel || levels[1] > kVoiceLevel) {
    const bool was_asking = runtime->recorder().with_silence([&](SilenceBlock& b) {
      if (b.code == 1) b.last_voice_ms = now;
      if (b.code != 3) return false;
      b.code = 1;
      b.last_voice_ms = now;
      return true;
    });
    if (was_asking) runtime->cards().remove(kSilenceAskId);
  }

  enum class Outcome { none, ask, stop, present };
  std::int64_t timeout_ms = 0;
  std::int64_t deadline_ms = 0;
  // The presence question is asked outside the silence lock; the block is then decided again.
  std::optional<platform::Presence> presence;
  auto decide = [&](SilenceBlock& b) {
    timeout_ms = b.timeout_ms;
    if (b.timeout_ms == 0) return Outcome::none;
    if (b.code == 1 && std::max<std::int64_t>(now - b.last_voice_ms, 0) >= b.timeout_ms) {
      b.code = 3;
      b.deadline_ms = now + b.grace_ms;
      deadline_ms = *b.deadline_ms;
      return Outcome::ask;
    }
    if (b.code == 3 && now >= b.deadline_ms.value_or(0)) {
      if (!presence) return Outcome::present;  // a marker: ask, then decide again
      if (!presence->locked && presence->last_input_ms &&
          static_cast<std::int64_t>(*presence->last_input_ms) > b.last_voice_ms) {
        b.code = 1;
        b.last_voice_ms = now;
        return Outcome::present;
      }
      b.code = 0;
      return Outcome::stop;
    }
    return Outcome::none;
  };
  Outcome outcome = runtime->recorder().with_silence(decide);
  if (outcome == Outcome::present && !presence) {
    std::shared_ptr<platform::PresenceProbe> hook = runtime->presence_hook();
    if (hook) {
      // The probe asks the session bus, which can take its full timeout: not on the async workers.
      auto probe = [hook, at = now < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(now)] {
        return hook->probe(at);
      };
      auto answer = run_blocking(runtime->services().blocking_pool, std::move(probe));
      presence = co_await std::move(answer);
    } else {
      presence = platform::Presence{};  // without a probe nobody can be seen at the computer
    }
    outcome = runtime->recorder().with_silence(decide);
  }
  switch (outcome) {
    case Outcome::none:
      break;
    case Outcome::ask:
      log::info(kRuntimeLogTarget, "silence: nudging after {} min without voice", silence_minutes(timeout_ms));
      runtime->cards().push(silence_ask_card(timeout_ms, deadline_ms));
      break;
    case Outcome::stop:
      log::info(kRuntimeLogTarget, "silence: no voice and no one at the computer, stopping");
      spawn_detached(runtime->services().executor, runtime->recorder().stop_recording(StopReason::silence));
      break;
    case Outcome::present:
      log::info(kRuntimeLogTarget, "silence: someone is at the computer, still recording");
      runtime->cards().remove(kSilenceAskId);
      break;
  }
}

Task<void> silence_watchdog(std::shared_ptr<Runtime> runtime) {
  // Without a recording a tick has nothing to do, so the task sleeps on the status instead of the clock:
  // a recording is in its slot before the status says it started.
  WatchReceiver<RuntimeStatus> status = runtime->status_watcher();
  auto recording = [&] { return runtime->recorder().with_recording([](ActiveRecording* r) { return r != nullptr; }); };
  for (;;) {
    while (!recording()) {
      auto changed = status.changed();
      if (!co_await std::move(changed)) co_return;  // the runtime is gone
    }
    co_await runtime->clock().async_sleep_for(kSilenceTick);
    auto tick = silence_tick(runtime);
    co_await std::move(tick);
  }
}

}  // namespace vory::core
