#include "gtk_shell_impl.h"

#include <filesystem>

namespace vory::shell {

void GtkShell::Impl::on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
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

void GtkShell::Impl::on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  DialogResult result;
  result.completed = true;
  result.accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (call->done) call->done(std::move(result));
}

void GtkShell::Impl::show_dialog(DialogRequest request, DialogDone done) {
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

void GtkShell::show_dialog(DialogRequest request, DialogDone done) {
  if (!on_main_thread()) {
    impl_->post([impl = impl_.get(), request = std::move(request), done = std::move(done)]() mutable {
      impl->show_dialog(std::move(request), std::move(done));
    });
    return;
  }
  impl_->show_dialog(std::move(request), std::move(done));
}

}  // namespace vory::shell
