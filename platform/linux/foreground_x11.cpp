// The foreground window on X11: the window manager's _NET_ACTIVE_WINDOW, else the input focus walked up
// to its top-level window. Its process comes from the X-Resource extension (the server knows each
// client's pid), else from _NET_WM_PID when WM_CLIENT_MACHINE names this host; the image from /proc.
#include <limits.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "vory/platform/foreground.h"
#include "x11_common.h"

namespace vory::platform {
namespace {

using x11::Connection;

std::optional<std::string> image_path(std::uint32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

class X11Foreground final : public Foreground {
 public:
  explicit X11Foreground(std::optional<std::string> display) : lazy_(std::move(display)) {}

  std::optional<ForegroundWindow> foreground(bool with_title) override {
    return lazy_.with([&](Connection& c) { return lookup(c, with_title); }).value_or(std::nullopt);
  }

 private:
  std::optional<ForegroundWindow> lookup(Connection& c, bool with_title) {
    std::vector<xcb_window_t> path = window_path(c);
    if (path.empty()) return std::nullopt;
    ForegroundWindow out;
    for (xcb_window_t w : path) {
      out.pid = x11::window_pid(c, w);
      if (out.pid != 0) break;
    }
    if (out.pid != 0) out.path = image_path(out.pid);
    if (with_title) {
      for (xcb_window_t w : path) {
        if (auto t = x11::window_title(c, w)) {
          out.title = std::move(*t);
          break;
        }
      }
    }
    return out;
  }

  // The active window, or the focus and its ancestors up to the top-level window (innermost first).
  std::vector<xcb_window_t> window_path(Connection& c) {
    if (auto a = c.property(c.root(), c.atom("_NET_ACTIVE_WINDOW")); a && a->bytes.size() >= 4) {
      xcb_window_t w;
      std::memcpy(&w, a->bytes.data(), 4);
      if (w != XCB_NONE) return {w};
    }
    auto* f = xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr);
    if (f == nullptr) return {};
    xcb_window_t w = f->focus;
    std::free(f);
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == c.root()) return {};
    std::vector<xcb_window_t> path;
    for (int depth = 0; depth < 64 && w != XCB_NONE && w != c.root(); ++depth) {
      path.push_back(w);
      auto* t = xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr);
      if (t == nullptr) break;
      w = t->parent;
      std::free(t);
    }
    return path;
  }

  x11::Lazy lazy_;
};

}  // namespace

std::shared_ptr<Foreground> make_x11_foreground(std::optional<std::string> display) {
  return std::make_shared<X11Foreground>(std::move(display));
}

}  // namespace vory::platform
