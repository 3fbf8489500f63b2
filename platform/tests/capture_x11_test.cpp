// Window capture against a real X server (Xvfb, no window manager; the suite runs on a 24-bit and on a
// 16-bit display): the test maps windows of its own, with two colours or one, and captures them through
// the layer.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <cstring>
#include <string>
#include <vector>

#include "vory/platform/capture.h"
#include "vory/platform/screen.h"
#include "vory/platform/window_list.h"
#include "x11_image.h"

namespace vory::platform {
namespace {

// A pixel value of the root visual for 8-bit red, green and blue, on a display of any depth.
std::uint32_t pixel_value(const xcb_visualtype_t& v, unsigned r, unsigned g, unsigned b) {
  auto place = [](unsigned c8, std::uint32_t mask) {
    if (mask == 0) return 0u;
    const int shift = __builtin_ctz(mask);
    const std::uint32_t max = mask >> shift;
    return ((c8 * max + 127) / 255) << shift;
  };
  return place(r, v.red_mask) | place(g, v.green_mask) | place(b, v.blue_mask);
}

const xcb_visualtype_t& root_visual(xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) return *v.data;
  std::abort();
}

// A window whose picture is its background: the server itself draws every part that becomes visible,
// as a client answering Expose would. The left half is red and the right half blue, or all `solid`.
struct TestWindow {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = 0;
  bool listed = false;

  TestWindow(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
             std::optional<std::uint32_t> solid = std::nullopt) {
    const xcb_visualtype_t& v = root_visual(screen);
    const xcb_pixmap_t picture = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, picture, screen->root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, picture, 0, nullptr);
    auto fill = [&](std::uint32_t value, std::int16_t at, std::uint16_t span) {
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &value);
      const xcb_rectangle_t r{at, 0, span, height};
      xcb_poly_fill_rectangle(c, picture, gc, 1, &r);
    };
    if (solid) {
      fill(*solid, 0, width);
    } else {
      fill(pixel_value(v, 255, 0, 0), 0, static_cast<std::uint16_t>(width / 2));
      fill(pixel_value(v, 0, 0, 255), static_cast<std::int16_t>(width / 2),
           static_cast<std::uint16_t>(width - width / 2));
    }
    w = xcb_generate_id(c);
    const std::uint32_t values[] = {picture, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_free_pixmap(c, picture);
    const std::string title = "Zoom Meeting - Ana is sharing";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, w);
    sync();
  }
  ~TestWindow() {
    if (listed) xcb_delete_property(c, screen->root, atom("_NET_CLIENT_LIST_STACKING"));
    sync();
    xcb_disconnect(c);
  }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void list_as_client() {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 32,
                        1, &w);
    listed = true;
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

// The frame is the window's own picture: parts off the screen and parts under another window are there
// as the window draws them, and nothing of the window over it (which may show another document) is.
TEST(CaptureX11, CapturesTheWindowItselfWhereItIsCoveredOrOffTheScreen) {
  TestWindow tw(-200, 100, 800, 400);
  TestWindow cover(100, 150, 300, 200, pixel_value(root_visual(tw.screen), 0, 255, 0));
  auto capture = make_x11_window_capture();
  ASSERT_TRUE(capture->supported());
  const Frame f = capture->capture(tw.w, 4000);
  ASSERT_EQ(f.width, 800);
  ASSERT_EQ(f.height, 400);
  for (const auto& [x, y, red] : {std::tuple{10, 10, true}, std::tuple{350, 150, true}, std::tuple{450, 150, false},
                                  std::tuple{790, 390, false}}) {
    const unsigned char* p = pixel(f, x, y);
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_LT(p[1], 15);  // never the green of the window over it
    EXPECT_GT(red ? p[0] : p[2], 240);
    EXPECT_LT(red ? p[2] : p[0], 15);
  }
  // The second frame reads the copy the server keeps current.
  EXPECT_EQ(capture->capture(tw.w, 4000).rgba, f.rgba);
  EXPECT_THROW(capture->capture(0x7ffffff, 1280), CaptureError);
}

// Without a window manager there is no client list: the root's children are the top-level windows, as
// they are for meeting detection.
TEST(CaptureX11, ListsTheRootsChildrenWithoutAWindowManager) {
  TestWindow tw(0, 0, 320, 200);
  auto capture = make_x11_window_capture();
  const std::vector<CaptureWindow> windows = capture->windows();
  auto it = std::find_if(windows.begin(), windows.end(), [&](const CaptureWindow& w) { return w.handle == tw.w; });
  ASSERT_NE(it, windows.end());
  EXPECT_EQ(it->title, "Zoom Meeting - Ana is sharing");
  EXPECT_EQ(it->width, 320);
  const Frame f = capture->capture(tw.w, 1280);
  EXPECT_GT(pixel(f, 10, 10)[0], 240);
}

// Window capture is supported exactly where the screen can give a window's own picture, for the snapshot
// side and for the screen recording's check alike (the suite also runs on a server without Composite).
TEST(CaptureX11, OneSupportCheckForEveryCaller) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto* ext = xcb_query_extension_reply(c, xcb_query_extension(c, 9, "Composite"), nullptr);
  const bool composite = ext != nullptr && ext->present;
  std::free(ext);
  xcb_disconnect(c);
  EXPECT_EQ(make_x11_window_capture()->supported(), composite);
  EXPECT_EQ(make_x11_screen()->window_capture_supported(), composite);
  if (!composite) {
    TestWindow tw(0, 0, 64, 64);
    EXPECT_THROW(make_x11_window_capture()->capture(tw.w, 1280), CaptureError);
  }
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
