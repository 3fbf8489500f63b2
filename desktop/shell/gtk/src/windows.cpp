#include "gtk_shell_impl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "bridge_js.h"

namespace vory::shell {

Outcome GtkShell::Impl::create(const WindowProps& props) {
  if (std::this_thread::get_id() != main_thread)
    return Outcome::failure("window operations must run on the main thread");
  if (props.label.empty()) return Outcome::failure("a window needs a label");
  if (find(props.label)) return Outcome::failure("a window labelled " + props.label + " already exists");

  auto win = std::make_unique<Win>();
  win->props = props;
  win->props.focused = false;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  watch_window_changes(window);
  gtk_window_set_title(GTK_WINDOW(window), props.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), props.decorations);
  // GTK sizes a window it may not resize by its content's natural size, and a web view's natural height
  // is its page's, which fills whatever height the view has: such a window would never shrink. So GTK
  // may resize every window, and one the user may not resize is held to its size by the hints.
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (!props.resizable)
    fix_size(GTK_WINDOW(window), static_cast<int>(props.size.width), static_cast<int>(props.size.height));
  gtk_window_set_keep_above(GTK_WINDOW(window), props.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), props.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), props.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), props.focused);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(props.size.width),
                              static_cast<int>(props.size.height));
  if (props.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (props.position)
    move_placed(GTK_WINDOW(window), static_cast<int>(props.position->x), static_cast<int>(props.position->y));
  if (window_state) {
    if (auto kept = window_state->restore(props.label)) {
      move_placed(GTK_WINDOW(window), kept->x, kept->y);
      gtk_window_set_default_size(GTK_WINDOW(window), kept->width, kept->height);
      win->props.position = Point{static_cast<double>(kept->x), static_cast<double>(kept->y)};
      if (props.resizable) win->props.size = Size{static_cast<double>(kept->width), static_cast<double>(kept->height)};
      if (kept->maximized) gtk_window_maximize(GTK_WINDOW(window));
    }
  }
  gtk_window_set_role(GTK_WINDOW(window), props.label.c_str());
  if (props.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(&Impl::on_clear_draw), nullptr);
    // A compositor may come or go while the program runs; the window's cut follows.
    g_object_set_data(G_OBJECT(window), "vory-impl", this);
    g_signal_connect_object(screen, "composited-changed", G_CALLBACK(&Impl::on_composited_changed), window,
                            static_cast<GConnectFlags>(0));
  }

  win->content = webkit_user_content_manager_new();
  const std::string allow = options.scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(win->content, script);
  webkit_user_script_unref(script);
  add_page_work_counter(win->content, allow_list);
  g_signal_connect(win->content, "script-message-received::vory", G_CALLBACK(&Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler(win->content, kHandlerName);

  // All the windows' pages share one web process: a process of its own per window costs about 60 MB and
  // its own threads, for pages of one origin that trust each other. A view made beside an existing one
  // joins its process; its settings stay its own (only the capture page records the screen).
  WebKitWebView* related = nullptr;
  {
    MutexLock lock(windows_mutex);
    if (!windows.empty()) related = windows.front()->view;
  }
  WebKitSettings* own_settings = webkit_settings_new();
  // Known before the page exists: a view that joins a process must not change how it draws afterwards.
  if (paint_on_cpu)
    webkit_settings_set_hardware_acceleration_policy(own_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        win->content, "settings", own_settings, nullptr)
                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        win->content, "settings", own_settings, nullptr));
  g_object_unref(own_settings);
  win->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(win->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (paint_on_cpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const char* console = std::getenv("VORY_WEB_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, console && std::string_view(console) == "1");
  // Only the capture window records the screen: media streams are on for it alone, and its permission
  // requests are granted for a display (a screen or a window the user picks), nothing else.
  if (props.label == "capture") {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_capture_permission), nullptr);
  }
  if (props.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
  }
  // A non-resizable window takes its size from its content's request.
  gtk_widget_set_size_request(view, static_cast<int>(props.size.width), static_cast<int>(props.size.height));
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
  g_signal_connect(window, "realize", G_CALLBACK(&Impl::on_realize), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drop), this);

  {
    MutexLock lock(windows_mutex);
    windows.push_back(std::move(win));
  }
  Win& w = *windows.back();
  gtk_widget_show(view);
  // The window exists for the window system from here on, mapped or not.
  gtk_widget_realize(window);
  if (props.ex_style) apply_ex_style(w, 0, props.ex_style);
  const std::string url = origin() + "/" + props.page;
  webkit_web_view_load_uri(w.view, url.c_str());
  if (props.visible) show(w, props.focused);
  return Outcome::success();
}

gboolean GtkShell::Impl::on_clear_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// A position the program chose is marked as the user's: window managers such as openbox otherwise
// push a program-placed window inside the work area when it maps, away from where it was put. Once
// mapped, a move is a plain request the manager follows, and the hints are left alone.
void GtkShell::Impl::move_placed(GtkWindow* window, int x, int y) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) {
    Hints& h = hints_of(window);
    h.user_position = true;
    h.hidden_move = std::pair{x, y};
    apply_hints(window);
  }
  gtk_window_move(window, x, y);
}

GtkShell::Impl::Hints& GtkShell::Impl::hints_of(GtkWindow* window) {
  auto* h = static_cast<Hints*>(g_object_get_data(G_OBJECT(window), "vory-hints"));
  if (!h) {
    h = new Hints;
    g_object_set_data_full(
        G_OBJECT(window), "vory-hints", h, +[](gpointer p) { delete static_cast<Hints*>(p); });
  }
  return *h;
}

void GtkShell::Impl::apply_hints(GtkWindow* window) {
  const Hints& h = hints_of(window);
  GdkGeometry g{};
  int mask = 0;
  if (h.user_position) mask |= GDK_HINT_USER_POS;
  if (h.fixed_width > 0) {
    g.min_width = g.max_width = h.fixed_width;
    g.min_height = g.max_height = h.fixed_height;
    mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &g, static_cast<GdkWindowHints>(mask));
}

void GtkShell::Impl::fix_size(GtkWindow* window, int width, int height) {
  Hints& h = hints_of(window);
  h.fixed_width = std::max(1, width);
  h.fixed_height = std::max(1, height);
  apply_hints(window);
}

void GtkShell::Impl::apply_input_shape(Win& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return;
  if (w.props.ignore_cursor_events) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

namespace {
// A rectangle with rounded corners as rows of whole pixels: the bounding shape X keeps has no partial
// pixels, and the rows of a corner follow its arc.
void add_rounded(cairo_region_t* region, double x, double y, double w, double h, double r) {
  const int left = static_cast<int>(std::lround(x)), top = static_cast<int>(std::lround(y));
  const int width = static_cast<int>(std::lround(w)), height = static_cast<int>(std::lround(h));
  if (width <= 0 || height <= 0) return;
  const int radius = std::clamp(static_cast<int>(std::lround(r)), 0, std::min(width, height) / 2);
  for (int i = 0; i < radius; ++i) {
    const double dy = radius - i - 0.5;
    const int dx = static_cast<int>(std::lround(radius - std::sqrt(double(radius) * radius - dy * dy)));
    const cairo_rectangle_int_t top_row{left + dx, top + i, width - 2 * dx, 1};
    const cairo_rectangle_int_t bottom_row{left + dx, top + height - 1 - i, width - 2 * dx, 1};
    cairo_region_union_rectangle(region, &top_row);
    cairo_region_union_rectangle(region, &bottom_row);
  }
  const cairo_rectangle_int_t middle{left, top + radius, width, height - 2 * radius};
  if (middle.height > 0) cairo_region_union_rectangle(region, &middle);
}
}  // namespace

// Cut only where nothing composites: with a compositor the transparent margins show what lies behind.
void GtkShell::Impl::apply_visible_area(Win& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk || !w.props.transparent) return;
  if (!w.visible_area || gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
    // Only an actual change: a compositor redraws a window whose shape was set, even to the same.
    if (w.cut) gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
    w.cut = false;
    return;
  }
  const VisibleArea& a = *w.visible_area;
  cairo_region_t* region = cairo_region_create();
  if (a.pieces.empty()) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    add_rounded(region, a.inset, a.inset, width - 2 * a.inset, height - 2 * a.inset, a.radius);
  } else {
    for (const auto& p : a.pieces) add_rounded(region, p.x, p.y, p.w, p.h, a.radius);
  }
  gdk_window_shape_combine_region(gdk, region, 0, 0);
  cairo_region_destroy(region);
  w.cut = true;
  // What the cut uncovers is repainted by whoever lies behind; what stays is painted again whole, so no
  // part of an earlier frame lingers inside it.
  gtk_widget_queue_draw(w.window);
}

void GtkShell::Impl::on_composited_changed(GdkScreen*, gpointer window) {
  auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(window), "vory-impl"));
  if (!self) return;
  if (Win* w = self->find_by_widget(GTK_WIDGET(window))) apply_visible_area(*w);
}

void GtkShell::Impl::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  for (auto& w : self->windows)
    if (w->window == widget) {
      apply_input_shape(*w);
      apply_visible_area(*w);
    }
}

gboolean GtkShell::Impl::on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Win* w = self->find_by_widget(widget);
  if (!w) return FALSE;
  {
    MutexLock lock(self->windows_mutex);
    w->props.focused = event->in != 0;
  }
  WindowEvent e{WindowEvent::Kind::Focus};
  e.focused = event->in != 0;
  self->deliver_window_event(*w, e);
  return FALSE;
}

// The last geometry a tracked window had while shown is what the next run restores.
void GtkShell::Impl::remember_geometry(Win& w) {
  if (!window_state || !window_state->tracks(w.props.label) || !gtk_widget_get_visible(w.window)) return;
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(w.window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(w.window), &g.width, &g.height);
  g.maximized = gtk_window_is_maximized(GTK_WINDOW(w.window));
  window_state->remember(w.props.label, g);
}

gboolean GtkShell::Impl::on_configure(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Win* w = self->find_by_widget(widget);
  if (!w) return FALSE;
  self->remember_geometry(*w);
  const GdkEventConfigure& c = event->configure;
  const int scale = gtk_widget_get_scale_factor(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_get_frame_extents(gdk, &w->frame);
    w->have_frame = true;
  }
  const bool moved = c.x != w->last_x || c.y != w->last_y;
  const bool resized = c.width != w->last_w || c.height != w->last_h;
  w->last_x = c.x, w->last_y = c.y, w->last_w = c.width, w->last_h = c.height;
  if (resized && w->visible_area && w->visible_area->pieces.empty()) apply_visible_area(*w);
  if (moved) {
    WindowEvent e{WindowEvent::Kind::Moved};
    e.position = {w->frame.x * scale, w->frame.y * scale};
    self->deliver_window_event(*w, e);
  }
  if (resized) {
    WindowEvent e{WindowEvent::Kind::Resized};
    e.size = {static_cast<std::uint32_t>(std::max(0, c.width * scale)),
              static_cast<std::uint32_t>(std::max(0, c.height * scale))};
    self->deliver_window_event(*w, e);
  }
  return FALSE;
}

// Listeners may change or close windows; the list is copied and the window found again after.
void GtkShell::Impl::deliver_window_event(Win& w, WindowEvent& event) {
  std::vector<std::shared_ptr<WindowListener>> listeners = w.listeners;
  for (const auto& listener : listeners) (*listener)(event);
}

gboolean GtkShell::Impl::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Win* w = self->find_by_widget(widget);
  if (!w || !(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  WindowEvent e{WindowEvent::Kind::Minimized};
  self->deliver_window_event(*w, e);
  return FALSE;
}

gboolean GtkShell::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Win* w = self->find_by_widget(widget);
  if (!w) return FALSE;
  WindowEvent e{WindowEvent::Kind::CloseRequested};
  self->deliver_window_event(*w, e);
  return e.prevent_close ? TRUE : FALSE;
}

void GtkShell::Impl::on_drop(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                             gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Win* w = self->find_by_view(WEBKIT_WEB_VIEW(view));
  if (!w) return;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return;
  WindowEvent e{WindowEvent::Kind::FileDrop};
  for (gchar** u = uris; *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      e.paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!e.paths.empty()) self->deliver_window_event(*w, e);
}

Outcome GtkShell::Impl::save_window_state() {
  if (!window_state) return Outcome::failure("this shell keeps no window state");
  for (auto& w : windows) remember_geometry(*w);
  return window_state->save();
}

void GtkShell::Impl::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  MutexLock lock(self->windows_mutex);
  auto& ws = self->windows;
  ws.erase(
      std::remove_if(ws.begin(), ws.end(), [widget](const std::unique_ptr<Win>& w) { return w->window == widget; }),
      ws.end());
}

gboolean GtkShell::Impl::on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (Win* w = self->find_by_view(WEBKIT_WEB_VIEW(view))) {
    w->last_press_time = event->time;
    w->last_press_button = static_cast<int>(event->button);
    w->last_press_x = event->x_root;
    w->last_press_y = event->y_root;
  }
  return FALSE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<Impl*>(data);
  if (Win* w = self->find_by_view(view)) {
    ++w->generation;
    self->shell.forget_listeners(w->props.label);
  }
}

// Pages stay on the program's origin: navigations elsewhere and new windows are refused. Addresses
// outside go through the opener command.
gboolean GtkShell::Impl::on_capture_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_display_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string own = self->options.scheme + "://";
  if (uri && (std::string_view(uri).starts_with(own) || std::string_view(uri) == "about:blank")) return FALSE;
  log::warn(kTarget, "refused a navigation away from the program's pages");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::Impl::show(Win& w, bool focus) {
  if (w.props.ex_style & ex_style::kNoActivate) focus = false;
  gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focus);
  gtk_widget_show(w.window);
  Hints& h = hints_of(GTK_WINDOW(w.window));
  if (h.hidden_move && gtk_widget_get_mapped(w.window))
    gtk_window_move(GTK_WINDOW(w.window), h.hidden_move->first, h.hidden_move->second);
  h.hidden_move.reset();
  if (focus) gtk_window_present(GTK_WINDOW(w.window));
  apply_input_shape(w);
  {
    MutexLock lock(windows_mutex);
    w.props.visible = true;
  }
  shell.report_shown(w.props.label);
}

Outcome GtkShell::create_window(const WindowProps& props) { return impl_->create(props); }

std::optional<WindowProps> GtkShell::window(std::string_view label) const {
  MutexLock lock(impl_->windows_mutex);
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  return w->props;
}

std::vector<std::string> GtkShell::window_labels() const { return impl_->labels(); }

Outcome GtkShell::change_window(std::string_view label, const WindowChange& change) {
  if (!on_main_thread()) return Outcome::failure("window operations must run on the main thread");
  Impl::Win* w = impl_->find(label);
  if (!w) return Outcome::failure("there is no window labelled " + std::string(label));
  GtkWindow* gw = GTK_WINDOW(w->window);
  // GTK may call back into the shell while it applies a change, so the record is updated apart from it.
  auto record = [this](auto&& update) {
    MutexLock lock(impl_->windows_mutex);
    update();
  };
  if (change.title) {
    gtk_window_set_title(gw, change.title->c_str());
    record([&] { w->props.title = *change.title; });
  }
  auto resize = [&](int width, int height) {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    if (!w->props.resizable) Impl::fix_size(gw, width, height);
    gtk_window_resize(gw, width, height);
  };
  if (change.size) {
    resize(static_cast<int>(change.size->width), static_cast<int>(change.size->height));
    record([&] { w->props.size = *change.size; });
  }
  if (change.position) {
    Impl::move_placed(gw, static_cast<int>(change.position->x), static_cast<int>(change.position->y));
    record([&] { w->props.position = *change.position; });
  }
  if (change.always_on_top) {
    gtk_window_set_keep_above(gw, *change.always_on_top);
    record([&] { w->props.always_on_top = *change.always_on_top; });
  }
  if (change.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(gw, *change.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, *change.skip_taskbar);
    record([&] { w->props.skip_taskbar = *change.skip_taskbar; });
  }
  if (change.ignore_cursor_events) {
    record([&] { w->props.ignore_cursor_events = *change.ignore_cursor_events; });
    Impl::apply_input_shape(*w);
  }
  const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  if (change.physical_size) {
    const int width = std::max(1, static_cast<int>(std::lround(change.physical_size->width / double(scale))));
    const int height = std::max(1, static_cast<int>(std::lround(change.physical_size->height / double(scale))));
    resize(width, height);
    record([&] { w->props.size = Size{double(width), double(height)}; });
  }
  if (change.physical_position) {
    const int x = static_cast<int>(std::lround(change.physical_position->x / double(scale)));
    const int y = static_cast<int>(std::lround(change.physical_position->y / double(scale)));
    Impl::move_placed(gw, x, y);
    record([&] { w->props.position = Point{double(x), double(y)}; });
  }
  if (change.ex_style) {
    const std::uint32_t old_word = w->props.ex_style;
    record([&] { w->props.ex_style = *change.ex_style; });
    Impl::apply_ex_style(*w, old_word, *change.ex_style);
  }
  if (change.minimized) {
    if (*change.minimized)
      gtk_window_iconify(gw);
    else
      gtk_window_deiconify(gw);
  }
  if (change.visible_area && change.visible_area != w->visible_area) {
    w->visible_area = *change.visible_area;
    Impl::apply_visible_area(*w);
  }
  const bool focus = change.focused.value_or(false);
  if (change.visible) {
    if (*change.visible) {
      impl_->show(*w, focus);
    } else {
      gtk_widget_hide(w->window);
      record([&] { w->props.visible = false; });
    }
  } else if (focus) {
    gtk_window_present(gw);
  }
  if (change.raise.value_or(false) && gtk_widget_get_mapped(w->window))
    gdk_window_raise(gtk_widget_get_window(w->window));
  return Outcome::success();
}

Outcome GtkShell::close_window(std::string_view label) {
  if (!on_main_thread()) return Outcome::failure("window operations must run on the main thread");
  Impl::Win* w = impl_->find(label);
  if (!w) return Outcome::failure("there is no window labelled " + std::string(label));
  gtk_widget_destroy(w->window);  // the destroy handler drops the record
  return Outcome::success();
}

std::optional<double> GtkShell::scale_factor(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(w->window));
}

namespace {
// The frame in application pixels: the kept one while the window is mapped, else asked for.
std::optional<GdkRectangle> frame_of(const GtkShell::Impl::Win& w) {
  if (w.have_frame && gtk_widget_get_mapped(w.window)) return w.frame;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return std::nullopt;
  GdkRectangle r;
  if (!gtk_widget_get_mapped(w.window)) {
    // An unmapped window stands where it was last put.
    gtk_window_get_position(GTK_WINDOW(w.window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(w.window), &r.width, &r.height);
    return r;
  }
  gdk_window_get_frame_extents(gdk, &r);
  return r;
}
}  // namespace

std::optional<PhysicalPosition> GtkShell::outer_position(std::string_view label) const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  auto r = frame_of(*w);
  if (!r) return std::nullopt;
  const int s = gtk_widget_get_scale_factor(w->window);
  return PhysicalPosition{r->x * s, r->y * s};
}

std::optional<PhysicalSize> GtkShell::outer_size(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  auto r = frame_of(*w);
  if (!r) return std::nullopt;
  const int s = gtk_widget_get_scale_factor(w->window);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, r->width * s)),
                      static_cast<std::uint32_t>(std::max(0, r->height * s))};
}

std::optional<PhysicalSize> GtkShell::inner_size(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  const int s = gtk_widget_get_scale_factor(w->window);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * s)),
                      static_cast<std::uint32_t>(std::max(0, height * s))};
}

std::optional<bool> GtkShell::is_visible(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

std::optional<bool> GtkShell::is_minimized(std::string_view label) const {
  if (!on_main_thread()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  return w->minimized;
}

bool GtkShell::listen_window(std::string_view label, WindowListener listener) {
  if (!on_main_thread()) return false;
  Impl::Win* w = impl_->find(label);
  if (!w) return false;
  w->listeners.push_back(std::make_shared<WindowListener>(std::move(listener)));
  return true;
}

Outcome GtkShell::save_window_state() {
  if (!on_main_thread()) return Outcome::failure("window operations must run on the main thread");
  return impl_->save_window_state();
}

}  // namespace vory::shell
