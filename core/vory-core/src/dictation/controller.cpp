#include "dictation/controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "dictation/session.h"
#include "settings/prefs.h"
#include "runtime/runtime.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"

namespace vory::core {
namespace {

std::uint64_t ms_between(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Prefs prefs_now(Runtime& rt) { return load_prefs(rt.store()).value_or(prefs_default()); }

// Lives as long as the controller; ends with it.
Task<void> mic_idle_watch(std::weak_ptr<DictationController> weak, Clock& clock, std::shared_ptr<Notify> opened) {
  for (;;) {
    bool open = false;
    if (std::shared_ptr<DictationController> c = weak.lock()) {
      open = c->mic_open();
    } else {
      co_return;
    }
    if (!open) {
      // Nothing can go idle until a microphone opens; its opening wakes the watch, as does the end of the
      // controller.
      co_await opened->notified();
      continue;
    }
    co_await clock.async_sleep_for(kMicIdleTick);
    std::shared_ptr<DictationController> c = weak.lock();
    if (!c) co_return;
    c->mic_idle_check();
  }
}

float voice_threshold(std::optional<float> floor) {
  if (!floor) return 0.01f;
  return std::min(0.01f, std::max(0.003f, 4.0f * *floor));
}

std::int16_t to_pcm16(float s) {
  const float clamped = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
  const float scaled = std::clamp(clamped * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(scaled));
}

}  // namespace

std::string_view dictation_mode_log_name(DictationMode mode) {
  return mode == DictationMode::Locked ? "Locked" : "Hold";
}
std::string_view dictation_mode_text(DictationMode mode) { return mode == DictationMode::Locked ? "locked" : "hold"; }

std::string_view dictation_outcome_text(DictationOutcome outcome) {
  switch (outcome) {
    case DictationOutcome::pasted:
      return "pasted";
    case DictationOutcome::unconfirmed:
      return "unconfirmed";
    case DictationOutcome::copied:
      return "copied";
    case DictationOutcome::failed:
      return "error";
  }
  return "copied";
}

DictationController::DictationController(std::shared_ptr<Runtime> runtime, DictationOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)) {}

DictationController::~DictationController() { mic_opened_->notify_one(); }

std::shared_ptr<DictationController> DictationController::create(std::shared_ptr<Runtime> runtime,
                                                                 DictationOptions options) {
  std::shared_ptr<DictationController> c(new DictationController(std::move(runtime), std::move(options)));
  std::weak_ptr<DictationController> weak = c;
  spawn_detached(c->runtime_->services().executor, mic_idle_watch(weak, c->runtime_->clock(), c->mic_opened_));
  c->publish_status();
  return c;
}

bool DictationController::capture_in_flight() const {
  MutexLock lock(capture_mutex_);
  return capture_.has_value();
}

void DictationController::mark_inactive() {
  runtime_->dictation_capturing().store(false);
  runtime_->dictation_level().store(0.0f);
  runtime_->level_signal()->notify_one();
}

void DictationController::end_capture() {
  std::optional<DictationCapture> taken;
  {
    MutexLock lock(capture_mutex_);
    taken = std::exchange(capture_, std::nullopt);
  }
  if (!taken) return;
  mark_inactive();
  {
    MutexLock lock(mic_mutex_);
    if (mic_) mic_used_ = runtime_->clock().mono_now();
  }
  spawn_detached(runtime_->services().executor, dictation_session_run(std::move(*taken), shared_from_this()));
}

void DictationController::cancel() {
  std::optional<DictationCapture> taken;
  {
    MutexLock lock(capture_mutex_);
    taken = std::exchange(capture_, std::nullopt);
  }
  if (taken) {
    log::info(kDictationLogTarget, "dictation: cancelled after {} ms ({} ms voiced)",
              ms_between(taken->started, runtime_->clock().mono_now()), taken->voiced_ms);
    mark_inactive();
    taken.reset();  // closes the cloud audio, drops its result and releases the local job
  }
  publish_status();
}

void DictationController::publish_status() {
  std::optional<ModelState> model;
  if (options_.provider) model = options_.provider->model_state();
  const Prefs prefs = prefs_now(*runtime_);
  const bool listening = capture_in_flight();
  runtime_->update_status_if_changed([&](RuntimeStatus& s) {
    const DictationStatus before = s.dictation;
    if (!listening) {
      s.dictation.state = prefs.dictation_enabled ? "idle" : "off";
      s.dictation.mode.reset();
    }
    s.dictation.model = model ? model->name : "missing";
    s.dictation.model_progress = model ? model->progress : std::nullopt;
    s.dictation.model_bytes =
        options_.provider ? std::optional<std::uint64_t>(options_.provider->model_bytes()) : std::nullopt;
    return !(s.dictation == before);
  });
}

void DictationController::set_state(std::string_view state) {
  if (capture_in_flight()) return;
  runtime_->update_status_if_changed([&](RuntimeStatus& s) {
    if (s.dictation.state == state) return false;
    s.dictation.state = std::string(state);
    return true;
  });
}

std::optional<std::string> DictationController::last_dictation() const {
  MutexLock lock(last_mutex_);
  return last_;
}

void DictationController::set_last_dictation(std::string text) {
  MutexLock lock(last_mutex_);
  last_ = std::move(text);
}

bool DictationController::mic_open() const {
  MutexLock lock(mic_mutex_);
  return mic_.has_value();
}

std::optional<std::string> DictationController::open_mic() {
  MutexLock lock(mic_mutex_);
  const MonoTime now = runtime_->clock().mono_now();
  if (mic_) {
    mic_used_ = now;
    return std::nullopt;
  }
  {
    // A fresh microphone starts a fresh feed (mic_mutex_ then capture_mutex_, the one nesting).
    MutexLock feed_lock(capture_mutex_);
    feed_ = MicFeed{};
  }
  std::shared_ptr<platform::AudioHost> host =
      options_.audio_host ? options_.audio_host : runtime_->recorder().audio_host();
  std::weak_ptr<DictationController> weak = weak_from_this();
  const std::uint64_t generation = ++mic_generation_;
  // The failure comes on the audio layer's thread, which closing the microphone waits for: the blocking
  // pool does the closing.
  auto failed = [weak, generation, pool = runtime_->services().blocking_pool](const std::string& error) {
    asio::post(pool, [weak, generation, error] {
      if (auto c = weak.lock()) c->mic_lost(generation, error);
    });
  };
  try {
    mic_.emplace(mic_capture_start(
        host,
        [weak](std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
          if (auto c = weak.lock()) c->mic_sink(samples, rate, channels);
        },
        std::move(failed)));
  } catch (const AudioError& e) {
    if (e.kind() == AudioError::Kind::PermissionDenied) return std::string(kMicRefused);
    return fmt::format("Microphone: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("Microphone: {}", e.what());
  }
  mic_used_ = now;
  mic_opened_->notify_one();
  return std::nullopt;
}

void DictationController::mic_idle_check() {
  if (capture_in_flight()) return;
  std::optional<MicCapture> closing;
  {
    MutexLock lock(mic_mutex_);
    if (mic_ && runtime_->clock().mono_now() - mic_used_ > kMicIdleClose) closing = std::exchange(mic_, std::nullopt);
  }
  // Stopping joins the capture thread, whose sink may be waiting for the capture slot: no lock held.
  closing.reset();
}

void DictationController::mic_lost(std::uint64_t generation, const std::string& error) {
  std::optional<MicCapture> closing;
  {
    MutexLock lock(mic_mutex_);
    if (generation != mic_generation_ || !mic_) return;  // that microphone is already closed
    closing = std::exchange(mic_, std::nullopt);
  }
  closing.reset();
  if (!capture_in_flight()) return;
  log::warn(kDictationLogTarget, "dictation: the microphone stopped: {}", error);
  mic_failure(fmt::format("Microphone: {}", error));
}

void DictationController::mic_failure(const std::string& sentence) {
  std::optional<DictationCapture> dropped;
  with_capture([&](std::optional<DictationCapture>& cap) {
    dropped = std::exchange(cap, std::nullopt);
    return 0;
  });
  dropped.reset();
  Runtime& rt = *runtime_;
  rt.dictation_capturing().store(false);
  rt.dictation_level().store(0.0f);
  rt.level_signal()->notify_one();
  rt.set_error(sentence);
  publish_status();
}

void DictationController::mic_sink(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
  MutexLock lock(capture_mutex_);
  if (!capture_) return;
  DictationCapture& cap = *capture_;
  MicFeed& f = feed_;
  const std::uint32_t effective_rate = rate == 0 ? 1 : rate;
  if (effective_rate != f.rate) {
    f.rate = effective_rate;
    f.to16 = Resampler(effective_rate, 16'000);
    f.to24 = Resampler(effective_rate, 24'000);
  }
  // Mono: the mean of each frame (a short last frame counts what it has).
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  f.mono.clear();
  for (std::size_t i = 0; i < samples.size(); i += ch) {
    const std::size_t n = std::min(ch, samples.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += samples[i + k];
    f.mono.push_back(sum / static_cast<float>(n));
  }
  double power = 0.0;
  for (float s : f.mono) power += static_cast<double>(s) * s;
  const float level = f.mono.empty() ? 0.0f : static_cast<float>(std::sqrt(power / static_cast<double>(f.mono.size())));
  runtime_->dictation_level().store(level);
  const std::uint64_t block_ms = f.mono.size() * 1000 / effective_rate;
  if (cap.calibration_ms <= 299) {
    if (!std::isnan(level)) cap.noise_floor = cap.noise_floor ? std::min(*cap.noise_floor, level) : level;
    cap.calibration_ms += block_ms;
  }
  if (level > voice_threshold(cap.noise_floor)) cap.voiced_ms += block_ms;

  f.out16.clear();
  resampler_process(f.to16, f.mono, f.out16);
  cap.samples.insert(cap.samples.end(), f.out16.begin(), f.out16.end());
  if (cap.local_job) cap.local_job->push(f.out16);
  if (cap.cloud && cap.cloud->audio) {
    f.out24.clear();
    resampler_process(f.to24, f.mono, f.out24);
    std::vector<std::int16_t> pcm(f.out24.size());
    std::transform(f.out24.begin(), f.out24.end(), pcm.begin(), to_pcm16);
    cap.cloud->audio->send(std::move(pcm));
  }
}

namespace {

bool cloud_speech_off(DictationController& controller) {
  const ManagedPolicy policy = controller.options().policy ? controller.options().policy() : ManagedPolicy{};
  return policy.disable_cloud_speech.value_or(false);
}

}  // namespace

bool dictation_route_exists(DictationController& controller) {
  if (controller.provider() && controller.provider()->ready()) return true;
  return !cloud_speech_off(controller) && controller.runtime().account().account_context().has_value();
}

void dictation_choose_route(DictationController& controller, DictationMode mode, bool cleanup) {
  Runtime& rt = controller.runtime();
  if (!prefs_now(rt).dictation_enabled) return;
  const bool replaced = controller.with_capture([&](std::optional<DictationCapture>& cap) {
    if (!cap) return false;
    cap->mode = mode;
    return true;
  });
  if (replaced) {
    // A double tap latches the hold under way: the status says so, which is what the pill and the
    // welcome tour's lock stage wait for.
    rt.update_status_if_changed([&](RuntimeStatus& s) {
      if (s.dictation.state != "listening" || s.dictation.mode == dictation_mode_text(mode)) return false;
      s.dictation.mode = std::string(dictation_mode_text(mode));
      return true;
    });
    return;
  }

  const Prefs prefs = prefs_now(rt);
  const bool cloud_off = cloud_speech_off(controller);
  const bool local_ready = controller.provider() && controller.provider()->ready();
  const std::optional<ApiClient> account = rt.account().account_context();
  const bool signed_in = account.has_value();
  const bool cloud = !cloud_off && signed_in && !local_ready;

  std::unique_ptr<LocalDictationJob> job;
  std::optional<CloudDictationHandle> handle;
  std::string route;
  if (local_ready) {
    job = controller.provider()->start_job();
    route = "local";
  } else if (cloud) {
    const std::string base = rt.speech_region().value_or(rt.endpoints().api_url);
    const std::string_view lang = trim_unicode(prefs.dictation_language);
    handle = cloud_dictation_start(rt.services().executor, rt.clock(), base, account->token,
                                   {lang.empty() ? std::string("en") : std::string(lang)});
    route = "cloud";
  } else {
    log::info(kDictationLogTarget,
              "dictation: not started (no route: signed in {}, local model ready {}, cloud allowed {})", signed_in,
              local_ready, !cloud_off);
    rt.update_status_if_changed([](RuntimeStatus& s) {
      const DictationStatus before = s.dictation;
      s.dictation.state = "idle";
      s.dictation.last_outcome = "error";
      return !(s.dictation == before);
    });
    rt.set_error(std::string(signed_in ? kNoRoutePolicy : kNoRouteSignedOut));
    return;
  }

  controller.with_capture([&](std::optional<DictationCapture>& cap) {
    cap.reset();
    DictationCapture fresh;
    fresh.started = rt.clock().mono_now();
    fresh.local_job = std::move(job);
    fresh.cloud = std::move(handle);
    fresh.mode = mode;
    fresh.cleanup = cleanup;
    cap = std::move(fresh);
    return 0;
  });
  rt.dictation_capturing().store(true);
  rt.level_signal()->notify_one();
  rt.update_status_if_changed([&](RuntimeStatus& s) {
    const DictationStatus before = s.dictation;
    s.dictation.state = "listening";
    s.dictation.mode = std::string(dictation_mode_text(mode));
    s.dictation.route.reset();
    return !(s.dictation == before);
  });

  if (std::optional<std::string> failed = controller.open_mic()) {
    log::warn(kDictationLogTarget, "dictation: mic failed to open: {}", *failed);
    controller.mic_failure(*failed);
    return;
  }
  log::info(kDictationLogTarget, "dictation: start ({}, cleanup {}, {})", dictation_mode_log_name(mode), cleanup,
            route);
}

void dictation_mic_warmup(const std::shared_ptr<DictationController>& controller) {
  Runtime& rt = controller->runtime();
  asio::post(rt.services().blocking_pool, [controller] {
    if (std::optional<std::string> failed = controller->open_mic())
      log::info(kDictationLogTarget, "dictation: mic warm-up failed ({})", *failed);
  });
}

}  // namespace vory::core
