#include "x11_windows.h"

#include <xcb/composite.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "vory/platform/screen.h"

namespace vory::platform::x11 {
namespace {

// Each redirected window holds an off-screen copy of its size in the server; a few cover the meeting
// window, the frontmost window and a bug report's window at once.
constexpr std::size_t kKeptRedirections = 4;
// A window redirected just now holds what the screen showed there, covering windows included, until
// its client has drawn the parts that were hidden; the server asks it to at once.
constexpr std::chrono::milliseconds kFirstPaint{150};

std::vector<xcb_window_t> window_ids(const Connection::Property& p) {
  if (p.format != 32 || p.type != XCB_ATOM_WINDOW) return {};
  std::vector<xcb_window_t> out(p.bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), p.bytes.data(), out.size() * 4);  // data() may be null when empty
  return out;
}

const xcb_visualtype_t* visual_of(Connection& c, xcb_visualid_t id) {
  for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c.get())); s.rem > 0; xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == id) return v.data;
      }
    }
  }
  return nullptr;
}

const xcb_format_t* pixmap_format(Connection& c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data;
  }
  return nullptr;
}

// One colour channel of a pixel value, widened or narrowed to 8 bits.
unsigned channel(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t v = (value & mask) >> shift;
  if (bits >= 8) return v >> (bits - 8);
  const std::uint32_t max = (1u << bits) - 1;
  return (v * 255 + max / 2) / max;
}

void discard(Connection& c, xcb_void_cookie_t cookie) { xcb_discard_reply(c.get(), cookie.sequence); }

void unredirect(Connection& c, xcb_window_t w) {
  discard(c, xcb_composite_unredirect_window_checked(c.get(), w, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
}

// Redirects the window unless it is already; true when it was not (its copy is new).
bool keep_redirected(Connection& c, xcb_window_t w) {
  auto& kept = c.redirected;
  if (auto it = std::find(kept.begin(), kept.end(), w); it != kept.end()) {
    kept.erase(it);
    kept.push_back(w);
    return false;
  }
  // Automatic redirection keeps the window on the screen as before; a compositor that redirected it
  // already is not disturbed (the server counts redirections per client).
  discard(c, xcb_composite_redirect_window_checked(c.get(), w, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  kept.push_back(w);
  while (kept.size() > kKeptRedirections) {
    unredirect(c, kept.front());
    kept.pop_front();
  }
  return true;
}

void forget(Connection& c, xcb_window_t w) {
  auto& kept = c.redirected;
  if (auto it = std::find(kept.begin(), kept.end(), w); it != kept.end()) {
    kept.erase(it);
    unredirect(c, w);
  }
}

// Server pixels of any true-colour visual to RGBA.
std::string convert(const std::uint8_t* data, std::size_t stride, int x0, int y0, int width, int height, int bpp,
                    bool msb_first, const xcb_visualtype_t& v) {
  std::string out(static_cast<std::size_t>(width) * height * 4, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const int bytes = bpp / 8;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = data + static_cast<std::size_t>(y + y0) * stride + static_cast<std::size_t>(x0) * bytes;
    for (int x = 0; x < width; ++x, o += 4) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
      std::uint32_t value = 0;
      for (int b = 0; b < bytes; ++b) {
        const int at = msb_first ? b : bytes - 1 - b;
        value = (value << 8) | p[at];
      }
      o[0] = static_cast<unsigned char>(channel(value, v.red_mask));
      o[1] = static_cast<unsigned char>(channel(value, v.green_mask));
      o[2] = static_cast<unsigned char>(channel(value, v.blue_mask));
      o[3] = 255;
    }
  }
  return out;
}

}  // namespace

std::vector<xcb_window_t> top_level_windows(Connection& c) {
  for (const char* name : kClientLists) {
    if (auto p = c.property(c.root(), c.atom(name))) {
      std::vector<xcb_window_t> ids = window_ids(*p);
      if (!ids.empty()) return ids;
    }
  }
  std::vector<xcb_window_t> out;
  auto* tree = xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr);
  if (tree == nullptr) throw CaptureError("the X server did not list its windows");
  const xcb_window_t* children = xcb_query_tree_children(tree);
  out.assign(children, children + xcb_query_tree_children_length(tree));
  std::free(tree);
  return out;
}

bool window_capture_supported(Connection& c) {
  if (c.named_pixmaps) return *c.named_pixmaps;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_composite_id);
  if (ext == nullptr || !ext->present) return *(c.named_pixmaps = false);
  auto* ver = xcb_composite_query_version_reply(c.get(), xcb_composite_query_version(c.get(), 0, 4), nullptr);
  // No answer is no proof either way: ask again next time.
  if (ver == nullptr) return false;
  c.named_pixmaps = ver->major_version > 0 || ver->minor_version >= 2;
  std::free(ver);
  return *c.named_pixmaps;
}

Frame window_frame(Connection& c, xcb_window_t w, Deadline deadline) {
  if (!window_capture_supported(c)) throw CaptureError("the X server has no Composite extension");
  auto* geo = wait_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c.get(), w).sequence, deadline);
  if (geo == nullptr) {
    forget(c, w);
    throw CaptureError("the window is gone");
  }
  const int width = geo->width, height = geo->height, border = geo->border_width;
  const std::uint8_t depth = geo->depth;
  std::free(geo);
  if (width <= 0 || height <= 0) throw CaptureError("the window has no size");
  auto* attrs =
      wait_reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c.get(), w).sequence, deadline);
  if (attrs == nullptr) {
    forget(c, w);
    throw CaptureError("the window is gone");
  }
  const xcb_visualid_t visual_id = attrs->visual;
  std::free(attrs);
  const xcb_visualtype_t* visual = visual_of(c, visual_id);
  const xcb_format_t* format = pixmap_format(c, depth);
  if (visual == nullptr || format == nullptr ||
      (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) ||
      (format->bits_per_pixel != 8 && format->bits_per_pixel != 16 && format->bits_per_pixel != 24 &&
       format->bits_per_pixel != 32))
    throw CaptureError("unsupported pixel format");

  const bool fresh = keep_redirected(c, w);
  const xcb_pixmap_t pixmap = xcb_generate_id(c.get());
  xcb_generic_error_t* err = xcb_request_check(c.get(), xcb_composite_name_window_pixmap_checked(c.get(), w, pixmap));
  if (err != nullptr) {
    std::free(err);
    forget(c, w);
    throw CaptureError("the window's pixmap could not be named (is it mapped?)");
  }
  struct Release {
    Connection& c;
    xcb_pixmap_t p;
    ~Release() {
      discard(c, xcb_free_pixmap_checked(c.get(), p));
      xcb_flush(c.get());
    }
  } release{c, pixmap};
  if (fresh) std::this_thread::sleep_for(kFirstPaint);

  // The window's pixmap holds its border around it.
  const auto full_w = static_cast<std::uint16_t>(width + 2 * border);
  const auto full_h = static_cast<std::uint16_t>(height + 2 * border);
  Frame f;
  f.width = width;
  f.height = height;
  const bool plain32 = format->bits_per_pixel == 32 && visual->red_mask == 0xff0000u && visual->green_mask == 0xff00u &&
                       visual->blue_mask == 0xffu &&
                       xcb_get_setup(c.get())->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (plain32) {
    f.rgba = read_image(c, pixmap,
                        ImageRect{static_cast<std::int16_t>(border), static_cast<std::int16_t>(border),
                                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)},
                        deadline);
    bgra_to_rgba_opaque(f.rgba);
    return f;
  }
  auto* img = wait_reply<xcb_get_image_reply_t>(
      c, xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, full_w, full_h, ~0u).sequence, deadline);
  if (img == nullptr) throw CaptureError("the window could not be read");
  const int pad = std::max<int>(format->scanline_pad, 8);
  const std::size_t stride =
      (static_cast<std::size_t>(full_w) * format->bits_per_pixel + pad - 1) / static_cast<std::size_t>(pad) * pad / 8;
  const int len = xcb_get_image_data_length(img);
  if (len < 0 || static_cast<std::size_t>(len) < stride * full_h) {
    std::free(img);
    throw CaptureError("short image");
  }
  f.rgba = convert(xcb_get_image_data(img), stride, border, border, width, height, format->bits_per_pixel,
                   xcb_get_setup(c.get())->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST, *visual);
  std::free(img);
  return f;
}

}  // namespace vory::platform::x11
