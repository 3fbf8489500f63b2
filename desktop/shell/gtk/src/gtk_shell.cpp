#include "gtk_shell_impl.h"

#include <glib-unix.h>

#include <csignal>

namespace vory::shell {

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

bool GtkShell::Impl::post(std::function<void()> task) {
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
  impl_->watch_changes();
  for (const WindowProps& props : config.windows) {
    Outcome created = impl_->create(props);
    if (!created) throw ShellStartError("desktop shell: " + created.error());
  }
  // Made here, not in run(): a quit from another thread may read it at any time after construction.
  impl_->loop = g_main_loop_new(nullptr, FALSE);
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
  if (!already) {
    // A quit from another thread while no loop owns the context runs its callback at once on that thread, and
    // a quit of a loop not yet running is forgotten when it starts: look once more when the loop is running.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          bool quitting;
          {
            MutexLock lock(self->exit_mutex);
            quitting = self->exit_code.has_value();
          }
          if (quitting) g_main_loop_quit(self->loop);
          return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    g_main_loop_run(impl_->loop);
  }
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

bool GtkShell::restart_requested() const { return impl_->restart; }

std::string GtkShell::origin() const { return impl_->origin(); }

std::unique_ptr<GtkShell> make_gtk_shell(ShellConfig config, GtkShellOptions options) {
  return std::make_unique<GtkShell>(std::move(config), std::move(options));
}

}  // namespace vory::shell
