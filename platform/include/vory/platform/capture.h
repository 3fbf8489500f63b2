#pragma once
// One frame of one window, for reading its text or keeping it as a picture, and the windows that can be
// captured.
//
// Implementations: a scripted fake (fake_capture.h) and X11 (make_x11_window_capture): the window
// manager's client list (the root's children without one), each window's geometry, process (X-Resource,
// else _NET_WM_PID) and EWMH type, and the window's own pixels through Composite's window pixmap, so
// windows over it never show in its frame. Capture is supported while an X display with Composite can be
// opened; a display that goes away is connected to again at the next call.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vory/platform/window_list.h"

namespace vory::platform {

// Top-down pixels without row padding, four bytes each in the order red, green, blue, alpha.
struct Frame {
  int width = 0;
  int height = 0;
  std::string rgba;
};

struct CaptureWindow {
  std::uint64_t handle = 0;
  std::uint32_t pid = 0;  // 0: unknown
  std::string title;
  double width = 0;
  double height = 0;
  std::string process;  // base name of the process image; empty when it cannot be found
  WindowType type = WindowType::normal;
  bool operator==(const CaptureWindow&) const = default;
};

class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // Whether one window can be captured on this system now.
  virtual bool supported() = 0;
  // The visible, not minimised top-level windows in stacking order (bottom first); throws CaptureError
  // when the display cannot be asked.
  virtual std::vector<CaptureWindow> list_windows() = 0;
  // The same, with a list that cannot be read as an empty one; never throws.
  std::vector<CaptureWindow> windows() {
    try {
      return list_windows();
    } catch (const std::exception&) {
      return {};
    }
  }
  // One frame of the window, scaled down (triangle filter) to `max_width` wide, the height in proportion
  // and at least 1, when it is wider; throws CaptureError (a window closed meanwhile included). Waits at
  // most kCaptureLimit for the server.
  virtual Frame capture(std::uint64_t handle, int max_width) = 0;
};

// A server that has not answered a capture by then has a window that cannot be read now.
inline constexpr int kCaptureLimitMs = 2000;
inline constexpr std::string_view kCaptureTimeoutText = "capture: no frame within 2 s";

// `display`: nullopt reads $DISPLAY.
std::shared_ptr<WindowCapture> make_x11_window_capture(std::optional<std::string> display = std::nullopt);

// The size a frame of width × height takes when scaled to at most `max_width` wide.
std::pair<int, int> frame_fit_width(int width, int height, int max_width);

// The frame itself when it is at most `max_width` wide, else scaled (triangle) to that width.
Frame frame_shrink_to_width(Frame frame, int max_width);

// The frame scaled down to width × height (both no larger than the frame's) with a separable triangle
// (tent) filter whose radius is one source pixel times the reduction; rounded and clamped.
Frame frame_scale_triangle(const Frame& frame, int width, int height);
// The same by area averaging: each target pixel is the mean of the source pixels it covers (those whose
// centres lie in its span).
Frame frame_scale_area(const Frame& frame, int width, int height);

// Baseline JPEG bytes of the frame (alpha dropped), scaled with the triangle filter to `width_bound` wide
// (height in proportion, at least 1) when wider; quality on the usual 1–100 scale (above 100 counts as
// 100). Throws CaptureError "bad frame buffer" when the buffer is shorter than width × height × 4.
std::string frame_to_jpeg(const Frame& frame, int width_bound, int quality);

// An image file's bytes (JPEG, PNG, BMP, the format taken from the content) as a frame; throws
// CaptureError with the decoder's reason.
Frame image_decode(std::string_view bytes);

}  // namespace vory::platform
