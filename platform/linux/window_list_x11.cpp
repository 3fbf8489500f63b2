// The titled top-level windows of the X display, front first.
//
// Xlib's default handlers end the process on a protocol error (a window destroyed while we read it) and
// on a lost connection. So this layer keeps a connection of its own, answers the errors of that
// connection itself (handing those of other connections to the handler that was there before), and on
// a lost connection drops it and connects again at the next listing.

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/window_list.h"
#include "x11_windows.h"

namespace vory::platform {

namespace {

Mutex g_handler_mutex;
std::set<Display*> g_our_displays VORY_GUARDED_BY(g_handler_mutex);
XErrorHandler g_previous VORY_GUARDED_BY(g_handler_mutex) = nullptr;
bool g_installed VORY_GUARDED_BY(g_handler_mutex) = false;
thread_local bool t_error_seen = false;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    MutexLock lock(g_handler_mutex);
    if (g_our_displays.contains(display)) {
      t_error_seen = true;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

class X11WindowList final : public WindowList {
 public:
  ~X11WindowList() override { disconnect(); }

  std::vector<TitledWindow> titled_windows() override {
    MutexLock lock(mutex_);
    if (lost_) disconnect();
    if (!display_ && !connect()) return {};
    std::vector<TitledWindow> out = list();
    if (lost_) {
      disconnect();
      return {};
    }
    return out;
  }

 private:
  bool connect() VORY_REQUIRES(mutex_) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    lost_ = false;
    XSetIOErrorExitHandler(display_, on_io_error_exit, &lost_);
    {
      MutexLock lock(g_handler_mutex);
      if (!g_installed) {
        g_previous = XSetErrorHandler(on_x_error);
        g_installed = true;
      }
      g_our_displays.insert(display_);
    }
    for (std::size_t i = 0; i < x11::kClientLists.size(); ++i) {
      client_lists_[i] = XInternAtom(display_, x11::kClientLists[i], False);
    }
    net_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    net_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    wm_state_ = XInternAtom(display_, "WM_STATE", False);
    net_type_ = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    for (std::size_t i = 0; i < kEwmhWindowTypes.size(); ++i) {
      type_atoms_[i] = XInternAtom(display_, std::string(kEwmhWindowTypes[i].first).c_str(), False);
    }
    int event_base = 0;
    int error_base = 0;
    has_xres_ = XResQueryExtension(display_, &event_base, &error_base);
    return true;
  }

  void disconnect() VORY_REQUIRES(mutex_) {
    if (!display_) return;
    {
      MutexLock lock(g_handler_mutex);
      g_our_displays.erase(display_);
    }
    XCloseDisplay(display_);
    display_ = nullptr;
  }

  // The property's items; empty when the window is gone or the property is absent.
  std::vector<unsigned char> property(Window w, Atom name, Atom type, int& format, unsigned long& items)
      VORY_REQUIRES(mutex_) {
    Atom actual = None;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    items = 0;
    t_error_seen = false;
    const int rc =
        XGetWindowProperty(display_, w, name, 0, 1 << 20, False, type, &actual, &format, &items, &after, &data);
    std::vector<unsigned char> out;
    if (rc == Success && data && !t_error_seen && (type == AnyPropertyType || actual == type)) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      out.assign(data, data + items * unit);
    } else {
      items = 0;
    }
    if (data) XFree(data);
    return out;
  }

  std::vector<Window> stacking_front_first() VORY_REQUIRES(mutex_) {
    const Window root = DefaultRootWindow(display_);
    std::vector<Window> windows;
    for (const Atom list : client_lists_) {
      int format = 0;
      unsigned long items = 0;
      std::vector<unsigned char> raw = property(root, list, XA_WINDOW, format, items);
      if (format != 32 || items == 0) continue;
      const auto* ids = reinterpret_cast<const long*>(raw.data());
      for (unsigned long i = 0; i < items; ++i) windows.push_back(static_cast<Window>(ids[i]));
      break;
    }
    if (windows.empty()) {
      // No window manager that keeps the list (a bare X server): the root's children, bottom first.
      Window root_ret = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      t_error_seen = false;
      if (XQueryTree(display_, root, &root_ret, &parent, &children, &n) && children && !t_error_seen) {
        windows.assign(children, children + n);
      }
      if (children) XFree(children);
    }
    return {windows.rbegin(), windows.rend()};
  }

  // The title from WM_NAME, for a window without _NET_WM_NAME (the listing has asked for that already).
  std::string wm_name_title(Window w) VORY_REQUIRES(mutex_) {
    XTextProperty text{};
    t_error_seen = false;
    std::string out;
    if (XGetWMName(display_, w, &text) && !t_error_seen && text.value && text.nitems > 0) {
      char** list = nullptr;
      int count = 0;
      if (Xutf8TextPropertyToTextList(display_, &text, &list, &count) >= Success && list && count > 0) {
        for (int i = 0; i < count; ++i) out += list[i];
      } else {
        out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
      }
      if (list) XFreeStringList(list);
    }
    if (text.value) XFree(text.value);
    return out;
  }

  // The process from the X-Resource extension, for a window without _NET_WM_PID.
  std::uint32_t xres_pid(Window w) VORY_REQUIRES(mutex_) {
    if (!has_xres_) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    t_error_seen = false;
    std::uint32_t found = 0;
    if (XResQueryClientIds(display_, 1, &spec, &count, &values) == Success && !t_error_seen) {
      for (long i = 0; i < count; ++i) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) {
          found = static_cast<std::uint32_t>(p);
          break;
        }
      }
    }
    if (values) XResClientIdsDestroy(count, values);
    return found;
  }

  // The first type of the list that EWMH names; normal when none is.
  WindowType window_type(const std::string& atoms) const {
    for (std::size_t k = 0; k + 4 <= atoms.size(); k += 4) {
      xcb_atom_t atom = 0;
      std::memcpy(&atom, atoms.data() + k, 4);
      for (std::size_t e = 0; e < kEwmhWindowTypes.size(); ++e) {
        if (atom == static_cast<xcb_atom_t>(type_atoms_[e])) return kEwmhWindowTypes[e].second;
      }
    }
    return WindowType::normal;
  }

  // A property reply's items when the property has the asked type; empty otherwise.
  static std::string reply_items(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type,
                                 std::uint8_t& format) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, &error);
    std::free(error);
    std::string out;
    format = 0;
    if (r != nullptr && r->type == type) {
      format = r->format;
      out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<std::size_t>(xcb_get_property_value_length(r)));
    }
    std::free(r);
    return out;
  }

  // Five questions for every window. Asked one at a time they cost a round trip each (200 waits for 40
  // windows, most of a detection pass); sent together and read in order they cost about one. Windows
  // without the EWMH name or pid take the one-at-a-time fallbacks above.
  std::vector<TitledWindow> list() VORY_REQUIRES(mutex_) {
    const std::vector<Window> windows = stacking_front_first();
    xcb_connection_t* c = XGetXCBConnection(display_);
    struct Asked {
      xcb_get_property_cookie_t state, name, pid, type;
      xcb_get_window_attributes_cookie_t attrs;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (Window w : windows) {
      const auto x = static_cast<xcb_window_t>(w);
      asked.push_back(Asked{xcb_get_property(c, 0, x, wm_state_, wm_state_, 0, 2),
                            xcb_get_property(c, 0, x, net_name_, utf8_, 0, 1 << 20),
                            xcb_get_property(c, 0, x, net_pid_, XA_CARDINAL, 0, 1),
                            xcb_get_property(c, 0, x, net_type_, XA_ATOM, 0, 1 << 20),
                            xcb_get_window_attributes(c, x)});
    }
    xcb_flush(c);
    std::vector<TitledWindow> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const Window w = windows[i];
      const Asked& a = asked[i];
      std::uint8_t state_format = 0, name_format = 0, pid_format = 0, type_format = 0;
      const std::string state = reply_items(c, a.state, static_cast<xcb_atom_t>(wm_state_), state_format);
      std::string name = reply_items(c, a.name, static_cast<xcb_atom_t>(utf8_), name_format);
      const std::string pid_bytes = reply_items(c, a.pid, XCB_ATOM_CARDINAL, pid_format);
      const std::string types = reply_items(c, a.type, XCB_ATOM_ATOM, type_format);
      xcb_generic_error_t* error = nullptr;
      xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(c, a.attrs, &error);
      std::free(error);
      const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (lost_ || xcb_connection_has_error(c) != 0) {
        lost_ = true;
        break;
      }

      // Viewable, or iconic (minimised); withdrawn and unmapped windows do not count.
      std::uint32_t wm_state = 0;
      if (state_format == 32 && state.size() >= 4) std::memcpy(&wm_state, state.data(), 4);
      if (wm_state != static_cast<std::uint32_t>(IconicState) && !viewable) continue;
      std::string t = name_format == 8 && !name.empty() ? std::move(name) : wm_name_title(w);
      if (t.empty()) continue;
      std::uint32_t p = 0;
      if (pid_format == 32 && pid_bytes.size() >= 4)
        std::memcpy(&p, pid_bytes.data(), 4);
      else
        p = xres_pid(w);
      out.push_back(TitledWindow{p ? process_image_name(p) : std::string(), std::move(t), p,
                                 type_format == 32 ? window_type(types) : WindowType::normal});
    }
    return out;
  }

  Mutex mutex_;
  Display* display_ VORY_GUARDED_BY(mutex_) = nullptr;
  std::atomic<bool> lost_{false};
  std::array<Atom, x11::kClientLists.size()> client_lists_{};
  Atom net_name_ = None;
  Atom net_pid_ = None;
  Atom utf8_ = None;
  Atom wm_state_ = None;
  Atom net_type_ = None;
  std::array<Atom, kEwmhWindowTypes.size()> type_atoms_{};
  bool has_xres_ = false;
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
