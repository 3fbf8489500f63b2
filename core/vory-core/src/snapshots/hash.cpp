#include "snapshots/hash.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace vory::core {

namespace {

// A cell is sampled at no more than this many rows and columns (about 31), so the cost of a hash does
// not grow with the picture.
constexpr std::uint64_t kSampleSpan = 16;

}  // namespace

std::vector<float> grey_grid(const platform::Frame& frame, std::uint32_t columns, std::uint32_t rows) {
  std::vector<float> grid(static_cast<std::size_t>(columns) * rows, 0.0f);
  const std::uint64_t w = frame.width > 0 ? static_cast<std::uint64_t>(frame.width) : 0;
  const std::uint64_t h = frame.height > 0 ? static_cast<std::uint64_t>(frame.height) : 0;
  if (w == 0 || h == 0 || frame.rgba.size() / 4 / w < h) return grid;
  const auto* px = reinterpret_cast<const unsigned char*>(frame.rgba.data());
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t top = h * r / rows;
    const std::uint64_t bottom = std::min(std::max(top + 1, h * (r + 1) / rows), h);
    const std::uint64_t rspan = bottom - top;
    const std::uint64_t rstep = rspan < kSampleSpan ? 1 : rspan / kSampleSpan;
    for (std::uint64_t c = 0; c < columns; ++c) {
      const std::uint64_t left = w * c / columns;
      const std::uint64_t right = std::min(std::max(left + 1, w * (c + 1) / columns), w);
      const std::uint64_t cspan = right - left;
      const std::uint64_t cstep = cspan < kSampleSpan ? 1 : cspan / kSampleSpan;
      float sum = 0.0f;
      std::uint32_t n = 0;
      for (std::uint64_t y = top; y < bottom; y += rstep) {
        const unsigned char* row = px + (y * w) * 4;
        for (std::uint64_t x = left; x < right; x += cstep) {
          const unsigned char* p = row + x * 4;
          sum += (0.299f * p[0] + 0.587f * p[1]) + 0.114f * p[2];
          ++n;
        }
      }
      grid[r * columns + c] = n ? sum / static_cast<float>(n) : 0.0f;
    }
  }
  return grid;
}

std::uint64_t frame_hash64(const platform::Frame& frame) {
  const std::vector<float> g = grey_grid(frame, 9, 8);
  std::uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      if (g[r * 9 + c] > g[r * 9 + c + 1]) hash |= std::uint64_t{1} << (63 - (8 * r + c));
    }
  }
  return hash;
}

Hash256 frame_hash256(const platform::Frame& frame) {
  const std::vector<float> g = grey_grid(frame, 17, 16);
  Hash256 h;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      if (g[r * 17 + c] > g[r * 17 + c + 1]) h.words[r / 4] |= std::uint64_t{1} << ((r % 4) * 16 + c);
    }
  }
  return h;
}

std::uint32_t hamming_distance(const Hash256& a, const Hash256& b) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n += static_cast<std::uint32_t>(std::popcount(a.words[i] ^ b.words[i]));
  return n;
}

std::string hash64_text(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

bool is_slide_like(const std::deque<std::uint32_t>& distances) {
  const std::size_t n = distances.size();
  if (n < 10) return false;
  std::size_t still = 0, jumps = 0;
  for (std::uint32_t d : distances) {
    if (d < 5) ++still;
    if (d >= 20) ++jumps;
  }
  const std::size_t middle = n - still - jumps;
  return 10 * still >= 7 * n && jumps >= 1 && 5 * middle <= n;
}

}  // namespace vory::core
