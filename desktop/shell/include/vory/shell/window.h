#pragma once

#include <optional>
#include <string>

namespace vory::shell {

// Sizes and positions are logical pixels; the shell applies the display's scale.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A window as the shell knows it: a label that names it for the rest of the program, the page its web
// view shows, and the properties that the strip, panel and capture code set.
struct WindowProps {
  std::string label;
  std::string page;  // application page such as "index.html"
  std::string title;
  Size size;                      // inner size
  std::optional<Point> position;  // none: the shell's choice until the program places it
  bool visible = true;
  bool focused = false;
  bool decorations = true;  // false: frameless
  bool transparent = false;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool ignore_cursor_events = false;  // click-through
  bool visible_on_all_workspaces = false;

  friend bool operator==(const WindowProps&, const WindowProps&) = default;
};

// A change to an existing window: every field that is set is applied, the others stay as they are.
struct WindowChange {
  std::optional<std::string> title;
  std::optional<Size> size;
  std::optional<Point> position;
  std::optional<bool> visible;
  std::optional<bool> focused;
  std::optional<bool> always_on_top;
  std::optional<bool> skip_taskbar;
  std::optional<bool> ignore_cursor_events;
};

}  // namespace vory::shell
