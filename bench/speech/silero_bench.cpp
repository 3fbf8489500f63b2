// Silero voice activity at the shipped geometry (256-point windows, 128 hop, 512-sample frames with 64 of
// context, channels 129-128-64-64-128, strides 1-2-2-1, a 128-unit LSTM) with random weights, written as a
// GGUF file into a temporary folder when the benchmark starts and loaded through the public interface.
//
// BM_SileroVad runs 60 s of 16 kHz audio through one transcribe_vad_run; "x_realtime" is seconds of audio
// per second of wall time (target: at least 500 on one thread). "encoder_share" is the part of the
// run spent in the batched graph, the rest being the host recurrence and segmentation.
//
// BM_SileroVadBlocks feeds the same audio in short blocks, one transcribe_vad_run per block, the way a
// live caller polls; "us_per_call" is the cost of one call. Every such call builds its graph and
// scheduler anew and frees them at the end. BM_SileroVadBlocksKeptGraph does the same per-block work
// (reset, frames, probabilities) through the family's operations directly, keeping the graph and
// scheduler between blocks; the difference between the two is what the rebuilding and the interface's
// checks and segmentation cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench_support.h"
#include "model.h"
#include "session.h"
#include "vad.h"
#include "transcribe.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/temp_dir.h"

namespace {

using transcribe_bench::quiet_log;

using vory::testing::GgufBuilder;
using vory::testing::random_floats;

constexpr int32_t kNfft = 256, kHop = 128, kFrame = 512, kContext = 64, kReflect = 64, kHidden = 128;
const std::vector<int32_t> kChannels{129, 128, 64, 64, 128};
const std::vector<int32_t> kStrides{1, 2, 2, 1};
constexpr int64_t kSeconds = 60;
constexpr int64_t kSamples = 16000 * kSeconds;

GgufBuilder silero_builder() {
  GgufBuilder b;
  vory::testing::silero_keys(b, {kNfft, kHop, kFrame, kContext, kReflect, kChannels, kStrides, kHidden});
  const int64_t B = kNfft / 2 + 1, H4 = 4 * kHidden;
  uint64_t seed = 100;
  auto add = [&](const char* name, std::vector<int64_t> shape, float scale) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    b.add_tensor(name, shape, GGML_TYPE_F32, random_floats(static_cast<size_t>(n), ++seed, scale));
  };
  add("frontend.stft_basis", {kNfft, 2 * B}, 0.25f);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "enc." + std::to_string(i) + ".conv.";
    add((p + "weight").c_str(), {3, kChannels[static_cast<size_t>(i)], kChannels[static_cast<size_t>(i) + 1]},
        1.2f / std::sqrt(3.0f * static_cast<float>(kChannels[static_cast<size_t>(i)])));
    add((p + "bias").c_str(), {kChannels[static_cast<size_t>(i) + 1]}, 0.4f);
  }
  const float lstm_scale = 1.5f / std::sqrt(static_cast<float>(kHidden));
  add("lstm.weight_ih", {kChannels[4], H4}, lstm_scale);
  add("lstm.weight_hh", {kHidden, H4}, lstm_scale);
  add("lstm.bias_ih", {H4}, 0.4f);
  add("lstm.bias_hh", {H4}, 0.4f);
  add("head.weight", {kHidden}, 0.4f);
  add("head.bias", {1}, 0.4f);
  return b;
}

std::vector<float> audio() { return transcribe_bench::bursts_over_noise(kSamples); }

// The model, written and loaded once per process.
struct SileroModel {
  vory::testing::TempDir dir{"silero-bench"};
  transcribe_model* model = nullptr;
  std::vector<float> samples = audio();

  SileroModel() {
    transcribe_log_set_callback(quiet_log, nullptr);
    const auto path = dir / "silero-bench.gguf";
    silero_builder().write(path);
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  }
  ~SileroModel() { transcribe_model_free(model); }
};

SileroModel& shared_model() {
  static SileroModel m;
  return m;
}

struct VadSession {
  transcribe_vad_session* s = nullptr;
  VadSession(transcribe_model* m, int32_t threads) {
    transcribe_vad_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = threads;
    if (transcribe_vad_session_init(m, &p, &s) != 0) throw std::runtime_error("session failed");
  }
  ~VadSession() { transcribe_vad_session_free(s); }
};

void BM_SileroVad(benchmark::State& state) {
  SileroModel& m = shared_model();
  VadSession vs(m.model, static_cast<int32_t>(state.range(0)));
  transcribe_vad_params params{};
  transcribe_vad_params_init(&params);
  if (transcribe_vad_run(vs.s, m.samples.data(), static_cast<int32_t>(kSamples), &params) != 0) {
    state.SkipWithError("run failed");
    return;
  }
  int64_t encoder_us = 0, total_us = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_vad_run(vs.s, m.samples.data(), static_cast<int32_t>(kSamples), &params) != 0) {
      state.SkipWithError("run failed");
      break;
    }
    total_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    encoder_us += vs.s->encoder_us;
  }
  transcribe_vad_result info{};
  info.struct_size = sizeof info;
  transcribe_vad_result_info(vs.s, &info);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["encoder_share"] =
      total_us > 0 ? static_cast<double>(encoder_us) / static_cast<double>(total_us) : 0.0;
  state.counters["segments"] = info.n_segments;
}

// Runs `run(offset)` (TRANSCRIBE_OK on success) on every whole block of the minute, once per iteration:
// "x_realtime" is seconds of audio per second, "us_per_call" the mean call.
template <class Run>
void time_blocks(benchmark::State& state, int32_t block, const Run& run) {
  int64_t calls = 0;
  for (auto _ : state) {
    for (int64_t o = 0; o + block <= kSamples; o += block) {
      if (run(o) != 0) {
        state.SkipWithError("run failed");
        return;
      }
      ++calls;
    }
  }
  const double audio_s = static_cast<double>(kSamples / block * block) / 16000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(audio_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["us_per_call"] =
      benchmark::Counter(static_cast<double>(calls) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// {block in frames, threads}
void BM_SileroVadBlocks(benchmark::State& state) {
  SileroModel& m = shared_model();
  const int32_t block = static_cast<int32_t>(state.range(0)) * kFrame;
  VadSession vs(m.model, static_cast<int32_t>(state.range(1)));
  transcribe_vad_params params{};
  transcribe_vad_params_init(&params);
  time_blocks(state, block, [&](int64_t o) { return transcribe_vad_run(vs.s, m.samples.data() + o, block, &params); });
}

// {block in frames}, one thread.
void BM_SileroVadBlocksKeptGraph(benchmark::State& state) {
  SileroModel& m = shared_model();
  const int32_t frames = static_cast<int32_t>(state.range(0));
  const int32_t block = frames * kFrame;
  VadSession vs(m.model, 1);
  const transcribe::VadOps* ops = m.model->ops->vad_ops;
  std::vector<float> probs(static_cast<size_t>(frames));
  time_blocks(state, block, [&](int64_t o) {
    ops->reset(vs.s);
    return ops->run(vs.s, m.samples.data() + o, frames, probs.data());
  });
}

BENCHMARK(BM_SileroVad)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
// 1 frame (32 ms), 8 frames (256 ms), 31 frames (~1 s) and 64 frames (~2 s) per call.
BENCHMARK(BM_SileroVadBlocks)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({31, 1})
    ->Args({64, 1})
    ->Args({64, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SileroVadBlocksKeptGraph)->Arg(1)->Arg(8)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
