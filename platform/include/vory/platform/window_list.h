#pragma once
// The visible top-level windows that have a title, front first, each with the base name of its
// process image, its process id and its window type.
//
// Implementations: a scripted fake (fake_window_list.h) and X11 (make_x11_window_list): the windows of
// the shared X11 window layer, which the capture list reads too (the window manager's client list when
// there is one, else the root's children); iconic windows are kept, withdrawn ones are not. A listing
// never throws and never ends the process: without a display, or once the server is gone, it finds
// nothing, and the next listing connects again.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::platform {

// What the window is for, as the EWMH `_NET_WM_WINDOW_TYPE` tells: the first listed type that is one
// of these (a client lists its own extensions before the standard type they fall back to); normal
// when it lists none of them.
enum class WindowType : std::uint8_t {
  normal,
  desktop,
  dock,
  toolbar,
  menu,
  utility,
  splash,
  dialog,
  dropdown_menu,
  popup_menu,
  tooltip,
  notification,
  combo,
  dnd,
};

// The atom name of each type, for the X11 layers.
inline constexpr std::array<std::pair<std::string_view, WindowType>, 14> kEwmhWindowTypes = {{
    {"_NET_WM_WINDOW_TYPE_NORMAL", WindowType::normal},
    {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowType::desktop},
    {"_NET_WM_WINDOW_TYPE_DOCK", WindowType::dock},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowType::toolbar},
    {"_NET_WM_WINDOW_TYPE_MENU", WindowType::menu},
    {"_NET_WM_WINDOW_TYPE_UTILITY", WindowType::utility},
    {"_NET_WM_WINDOW_TYPE_SPLASH", WindowType::splash},
    {"_NET_WM_WINDOW_TYPE_DIALOG", WindowType::dialog},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowType::dropdown_menu},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowType::popup_menu},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowType::tooltip},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowType::notification},
    {"_NET_WM_WINDOW_TYPE_COMBO", WindowType::combo},
    {"_NET_WM_WINDOW_TYPE_DND", WindowType::dnd},
}};

struct TitledWindow {
  std::string process;  // base name of the process image; empty when it cannot be found
  std::string title;
  std::uint32_t pid = 0;
  WindowType type = WindowType::normal;
  bool operator==(const TitledWindow&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<TitledWindow> titled_windows() = 0;
};

std::shared_ptr<WindowList> make_x11_window_list();

// The base name of /proc/<pid>/exe; empty when it cannot be read.
std::string process_image_name(std::uint32_t pid);

}  // namespace vory::platform
