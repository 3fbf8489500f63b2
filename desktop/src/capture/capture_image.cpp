#include "capture/capture_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vory/base/base64.h"
#include "clips/clip_image.h"
#include "meetings/notes.h"

namespace vory::desktop {
namespace {

core::Picture as_picture(const platform::Frame& f) {
  core::Picture p;
  p.width = static_cast<std::uint32_t>(f.width);
  p.height = static_cast<std::uint32_t>(f.height);
  p.channels = 4;
  p.depth = 8;
  p.data.assign(f.rgba.begin(), f.rgba.end());
  return p;
}

}  // namespace

platform::Frame capture_grab(platform::Screen& screen, std::int32_t x, std::int32_t y, std::uint32_t width,
                             std::uint32_t height) {
  platform::ScreenImage img = screen.grab(x, y, width, height);
  if (img.width != width || img.height != height || img.bgra.size() < static_cast<std::size_t>(width) * height * 4)
    throw platform::CaptureError("frame size mismatch");
  platform::bgra_to_rgba_opaque(img.bgra);
  platform::Frame f;
  f.width = static_cast<int>(width);
  f.height = static_cast<int>(height);
  f.rgba = std::move(img.bgra);
  f.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  return f;
}

std::pair<std::uint32_t, std::uint32_t> capture_fit_max_side(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  const double ratio = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(width), side(height)};
}

std::string capture_downscale_jpeg(const platform::Frame& image, std::uint32_t max_side, int quality) {
  if (image.width <= 0 || image.height <= 0) return {};
  try {
    const auto [w, h] = capture_fit_max_side(static_cast<std::uint32_t>(image.width),
                                             static_cast<std::uint32_t>(image.height), max_side);
    std::string jpeg;
    if (w == static_cast<std::uint32_t>(image.width) && h == static_cast<std::uint32_t>(image.height)) {
      jpeg = platform::frame_to_jpeg(image, 0, quality);
    } else {
      core::Picture small = core::resize_box(as_picture(image), w, h);
      platform::Frame f;
      f.width = static_cast<int>(small.width);
      f.height = static_cast<int>(small.height);
      f.rgba.assign(small.data.begin(), small.data.end());
      jpeg = platform::frame_to_jpeg(f, 0, quality);
    }
    return std::string(kJpegDataUrlPrefix) + base64::encode(jpeg);
  } catch (const std::exception&) {
    return {};
  }
}

std::string capture_png_encode(const platform::Frame& frame) { return core::png_encode(as_picture(frame)); }

}  // namespace vory::desktop
