#include "app/speech_engine.h"

#include <cstdlib>
#include <mutex>

#include "dictation/dictionary.h"
#include "live_local.h"
#include "model_download.h"
#include "model_loader.h"
#include "native.h"
#include "settings/prefs.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/runtime.h"
#include "vory/base/utf8.h"
#include "vory/stt/binding.h"

namespace vory::desktop {

namespace {

constexpr std::string_view kLog = "vory_desktop_lib::stt";
// How long after start-up the engine looks whether its models need fetching.
constexpr std::chrono::seconds kDownloadDelay{60};

// ---- the process-wide cells: each set once, the first value stays ----

struct Cells {
  Mutex mutex;
  std::optional<std::filesystem::path> data_dir VORY_GUARDED_BY(mutex);
  // Weak: a cell that is never destroyed must not keep the runtime, whose end stops its workers, past the
  // program's exit.
  std::weak_ptr<core::Runtime> runtime VORY_GUARDED_BY(mutex);
  std::shared_ptr<stt::EngineHandle> engine VORY_GUARDED_BY(mutex);
};

// Kept for the life of the process and never destroyed: the engine is stopped by the exit handler,
// not by static destruction.
Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}

core::Prefs current_prefs(core::Runtime& runtime) { return core::load_prefs_or_default(runtime.store()); }

bool online_only(const core::Prefs& prefs) { return prefs.dictation_engine == "online"; }

// The follower of preference changes: it moves dictation to this computer and the chosen model with the
// dictation language, until the preferences channel closes.
Task<void> stt_prefs_watch(WatchReceiver<core::Prefs> prefs, std::shared_ptr<stt::EngineHandle> handle) {
  for (;;) {
    const bool changed = co_await prefs.changed();
    if (!changed) co_return;
    const core::Prefs now = prefs.borrow();
    const bool local = !online_only(now);
    if (local) {
      bool was_online = false;
      {
        MutexLock lock(handle->shared().status_mutex);
        was_online = handle->shared().status.online_only;
        handle->shared().status.online_only = false;
      }
      if (was_online) {
        log::info(kLog, "stt: dictation moved to this computer; loading the local model");
        try {
          stt::engine_loader_start(handle->shared_ptr());
        } catch (const std::exception&) {
          // Nothing waits for it: the models load on the next occasion.
          log::warn_caught(kLog, "stt: starting the model loader for local dictation");
        }
      }
    }
    stt::stt_apply_dictation_language(*handle, now.dictation_language);
  }
}

// Once, a minute after start-up: fetch the models when local dictation needs them.
Task<void> stt_download_timer(std::shared_ptr<core::Runtime> runtime, std::shared_ptr<stt::EngineHandle> handle) {
  co_await runtime->clock().async_sleep_for(kDownloadDelay);
  const core::Prefs prefs = current_prefs(*runtime);
  if (prefs.dictation_enabled && !online_only(prefs) &&
      stt::engine_models_ready(*handle).kind != stt::ModelsState::Kind::Ready) {
    stt::engine_download_start(handle->shared_ptr());
  }
}

}  // namespace

stt::SpeechRegion stt_effective_region(std::optional<stt::SpeechRegion> chosen, stt::SpeechRegion detected) {
  return chosen ? *chosen : detected;
}

std::optional<std::filesystem::path> stt_data_dir_cell() {
  Cells& c = cells();
  MutexLock lock(c.mutex);
  return c.data_dir;
}
std::shared_ptr<core::Runtime> stt_runtime_cell() {
  Cells& c = cells();
  MutexLock lock(c.mutex);
  return c.runtime.lock();
}
std::shared_ptr<stt::EngineHandle> stt_engine_cell() {
  Cells& c = cells();
  MutexLock lock(c.mutex);
  return c.engine;
}

void stt_set_vocabulary(const std::vector<stt::DictionaryEntry>& entries) {
  auto engine = stt_engine_cell();
  if (!engine) return;
  stt::stt_install_vocabulary(engine->shared(), stt::stt_build_vocabulary(entries));
}

core::LiveLocalProvider stt_live_local_provider(std::shared_ptr<stt::EngineHandle> handle) {
  return [handle](int channel) -> std::optional<core::LocalLiveSink> {
    const bool them = channel == 1;
    std::shared_ptr<stt::LiveLocal> live = stt::LiveLocal::open(handle, them);
    if (!live) return std::nullopt;
    const core::LiveSource source = them ? core::LiveSource::System : core::LiveSource::Mic;
    return core::LocalLiveSink([live, source](std::uint64_t start, std::span<const std::int16_t> samples) {
      std::vector<stt::TimedText> lines = samples.empty() ? live->finish() : live->feed(start, samples);
      std::vector<core::LiveMessage> out;
      for (stt::TimedText& l : lines) {
        out.push_back(core::FinalLine{std::move(l.text),
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(l.start_ms, 0)),
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(l.end_ms, 0)), source});
      }
      return out;
    });
  };
}

std::shared_ptr<stt::EngineHandle> stt_engine_start(std::shared_ptr<core::Runtime> runtime,
                                                    std::filesystem::path data_dir, SttStartOptions options) {
  {
    Cells& c = cells();
    MutexLock lock(c.mutex);
    if (!c.data_dir) c.data_dir = data_dir;
    if (c.runtime.expired()) c.runtime = runtime;
  }
  std::optional<std::string> lang;
  if (const char* v = std::getenv("LANG"); v != nullptr && utf8::is_valid(v)) lang = std::string(v);
  const stt::SpeechRegion region =
      stt_effective_region(stt::speech_region_read(data_dir), stt::region_from_time_zone(std::nullopt, lang));
  if (auto rt = stt_runtime_cell()) rt->set_speech_region(stt::region_speech_url(region, rt->endpoints().chat_url));

  core::Prefs prefs = current_prefs(*runtime);
  const bool online = online_only(prefs);
  if (online) log::info(kLog, "stt: dictation is online ({}); the local model stays unloaded", prefs.dictation_engine);

  stt::EngineConfig config;
  config.models.dir = data_dir / "models";
  if (options.catalog) config.models.catalog = *options.catalog;
  config.hub_base_url = stt::model_hub_base_url();
  config.backend = std::make_shared<stt::NativeBackend>(options.threads);
  config.clock = &runtime->clock();
  auto shared = std::make_shared<stt::EngineShared>(std::move(config));
  {
    MutexLock lock(shared->status_mutex);
    shared->status.online_only = online;
  }
  stt::lib::lib_install_log_bridge();
  std::shared_ptr<stt::EngineHandle> handle = stt::EngineHandle::start(shared);
  try {
    stt::engine_loader_start(shared);
  } catch (const std::exception&) {
    // The models load on the next occasion (a language change, a finished download).
    log::warn_caught(kLog, "stt: starting the model loader at start-up");
  }
  {
    Cells& c = cells();
    MutexLock lock(c.mutex);
    if (!c.engine) c.engine = handle;
  }
  // The boost words start from the stored dictionary and follow every saved one.
  {
    std::vector<stt::DictionaryEntry> vocabulary;
    for (const core::DictionaryEntry& e : core::dictionary_load(runtime->store())) vocabulary.push_back({e.from, e.to});
    stt_set_vocabulary(vocabulary);
  }

  const bool european_ready = stt::models_check_receipt(shared->config.models, stt::ModelId::ParakeetTdtV3);
  runtime->migrate_language_prefs(european_ready);
  prefs = current_prefs(*runtime);
  stt::stt_apply_dictation_language(*handle, prefs.dictation_language);

  const auto& executor = runtime->services().executor;
  spawn_detached(executor, stt_prefs_watch(runtime->prefs_watch(), handle));
  runtime->recorder().set_live_local_provider(stt_live_local_provider(handle));
  spawn_detached(executor, stt_download_timer(runtime, handle));
  return handle;
}

}  // namespace vory::desktop
