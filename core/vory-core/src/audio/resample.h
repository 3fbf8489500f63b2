#pragma once
// Linear-interpolation rate conversion of one mono stream, block by block, without a seam between
// blocks. No filtering: downsampling simply skips input samples.

#include <cstdint>
#include <span>
#include <vector>

namespace vory::core {

struct Resampler {
  // Both rates must be positive; a zero rate would make the step 0 and the loop endless.
  Resampler(uint32_t from_rate, uint32_t to_rate);

  double pos = 0.0;  // read position of the next output, in input samples from the next block's start
  uint32_t from_rate;
  uint32_t to_rate;
  float last = 0.0f;  // last input sample of the previous block
  bool primed = false;
};

// Appends the converted samples of `input` to `output` (never clears it).
void resampler_process(Resampler& r, std::span<const float> input, std::vector<float>& output);

}  // namespace vory::core
