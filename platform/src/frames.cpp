// Frames to and from image files: the two scalers (triangle for captures and frame files, area
// averaging for thumbnails), JPEG through libturbojpeg and the other formats through stb_image.
#include <stb/stb_image.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "vory/platform/capture.h"
#include "vory/platform/screen.h"

namespace vory::platform {
namespace {

// Weights are fixed point with this many fraction bits: a tap sum stays far inside 32 bits
// (255 × 2^14 per channel) and the rounding error stays below half a unit.
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;

// For each target index, the first source index and `stride` weights (unused ones 0) that sum to one.
struct Taps {
  std::vector<int> first;
  std::vector<std::int32_t> weights;
  int stride = 0;
};

Taps normalised(const std::vector<std::vector<double>>& raw, const std::vector<int>& first) {
  Taps t;
  t.first = first;
  for (const auto& r : raw) t.stride = std::max<int>(t.stride, static_cast<int>(r.size()));
  t.weights.assign(raw.size() * static_cast<std::size_t>(t.stride), 0);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    double total = 0;
    for (double w : raw[i]) total += w;
    if (total <= 0) {
      t.weights[i * t.stride] = kWeightOne;
      continue;
    }
    // The rounding remainder goes to the heaviest tap, so every row sums to exactly one.
    std::int32_t sum = 0;
    std::size_t heaviest = 0;
    for (std::size_t k = 0; k < raw[i].size(); ++k) {
      const auto w = static_cast<std::int32_t>(std::lround(raw[i][k] / total * kWeightOne));
      t.weights[i * t.stride + k] = w;
      sum += w;
      if (raw[i][k] > raw[i][heaviest]) heaviest = k;
    }
    t.weights[i * t.stride + heaviest] += kWeightOne - sum;
  }
  return t;
}

// A tent over the source pixel centres, its radius one source pixel times the reduction.
Taps triangle_taps(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double support = std::max(scale, 1.0);
  std::vector<std::vector<double>> raw(dst);
  std::vector<int> first(dst);
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(src, static_cast<int>(std::floor(centre + support + 0.5)));
    first[i] = lo;
    for (int j = lo; j < std::max(hi, lo + 1); ++j) {
      const double x = std::abs((j + 0.5 - centre) / support);
      raw[i].push_back(x < 1.0 ? 1.0 - x : 0.0);
    }
  }
  return normalised(raw, first);
}

// Every source pixel whose centre lies in the target pixel's span counts once (ImageMagick's box).
Taps area_taps(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double support = std::max(0.5 * scale, 0.5);
  std::vector<std::vector<double>> raw(dst);
  std::vector<int> first(dst);
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = static_cast<int>(std::max(centre - support + 0.5, 0.0));
    const int hi = std::max(lo + 1, static_cast<int>(std::min(centre + support + 0.5, static_cast<double>(src))));
    first[i] = lo;
    raw[i].assign(static_cast<std::size_t>(hi - lo), 1.0);
  }
  return normalised(raw, first);
}

inline unsigned char clamp_round(std::int32_t acc) {
  const std::int32_t v = (acc + (kWeightOne >> 1)) >> kWeightBits;
  return static_cast<unsigned char>(std::clamp(v, 0, 255));
}

Frame scale_with(const Frame& f, int width, int height, Taps (*taps)(int, int)) {
  if (f.width <= 0 || f.height <= 0 || width <= 0 || height <= 0 ||
      f.rgba.size() < static_cast<std::size_t>(f.width) * f.height * 4)
    throw CaptureError("bad frame");
  const Taps tx = taps(f.width, width);
  const Taps ty = taps(f.height, height);
  const auto* src = reinterpret_cast<const unsigned char*>(f.rgba.data());

  // Rows first: every source row to the target width.
  std::vector<unsigned char> mid(static_cast<std::size_t>(width) * f.height * 4);
  for (int y = 0; y < f.height; ++y) {
    const unsigned char* row = src + static_cast<std::size_t>(y) * f.width * 4;
    unsigned char* out = mid.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      std::int32_t acc[4] = {0, 0, 0, 0};
      const std::int32_t* w = tx.weights.data() + static_cast<std::size_t>(x) * tx.stride;
      const int first = tx.first[x];
      const int n = std::min(tx.stride, f.width - first);
      const unsigned char* p = row + static_cast<std::size_t>(first) * 4;
      for (int k = 0; k < n; ++k, p += 4) {
        acc[0] += w[k] * p[0];
        acc[1] += w[k] * p[1];
        acc[2] += w[k] * p[2];
        acc[3] += w[k] * p[3];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = clamp_round(acc[c]);
    }
  }

  // Then columns: each target row from the rows its taps name.
  Frame out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  auto* dst = reinterpret_cast<unsigned char*>(out.rgba.data());
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::int32_t> acc(row_bytes);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = ty.weights.data() + static_cast<std::size_t>(y) * ty.stride;
    const int first = ty.first[y];
    const int n = std::min(ty.stride, f.height - first);
    for (int k = 0; k < n; ++k) {
      if (w[k] == 0) continue;
      const unsigned char* row = mid.data() + static_cast<std::size_t>(first + k) * row_bytes;
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += w[k] * row[i];
    }
    unsigned char* o = dst + static_cast<std::size_t>(y) * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) o[i] = clamp_round(acc[i]);
  }
  return out;
}

}  // namespace

std::pair<int, int> frame_fit_width(int width, int height, int max_width) {
  if (max_width <= 0 || width <= max_width) return {width, height};
  const long long h = static_cast<long long>(max_width) * height / width;
  return {max_width, static_cast<int>(std::max<long long>(1, h))};
}

Frame frame_shrink_to_width(Frame frame, int max_width) {
  const auto [w, h] = frame_fit_width(frame.width, frame.height, max_width);
  if (w != frame.width || h != frame.height) return frame_scale_triangle(frame, w, h);
  return frame;
}

Frame frame_scale_triangle(const Frame& frame, int width, int height) {
  return scale_with(frame, width, height, triangle_taps);
}

Frame frame_scale_area(const Frame& frame, int width, int height) {
  return scale_with(frame, width, height, area_taps);
}

std::string frame_to_jpeg(const Frame& frame, int width_bound, int quality) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.rgba.size() / 4 / static_cast<std::size_t>(frame.width) < static_cast<std::size_t>(frame.height))
    throw CaptureError("bad frame buffer");
  Frame scaled;
  const Frame* f = &frame;
  if (width_bound > 0 && frame.width > width_bound) {
    const auto [w, h] = frame_fit_width(frame.width, frame.height, width_bound);
    scaled = frame_scale_triangle(frame, w, h);
    f = &scaled;
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw CaptureError("jpeg: no encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // No progressive or arithmetic flags: baseline Huffman coding, which every reader takes.
  const int rc = tjCompress2(tj.get(), reinterpret_cast<const unsigned char*>(f->rgba.data()), f->width, f->width * 4,
                             f->height, TJPF_RGBA, &out, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  if (rc != 0) {
    const std::string why = tjGetErrorStr2(tj.get());
    tjFree(out);
    throw CaptureError("jpeg: " + why);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

void check_grab_size(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > kGrabMaxSide || height < 1 || height > kGrabMaxSide)
    throw CaptureError("bad display size " + std::to_string(width) + "x" + std::to_string(height));
}

void bgra_to_rgba_opaque(std::string& pixels) {
  auto* p = reinterpret_cast<unsigned char*>(pixels.data());
  const std::size_t n = pixels.size() / 4 * 4;
  // Whole words: one load and store a pixel instead of three byte moves (the 1080p grab's main cost).
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, p + i, 4);
    v = (v & 0x0000FF00u) | ((v & 0x00FF0000u) >> 16) | ((v & 0x000000FFu) << 16) | 0xFF000000u;
    std::memcpy(p + i, &v, 4);
  }
}

Frame image_decode(std::string_view bytes) {
  Frame f;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) throw CaptureError("jpeg: no decoder");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj.get(), data, bytes.size(), &w, &h, &sub, &space) != 0 || w <= 0 || h <= 0)
      throw CaptureError(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
    f.width = w;
    f.height = h;
    f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
    if (tjDecompress2(tj.get(), data, bytes.size(), reinterpret_cast<unsigned char*>(f.rgba.data()), w, w * 4, h,
                      TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(tj.get()) == TJERR_FATAL)
      throw CaptureError(std::string("jpeg: ") + tjGetErrorStr2(tj.get()));
    return f;
  }
  int w = 0, h = 0, n = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                                                     static_cast<int>(bytes.size()), &w, &h, &n, 4),
                                               stbi_image_free);
  if (!px) throw CaptureError(std::string("image: ") + (stbi_failure_reason() ? stbi_failure_reason() : "unreadable"));
  f.width = w;
  f.height = h;
  f.rgba.assign(reinterpret_cast<const char*>(px.get()), static_cast<std::size_t>(w) * h * 4);
  return f;
}

}  // namespace vory::platform
