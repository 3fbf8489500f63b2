// What the strip's and the cards' pointer watchers wait for instead of polling on a tick: a pointer
// that moves anywhere on the screen (XInput 2 raw motion on the root window: the strip lets the
// pointer through, so its own window sees no motion), one of the program's windows shown, hidden,
// moved or resized, and a change of the displays. While none of these happen nothing wakes up.

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include "gtk_shell_impl.h"

namespace vory::shell {

namespace {

// The pointer's motion comes on a connection of its own: GDK sets the XInput event masks of the root window
// for its own connection whenever it likes, and would drop a selection made on it.
struct PointerConnection {
  ::Display* x = nullptr;
  int opcode = 0;
  GtkShell::Impl* impl = nullptr;
};

gboolean on_pointer_events(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<PointerConnection*>(data);
  bool moved = false;
  while (XPending(c->x) > 0) {
    XEvent event;
    XNextEvent(c->x, &event);
    moved = moved || (event.type == GenericEvent && event.xcookie.extension == c->opcode);
  }
  if (moved) c->impl->note_change(false);
  return G_SOURCE_CONTINUE;
}

void on_displays_changed(GdkScreen*, gpointer data) { static_cast<GtkShell::Impl*>(data)->note_change(true); }

gboolean on_window_change(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->note_change(true);
  return FALSE;
}

}  // namespace

void GtkShell::Impl::note_change(bool layout) {
  {
    MutexLock lock(watch->mutex);
    watch->changes.fetch_add(1);
    if (layout) watch->layouts.fetch_add(1);
  }
  watch->cv.notify_all();
}

void GtkShell::Impl::watch_changes() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen) {
    g_signal_connect(screen, "monitors-changed", G_CALLBACK(on_displays_changed), this);
    g_signal_connect(screen, "size-changed", G_CALLBACK(on_displays_changed), this);
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  ::Display* x = XOpenDisplay(gdk_display_get_name(display));
  if (!x) return;
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(x, &major, &minor) != Success) {
    log::warn(kTarget, "no XInput 2 on this display: pointer watchers poll");
    XCloseDisplay(x);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
  XFlush(x);
  // Kept for the life of the process, as the main loop's source is.
  auto* connection = new PointerConnection{x, opcode, this};
  g_unix_fd_add(ConnectionNumber(x), G_IO_IN, on_pointer_events, connection);
  watching_pointer = true;
}

void GtkShell::Impl::watch_window_changes(GtkWidget* window) {
  g_signal_connect(window, "map-event", G_CALLBACK(on_window_change), this);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_window_change), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_window_change), this);
}

std::uint64_t GtkShell::changes() const { return impl_->watch->changes.load(); }

std::uint64_t GtkShell::layout_changes() const { return impl_->watch->layouts.load(); }

bool GtkShell::wait_change(std::uint64_t seen, std::stop_token stop) const {
  // Without the pointer's motion to wait for, a watcher polls as it would without this shell.
  if (!impl_->watching_pointer) return !stop.stop_requested();
  auto watch = impl_->watch;
  MutexUniqueLock lock(watch->mutex);
  return watch->cv.wait(lock.native(), stop, [&] { return watch->changes.load() != seen; });
}

}  // namespace vory::shell
