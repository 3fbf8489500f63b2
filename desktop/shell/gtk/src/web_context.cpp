#include "gtk_shell_impl.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>

namespace vory::shell {

namespace {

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

// The web process measures its own memory footprint on a timer, by reading the whole of
// /proc/self/smaps: about 1.7 MB of text over some 1,700 mappings, 20 ms of the CPU each time, which at
// WebKit's default of every 30 s was most of what the pages cost at rest. The measurement only decides
// whether the process should drop its caches as it nears its memory limit (a gigabyte at least, against
// the hundred megabytes the program's pages hold), so once every five minutes is enough for it.
constexpr double kWebMemoryPollSeconds = 300.0;

}  // namespace

void GtkShell::Impl::make_context() {
  // The user's own choice of WebKit's compositing mode, given in its environment, stands.
  paint_on_cpu =
      !env_set("WEBKIT_FORCE_COMPOSITING_MODE") && !env_set("WEBKIT_DISABLE_COMPOSITING_MODE") && software_gl_only();
  if (paint_on_cpu) log::info(kTarget, "no GPU render node: the web views paint on the CPU without compositing");
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebMemoryPollSeconds);
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());
  webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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

}  // namespace vory::shell
