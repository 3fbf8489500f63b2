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
// BM_DictationSplit/{threads}: the parts of that request timed apart over the same utterance (medians of
// STT_BENCH_SPLIT_RUNS runs, 20 by default):
// "presence_ms", "trimming_ms", and the speech model's own "frontend_ms", "encoder_ms", "decoder_ms" and
// "model_run_ms" (its whole run).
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
#include <string>
#include <thread>

#include "dictation.h"
#include "engine_checks.h"
#include "engine.h"
#include "generated_engine.h"
#include "live_local.h"
#include "transcribe.h"
#include "vory/base/log.h"

namespace vory::stt {
namespace {

using SteadyClock = std::chrono::steady_clock;

void quiet_log(int level, const char*, void*) { (void)level; }

test::GeneratedEngine& bench() {
  static test::GeneratedEngine* b = [] {
    transcribe_log_set_callback(&quiet_log, nullptr);
    return new test::GeneratedEngine(test::parakeet_06b_shape(/*streaming=*/false, /*favour=*/false));
  }();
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The whole-clip request's parts, each timed on its own over 20 runs of the same 5-second utterance:
// the presence check (engine_detect_speech), the trimming (engine_vad_run), and the speech model's run on
// the same file with the library's own timings (front end, encoder, decoder). Counters are medians in ms.
void BM_DictationSplit(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto handle = bench().engine(threads);
  EngineShared& shared = handle->shared();
  const std::vector<float> utterance = test::speechy(80000);
  transcribe_model* model = nullptr;
  const std::string path = bench().folder.model_path(ModelId::ParakeetUnifiedEn).string();
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) {
    state.SkipWithError("speech model failed to load");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != 0) {
    transcribe_model_free(model);
    state.SkipWithError("session failed");
    return;
  }
  // STT_BENCH_SPLIT_RUNS (20 by default) shortens the pass on a machine too loaded for twenty.
  const char* runs_env = std::getenv("STT_BENCH_SPLIT_RUNS");
  const int runs = runs_env != nullptr ? std::max(1, std::atoi(runs_env)) : 20;
  std::vector<double> presence, trimming, frontend, encoder, decoder, whole;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      auto t0 = SteadyClock::now();
      benchmark::DoNotOptimize(engine_detect_speech(shared, utterance));
      auto t1 = SteadyClock::now();
      benchmark::DoNotOptimize(engine_vad_run(shared, utterance));
      auto t2 = SteadyClock::now();
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      if (transcribe_run(session, utterance.data(), static_cast<int32_t>(utterance.size()), &rp) != 0) {
        state.SkipWithError("run failed");
        break;
      }
      auto t3 = SteadyClock::now();
      transcribe_timings tm{};
      tm.struct_size = sizeof tm;
      transcribe_result_timings(session, &tm);
      presence.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      trimming.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      whole.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      frontend.push_back(tm.frontend_ms);
      encoder.push_back(tm.encoder_ms);
      decoder.push_back(tm.decoder_ms);
    }
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
  if (whole.empty()) return;
  state.counters["presence_ms"] = median(presence);
  state.counters["trimming_ms"] = median(trimming);
  state.counters["frontend_ms"] = median(frontend);
  state.counters["encoder_ms"] = median(encoder);
  state.counters["decoder_ms"] = median(decoder);
  state.counters["model_run_ms"] = median(whole);
}
BENCHMARK(BM_DictationSplit)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
