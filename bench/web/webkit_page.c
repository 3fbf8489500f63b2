// The panel page alone in a WebKitGTK view painted as the program paints it without a GPU (on the CPU,
// not composited, transparent window), with the page's in-page stand-in bridge in place of the program.
// Starting 4 s after the page has loaded, it switches between Notes and Ask 44 times, 600 ms apart, and writes the panel's log lines to stderr
// (the first four switches warm the page up). Built and run by webkit_page_switch.sh; measuring a change
// of the front end this way needs only `npm run build`, not a new program.
//   webkit_page URL
#include <stdio.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;
static int switches;

static gboolean quit(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static gboolean next_switch(gpointer data) {
  (void)data;
  if (switches == 44) {
    g_timeout_add(1500, quit, NULL);
    return G_SOURCE_REMOVE;
  }
  const char* js = switches++ % 2 ? "window.__VORY_STANDIN__.emit('panel:view', 'ask')"
                                  : "window.__VORY_STANDIN__.emit('panel:view', 'notes')";
  webkit_web_view_evaluate_javascript(view, js, -1, NULL, NULL, NULL, NULL, NULL);
  return G_SOURCE_CONTINUE;
}

static gboolean start(gpointer data) {
  (void)data;
  g_timeout_add(600, next_switch, NULL);
  return G_SOURCE_REMOVE;
}

// The switches begin a while after the page has loaded, once its start-up work is done.
static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  (void)web_view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(4000, start, NULL);
}

// Onboarded, this version's news seen, and the panel's log written to the console.
static const char kSetup[] =
    "window.__VORY_STANDIN_SETUP__ = (s) => {"
    "  const kv = new Map([['ui.onboarded', '\"1\"'], ['ui.last_seen_version', '\"5.3.2\"']]);"
    "  s.handle('kv_get', ({ key }) => (kv.has(key) ? kv.get(key) : null));"
    "  s.handle('kv_set', ({ key, value }) => { kv.set(key, value); return null; });"
    "  s.handle('log', (a) => { console.log('panel log: ' + a.msg); return null; });"
    "  s.answer('panel_size', 'compact'); s.answer('panel_geometry', { gutter: 24, side: null });"
    "  s.answer('meetings_list', []); s.setVersion('5.3.2');"
    "};";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: webkit_page URL\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 488, 628);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kSetup, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_main();
  return 0;
}
