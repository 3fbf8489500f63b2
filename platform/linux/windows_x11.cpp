// The titled top-level windows of the X display, front first.
//
// Xlib's default handlers end the process on a protocol error (a window destroyed while we read it) and
// on a lost connection. So this layer keeps a connection of its own, answers the errors of that
// connection itself (handing those of other connections to the handler that was there before), and on
// a lost connection drops it and connects again at the next listing.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/windows.h"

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
    net_stacking_ = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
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
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> raw = property(root, net_stacking_, XA_WINDOW, format, items);
    std::vector<Window> windows;
    if (format == 32 && items > 0) {
      const auto* ids = reinterpret_cast<const long*>(raw.data());
      for (unsigned long i = 0; i < items; ++i) windows.push_back(static_cast<Window>(ids[i]));
    } else {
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

  // Viewable, or iconic (minimised); withdrawn and unmapped windows do not count.
  bool shown(Window w) VORY_REQUIRES(mutex_) {
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> state = property(w, wm_state_, wm_state_, format, items);
    if (format == 32 && items >= 1 && reinterpret_cast<const long*>(state.data())[0] == IconicState) return true;
    XWindowAttributes attrs;
    t_error_seen = false;
    if (!XGetWindowAttributes(display_, w, &attrs) || t_error_seen) return false;
    return attrs.map_state == IsViewable;
  }

  std::string title(Window w) VORY_REQUIRES(mutex_) {
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> name = property(w, net_name_, utf8_, format, items);
    if (format == 8 && !name.empty()) return std::string(name.begin(), name.end());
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

  std::uint32_t pid(Window w) VORY_REQUIRES(mutex_) {
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> raw = property(w, net_pid_, XA_CARDINAL, format, items);
    if (format == 32 && items >= 1) return static_cast<std::uint32_t>(reinterpret_cast<const long*>(raw.data())[0]);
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

  WindowType type(Window w) VORY_REQUIRES(mutex_) {
    int format = 0;
    unsigned long items = 0;
    std::vector<unsigned char> raw = property(w, net_type_, XA_ATOM, format, items);
    if (format != 32) return WindowType::normal;
    const auto* atoms = reinterpret_cast<const long*>(raw.data());
    for (unsigned long i = 0; i < items; ++i) {
      for (std::size_t k = 0; k < kEwmhWindowTypes.size(); ++k) {
        if (static_cast<Atom>(atoms[i]) == type_atoms_[k]) return kEwmhWindowTypes[k].second;
      }
    }
    return WindowType::normal;
  }

  std::vector<TitledWindow> list() VORY_REQUIRES(mutex_) {
    std::vector<TitledWindow> out;
    for (Window w : stacking_front_first()) {
      if (lost_) break;
      if (!shown(w)) continue;
      std::string t = title(w);
      if (t.empty()) continue;
      const std::uint32_t p = pid(w);
      out.push_back(TitledWindow{p ? process_image_name(p) : std::string(), std::move(t), p, type(w)});
    }
    return out;
  }

  Mutex mutex_;
  Display* display_ VORY_GUARDED_BY(mutex_) = nullptr;
  std::atomic<bool> lost_{false};
  Atom net_stacking_ = None;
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
