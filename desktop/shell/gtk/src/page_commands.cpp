#include "gtk_shell_impl.h"

#include <algorithm>
#include <iterator>

namespace vory::shell {

void GtkShell::Impl::on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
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

ReplySink GtkShell::Impl::reply_sink(Win& w, std::int64_t id) {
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

void GtkShell::Impl::evaluate(Win& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::Impl::deliver_event(const std::vector<std::string>& labels, const std::string& event,
                                   const Json& payload) {
  const std::string script =
      "window.__VORY_NATIVE__&&window.__VORY_NATIVE__.event(" + js_literal(event) + "," + js_literal(payload) + ")";
  for (const std::string& label : labels)
    if (Win* w = find(label)) evaluate(*w, script);
}

std::vector<std::string> GtkShell::Impl::labels() const {
  MutexLock lock(windows_mutex);
  std::vector<std::string> out;
  for (auto& w : windows) out.push_back(w->props.label);
  return out;
}

std::string GtkShell::Impl::text_arg(const Payload& p, const char* key) {
  const Json* j = p.json();
  if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return {};
  return (*j)[key].get<std::string>();
}

void GtkShell::Impl::run_builtin(Win& w, const std::string& command, const Payload& payload, const Reply& reply) {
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
    shell.note_listener(w.props.label, text_arg(payload, "event"), command == "event:listen");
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

void GtkShell::emit(std::string_view event, const Json& payload) {
  auto task = [this, impl = impl_.get(), event = std::string(event), payload] {
    const std::vector<std::string> labels = impl->labels();
    // A page with no listener of the event would only drop it, and each delivery is a script run in the
    // web process and its answer back: a store change at rest woke all five pages for the one that reads it.
    // The report still names every window the event was for, whether or not its page listens yet.
    std::vector<std::string> listening;
    std::copy_if(labels.begin(), labels.end(), std::back_inserter(listening),
                 [&](const std::string& label) { return listens(label, event); });
    impl->deliver_event(listening, event, payload);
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
    if (listens(window, event)) impl->deliver_event({window}, event, payload);
    report_events({window}, event, payload);
  };
  if (on_main_thread()) {
    task();
  } else {
    impl_->post(std::move(task));
  }
}

}  // namespace vory::shell
