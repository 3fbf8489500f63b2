#pragma once
// One frame of one window, for reading its text, and the windows that can be captured.
//
// Implementations: a scripted fake (fake_capture.h) and X11 (make_x11_window_capture): the window
// manager's client list, each window's geometry and process (X-Resource, else _NET_WM_PID), and the
// window's pixels through GetImage. Capture is supported while an X display can be opened; a display
// that goes away is connected to again at the next call.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vory::platform {

// Top-down pixels, four bytes each in the order blue, green, red, alpha.
struct Frame {
  int width = 0;
  int height = 0;
  std::string bgra;
};

struct CaptureWindow {
  std::uint64_t handle = 0;
  std::uint32_t pid = 0;  // 0: unknown
  std::string title;
  double width = 0;
  double height = 0;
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
  // The visible, not minimised top-level windows in stacking order (bottom first); never throws.
  virtual std::vector<CaptureWindow> windows() = 0;
  // One frame of the window, scaled down to fit `bound` × `bound` when larger; throws CaptureError (a
  // window closed meanwhile included).
  virtual Frame capture(std::uint64_t handle, int bound) = 0;
};

// `display`: nullopt reads $DISPLAY.
std::shared_ptr<WindowCapture> make_x11_window_capture(std::optional<std::string> display = std::nullopt);

// The frame scaled to width × height (both no larger than the frame's) by averaging.
Frame frame_scale_down(const Frame& frame, int width, int height);

// JPEG bytes of the frame, scaled to `width_bound` wide (height in proportion, at least 1) when wider;
// throws CaptureError "bad frame buffer" when the buffer is shorter than width × height × 4.
std::string frame_to_jpeg(const Frame& frame, int width_bound, int quality);

}  // namespace vory::platform
