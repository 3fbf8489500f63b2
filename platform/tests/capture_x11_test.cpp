// Window capture against a real X server (Xvfb, no window manager): the test maps a window of its own,
// paints two colours into it, names it in the root's client list and captures it through the layer.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vory/platform/capture.h"
#include "vory/platform/windows.h"
#include "x11_image.h"

namespace vory::platform {
namespace {

struct TestWindow {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = 0;

  TestWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height) {
    w = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const std::string title = "Zoom Meeting - Ana is sharing";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, w);
    sync();
    // Left half red, right half blue, as the server's 32-bit pixels (blue, green, red, unused).
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, 0, nullptr);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    for (int i = 0; i < width; ++i) {
      const bool left = i < width / 2;
      row[i * 4 + 0] = left ? 0 : 255;
      row[i * 4 + 2] = left ? 255 : 0;
    }
    for (int line = 0; line < height; ++line)
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, width, 1, 0, static_cast<std::int16_t>(line), 0,
                    screen->root_depth, static_cast<std::uint32_t>(row.size()), row.data());
    sync();
  }
  ~TestWindow() { xcb_disconnect(c); }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void list_as_client() {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 25, "_NET_CLIENT_LIST_STACKING"), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, r->atom, XCB_ATOM_WINDOW, 32, 1, &w);
    std::free(r);
    sync();
  }
  xcb_atom_t atom(const std::string& name) {
    auto* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  void set_types(const std::vector<std::string>& names) {
    std::vector<xcb_atom_t> atoms;
    for (const std::string& n : names) atoms.push_back(atom(n));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    sync();
  }
};

const unsigned char* pixel(const Frame& f, int x, int y) {
  return reinterpret_cast<const unsigned char*>(f.rgba.data()) + (static_cast<std::size_t>(y) * f.width + x) * 4;
}

TEST(CaptureX11, ListsScalesAndKeepsTheColours) {
  TestWindow tw(10, 10, 1600, 900);
  tw.list_as_client();
  auto capture = make_x11_window_capture();
  ASSERT_TRUE(capture->supported());
  const std::vector<CaptureWindow> windows = capture->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].handle, tw.w);
  EXPECT_EQ(windows[0].title, "Zoom Meeting - Ana is sharing");
  EXPECT_EQ(windows[0].width, 1600);
  EXPECT_EQ(windows[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(windows[0].process, process_image_name(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(windows[0].type, WindowType::normal);
  // A vendor type the layer does not know falls through to the standard one listed after it.
  tw.set_types({"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_NET_WM_WINDOW_TYPE_POPUP_MENU"});
  EXPECT_EQ(capture->windows().at(0).type, WindowType::popup_menu);

  const Frame f = capture->capture(tw.w, 1280);
  ASSERT_EQ(f.width, 1280);
  ASSERT_EQ(f.height, 720);
  const unsigned char* left = pixel(f, 100, 300);
  const unsigned char* right = pixel(f, 1200, 300);
  EXPECT_GT(left[0], 240);
  EXPECT_LT(left[2], 15);
  EXPECT_GT(right[2], 240);
  EXPECT_LT(right[0], 15);
  EXPECT_EQ(left[3], 255);
}

TEST(CaptureX11, ReadsOnlyTheOnScreenPartAndFailsForAGoneWindow) {
  TestWindow tw(-200, 0, 800, 400);
  auto capture = make_x11_window_capture();
  const Frame f = capture->capture(tw.w, 4000);
  EXPECT_EQ(f.width, 600);
  EXPECT_EQ(f.height, 400);
  EXPECT_THROW(capture->capture(0x7ffffff, 1280), CaptureError);
}

// The shared-memory path must really serve the pixels: a server that refuses it falls back to the
// socket without a word, which is twenty times slower for a whole screen.
TEST(CaptureX11, SharedMemoryReadsServeThePixelsAndKeepTheirSegment) {
  TestWindow tw(0, 0, 640, 360);
  x11::Connection c(std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string small;
  ASSERT_TRUE(x11::read_image_shm(c, tw.w, {0, 0, 320, 100}, deadline, small));
  ASSERT_EQ(small.size(), 320u * 100 * 4);
  const auto* px = reinterpret_cast<const unsigned char*>(small.data());
  EXPECT_EQ(px[2], 255);  // red, in the server's blue-green-red order
  EXPECT_EQ(px[0], 0);
  const x11::ShmSegment* kept = c.shm.get();
  ASSERT_NE(kept, nullptr);

  std::string whole;
  ASSERT_TRUE(x11::read_image_shm(c, tw.w, {0, 0, 640, 360}, deadline, whole));
  EXPECT_NE(c.shm.get(), nullptr);
  px = reinterpret_cast<const unsigned char*>(whole.data()) + 639 * 4;
  EXPECT_EQ(px[0], 255);  // blue at the right edge
  EXPECT_EQ(px[2], 0);
  EXPECT_EQ(whole, x11::read_image(c, tw.w, {0, 0, 640, 360}, deadline, false));

  std::string again;
  const x11::ShmSegment* big = c.shm.get();
  ASSERT_TRUE(x11::read_image_shm(c, tw.w, {10, 10, 100, 100}, deadline, again));
  EXPECT_EQ(c.shm.get(), big);  // a smaller read reuses the larger segment
}

}  // namespace
}  // namespace vory::platform
