// Mel front end throughput: 60 s of 16 kHz audio with 25 ms windows, 10 ms hops and 80 or 128 bands.
// The counter "x_realtime" is seconds of audio per second of compute; the target is at least 300 on
// one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "mel.h"

namespace {

std::vector<float> audio(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    v[static_cast<size_t>(i)] = 0.4f * std::sin(0.031f * static_cast<float>(i)) + 0.05f * std::sin(1.7f * i);
  }
  return v;
}

void BM_Mel(benchmark::State& state) {
  transcribe::MelFrontendConfig cfg;
  cfg.num_mels = static_cast<int32_t>(state.range(0));
  cfg.n_fft = static_cast<int32_t>(state.range(1));
  cfg.win_length = 400;
  cfg.hop_length = 160;
  const int32_t threads = static_cast<int32_t>(state.range(2));
  transcribe::MelFrontend fe;
  transcribe::mel_frontend_setup(fe, cfg);
  const int64_t n = 16000 * 60;
  const std::vector<float> x = audio(n);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  for (auto _ : state) {
    if (fe.compute(x.data(), n, out, mels, frames, threads) != 0) state.SkipWithError("compute failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// {bands, n_fft, threads}: n_fft 512 takes the radix-2 path, 400 the mixed-radix table path.
BENCHMARK(BM_Mel)
    ->Args({80, 512, 1})
    ->Args({128, 512, 1})
    ->Args({80, 400, 1})
    ->Args({128, 400, 1})
    ->Args({128, 512, 2})
    ->Args({128, 512, 4})
    ->Args({128, 400, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
