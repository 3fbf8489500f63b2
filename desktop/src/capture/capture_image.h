#pragma once
// The screen grab as an RGBA frame, and images as the bounded JPEG data URLs the capture pages show.
// Blocking; callers run them on the async runtime's blocking pool.

#include <cstdint>
#include <string>
#include <utility>

#include "vory/platform/capture.h"
#include "vory/platform/screen.h"

namespace vory::desktop {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// The rectangle of the desktop as opaque RGBA, rows top-down. Throws platform::CaptureError: the screen
// layer's text ("bad display size {w}x{h}" among them), or "frame size mismatch" for a short buffer.
platform::Frame capture_grab(platform::Screen& screen, std::int32_t x, std::int32_t y, std::uint32_t width,
                             std::uint32_t height);

// The size an image takes when it must fit max_side on both sides: unchanged when it fits, else both
// sides times the smaller ratio, rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> capture_fit_max_side(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t max_side);

// "data:image/jpeg;base64," and the standard Base64 of a baseline JPEG of the image (alpha dropped),
// shrunk by area averaging to fit max_side; empty when it cannot be encoded.
std::string capture_downscale_jpeg(const platform::Frame& image, std::uint32_t max_side, int quality);

// 8-bit RGBA PNG of the frame, the encoder's defaults; throws vory::Error.
std::string capture_png_encode(const platform::Frame& frame);

}  // namespace vory::desktop
