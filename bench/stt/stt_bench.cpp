// The local speech engine at the speech model's real size: a parakeet transducer of the 0.6B shape
// (d_model 1024, 24 layers, 8 heads, ff 4096, conv kernel 9, 8x subsampling with 256 channels, 128 mel
// bins, 1025 tokens, a 640-unit predictor and joint) with random Q8_0 weights, written once into a
// temporary models folder with the small voice-activity and language models beside it, loaded by the
// engine's own loader.
//
// BM_DictationLatency/{threads}: 20 dictations of a 5-second utterance; each is timed from the end of
// the utterance (the call that finishes the request) to the engine's transcript. Counters: "median_ms",
// "worst_ms", "tokens" (what the random head emitted, per run).
//
// BM_MeetingPath/{threads}: two channels ("me" and "them") of live audio fed in real time, 100 ms per
// batch, for STT_BENCH_SECONDS (60 by default) through live local transcription, which queues each chunk
// for the engine's background queue. It keeps up when nothing is refused and the queue stays short.
// Counters: "refused" (chunks the full queue turned away: must be 0), "max_queue" (deepest background
// queue seen after a batch), "lag_ms" (from the end of the audio until both channels' last lines were in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dictation.h"
#include "engine.h"
#include "live_local.h"
#include "model_loader.h"
#include "native.h"
#include "speech_models.h"
#include "stt_test_support.h"
#include "transcribe.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

using SteadyClock = std::chrono::steady_clock;

void quiet_log(int level, const char*, void*) { (void)level; }

struct Bench {
  testing::TempDir dir;
  ModelsFolder folder;
  std::size_t pk_bytes = 0;

  Bench() {
    transcribe_log_set_callback(&quiet_log, nullptr);
    const auto scratch = dir.path() / "scratch";
    std::filesystem::create_directories(scratch);
    test::ParakeetShape s;
    s.d = 1024;
    s.heads = 8;
    s.dff = 4096;
    s.kernel = 9;
    s.channels = 256;
    s.mels = 128;
    s.layers = 24;
    s.pred_h = 640;
    s.pred_v = 1025;
    s.joint_h = 640;
    s.streaming = false;
    s.favour = false;
    s.type = GGML_TYPE_Q8_0;
    test::write_parakeet(scratch / "pk.gguf", s);
    test::write_silero(scratch / "vad.gguf", true);
    test::write_ecapa(scratch / "lid.gguf", 0);
    // The receipts are written against the files' own sizes and digests.
    std::array<std::string, kModelCount> contents;
    const char* names[] = {"pk.gguf", "pk.gguf", "vad.gguf", "lid.gguf"};
    for (std::size_t i = 0; i < kModelCount; ++i) contents[i] = test::read_file(scratch / names[i]);
    pk_bytes = contents[0].size();
    folder = ModelsFolder{dir.path() / "models", test::catalog_for(contents)};
    std::filesystem::create_directories(folder.dir);
    for (std::size_t i = 0; i < kModelCount; ++i) {
      test::write_file(folder.model_path(static_cast<ModelId>(i)), contents[i]);
      models_write_receipt(folder, static_cast<ModelId>(i));
    }
    contents = {};
    std::filesystem::remove_all(scratch);
  }

  // An engine with every model loaded, its sessions on `threads` workers.
  std::shared_ptr<EngineHandle> engine(int threads) {
    EngineConfig config;
    config.models = folder;
    config.backend = std::make_shared<NativeBackend>(threads);
    auto shared = std::make_shared<EngineShared>(std::move(config));
    auto handle = EngineHandle::start(shared);
    engine_loader_start(shared);
    for (;;) {
      {
        std::lock_guard lock(shared->status_mutex);
        if (shared->status.loaded_model != kNoModel) break;
        if (!shared->status.loader_busy && shared->status.last_error) {
          throw std::runtime_error(*shared->status.last_error);
        }
      }
      shared->wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return handle;
  }
};

Bench& bench() {
  static Bench* b = new Bench;
  return *b;
}

void BM_DictationLatency(benchmark::State& state) {
  auto handle = bench().engine(static_cast<int>(state.range(0)));
  const std::vector<float> utterance = test::speechy(80000);
  std::vector<double> ms;
  double tokens = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      DictationRequest request(handle);
      request.push(utterance);
      const auto start = SteadyClock::now();
      EngineOutcome outcome = engine_dictation_session(request, Presence::Speech);
      ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
      if (auto* e = std::get_if<SttError>(&outcome)) {
        state.SkipWithError(e->message().c_str());
        return;
      }
      tokens = static_cast<double>(std::get<EngineTranscript>(outcome).words.size());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  state.counters["worst_ms"] = ms.back();
  state.counters["words"] = tokens;
}
BENCHMARK(BM_DictationLatency)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeetingPath(benchmark::State& state) {
  const char* env = std::getenv("STT_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::max(10, std::atoi(env)) : 60;
  auto handle = bench().engine(static_cast<int>(state.range(0)));
  EngineShared& shared = handle->shared();
  // Speech-like bursts with a pause every 5 s, a different signal per channel.
  auto channel_audio = [&](std::uint64_t seed) {
    std::vector<float> f = test::speechy(static_cast<std::size_t>(seconds) * 16000, seed);
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (i % 80000 >= 68800) f[i] *= 0.001f;  // 0.7 s pause
    }
    std::vector<std::int16_t> pcm(f.size());
    for (std::size_t i = 0; i < f.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(std::clamp(f[i], -1.0f, 1.0f) * 32767.0f);
    return pcm;
  };
  double refused = 0, max_queue = 0, lag_ms = 0;
  for (auto _ : state) {
    log::LogCapture logs;
    std::array<std::unique_ptr<LiveLocal>, 2> live{LiveLocal::open(handle, false), LiveLocal::open(handle, true)};
    if (!live[0] || !live[1]) {
      state.SkipWithError("the models are not ready");
      return;
    }
    const std::array<std::vector<std::int16_t>, 2> audio{channel_audio(11), channel_audio(12)};
    const auto start = SteadyClock::now();
    for (std::size_t at = 0; at < audio[0].size(); at += 1600) {
      for (int c = 0; c < 2; ++c) {
        live[static_cast<std::size_t>(c)]->feed(
            at, std::span<const std::int16_t>(audio[static_cast<std::size_t>(c)]).subspan(at, 1600));
      }
      {
        std::lock_guard lock(shared.queue_mutex);
        max_queue = std::max(max_queue, static_cast<double>(shared.background_queue.size()));
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * (at / 1600 + 1));
    }
    const auto fed = SteadyClock::now();
    live[0]->finish();
    live[1]->finish();
    const auto done = SteadyClock::now();
    lag_ms = std::chrono::duration<double, std::milli>(done - fed).count();
    for (const auto& r : logs.records()) refused += r.message.find("queue is full") != std::string::npos ? 1 : 0;
  }
  state.counters["refused"] = refused;
  state.counters["max_queue"] = max_queue;
  state.counters["lag_ms"] = lag_ms;
}
BENCHMARK(BM_MeetingPath)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vory::stt

BENCHMARK_MAIN();
