// The idle time of a real X server (Xvfb): input made through XTEST resets it.
#include <gtest/gtest.h>

#include "vory/platform/idle.h"

// Xlib's macros (None, Bool) clash with GoogleTest's names; it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vory::platform {
namespace {

TEST(XcbIdleMonitorX11, InputResetsTheIdleTime) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto monitor = make_idle_monitor();
  XTestFakeMotionEvent(display, 0, 10, 10, CurrentTime);
  XTestFakeMotionEvent(display, 0, 20, 20, CurrentTime);
  XSync(display, False);
  const std::optional<std::chrono::milliseconds> idle = monitor->idle_time();
  ASSERT_TRUE(idle);
  EXPECT_LT(idle->count(), 5000);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace vory::platform
