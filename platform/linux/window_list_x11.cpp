// The titled top-level windows of the X display, front first, from the shared window layer
// (x11_windows.h): the same windows in the same order as the capture list, but iconic (minimised)
// windows count too, since a meeting goes on while its window is minimised.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vory/platform/capture.h"
#include "vory/platform/window_list.h"
#include "x11_common.h"
#include "x11_windows.h"

namespace vory::platform {

namespace {

using x11::Connection;

// WM_STATE's state of a minimised window (ICCCM).
constexpr std::uint32_t kIconicState = 3;

class X11WindowList final : public WindowList {
 public:
  std::vector<TitledWindow> titled_windows() override {
    try {
      return lazy_.with([](Connection& c) { return list(c); }).value_or(std::vector<TitledWindow>{});
    } catch (const CaptureError&) {
      return {};  // the server gave no list of its windows
    }
  }

 private:
  // Five questions for every window. Asked one at a time they cost a round trip each (200 waits for 40
  // windows, most of a detection pass); sent together and read in order they cost about one. Windows
  // without the EWMH name or an X-Resource pid take the one-at-a-time fallbacks of the shared layer.
  static std::vector<TitledWindow> list(Connection& c) {
    const std::vector<xcb_window_t> bottom_first = x11::top_level_windows(c);
    const std::vector<xcb_window_t> windows(bottom_first.rbegin(), bottom_first.rend());
    const xcb_atom_t wm_state = c.atom("WM_STATE");
    const xcb_atom_t net_name = c.atom("_NET_WM_NAME");
    const xcb_atom_t net_type = c.atom("_NET_WM_WINDOW_TYPE");
    struct Asked {
      unsigned int state, name, type, pid;
      xcb_get_window_attributes_cookie_t attrs;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (xcb_window_t w : windows) {
      asked.push_back(Asked{c.ask_property(w, wm_state), c.ask_property(w, net_name), c.ask_property(w, net_type),
                            x11::ask_window_pid(c, w), xcb_get_window_attributes(c.get(), w)});
    }
    xcb_flush(c.get());
    std::vector<TitledWindow> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const xcb_window_t w = windows[i];
      const Asked& a = asked[i];
      const std::optional<Connection::Property> state = c.property_reply(a.state);
      std::optional<Connection::Property> name = c.property_reply(a.name);
      const std::optional<Connection::Property> types = c.property_reply(a.type);
      xcb_generic_error_t* error = nullptr;
      xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(c.get(), a.attrs, &error);
      std::free(error);
      const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (c.broken()) return {};

      // Viewable, or iconic; withdrawn and unmapped windows do not count.
      std::uint32_t wm = 0;
      if (state && state->type == wm_state && state->format == 32 && state->bytes.size() >= 4)
        std::memcpy(&wm, state->bytes.data(), 4);
      const bool shown = viewable || wm == kIconicState;
      // Every pid question asked is answered, so the ones of windows left out are read too.
      if (!shown) {
        if (a.pid != 0) xcb_discard_reply(c.get(), a.pid);
        continue;
      }
      std::optional<std::string> title = x11::title_text(c, std::move(name));
      if (!title) title = x11::title_text(c, c.property(w, XCB_ATOM_WM_NAME));
      if (!title) {
        if (a.pid != 0) xcb_discard_reply(c.get(), a.pid);
        continue;
      }
      const std::uint32_t pid = x11::window_pid_reply(c, w, a.pid);
      out.push_back(TitledWindow{pid ? process_image_name(pid) : std::string(), std::move(*title), pid,
                                 x11::window_type_of(c, types)});
    }
    if (c.broken()) return {};
    return out;
  }

  x11::Lazy lazy_{std::nullopt};
};

}  // namespace

std::string process_image_name(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string name = exe.filename().string();
  // A program whose file was replaced while it runs shows " (deleted)" after its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::shared_ptr<WindowList> make_x11_window_list() { return std::make_shared<X11WindowList>(); }

}  // namespace vory::platform
