#include "level_meter.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <boost/asio/multiple_exceptions.hpp>

#include "recording.h"
#include "runtime/runtime.h"

namespace vory::core {

float level_scale(float linear) {
  if (!(linear > 0.0f)) return 0.0f;
  const float t = (20.0f * std::log10(linear) + 55.0f) / 45.0f;
  return std::clamp(t, 0.0f, 1.0f);
}

float level_next(float previous, float linear) {
  return std::max(level_scale(linear), std::max(previous - kLevelFall, 0.0f));
}

Task<void> level_meter_task(std::weak_ptr<Runtime> weak) {
  std::shared_ptr<Notify> signal;
  Clock* clock = nullptr;
  {
    std::shared_ptr<Runtime> rt = weak.lock();
    if (!rt) co_return;
    signal = rt->level_signal();
    clock = &rt->clock();
  }
  float level = 0.0f;
  bool active = false;
  while (true) {
    bool has_source = false;
    bool recording = false;
    {
      std::shared_ptr<Runtime> rt = weak.lock();
      if (!rt) co_return;
      std::optional<float> x = rt->recorder().with_recording([&](const ActiveRecording* r) -> std::optional<float> {
        recording = r != nullptr;
        if (r == nullptr || r->paused_since || !r->timeline.timeline) return std::nullopt;
        return r->timeline.timeline->levels()[0];
      });
      if (!x && rt->dictation_capturing().load()) x = rt->dictation_level().load();
      if (x) {
        has_source = true;
        active = true;
        level = level_next(level, *x);
        rt->events().send(LevelEvent{level});
      } else if (active) {
        active = false;
        level = 0.0f;
        rt->events().send(LevelEvent{0.0f});
      }
    }
    if (has_source) {
      co_await clock->async_sleep_for(kLevelCycle);
      continue;
    }
    // With nothing recording, a source appears only with a notice on the signal (a recording's start, a
    // dictation's capture): the meter sleeps on it alone, so at rest nothing wakes it. A recording that
    // gives no level (paused, say) is looked at again every second as well.
    if (!recording) {
      auto notified = signal->notified();
      co_await std::move(notified);
      continue;
    }
    auto waited = with_timeout(*clock, kLevelIdleLook, signal->notified());
    try {
      co_await std::move(waited);
    } catch (const boost::asio::multiple_exceptions& e) {
      std::rethrow_exception(e.first_exception());
    }
  }
}

}  // namespace vory::core
