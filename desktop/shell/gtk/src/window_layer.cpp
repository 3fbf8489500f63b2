#include "gtk_shell_impl.h"

#include <gdk/gdkx.h>

#include <algorithm>

namespace vory::shell {

bool GtkShell::Impl::on_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

Display GtkShell::Impl::display_of(GdkMonitor* monitor) {
  Display d;
  const char* model = gdk_monitor_get_model(monitor);
  d.name = model ? model : "";
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  d.position = {g.x * s, g.y * s};
  d.size = {static_cast<std::uint32_t>(std::max(0, g.width * s)),
            static_cast<std::uint32_t>(std::max(0, g.height * s))};
  d.work_position = {work.x * s, work.y * s};
  d.work_size = {static_cast<std::uint32_t>(std::max(0, work.width * s)),
                 static_cast<std::uint32_t>(std::max(0, work.height * s))};
  d.scale = s;
  return d;
}

void GtkShell::Impl::apply_ex_style(Win& w, std::uint32_t old_word, std::uint32_t word) {
  GtkWindow* gw = GTK_WINDOW(w.window);
  const auto changed = [&](std::uint32_t bit) { return ((old_word ^ word) & bit) != 0; };
  if (changed(ex_style::kTopmost)) gtk_window_set_keep_above(gw, (word & ex_style::kTopmost) != 0);
  if (changed(ex_style::kNoActivate)) {
    const bool activates = (word & ex_style::kNoActivate) == 0;
    gtk_window_set_accept_focus(gw, activates);
    gtk_window_set_focus_on_map(gw, activates);
  }
  const bool app = (word & ex_style::kAppWindow) != 0;
  const bool tool = (word & ex_style::kToolWindow) != 0;
  if (changed(ex_style::kAppWindow) || changed(ex_style::kToolWindow)) {
    // The window type is read by the window manager when the window maps.
    if (!gtk_widget_get_mapped(w.window))
      gtk_window_set_type_hint(gw, tool && !app ? GDK_WINDOW_TYPE_HINT_UTILITY : GDK_WINDOW_TYPE_HINT_NORMAL);
    if (app || tool) {
      gtk_window_set_skip_taskbar_hint(gw, !app);
      gtk_window_set_skip_pager_hint(gw, !app);
    }
  }
}

std::vector<Display> GtkShell::displays() const {
  std::vector<Display> out;
  if (!on_main_thread() || !Impl::on_x11()) return out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(Impl::display_of(m));
  return out;
}

std::optional<Display> GtkShell::primary_display() const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!m) return std::nullopt;
  return Impl::display_of(m);
}

std::optional<Display> GtkShell::window_display(std::string_view label) const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
  if (!m) return std::nullopt;
  return Impl::display_of(m);
}

std::optional<PhysicalPoint> GtkShell::pointer_position() const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  double x = 0, y = 0;
  gdk_device_get_position_double(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
  const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return PhysicalPoint{x * s, y * s};
}

std::optional<std::uint64_t> GtkShell::native_window_id(std::string_view label) const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

}  // namespace vory::shell
