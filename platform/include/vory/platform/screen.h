#pragma once
// The screen itself: the monitors with their places on the virtual desktop, the pointer, a rectangle of
// the desktop as pixels, and one window's own pixels for a picture of just that window.
//
// Implementations: a scripted fake (fake_screen.h), which also serves a PNG file as a one-monitor desktop
// (make_fixture_screen), and X11 (make_x11_screen): RandR's monitors, QueryPointer, the root window read
// through MIT-SHM (GetImage without it) and a window's own contents through Composite's window pixmap.
// make_screen_from_environment picks the fixture named by VORY_SCREEN_FIXTURE, else X11.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vory/platform/capture.h"

namespace vory::platform {

// Physical pixels of the virtual desktop.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct PointerPosition {
  double x = 0;
  double y = 0;
};

// Top-down rows without padding, four bytes a pixel in the order blue, green, red, unused.
struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string bgra;
};

inline constexpr std::uint32_t kGrabMaxSide = 16384;

// Thread-safe. Errors are CaptureError with the reason in words.
class Screen {
 public:
  virtual ~Screen() = default;
  // In the window system's order; empty when they cannot be listed.
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<PointerPosition> pointer() = 0;
  // The rectangle (physical pixels of the virtual desktop); width and height from 1 to kGrabMaxSide, else
  // "bad display size {width}x{height}" before anything is asked of the window system.
  virtual ScreenImage grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) = 0;
  // Whether one window's own pixels can be read (on X11: the Composite extension is present).
  virtual bool window_capture_supported() = 0;
  // The window's own pixels as opaque RGBA, scaled down (triangle filter) to `max_width` wide with the
  // height in proportion (at least 1) when it is wider.
  virtual Frame capture_window(std::uint64_t handle, int max_width) = 0;
};

// Throws the "bad display size" error for a size outside 1..kGrabMaxSide.
void check_grab_size(std::uint32_t width, std::uint32_t height);
// Swaps blue and red of every pixel and makes it opaque, in place: the server's order to RGBA.
void bgra_to_rgba_opaque(std::string& pixels);

// `display`: nullopt reads $DISPLAY. `use_shm` false reads through the socket only (for comparisons).
std::shared_ptr<Screen> make_x11_screen(std::optional<std::string> display = std::nullopt, bool use_shm = true);
// The picture of a PNG (or any image file image_decode reads) as one monitor at (0, 0), scale 1; throws
// CaptureError when the file cannot be read or decoded.
std::shared_ptr<Screen> make_fixture_screen(const std::filesystem::path& image);
// VORY_SCREEN_FIXTURE's picture when it is set, else the X display (which may be absent: then there are
// no monitors and every grab fails).
std::shared_ptr<Screen> make_screen_from_environment();

}  // namespace vory::platform
