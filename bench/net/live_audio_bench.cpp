// One second of 16 kHz mono audio for each of the two sources, in the 100 ms chunks the timeline pump
// offers, through the voice gate and the audio message (every chunk voiced, the costliest case). The
// "core_percent" counter is the share of one core this path takes in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gemini_live.h"

namespace {

using vory::core::LiveChunk;

std::vector<LiveChunk> one_second(std::uint64_t start) {
  std::vector<LiveChunk> chunks;
  for (int c = 0; c < 10; ++c) {
    LiveChunk ch;
    ch.start = start + static_cast<std::uint64_t>(c) * 1600;
    ch.samples.resize(1600);
    for (std::size_t i = 0; i < ch.samples.size(); ++i) {
      ch.samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(ch.start + i)));
    }
    chunks.push_back(std::move(ch));
  }
  return chunks;
}

void BM_LiveAudioPathTwoSources(benchmark::State& state) {
  const auto mic = one_second(0), system = one_second(0);
  vory::core::LiveSessionState mic_state, system_state;
  const auto now = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto* chunks : {&mic, &system}) {
      auto& st = chunks == &mic ? mic_state : system_state;
      for (const LiveChunk& ch : *chunks) {
        if (vory::core::live_voice_gate(st, ch, now) == vory::core::GateAction::SendAudio) {
          const std::string msg = vory::core::live_audio_message(ch.samples.data(), ch.samples.size());
          bytes += msg.size();
          benchmark::DoNotOptimize(msg.data());
        }
      }
    }
    // Keep the time maps from growing across iterations, as a session's rotation does.
    mic_state.time_map.clear();
    system_state.time_map.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Each iteration is one second of audio: its time over one second is the share of a core.
  // (seconds of run time) * 100 / (seconds of audio): the rate of iterations/100, inverted.
  state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveAudioPathTwoSources)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
