// The GTK shell's state, shared by the files it is made of: the web context, the windows, the window
// layer, the tray, the dialogs and the page commands.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "vory/shell/gtk_shell.h"
#include "vory/shell/window_state.h"

namespace vory::shell {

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

gboolean drain_queue(gpointer data);
void free_queue_ref(gpointer data);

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
    std::optional<VisibleArea> visible_area;  // main thread
    bool cut = false;                         // main thread: a bounding shape is set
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

  // What the pointer watchers wait for (change_watch.cpp): counted on the main thread, waited for on theirs.
  struct ChangeWatch {
    std::atomic<std::uint64_t> changes{0};
    std::atomic<std::uint64_t> layouts{0};
    Mutex mutex;
    std::condition_variable_any cv;
  };
  std::shared_ptr<ChangeWatch> watch = std::make_shared<ChangeWatch>();
  // Tests only: pages that count their own work (page_work.cpp).
  static void add_page_work_counter(WebKitUserContentManager* content, const char* const* allow_list);
  bool watching_pointer = false;  // set once on the main thread before any watcher starts
  void watch_changes();
  void watch_window_changes(GtkWidget* window);
  void note_change(bool layout);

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
  Win* find_by_widget(GtkWidget* widget) {
    for (auto& w : windows)
      if (w->window == widget) return w.get();
    return nullptr;
  }

  bool post(std::function<void()> task);

  // --- web context and the program's scheme ---
  void make_context();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // --- windows ---
  Outcome create(const WindowProps& props);
  static gboolean on_clear_draw(GtkWidget*, cairo_t* cr, gpointer);
  static void move_placed(GtkWindow* window, int x, int y);
  // Each call that sets a window's hints replaces all of them, so what they say is kept with the window.
  struct Hints {
    bool user_position = false;
    // A move asked for while the window was hidden: GTK may map it where it last stood when shown (a
    // window moved while shown, then hidden and moved), so the move is made again once it is mapped.
    std::optional<std::pair<int, int>> hidden_move;
    int fixed_width = 0, fixed_height = 0;  // 0: the user may resize the window
  };
  static Hints& hints_of(GtkWindow* window);
  static void apply_hints(GtkWindow* window);
  static void fix_size(GtkWindow* window, int width, int height);
  static void apply_input_shape(Win& w);
  static void apply_visible_area(Win& w);
  static void on_composited_changed(GdkScreen* screen, gpointer window);
  static void on_realize(GtkWidget* widget, gpointer data);
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data);
  void remember_geometry(Win& w);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data);
  void deliver_window_event(Win& w, WindowEvent& event);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
  static void on_drop(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                      gpointer data);
  Outcome save_window_state();
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_capture_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  void show(Win& w, bool focus);

  // --- the window layer ---
  static bool on_x11();
  static Display display_of(GdkMonitor* monitor);
  static void apply_ex_style(Win& w, std::uint32_t old_word, std::uint32_t word);

  // --- tray ---
  static void on_tray_item(GtkMenuItem* item, gpointer data);
  std::string tray_icon_file();
  Outcome set_tray(TrayMenu menu);

  // --- dialogs ---
  struct DialogCall {
    Impl* self;
    DialogRequest request;
    DialogDone done;
  };
  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data);
  static void on_message_response(GtkDialog* dialog, gint response, gpointer data);
  void show_dialog(DialogRequest request, DialogDone done);

  // --- commands ---
  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);
  ReplySink reply_sink(Win& w, std::int64_t id);
  void evaluate(Win& w, const std::string& script);
  void deliver_event(const std::vector<std::string>& labels, const std::string& event, const Json& payload);
  std::vector<std::string> labels() const;
  static std::string text_arg(const Payload& p, const char* key);
  void run_builtin(Win& w, const std::string& command, const Payload& payload, const Reply& reply);
};

}  // namespace vory::shell
