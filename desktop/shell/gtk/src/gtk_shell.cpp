#include "vory/shell/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glob.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "bridge_js.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "vory/shell/window_state.h"

namespace vory::shell {

namespace {

constexpr std::string_view kTarget = "vory_shell::gtk";
constexpr const char* kHandlerName = "vory";

// Work posted to the main thread. Shared with every pending idle callback, so a post that races with
// the shell's end finds a closed queue instead of a destroyed shell.
struct TaskQueue {
  Mutex mutex;
  std::deque<std::function<void()>> tasks VORY_GUARDED_BY(mutex);
  bool wake_pending VORY_GUARDED_BY(mutex) = false;
  bool ended VORY_GUARDED_BY(mutex) = false;
};

gboolean drain_queue(gpointer data) {
  auto& queue = **static_cast<std::shared_ptr<TaskQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(queue.mutex);
    queue.wake_pending = false;
    if (queue.ended) return G_SOURCE_REMOVE;
    batch.swap(queue.tasks);
  }
  for (auto& task : batch) {
    task();
    task = nullptr;
  }
  return G_SOURCE_REMOVE;
}

void free_queue_ref(gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); }

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

// WebKit composites and paints with GL. With no GPU render node to open (a display without a GPU driver,
// most virtual machines, Xvfb in a container) that GL is Mesa's software rasterizer, and every frame goes
// through an emulated GPU: tiles drawn by GL threads on the CPU, composited by GL, read back and copied to
// the window. Painting the page straight into the view's backing store on the CPU does a fraction of that
// work, and only for the region that changed. With a render node the GPU paths stay: they are the fast ones
// there (scrolling, animations and video on the GPU).
// WEBKIT_FORCE_COMPOSITING_MODE=1 keeps the composited path on any display.
bool software_gl_only() {
  if (env_set("LIBGL_ALWAYS_SOFTWARE")) return true;
  if (const char* device = std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"); device && *device)
    return access(device, R_OK | W_OK) != 0;
  glob_t found{};
  bool usable = false;
  if (glob("/dev/dri/renderD*", 0, nullptr, &found) == 0)
    for (std::size_t i = 0; i < found.gl_pathc && !usable; ++i) usable = access(found.gl_pathv[i], R_OK | W_OK) == 0;
  globfree(&found);
  // NVIDIA's own driver, loaded without its DRM module, gives hardware GL with no render node.
  return !usable && access("/dev/nvidiactl", R_OK | W_OK) != 0;
}

}  // namespace

std::string js_literal(const Json& value) {
  // ASCII only, so that no line or paragraph separator can end the expression early; invalid UTF-8
  // in a text is replaced rather than failing the delivery.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool gtk_display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return false;
  // X11 only (XWayland under Wayland): a Wayland session places no windows and reports no pointer.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

struct GtkShell::Impl {
  struct Win {
    WindowProps props;  // under Impl::windows_mutex: a lock of the owner, which a Win cannot name
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::uint64_t generation = 0;  // page loads so far; replies to an earlier load are dropped
    guint32 last_press_time = 0;
    int last_press_button = 0;
    double last_press_x = 0, last_press_y = 0;
    std::vector<std::shared_ptr<WindowListener>> listeners;  // main thread
    bool minimized = false;                                  // main thread
    // The frame as last configured, application pixels: read by every poll, so kept from the
    // configure events instead of asking the server each time.
    bool have_frame = false;
    GdkRectangle frame{};
    int last_x = INT_MIN, last_y = INT_MIN, last_w = -1, last_h = -1;
  };

  GtkShell& shell;
  GtkShellOptions options;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::shared_ptr<TaskQueue> queue = std::make_shared<TaskQueue>();

  GMainLoop* loop = nullptr;
  Mutex exit_mutex;
  std::optional<int> exit_code VORY_GUARDED_BY(exit_mutex);
  std::atomic<bool> restart{false};

  WebKitWebContext* context = nullptr;
  bool paint_on_cpu = false;                      // no GPU for WebKit's GL: the web views paint without compositing
  std::unique_ptr<WindowStateFile> window_state;  // none when no state file is configured

  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu_widget = nullptr;
  TrayMenu tray;
  // Guards the props of every window and the order. Only the main thread changes either, under the lock,
  // and reads them without it; other threads read them under it. The analysis cannot express a lock
  // that one thread may skip for reading, so the members carry no annotation.
  mutable Mutex windows_mutex;
  std::vector<std::unique_ptr<Win>> windows;  // oldest first; GTK objects used on the main thread only

  Impl(GtkShell& s, GtkShellOptions o) : shell(s), options(std::move(o)) {}

  std::string origin() const { return options.scheme + "://localhost"; }

  Win* find(std::string_view label) {
    for (auto& w : windows)
      if (w->props.label == label) return w.get();
    return nullptr;
  }
  const Win* find(std::string_view label) const {
    for (auto& w : windows)
      if (w->props.label == label) return w.get();
    return nullptr;
  }
  Win* find_by_content(WebKitUserContentManager* content) {
    for (auto& w : windows)
      if (w->content == content) return w.get();
    return nullptr;
  }
  Win* find_by_view(WebKitWebView* view) {
    for (auto& w : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  bool post(std::function<void()> task) {
    bool wake = false;
    {
      MutexLock lock(queue->mutex);
      if (queue->ended) return false;
      queue->tasks.push_back(std::move(task));
      if (!queue->wake_pending) wake = queue->wake_pending = true;
    }
    if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<TaskQueue>(queue), free_queue_ref);
    return true;
  }

  // --- web context and the program's scheme ---
  void make_context() {
    // The user's own choice of WebKit's compositing mode, given in its environment, stands.
    paint_on_cpu =
        !env_set("WEBKIT_FORCE_COMPOSITING_MODE") && !env_set("WEBKIT_DISABLE_COMPOSITING_MODE") && software_gl_only();
    if (paint_on_cpu) log::info(kTarget, "no GPU render node: the web views paint on the CPU without compositing");
    context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
    webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    ResourceReply reply;
    if (self->options.resources) {
      reply = self->options.resources(uri ? uri : "", self->origin());
    } else {
      reply.status = 404;
      reply.content_type = "text/plain";
      reply.body = "no pages";
    }
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- windows ---
  Outcome create(const WindowProps& props) {
    if (std::this_thread::get_id() != main_thread)
      return Outcome::failure("window operations must run on the main thread");
    if (props.label.empty()) return Outcome::failure("a window needs a label");
    if (find(props.label)) return Outcome::failure("a window labelled " + props.label + " already exists");

    auto win = std::make_unique<Win>();
    win->props = props;
    win->props.focused = false;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    win->window = window;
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
        if (props.resizable)
          win->props.size = Size{static_cast<double>(kept->width), static_cast<double>(kept->height)};
        if (kept->maximized) gtk_window_maximize(GTK_WINDOW(window));
      }
    }
    gtk_window_set_role(GTK_WINDOW(window), props.label.c_str());
    if (props.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      g_signal_connect(window, "draw", G_CALLBACK(&Impl::on_clear_draw), nullptr);
    }

    win->content = webkit_user_content_manager_new();
    const std::string allow = options.scheme + "://*/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(win->content, script);
    webkit_user_script_unref(script);
    g_signal_connect(win->content, "script-message-received::vory", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler(win->content, kHandlerName);

    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", win->content, nullptr));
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

  static gboolean on_clear_draw(GtkWidget*, cairo_t* cr, gpointer) {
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
  static void move_placed(GtkWindow* window, int x, int y) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(window))) {
      hints_of(window).user_position = true;
      apply_hints(window);
    }
    gtk_window_move(window, x, y);
  }

  // Each call that sets a window's hints replaces all of them, so what they say is kept with the window.
  struct Hints {
    bool user_position = false;
    int fixed_width = 0, fixed_height = 0;  // 0: the user may resize the window
  };
  static Hints& hints_of(GtkWindow* window) {
    auto* h = static_cast<Hints*>(g_object_get_data(G_OBJECT(window), "vory-hints"));
    if (!h) {
      h = new Hints;
      g_object_set_data_full(
          G_OBJECT(window), "vory-hints", h, +[](gpointer p) { delete static_cast<Hints*>(p); });
    }
    return *h;
  }
  static void apply_hints(GtkWindow* window) {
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
  static void fix_size(GtkWindow* window, int width, int height) {
    Hints& h = hints_of(window);
    h.fixed_width = std::max(1, width);
    h.fixed_height = std::max(1, height);
    apply_hints(window);
  }

  static void apply_input_shape(Win& w) {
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

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& w : self->windows)
      if (w->window == widget) apply_input_shape(*w);
  }

  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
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
  void remember_geometry(Win& w) {
    if (!window_state || !window_state->tracks(w.props.label) || !gtk_widget_get_visible(w.window)) return;
    WindowGeometry g;
    gtk_window_get_position(GTK_WINDOW(w.window), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(w.window), &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(GTK_WINDOW(w.window));
    window_state->remember(w.props.label, g);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data) {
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

  Win* find_by_widget(GtkWidget* widget) {
    for (auto& w : windows)
      if (w->window == widget) return w.get();
    return nullptr;
  }

  // Listeners may change or close windows; the list is copied and the window found again after.
  void deliver_window_event(Win& w, WindowEvent& event) {
    std::vector<std::shared_ptr<WindowListener>> listeners = w.listeners;
    for (const auto& listener : listeners) (*listener)(event);
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Win* w = self->find_by_widget(widget);
    if (!w || !(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    WindowEvent e{WindowEvent::Kind::Minimized};
    self->deliver_window_event(*w, e);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Win* w = self->find_by_widget(widget);
    if (!w) return FALSE;
    WindowEvent e{WindowEvent::Kind::CloseRequested};
    self->deliver_window_event(*w, e);
    return e.prevent_close ? TRUE : FALSE;
  }

  static void on_drop(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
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

  // --- the window layer ---
  static bool on_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
  }

  static Display display_of(GdkMonitor* monitor) {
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

  static void apply_ex_style(Win& w, std::uint32_t old_word, std::uint32_t word) {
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

  // --- tray ---
  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vory-id"));
    if (id && self->tray.on_item) self->tray.on_item(id);
  }

  // AppIndicator takes its icon as a file; the program's icon is written to the user's runtime folder.
  std::string tray_icon_file() {
    if (!options.default_icon || options.default_icon->width <= 0 || options.runtime_folder.empty()) return {};
    const IconImage& icon = *options.default_icon;
    std::error_code ec;
    std::filesystem::create_directories(options.runtime_folder, ec);
    const std::filesystem::path file = options.runtime_folder / (shell.app_info().identifier + "-tray.png");
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    return saved ? file.string() : std::string();
  }

  Outcome set_tray(TrayMenu menu) {
    if (std::this_thread::get_id() != main_thread)
      return Outcome::failure("window operations must run on the main thread");
    GtkWidget* widget = gtk_menu_new();
    for (const TrayItem& item : menu.items) {
      GtkWidget* entry =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!entry) {
        gtk_widget_destroy(widget);
        return Outcome::failure("cannot make the tray menu item " + item.id);
      }
      if (!item.separator) {
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "vory-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
    }
    gtk_widget_show_all(widget);
    if (!indicator) {
      const std::string icon = menu.with_icon ? tray_icon_file() : std::string();
      indicator = app_indicator_new(menu.id.c_str(), icon.empty() ? "" : icon.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator) {
        gtk_widget_destroy(widget);
        return Outcome::failure("cannot make the tray icon");
      }
      app_indicator_set_title(indicator, menu.tooltip.c_str());
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    app_indicator_set_menu(indicator, GTK_MENU(widget));
    if (tray_menu_widget) gtk_widget_destroy(tray_menu_widget);
    tray_menu_widget = widget;
    tray = std::move(menu);
    return Outcome::success();
  }

  // --- dialogs ---
  struct DialogCall {
    Impl* self;
    DialogRequest request;
    DialogDone done;
  };

  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    DialogResult result;
    result.completed = true;
    result.accepted = response == GTK_RESPONSE_ACCEPT;
    if (result.accepted) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f; f = f->next) {
        result.paths.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dialog);
    if (call->done) call->done(std::move(result));
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    DialogResult result;
    result.completed = true;
    result.accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (call->done) call->done(std::move(result));
  }

  void show_dialog(DialogRequest request, DialogDone done) {
    GtkWindow* parent = nullptr;
    if (Win* w = find(request.parent_window)) parent = GTK_WINDOW(w->window);
    auto call = std::make_unique<DialogCall>(DialogCall{this, std::move(request), std::move(done)});
    const DialogRequest& r = call->request;
    using Kind = DialogRequest::Kind;
    if (r.kind == Kind::Message || r.kind == Kind::Confirm) {
      const bool confirm = r.kind == Kind::Confirm;
      GtkWidget* dialog = gtk_message_dialog_new(
          parent, GTK_DIALOG_DESTROY_WITH_PARENT, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", r.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(&Impl::on_message_response), call.release());
      gtk_widget_show(dialog);
      return;
    }
    const GtkFileChooserAction action = r.kind == Kind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : r.kind == Kind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(r.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, r.multiple && r.kind != Kind::SaveFile);
    if (r.kind == Kind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (r.start_path) {
      if (r.kind == Kind::SaveFile) {
        const std::filesystem::path p(*r.start_path);
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, r.start_path->c_str());
      }
    }
    for (const FileFilter& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
    g_signal_connect(chooser, "response", G_CALLBACK(&Impl::on_chooser_response), call.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  Outcome save_window_state() {
    if (!window_state) return Outcome::failure("this shell keeps no window state");
    for (auto& w : windows) remember_geometry(*w);
    return window_state->save();
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    MutexLock lock(self->windows_mutex);
    auto& ws = self->windows;
    ws.erase(
        std::remove_if(ws.begin(), ws.end(), [widget](const std::unique_ptr<Win>& w) { return w->window == widget; }),
        ws.end());
  }

  static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (Win* w = self->find_by_view(WEBKIT_WEB_VIEW(view))) {
      w->last_press_time = event->time;
      w->last_press_button = static_cast<int>(event->button);
      w->last_press_x = event->x_root;
      w->last_press_y = event->y_root;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<Impl*>(data);
    if (Win* w = self->find_by_view(view)) ++w->generation;
  }

  // Pages stay on the program's origin: navigations elsewhere and new windows are refused. Addresses
  // outside go through the opener command.
  static gboolean on_capture_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
        webkit_user_media_permission_is_for_display_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

  void show(Win& w, bool focus) {
    if (w.props.ex_style & ex_style::kNoActivate) focus = false;
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focus);
    gtk_widget_show(w.window);
    if (focus) gtk_window_present(GTK_WINDOW(w.window));
    apply_input_shape(w);
    MutexLock lock(windows_mutex);
    w.props.visible = true;
  }

  // --- commands ---
  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Win* w = self->find_by_content(content);
    if (!w) return;
    const char* page = webkit_web_view_get_uri(w->view);
    if (!page || !std::string_view(page).starts_with(self->options.scheme + "://")) {
      log::warn(kTarget, "dropped a command from a page outside the program's origin");
      return;
    }
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_object(message)) return;
    JSCValue* id_value = jsc_value_object_get_property(message, "id");
    const double id = jsc_value_is_number(id_value) ? jsc_value_to_double(id_value) : -1;
    g_object_unref(id_value);
    if (id < 0) return;
    JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
    gchar* cmd_text = jsc_value_is_string(cmd_value) ? jsc_value_to_string(cmd_value) : nullptr;
    g_object_unref(cmd_value);
    std::string command = cmd_text ? cmd_text : "";
    g_free(cmd_text);
    JSCValue* builtin_value = jsc_value_object_get_property(message, "builtin");
    const bool builtin = jsc_value_to_boolean(builtin_value);
    g_object_unref(builtin_value);

    Reply reply(command, self->reply_sink(*w, static_cast<std::int64_t>(id)));

    std::optional<Payload> payload;
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    if (jsc_value_is_typed_array(bytes)) {
      gsize length = 0;
      auto* data_ptr = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &length));
      payload = Payload(Bytes(data_ptr, data_ptr + length));
    }
    g_object_unref(bytes);
    if (!payload) {
      JSCValue* args = jsc_value_object_get_property(message, "args");
      gchar* text = jsc_value_is_string(args) ? jsc_value_to_string(args) : nullptr;
      g_object_unref(args);
      Json parsed = Json::parse(text ? text : "{}", nullptr, false);
      g_free(text);
      if (parsed.is_discarded()) {
        reply.err("The arguments of " + command + " are not valid JSON.");
        return;
      }
      payload = Payload(std::move(parsed));
    }

    if (builtin) {
      self->run_builtin(*w, command, *payload, reply);
      return;
    }
    Invocation invocation{command, std::move(*payload), w->props.label, reply};
    self->shell.deliver(invocation);
  }

  ReplySink reply_sink(Win& w, std::int64_t id) {
    std::string label = w.props.label;
    const std::uint64_t generation = w.generation;
    std::shared_ptr<TaskQueue> q = queue;
    Impl* self = this;
    return [self, q, label = std::move(label), generation, id](Response response) {
      auto deliver = [self, label, generation, id, response = std::move(response)] {
        Win* target = self->find(label);
        if (!target || target->generation != generation) return;  // closed or reloaded since
        const std::string script = "window.__VORY_NATIVE__&&window.__VORY_NATIVE__.reply(" + std::to_string(id) + "," +
                                   (response.is_ok() ? "true" : "false") + "," + js_literal(response.value()) + ")";
        self->evaluate(*target, script);
      };
      // post() fails only when the shell has ended; the page is gone then as well.
      MutexLock lock(q->mutex);
      if (q->ended) return;
      q->tasks.push_back(std::move(deliver));
      if (!q->wake_pending) {
        q->wake_pending = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, new std::shared_ptr<TaskQueue>(q), free_queue_ref);
      }
    };
  }

  void evaluate(Win& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void deliver_event(const std::vector<std::string>& labels, const std::string& event, const Json& payload) {
    const std::string script =
        "window.__VORY_NATIVE__&&window.__VORY_NATIVE__.event(" + js_literal(event) + "," + js_literal(payload) + ")";
    for (const std::string& label : labels)
      if (Win* w = find(label)) evaluate(*w, script);
  }

  std::vector<std::string> labels() const {
    MutexLock lock(windows_mutex);
    std::vector<std::string> out;
    for (auto& w : windows) out.push_back(w->props.label);
    return out;
  }

  static std::string text_arg(const Payload& p, const char* key) {
    const Json* j = p.json();
    if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return {};
    return (*j)[key].get<std::string>();
  }

  void run_builtin(Win& w, const std::string& command, const Payload& payload, const Reply& reply) {
    if (!options.builtin_allowed || !options.builtin_allowed(w.props.label, command)) {
      reply.err(command + " not allowed on window \"" + w.props.label + "\"");
      return;
    }
    const AppInfo& app = shell.app_info();
    if (command == "app:version") {
      reply.ok(app.version);
    } else if (command == "app:name") {
      reply.ok(app.name);
    } else if (command == "app:identifier") {
      reply.ok(app.identifier);
    } else if (command == "app:shell_version") {
      reply.ok(options.shell_version + " (WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()) + ")");
    } else if (command == "event:listen" || command == "event:unlisten") {
      reply.ok();
    } else if (command == "event:emit" || command == "event:emit_to") {
      const std::string event = text_arg(payload, "event");
      if (event.empty()) {
        reply.err("an event needs a name");
        return;
      }
      const Json& args = *payload.json();
      const Json value = args.contains("payload") ? args["payload"] : Json(nullptr);
      if (command == "event:emit") {
        shell.emit(event, value);
      } else {
        shell.emit_to(text_arg(payload, "target"), event, value);
      }
      reply.ok();
    } else if (command == "window:labels") {
      reply.ok(labels());
    } else if (command == "window:title") {
      reply.ok(w.props.title);
    } else if (command == "window:inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      reply.ok(Json{{"width", width}, {"height", height}});
    } else if (command == "window:outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      reply.ok(Json{{"x", x}, {"y", y}});
    } else if (command == "window:scale_factor") {
      reply.ok(gtk_widget_get_scale_factor(w.window));
    } else if (command == "window:is_visible") {
      reply.ok(static_cast<bool>(gtk_widget_get_visible(w.window)));
    } else if (command == "window:is_focused") {
      reply.ok(static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(w.window))));
    } else if (command == "window:start_dragging") {
      if (w.last_press_button == 0) {
        reply.err("no pointer press to drag with");
        return;
      }
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), w.last_press_button, static_cast<int>(w.last_press_x),
                                 static_cast<int>(w.last_press_y), w.last_press_time);
      reply.ok();
    } else if (command == "process:restart") {
      restart = true;
      reply.ok();
      shell.quit(0);
    } else {
      reply.err("unknown built-in command " + command);
    }
  }
};

GtkShell::GtkShell(ShellConfig config, GtkShellOptions options)
    : Shell(std::move(config.app)), impl_(std::make_unique<Impl>(*this, std::move(options))) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) throw ShellStartError("cannot open a display for the desktop shell");
  g_set_prgname(app_info().identifier.c_str());
  g_set_application_name(app_info().name.c_str());
  if (impl_->options.default_icon && impl_->options.default_icon->width > 0) {
    const IconImage& icon = *impl_->options.default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  if (!impl_->options.window_state_file.empty())
    impl_->window_state =
        std::make_unique<WindowStateFile>(impl_->options.window_state_file, impl_->options.window_state_excluded);
  impl_->make_context();
  for (const WindowProps& props : config.windows) {
    Outcome created = impl_->create(props);
    if (!created) throw ShellStartError("desktop shell: " + created.error());
  }
}

GtkShell::~GtkShell() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(impl_->queue->mutex);
    impl_->queue->ended = true;
    dropped.swap(impl_->queue->tasks);
  }
  dropped.clear();
  release_states();
  std::vector<GtkWidget*> widgets;
  for (auto& w : impl_->windows) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  if (impl_->tray_menu_widget) gtk_widget_destroy(impl_->tray_menu_widget);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

bool GtkShell::post(std::function<void()> task) { return impl_->post(std::move(task)); }

int GtkShell::run() {
  if (!on_main_thread()) throw std::logic_error("GtkShell::run off the main thread");
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  bool already;
  {
    MutexLock lock(impl_->exit_mutex);
    already = impl_->exit_code.has_value();
  }
  // The end of the user's session (or a ^C) ends the loop like a quit, so the exit handler runs.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_signal, this),
                                  g_unix_signal_add(SIGINT, on_signal, this),
                                  g_unix_signal_add(SIGHUP, on_signal, this)};
  if (!already) g_main_loop_run(impl_->loop);
  for (guint source : signal_sources) g_source_remove(source);
  int code;
  {
    MutexLock lock(impl_->exit_mutex);
    code = impl_->exit_code.value_or(0);
  }
  deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  if (impl_->window_state) {
    if (Outcome saved = impl_->save_window_state(); !saved)
      log::warn(kTarget, "cannot keep the window state: {}", saved.error());
  }
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(impl_->queue->mutex);
    impl_->queue->ended = true;
    dropped.swap(impl_->queue->tasks);
  }
  dropped.clear();
  deliver_run_event(RunEvent{RunEvent::Kind::Exit, code});
  return code;
}

void GtkShell::quit(int exit_code) {
  {
    MutexLock lock(impl_->exit_mutex);
    if (!impl_->exit_code) impl_->exit_code = exit_code;
  }
  Impl* impl = impl_.get();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        if (self->loop) g_main_loop_quit(self->loop);
        return G_SOURCE_REMOVE;
      },
      impl);
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::emit(std::string_view event, const Json& payload) {
  auto task = [this, impl = impl_.get(), event = std::string(event), payload] {
    const std::vector<std::string> labels = impl->labels();
    impl->deliver_event(labels, event, payload);
    report_events(labels, event, payload);
  };
  if (on_main_thread()) {
    task();
  } else {
    impl_->post(std::move(task));
  }
}

void GtkShell::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  auto task = [this, impl = impl_.get(), window = std::string(window), event = std::string(event), payload] {
    if (!impl->find(window)) return;
    impl->deliver_event({window}, event, payload);
    report_events({window}, event, payload);
  };
  if (on_main_thread()) {
    task();
  } else {
    impl_->post(std::move(task));
  }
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
  return Outcome::success();
}

Outcome GtkShell::close_window(std::string_view label) {
  if (!on_main_thread()) return Outcome::failure("window operations must run on the main thread");
  Impl::Win* w = impl_->find(label);
  if (!w) return Outcome::failure("there is no window labelled " + std::string(label));
  gtk_widget_destroy(w->window);  // the destroy handler drops the record
  return Outcome::success();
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

Outcome GtkShell::open_url(std::string_view url) {
  GError* error = nullptr;
  const std::string address(url);
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    // The system's own text ("Operation not supported" when no browser is set up) tells the user
    // nothing to do; the address to open by hand does.
    log::info(kTarget, "no default handler opened an address: {}", error ? error->message : "no reason given");
    if (error) g_error_free(error);
    return Outcome::failure("Open this address in a browser yourself: " + address);
  }
  return Outcome::success();
}

Outcome GtkShell::reveal_file(const std::string& path) {
  // The file manager's own interface selects the file; without one answering, its folder opens.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      g_free(uri);
      if (reply != nullptr) {
        g_variant_unref(reply);
        g_object_unref(bus);
        return Outcome::success();
      }
    }
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
  return Shell::reveal_file(path);
}

std::optional<std::uint64_t> GtkShell::native_window_id(std::string_view label) const {
  if (!on_main_thread() || !Impl::on_x11()) return std::nullopt;
  const Impl::Win* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
}

Outcome GtkShell::set_tray(TrayMenu menu) { return impl_->set_tray(std::move(menu)); }

void GtkShell::show_dialog(DialogRequest request, DialogDone done) {
  if (!on_main_thread()) {
    impl_->post([impl = impl_.get(), request = std::move(request), done = std::move(done)]() mutable {
      impl->show_dialog(std::move(request), std::move(done));
    });
    return;
  }
  impl_->show_dialog(std::move(request), std::move(done));
}

Outcome GtkShell::save_window_state() {
  if (!on_main_thread()) return Outcome::failure("window operations must run on the main thread");
  return impl_->save_window_state();
}

bool GtkShell::restart_requested() const { return impl_->restart; }

std::string GtkShell::origin() const { return impl_->origin(); }

std::unique_ptr<GtkShell> make_gtk_shell(ShellConfig config, GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(config), std::move(options));
}

}  // namespace vory::shell
