#include "gtk_shell_impl.h"

#include <filesystem>

namespace vory::shell {

void GtkShell::Impl::on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vory-id"));
  if (id && self->tray.on_item) self->tray.on_item(id);
}

// AppIndicator takes its icon as a file; the program's icon is written to the user's runtime folder.
std::string GtkShell::Impl::tray_icon_file() {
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

Outcome GtkShell::Impl::set_tray(TrayMenu menu) {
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
    indicator =
        app_indicator_new(menu.id.c_str(), icon.empty() ? "" : icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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

Outcome GtkShell::set_tray(TrayMenu menu) { return impl_->set_tray(std::move(menu)); }

}  // namespace vory::shell
