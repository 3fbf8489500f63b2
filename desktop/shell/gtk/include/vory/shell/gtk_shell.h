#pragma once
// The shell on a real desktop: GTK 3 windows, each with one WebKitGTK web view that shows a page of the
// program's own origin (served from memory through a custom URI scheme) and talks to the program over
// the command channel described in desktop/shell/gtk/BRIDGE.md.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vory/shell/shell.h"

namespace vory::shell {

// The answer to one page request of the program's origin.
struct ResourceReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Answers a request for `url` from a window whose origin is `origin`. Main thread; must not block.
using ResourceHandler = std::function<ResourceReply(std::string_view url, std::string_view origin)>;

// Whether the page in `window` may call the shell's built-in command `command`.
using BuiltinGate = std::function<bool(std::string_view window, std::string_view command)>;

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, red first
};

struct GtkShellOptions {
  std::string scheme = "vory";  // pages live at <scheme>://localhost/<page>
  ResourceHandler resources;
  BuiltinGate builtin_allowed;  // none: no built-in command is allowed
  std::optional<IconImage> default_icon;
  std::string shell_version;  // what app:shell_version answers besides the web engine's version
  // Where the sizes and positions of windows are kept across runs (empty: nowhere), and the windows
  // that are never kept (the program places those itself).
  std::filesystem::path window_state_file;
  std::vector<std::string> window_state_excluded;
  // A folder of the user's own where the shell may put the tray's icon file (empty: no icon file).
  std::filesystem::path runtime_folder;
};

class ShellStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a display can be opened (X11 or Wayland); false on a server.
bool gtk_display_available();

class GtkShell final : public Shell {
 public:
  // The constructing thread becomes the main thread; the configured windows are created here.
  // Throws ShellStartError when GTK cannot start (no display).
  GtkShell(ShellConfig config, GtkShellOptions options);
  ~GtkShell() override;

  bool post(std::function<void()> task) override;
  int run() override;
  void quit(int exit_code) override;
  bool on_main_thread() const override;

  void emit(std::string_view event, const Json& payload) override;
  using Shell::emit_to;
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override;

  Outcome create_window(const WindowProps& props) override;
  std::optional<WindowProps> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Outcome change_window(std::string_view label, const WindowChange& change) override;
  Outcome close_window(std::string_view label) override;

  std::vector<Display> displays() const override;
  std::optional<Display> primary_display() const override;
  std::optional<Display> window_display(std::string_view label) const override;
  std::optional<PhysicalPoint> pointer_position() const override;
  std::uint64_t changes() const override;
  std::uint64_t layout_changes() const override;
  bool wait_change(std::uint64_t seen, std::stop_token stop) const override;
  std::optional<double> scale_factor(std::string_view label) const override;
  std::optional<PhysicalPosition> outer_position(std::string_view label) const override;
  std::optional<PhysicalSize> outer_size(std::string_view label) const override;
  std::optional<PhysicalSize> inner_size(std::string_view label) const override;
  std::optional<bool> is_visible(std::string_view label) const override;
  std::optional<bool> is_minimized(std::string_view label) const override;
  bool listen_window(std::string_view label, WindowListener listener) override;

  Outcome open_url(std::string_view url) override;
  Outcome reveal_file(const std::string& path) override;
  std::optional<std::uint64_t> native_window_id(std::string_view label) const override;

  bool has_desktop() const override { return true; }
  Outcome set_tray(TrayMenu menu) override;
  void show_dialog(DialogRequest request, DialogDone done) override;
  Outcome save_window_state() override;

  // True once a page asked for the program to restart; the loop has then ended with code 0 and the
  // caller starts the program again after its own clean-up.
  bool restart_requested() const;

  // The origin of the program's pages, "vory://localhost".
  std::string origin() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The factory the program uses; see GtkShell.
std::unique_ptr<GtkShell> make_gtk_shell(ShellConfig config, GtkShellOptions options);

// A JSON value as a JavaScript expression that is safe to put into evaluated code.
std::string js_literal(const Json& value);

}  // namespace vory::shell

namespace vory::shell {

// Starts this program again in place of the current process, with the arguments it was started with
// ("--autostart" left out). Returns only when that fails, after logging why.
void restart_current_process();

}  // namespace vory::shell
