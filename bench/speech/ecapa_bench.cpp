// ECAPA-TDNN language identification at the shape of the shipped 107-language model (60 mel bands from
// 25 ms windows every 10 ms, 1024 channels, kernels 5-3-3-3-1 with dilations 1-2-3-4-1, 128 squeeze and
// attention channels, a 256-wide embedding, a 512-wide classifier) with random Q8_0 linear weights,
// written as a GGUF file into a temporary folder when the benchmark starts and loaded through the public
// interface. BM_EcapaLangid times one transcribe_langid_run on 10 s of audio; "frontend_ms" and
// "graph_ms" split it into the mel features and the network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "session.h"
#include "transcribe.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/temp_dir.h"

namespace {

using transcribe_bench::quiet_log;

using vory::testing::GgufBuilder;

constexpr int32_t kMels = 60, kNfft = 400, kHop = 160, kC = 1024, kSe = 128, kAttention = 128, kEmb = 256,
                  kHidden = 512, kLabels = 107;
const std::vector<int32_t> kKernels{5, 3, 3, 3, 1};
const std::vector<int32_t> kDilations{1, 2, 3, 4, 1};
constexpr int64_t kSeconds = 10;
constexpr int64_t kSamples = 16000 * kSeconds;

GgufBuilder ecapa_builder() {
  std::vector<std::string> codes;
  for (int i = 0; i < kLabels; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "l%03d", i);
    codes.emplace_back(code);
  }
  const vory::testing::TinyEcapa g{.mels = kMels,
                                   .n_fft = kNfft,
                                   .hop = kHop,
                                   .C = kC,
                                   .kernels = kKernels,
                                   .dilations = kDilations,
                                   .se = kSe,
                                   .attention = kAttention,
                                   .emb = kEmb,
                                   .hidden = kHidden,
                                   .codes = std::move(codes),
                                   .scale_by_fan_in = true};
  return vory::testing::ecapa_builder(g, vory::testing::ecapa_random_weights(g, 200), GGML_TYPE_Q8_0);
}

std::vector<float> audio() {
  std::vector<float> v(static_cast<size_t>(kSamples));
  uint32_t s = 777;
  for (int64_t i = 0; i < kSamples; ++i) {
    s = s * 1664525u + 1013904223u;
    const float t = static_cast<float>(i) / 16000.0f;
    v[static_cast<size_t>(i)] =
        0.3f * std::sin(6.2831853f * (160.0f + 90.0f * std::sin(2.0f * t)) * t) * (0.6f + 0.4f * std::sin(5.0f * t)) +
        0.02f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

struct EcapaModel {
  vory::testing::TempDir dir{"ecapa-bench"};
  transcribe_model* model = nullptr;
  std::vector<float> samples = audio();

  EcapaModel() {
    transcribe_log_set_callback(quiet_log, nullptr);
    const auto path = dir / "ecapa-bench.gguf";
    ecapa_builder().write(path);
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  }
  ~EcapaModel() { transcribe_model_free(model); }
};

EcapaModel& shared_model() {
  static EcapaModel m;
  return m;
}

void BM_EcapaLangid(benchmark::State& state) {
  EcapaModel& m = shared_model();
  transcribe_langid_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_langid_session* s = nullptr;
  if (transcribe_langid_session_init(m.model, &sp, &s) != 0) {
    state.SkipWithError("session failed");
    return;
  }
  transcribe_langid_params p{};
  p.struct_size = sizeof p;
  transcribe_status st = transcribe_langid_run(s, m.samples.data(), static_cast<int32_t>(kSamples), &p);  // warm-up
  int64_t frontend_us = 0, graph_us = 0;
  for (auto _ : state) {
    if (st != 0) break;
    st = transcribe_langid_run(s, m.samples.data(), static_cast<int32_t>(kSamples), &p);
    frontend_us += s->frontend_us;
    graph_us += s->encoder_us;
  }
  if (st != 0) state.SkipWithError("run failed");
  const double n = static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
  state.counters["frontend_ms"] = static_cast<double>(frontend_us) / n / 1000.0;
  state.counters["graph_ms"] = static_cast<double>(graph_us) / n / 1000.0;
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  transcribe_langid_session_free(s);
}

BENCHMARK(BM_EcapaLangid)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
