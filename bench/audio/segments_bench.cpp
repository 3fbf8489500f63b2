// Turns 10 minutes of stereo 48 kHz audio into segments on one core and reports the speed against real
// time; runs `opusenc --bitrate 64` on the same audio (as a WAV file) for comparison.
//
//   vory_audio_bench [--benchmark_filter=...]
// Counters: x_realtime (audio seconds per wall second), and for opusenc the same figure of the tool.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "audio/segments.h"

namespace {

namespace fs = std::filesystem;
using vory::core::kFrameSamples;

constexpr double kSeconds = 600.0;
constexpr size_t kSamples = static_cast<size_t>(kSeconds * 48000);

// Speech-like material: two tone mixtures with noise and a slow envelope, different on each side.
struct Input {
  std::vector<float> mic, sys;
  Input() : mic(kSamples), sys(kSamples) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t i = 0; i < kSamples; ++i) {
      const double t = static_cast<double>(i) / 48000.0;
      const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
      mic[i] = static_cast<float>(env * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1800 * t))) +
               noise(rng);
      sys[i] =
          static_cast<float>((1 - env) * (0.3 * std::sin(2 * M_PI * 330 * t) + 0.1 * std::sin(2 * M_PI * 2600 * t))) +
          noise(rng);
    }
  }
};

const Input& input() {
  static const Input in;
  return in;
}

fs::path temp_dir() {
  char tmpl[] = "/tmp/vory-audio-bench-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

void BM_SegmentWriter10Minutes(benchmark::State& state) {
  const Input& in = input();
  const fs::path dir = temp_dir();
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto w = vory::core::segments_open_encoder(dir, 0);
    for (size_t at = 0; at + kFrameSamples <= kSamples; at += kFrameSamples) {
      for (const auto& info : vory::core::segments_write_frame(*w, at, std::span(in.mic.data() + at, kFrameSamples),
                                                               std::span(in.sys.data() + at, kFrameSamples)))
        bytes += info.bytes;
    }
    for (const auto& info : vory::core::segments_finish(*w)) bytes += info.bytes;
  }
  const double per_iter = state.iterations() > 0 ? kSeconds : 0;
  state.counters["x_realtime"] =
      benchmark::Counter(per_iter * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_10min"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_SegmentWriter10Minutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same audio through opus-tools' encoder, one process at a time, timed from outside.
void BM_Opusenc10Minutes(benchmark::State& state) {
  const Input& in = input();
  const fs::path dir = temp_dir();
  const fs::path wav = dir / "in.wav";
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    if (!f) {
      state.SkipWithError("cannot write the WAV input");
      return;
    }
    std::vector<float> inter(kSamples * 2);
    for (size_t i = 0; i < kSamples; ++i) {
      inter[2 * i] = in.mic[i];
      inter[2 * i + 1] = in.sys[i];
    }
    sf_writef_float(f, inter.data(), static_cast<sf_count_t>(kSamples));
    sf_close(f);
  }
  const std::string cmd = fmt::format("taskset -c 0 opusenc --quiet --bitrate 64 '{}' '{}' >/dev/null 2>&1",
                                      wav.string(), (dir / "out.opus").string());
  // opusenc notes the float WAV's extra chunks on stderr; only its exit status matters here.
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("opusenc failed (is opus-tools installed?)");
      break;
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  state.counters["bytes_per_10min"] = static_cast<double>(fs::file_size(dir / "out.opus", ec));
  fs::remove_all(dir);
}
BENCHMARK(BM_Opusenc10Minutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
