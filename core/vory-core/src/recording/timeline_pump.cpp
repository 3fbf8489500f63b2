#include "timeline_pump.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/thread.h"

namespace vory::core {

ThreadStarter default_thread_starter() {
  return [](std::string name, std::function<void(std::stop_token)> fn) {
    return spawn_named(std::move(name), [fn = std::move(fn)](std::stop_token stop) { fn(std::move(stop)); });
  };
}

void timeline_ring_push(Timeline& timeline, int channel, std::span<const float> samples, std::uint32_t sample_rate,
                        std::uint16_t channels) {
  if (timeline.paused.load(std::memory_order_relaxed)) return;
  // A block without a rate cannot be placed on the timeline (and would stall the resampler).
  if (sample_rate == 0 || channel < 0 || channel > 1) return;
  const auto ch = static_cast<std::size_t>(channel);
  ChannelRing& r = timeline.rings[ch];
  MutexLock lock(r.mutex);
  if (!r.resampler || r.resampler->from_rate != sample_rate) r.resampler.emplace(sample_rate, kTimelineRate);

  r.mono.clear();
  if (channels <= 1) {
    r.mono.assign(samples.begin(), samples.end());
  } else {
    const float scale = 1.0f / static_cast<float>(channels);
    const std::size_t groups = samples.size() / channels;
    for (std::size_t g = 0; g < groups; ++g) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += samples[g * channels + c];
      r.mono.push_back(sum * scale);
    }
  }
  r.resampled.clear();
  resampler_process(*r.resampler, r.mono, r.resampled);
  r.ring.insert(r.ring.end(), r.resampled.begin(), r.resampled.end());
}

AudioSink timeline_sink(std::shared_ptr<Timeline> timeline, int channel) {
  return [timeline = std::move(timeline), channel](std::span<const float> samples, std::uint32_t rate,
                                                   std::uint16_t channels) {
    timeline_ring_push(*timeline, channel, samples, rate, channels);
  };
}

std::uint64_t timeline_take_frame(Timeline& timeline, std::array<std::vector<float>, 2>& frames) {
  {
    MutexLock level_lock(timeline.level_mutex);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      std::vector<float>& out = frames[ch];
      out.resize(kTimelineFrame);
      {
        MutexLock ring_lock(timeline.rings[ch].mutex);
        std::deque<float>& ring = timeline.rings[ch].ring;
        if (ring.size() > kTimelineRingLimit)
          ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(kTimelineRingKeep));
        const std::size_t n = std::min(ring.size(), kTimelineFrame);
        std::copy_n(ring.begin(), n, out.begin());
        ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
      }
      double sum = 0.0;
      for (float s : out) sum += static_cast<double>(s) * s;
      timeline.level[ch] = static_cast<float>(std::sqrt(sum / static_cast<double>(kTimelineFrame)));
    }
  }
  return timeline.position.fetch_add(kTimelineFrame);
}

namespace {

// Samples of audio time in `elapsed`, at most the catch-up limit.
std::int64_t owed_samples(Duration elapsed) {
  if (elapsed <= Duration::zero()) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  constexpr std::int64_t kLimitNs = kTimelineCatchUp * 1'000'000'000 / kTimelineRate;
  if (ns >= kLimitNs) return kTimelineCatchUp;
  return ns * kTimelineRate / 1'000'000'000;
}

void empty_rings(Timeline& timeline) {
  for (std::size_t ch = 0; ch < 2; ++ch) {
    MutexLock lock(timeline.rings[ch].mutex);
    timeline.rings[ch].ring.clear();
  }
}

}  // namespace

void timeline_pump(Clock& clock, std::shared_ptr<Timeline> timeline, FrameSink sink, std::stop_token stop) {
  std::array<std::vector<float>, 2> frames{std::vector<float>(kTimelineFrame, 0.0f),
                                           std::vector<float>(kTimelineFrame, 0.0f)};
  if (timeline->stop.load()) return;
  std::int64_t owed = kTimelineHeadStart;
  MonoTime last = clock.mono_now();
  while (true) {
    if (!clock.sleep_for(kTimelineTick, stop)) break;
    const MonoTime now = clock.mono_now();
    const Duration elapsed = now > last ? now - last : Duration::zero();
    last = now;
    if (timeline->paused.load()) {
      empty_rings(*timeline);
      owed = kTimelineHeadStart;
    } else {
      owed += owed_samples(elapsed);
      while (owed >= static_cast<std::int64_t>(kTimelineFrame)) {
        const std::uint64_t position = timeline_take_frame(*timeline, frames);
        if (sink) sink(position, frames[0], frames[1]);
        owed -= static_cast<std::int64_t>(kTimelineFrame);
      }
    }
    if (timeline->stop.load()) break;
  }
}

TimelineHandle timeline_spawn_pump(Clock& clock, FrameSink sink, const ThreadStarter& starter) {
  auto timeline = std::make_shared<Timeline>();
  TimelineHandle handle;
  handle.timeline = timeline;
  try {
    handle.thread = starter(std::string(kTimelineThreadName),
                            [&clock, timeline, sink = std::move(sink)](std::stop_token stop) mutable {
                              timeline_pump(clock, std::move(timeline), std::move(sink), std::move(stop));
                            });
  } catch (const std::exception& e) {
    throw Error(fmt::format("spawn timeline pump: {}", e.what()));
  }
  if (!handle.thread.joinable()) throw Error("spawn timeline pump: the thread did not start");
  return handle;
}

void timeline_pump_stop(TimelineHandle& handle) {
  if (handle.timeline) handle.timeline->stop.store(true);
  if (handle.thread.joinable()) {
    handle.thread.request_stop();
    handle.thread.join();
  }
  handle.timeline.reset();
}

}  // namespace vory::core
