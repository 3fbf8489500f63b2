// Frames to JPEG through libturbojpeg, and the box filter that scales frames down.
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "vory/platform/capture.h"

namespace vory::platform {

// Scales down by averaging the source pixels each target pixel covers.
Frame frame_scale_down(const Frame& f, int width, int height) {
  Frame out;
  out.width = width;
  out.height = height;
  out.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  const auto* src = reinterpret_cast<const unsigned char*>(f.bgra.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.bgra.data());
  for (int y = 0; y < height; ++y) {
    const int y0 = static_cast<int>(static_cast<long long>(y) * f.height / height);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * f.height / height));
    for (int x = 0; x < width; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * f.width / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * f.width / width));
      unsigned sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const unsigned char* row = src + (static_cast<std::size_t>(sy) * f.width + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, row += 4) {
          for (int k = 0; k < 4; ++k) sum[k] += row[k];
        }
      }
      const unsigned n = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      unsigned char* d = dst + (static_cast<std::size_t>(y) * width + x) * 4;
      for (int k = 0; k < 4; ++k) d[k] = static_cast<unsigned char>(sum[k] / n);
    }
  }
  return out;
}

std::string frame_to_jpeg(const Frame& frame, int width_bound, int quality) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.bgra.size() < static_cast<std::size_t>(frame.width) * frame.height * 4)
    throw CaptureError("bad frame buffer");
  Frame scaled;
  const Frame* f = &frame;
  if (width_bound > 0 && frame.width > width_bound) {
    const int h = std::max(1, static_cast<int>(static_cast<long long>(frame.height) * width_bound / frame.width));
    scaled = frame_scale_down(frame, width_bound, h);
    f = &scaled;
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) throw CaptureError("jpeg: no encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), reinterpret_cast<const unsigned char*>(f->bgra.data()), f->width, f->width * 4,
                             f->height, TJPF_BGRA, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  if (rc != 0) {
    const std::string why = tjGetErrorStr2(tj.get());
    tjFree(out);
    throw CaptureError("jpeg: " + why);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace vory::platform
