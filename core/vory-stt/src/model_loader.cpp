#include "model_loader.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/log.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_stt::engine";

// One second of fixed low-level audio for the language identifier's warm-up run.
std::vector<float> langid_warmup_audio() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(static_cast<int>((i * 7919) % 200) - 100) * 0.0001f;
  }
  return samples;
}

void load_vad_step(EngineShared& shared, ModelBackend& backend) {
  {
    MutexLock lock(shared.vad_mutex);
    if (shared.vad_slot) return;
  }
  if (!models_check_receipt(shared.config.models, ModelId::SileroVad)) return;
  try {
    auto vad = backend.load_vad(shared.config.models.model_path(ModelId::SileroVad));
    std::unique_ptr<VoiceActivity> old;
    {
      MutexLock lock(shared.vad_mutex);
      old = std::move(shared.vad_slot);
      shared.vad_slot = std::move(vad);
    }
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: could not load Silero: {}", e.message());
  }
}

void load_langid_step(EngineShared& shared, ModelBackend& backend) {
  {
    MutexLock lock(shared.langid_mutex);
    if (shared.langid_slot) return;
  }
  if (!models_check_receipt(shared.config.models, ModelId::LangId)) return;
  const auto started = std::chrono::steady_clock::now();
  const auto path = shared.config.models.model_path(ModelId::LangId);
  try {
    std::unique_ptr<LanguageId> langid;
    try {
      langid = backend.load_langid(path, BackendRequest::Auto);
    } catch (const SttError&) {
      // Only the CPU attempt's error counts: the default device may simply be unusable for it.
      langid = backend.load_langid(path, BackendRequest::Cpu);
    }
    try {
      langid->warm_up(langid_warmup_audio());
    } catch (const SttError&) {
      // The warm-up only primes the model; a failure there does not make it unusable.
      log::warn_caught(kLog, "vory-stt: warming up language ID");
    }
    if (log::enabled(log::Level::info)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log::info(kLog, "vory-stt: language ID loaded in {} ms", ms.count());
    }
    std::unique_ptr<LanguageId> old;
    {
      MutexLock lock(shared.langid_mutex);
      old = std::move(shared.langid_slot);
      shared.langid_slot = std::move(langid);
    }
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: could not load language ID: {}", e.message());
  }
}

// Returns the chosen model the step worked for.
ModelId load_speech_step(EngineShared& shared, ModelBackend& backend) {
  ModelId chosen;
  std::uint8_t loaded;
  {
    MutexLock lock(shared.status_mutex);
    chosen = shared.status.chosen_model;
    loaded = shared.status.loaded_model;
  }
  std::optional<ModelId> waiting;
  {
    MutexLock lock(shared.handover_mutex);
    if (shared.handover_slot) waiting = shared.handover_slot->id();
  }
  if ((loaded != kNoModel && loaded == model_index(chosen)) || waiting == chosen) return chosen;
  if (!models_check_receipt(shared.config.models, chosen)) return chosen;
  try {
    auto model = backend.load_speech(shared.config.models.model_path(chosen), chosen);
    std::unique_ptr<SpeechModel> untaken;
    {
      MutexLock lock(shared.handover_mutex);
      untaken = std::move(shared.handover_slot);
      shared.handover_slot = std::move(model);
    }
    shared.wake();
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: could not load {}: {}", model_id_name(chosen), e.message());
    MutexLock lock(shared.status_mutex);
    shared.status.last_error = fmt::format("couldn't load the speech model: {}", e.message());
  }
  return chosen;
}

}  // namespace

void engine_loader_start(EngineShared& shared) {
  {
    MutexLock lock(shared.status_mutex);
    if (shared.status.loader_busy || shared.status.online_only) return;
    shared.status.loader_busy = true;
  }
  auto not_busy = [&shared] {
    MutexLock lock(shared.status_mutex);
    shared.status.loader_busy = false;
  };
  try {
    // Without clearing the flag the engine would wait for a loader that never comes.
    if (!shared.start_worker(EngineShared::Worker::Loader, "vory-stt-loader",
                             [&shared] { engine_load_models(shared); })) {
      not_busy();
    }
  } catch (const std::system_error& e) {
    not_busy();
    log::error(kLog, "vory-stt: spawn vory-stt loader thread: {}", e.what());
    throw Error(fmt::format("spawn vory-stt loader thread: {}", e.what()));
  }
}

void engine_load_models(EngineShared& shared) {
  ModelBackend* backend = shared.config.backend.get();
  for (;;) {
    if (shared.stopping.stop_requested() || backend == nullptr) break;
    try {
      // A shutdown waits for this thread: it stops between models rather than after all of them.
      load_vad_step(shared, *backend);
      if (shared.stopping.stop_requested()) break;
      load_langid_step(shared, *backend);
      if (shared.stopping.stop_requested()) break;
      const ModelId worked_for = load_speech_step(shared, *backend);

      MutexLock lock(shared.status_mutex);
      const ModelId chosen = shared.status.chosen_model;
      const bool again =
          chosen != worked_for && !shared.status.last_error && models_check_receipt(shared.config.models, chosen);
      if (!again) {
        shared.status.loader_busy = false;
        return;
      }
    } catch (const std::exception& e) {
      // Anything but a model failure (memory, say) ends the loader instead of the program.
      log::error(kLog, "vory-stt: the model loader failed: {}", e.what());
      break;
    }
  }
  MutexLock lock(shared.status_mutex);
  shared.status.loader_busy = false;
}

}  // namespace vory::stt
