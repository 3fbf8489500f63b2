// Parakeet's multi-talker streaming strategy against one single-speaker stream over the same 20 s of
// speech-like audio: a cache-aware RNN-T model of 6 layers of 256 (4 heads, feed-forward 1024, kernel 9,
// 128 mels, left context 64, right context 6: chunks of 7 encoder frames), Q8_0 random weights with a speaker
// kernel and an embedded diarizer, CPU backend.
//
// "two_half_ms" transcribes two speakers who each talk half the time (the first speaker the first half, the
// second the second), "one_full_ms" one speaker who talks all the time (with the tokens each decoded); "two_over_one" is their ratio (goal: at
// most 1.3, so that a run costs at most the diarizer plus 1.3 single-speaker passes), "two_over_one_cpu" the same
// in process CPU time. "diarizer_cpu_ms" is a whole run with diarize on (one pinned speaker) less the single
// stream, in CPU time: the diarizer's own share.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "arch/parakeet/parakeet.h"
#include "bench_support.h"
#include "core.h"
#include "vory/testing/speech_model_builders.h"

namespace {

using namespace transcribe;

using Loaded = transcribe_bench::GeneratedModel;

transcribe_model* multitalker_model() {
  static std::unique_ptr<Loaded> slot;
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path = std::filesystem::temp_directory_path() / ("multitalker-bench-" + std::to_string(getpid()) + ".gguf");
    vory::testing::TinyParakeet s;
    s.head = "rnnt";
    s.style = "chunked_limited";
    s.left = 64;
    s.right = 6;
    s.d = 256;
    s.heads = 4;
    s.dff = 1024;
    s.kernel = 9;
    s.channels = 64;
    s.mels = 128;
    s.layers = 6;
    s.speaker = true;
    s.diarizer = {1, -1};
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::GgufBuilder b = vory::testing::parakeet_builder(s, [](vory::testing::TensorValues& t) {
      if (t.type == GGML_TYPE_Q8_0 && t.shape[0] % 32 != 0) t.type = GGML_TYPE_F32;
    });
    vory::testing::parakeet_cache_aware_keys(b, s);
    b.write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
  }
  return slot->model;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's CPU seconds so far: on a shared machine a steadier measure of work than wall time.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_MultitalkerStream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  transcribe_model* model = multitalker_model();
  const auto* m = static_cast<const parakeet::Model*>(model);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return state.SkipWithError("session");
  auto* s = static_cast<parakeet::Session*>(session);
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(20 * 16000);
  const auto n = static_cast<int32_t>(audio.size());
  // One diarizer frame per encoder frame, 80 ms each.
  const int32_t F = n / 1280;
  parakeet::SpeakerActivity one, two;
  one.frames = two.frames = F;
  one.speakers = two.speakers = 2;
  one.frame_ms = two.frame_ms = 80.0;
  one.p.assign(static_cast<size_t>(2 * F), 0.0f);
  two.p = one.p;
  for (int32_t f = 0; f < F; ++f) {
    one.p[static_cast<size_t>(2 * f)] = 0.9f;
    two.p[static_cast<size_t>(2 * f + (f < F / 2 ? 0 : 1))] = 0.9f;
  }
  one.active = {0};
  two.active = {0, 1};
  std::map<const parakeet::SpeakerActivity*, size_t> tokens;
  auto stream = [&](const parakeet::SpeakerActivity& act) {
    std::vector<parakeet::SpeakerResult> out;
    parakeet::MultitalkerTimes times;
    if (parakeet::multitalker_stream(s, m, audio.data(), n, nullptr, act, true, out, times) != TRANSCRIBE_OK)
      std::abort();
    tokens[&act] = 0;
    for (const parakeet::SpeakerResult& r : out) tokens[&act] += r.tokens.size();
  };
  stream(one);  // warm-up: caches, memo and graphs
  double two_s = 0, one_s = 0, two_cpu = 0, one_cpu = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    double c0 = cpu_seconds();
    const double t2 = seconds_of([&] { stream(two); });
    double c1 = cpu_seconds();
    two_cpu += c1 - c0;
    const double t1 = seconds_of([&] { stream(one); });
    one_cpu += cpu_seconds() - c1;
    state.SetIterationTime(t2);
    two_s += t2;
    one_s += t1;
    ++runs;
  }
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  p.diarize = TRANSCRIBE_CONTROL_ON;
  const double c0 = cpu_seconds();
  transcribe_run(session, audio.data(), n, &p);
  const double c1 = cpu_seconds();
  stream(one);
  const double whole = c1 - c0, single = cpu_seconds() - c1;
  transcribe_session_free(session);
  state.counters["two_half_ms"] = two_s / static_cast<double>(runs) * 1e3;
  state.counters["one_full_ms"] = one_s / static_cast<double>(runs) * 1e3;
  state.counters["two_over_one"] = two_s / one_s;
  state.counters["two_over_one_cpu"] = two_cpu / one_cpu;
  state.counters["diarizer_cpu_ms"] = (whole - single) * 1e3;
  state.counters["tokens_two"] = static_cast<double>(tokens[&two]);
  state.counters["tokens_one"] = static_cast<double>(tokens[&one]);
  state.counters["rtf_one"] = one_s / static_cast<double>(runs) / 20.0;
}

// {threads}
BENCHMARK(BM_MultitalkerStream)->Arg(8)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
