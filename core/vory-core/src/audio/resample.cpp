#include "audio/resample.h"

#include <cmath>
#include "vory/base/error.h"

namespace vory::core {

Resampler::Resampler(uint32_t from, uint32_t to) : from_rate(from), to_rate(to) {
  if (from == 0 || to == 0) throw vory::Error("resampler rates must be positive");
}

void resampler_process(Resampler& r, std::span<const float> input, std::vector<float>& output) {
  if (input.empty()) return;
  if (r.from_rate == r.to_rate) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  if (!r.primed) {
    r.last = input.front();
    r.primed = true;
  }
  // Recomputed from the integer rates for every block, so no error builds up in the step itself.
  const double step = static_cast<double>(r.from_rate) / static_cast<double>(r.to_rate);
  const double n = static_cast<double>(input.size());
  double pos = r.pos;
  while (pos < n) {
    const double fl = std::floor(pos);
    const size_t i = fl > 0.0 ? static_cast<size_t>(fl) : 0;
    const float prev = i == 0 ? r.last : input[i - 1];
    const float cur = input[i];
    const float frac = static_cast<float>(pos - static_cast<double>(i));
    output.push_back((cur - prev) * frac + prev);
    pos += step;
  }
  r.pos = pos - n;
  r.last = input.back();
}

}  // namespace vory::core
