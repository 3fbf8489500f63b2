#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Physical (device) pixels, as the window system counts them; logical pixels times the display's scale.
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// One display (monitor) in physical pixels.
struct Display {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the part not covered by panels and docks
  PhysicalSize work_size;
  double scale = 1.0;
  friend bool operator==(const Display&, const Display&) = default;
};

// The extended window style word, in the bits of the system the program first ran on; each shell maps
// the bits it knows onto its own window system.
namespace ex_style {
inline constexpr std::uint32_t kTopmost = 0x00000008;     // above other windows
inline constexpr std::uint32_t kToolWindow = 0x00000080;  // a utility window, off the taskbar
inline constexpr std::uint32_t kAppWindow = 0x00040000;   // on the taskbar
inline constexpr std::uint32_t kNoActivate = 0x08000000;  // never takes the focus by itself
}  // namespace ex_style

// What happened to a window, delivered to its listeners on the main thread.
struct WindowEvent {
  enum class Kind { Moved, Resized, Minimized, CloseRequested, Focus, FileDrop, Destroyed };
  explicit WindowEvent(Kind k = Kind::Moved) : kind(k) {}
  Kind kind;
  PhysicalPosition position;       // Moved
  PhysicalSize size;               // Resized
  bool focused = false;            // Focus
  std::vector<std::string> paths;  // FileDrop
  // CloseRequested: a listener sets it to keep the window open.
  bool prevent_close = false;
};
using WindowListener = std::function<void(WindowEvent&)>;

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
  std::uint32_t ex_style = 0;  // see ex_style

  friend bool operator==(const WindowProps&, const WindowProps&) = default;
};

// The part of a transparent window that shows something, logical pixels. On a desktop without a
// compositor transparent pixels are drawn black, so the shell cuts the window to this part there; with
// one the whole window stays, its transparency intact.
struct VisibleArea {
  struct Piece {
    double x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Piece&, const Piece&) = default;
  };
  std::vector<Piece> pieces;  // none: the window less `inset` on every side
  double inset = 0;
  double radius = 0;  // every corner of every piece
  friend bool operator==(const VisibleArea&, const VisibleArea&) = default;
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
  // Physical forms of position and size, applied after the logical ones.
  std::optional<PhysicalPosition> physical_position;
  std::optional<PhysicalSize> physical_size;
  std::optional<bool> minimized;          // false: restore a minimised window
  std::optional<std::uint32_t> ex_style;  // the whole word, replacing the old one
  std::optional<VisibleArea> visible_area;
  // True: stacked above the program's other windows of its layer, without taking the focus.
  std::optional<bool> raise;
};

}  // namespace vory::shell
