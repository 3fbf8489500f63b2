// The pictures' fingerprints: a small grey grid of a frame, two difference hashes over it (64 bits, kept
// with every frame; 256 bits, for every comparison), their distance, and whether a run of distances
// looks like a slide presentation (long still stretches broken by jumps). Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vory/platform/capture.h"

namespace vory::core {

struct Hash256 {
  std::array<std::uint64_t, 4> words{};
  bool operator==(const Hash256&) const = default;
};

// columns × rows mean luminances, row-major from the top; all 0 for an empty frame.
std::vector<float> grey_grid(const platform::Frame& frame, std::uint32_t columns, std::uint32_t rows);
std::uint64_t frame_hash64(const platform::Frame& frame);
Hash256 frame_hash256(const platform::Frame& frame);
std::uint32_t hamming_distance(const Hash256& a, const Hash256& b);
// 16 lower-case hexadecimal digits.
std::string hash64_text(std::uint64_t hash);
bool is_slide_like(const std::deque<std::uint32_t>& distances);

}  // namespace vory::core
