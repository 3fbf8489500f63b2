// What the speech benchmarks share: speech-like input and a log that keeps the tables readable.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace transcribe_bench {

// Speech-like bursts over low noise, so probabilities, segments and emissions are not all of one kind:
// 3 s of a wavering tone, then 1.5 s of noise alone, repeated.
inline std::vector<float> bursts_over_noise(int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  uint32_t s = 12345;
  for (int64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = 0.01f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    const float t = static_cast<float>(i) / 16000.0f;
    const bool burst = (i / 24000) % 3 != 2;
    const float voice = burst ? 0.3f * std::sin(6.2831853f * (180.0f + 40.0f * std::sin(3.0f * t)) * t) : 0.0f;
    out[static_cast<size_t>(i)] = voice + noise;
  }
  return out;
}

// Warnings and errors only: the per-run scheduler notes would drown the tables.
inline void quiet_log(int level, const char* text, void*) {
  if (level == 2 || level == 3) std::fprintf(stderr, "%s\n", text);
}

}  // namespace transcribe_bench
