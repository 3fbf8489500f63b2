#pragma once
// The one X11 window layer under meeting detection, snapshots, screen recording and the bug-report shot:
// which top-level windows there are, whether one window's own picture can be read, and that picture.
//
// The list is the window manager's client list when it keeps one (_NET_CLIENT_LIST_STACKING, else
// _NET_CLIENT_LIST), else the root's children (a bare server, or a manager without EWMH). The picture
// comes from Composite's off-screen copy of the window, so windows over it, a compositor's effects and
// parts off the screen do not change it.

#include <xcb/xcb.h>

#include <array>
#include <vector>

#include "vory/platform/capture.h"
#include "x11_common.h"
#include "x11_image.h"

namespace vory::platform::x11 {

// The window manager's lists of its clients, in the order they are asked for, each bottom first.
inline constexpr std::array<const char*, 2> kClientLists = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"};

// Top-level windows in stacking order, bottom first; throws CaptureError when the server gives no list.
std::vector<xcb_window_t> top_level_windows(Connection& c);

// Whether the server can give one window's own pixels (Composite 0.2 or later: NameWindowPixmap).
bool window_capture_supported(Connection& c);

// The window's own pixels as opaque RGBA at its full size, from a visual of any depth whose pixels are
// 8, 16, 24 or 32 bits; throws CaptureError. The window stays redirected after the first read (the
// most recent few windows only), so the client's drawing keeps its copy current.
Frame window_frame(Connection& c, xcb_window_t w, Deadline deadline);

}  // namespace vory::platform::x11
