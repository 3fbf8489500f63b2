#pragma once
// What a desktop offers the program beyond windows: the tray icon with its menu, the system's dialogs
// and the keeping of window sizes and positions across runs. A shell without a desktop answers each of
// them with a failure that says so.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vory::shell {

struct TrayItem {
  std::string id;  // handed to on_item when chosen; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The one tray icon of the program. The handlers run on the main thread and must not block it.
struct TrayMenu {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;  // in display order
  bool with_icon = true;        // the program's default window icon, when the shell has one
  std::function<void(const std::string& id)> on_item;
  // The primary click on the icon itself, where the desktop reports one.
  std::function<void()> on_activate;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.png"
};

struct DialogRequest {
  enum class Kind { OpenFile, OpenFolder, SaveFile, Message, Confirm };
  Kind kind = Kind::Message;
  std::string title;
  std::string message;                    // Message and Confirm
  bool multiple = false;                  // OpenFile and OpenFolder
  std::optional<std::string> start_path;  // folder to start in, or the file name to suggest (SaveFile)
  std::vector<FileFilter> filters;
  std::string parent_window;  // label of the window it belongs to; empty for none
};

struct DialogResult {
  bool completed = false;          // false: the dialog could not be shown; `error` says why
  bool accepted = false;           // a choice was made / the question was confirmed
  std::vector<std::string> paths;  // the chosen files or folders
  std::string error;

  static DialogResult failure(std::string text) {
    DialogResult r;
    r.error = std::move(text);
    return r;
  }
};
// Called once, on the main thread, when the dialog has been answered or could not be shown.
using DialogDone = std::function<void(DialogResult)>;

// The error texts of a shell without a desktop.
inline constexpr const char* kNoDesktopTray = "There is no desktop to show a tray icon on.";
inline constexpr const char* kNoDesktopDialog = "There is no desktop to show a dialog on.";
inline constexpr const char* kNoDesktopWindowState = "There is no desktop whose windows could be kept.";

}  // namespace vory::shell
