#pragma once
// The arithmetic of the strip, the panel, the cards window and the strip menu: where each goes for a
// given list of displays, pointer and scale. Pure: no window, no lock, no clock, so every edge case can
// be tested as a table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vory/shell/invocation.h"
#include "vory/shell/window.h"

namespace vory::desktop::windows {

// --- the strip window and its button, logical pixels ---
inline constexpr double kStripWidth = 660;
inline constexpr double kStripHeight = 200;
inline constexpr double kButtonOffsetX = 316;
inline constexpr double kButtonOffsetY = 86;
inline constexpr double kButtonSize = 28;
inline constexpr double kDefaultLift = 96;
inline constexpr double kOnDisplayTolerance = 0.5;
// The corner radii the pages draw their cards with: the strip's capsule, the panel, the cards and the menu.
inline constexpr double kCapsuleRadius = 9;
inline constexpr double kPanelRadius = 18;
inline constexpr double kCardsRadius = 14;
inline constexpr double kMenuRadius = 12;

// --- the panel and the cards window, logical pixels ---
inline constexpr double kPanelGutter = 24;
inline constexpr double kCardsInset = 16;
inline constexpr double kCardsWidth = 432;
inline constexpr double kCardsMinHeight = 40;
inline constexpr double kCardsMaxHeight = 600;
inline constexpr double kPlacementMargin = 8;

// --- the strip menu, logical pixels ---
inline constexpr double kMenuWidth = 240;
inline constexpr double kMenuHeight = 113;
inline constexpr double kMenuInset = 16;

// A point in logical pixels.
using LPoint = shell::Point;

// A rectangle; logical or physical as its user says.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One display in logical pixels: its rectangle and its work area.
struct DisplayArea {
  double x = 0, y = 0, w = 0, h = 0;
  double work_x = 0, work_y = 0, work_w = 0, work_h = 0;
  friend bool operator==(const DisplayArea&, const DisplayArea&) = default;
};

// A scale factor that is not a finite number above zero counts as 1.0.
double sane_scale(double scale);

// Each display's physical values divided by its own (sane) scale, in the platform's order.
std::vector<DisplayArea> display_areas(const std::vector<shell::Display>& displays);

// The strip's saved point: the left and the bottom edge of its button.
struct StripPos {
  double x = 0;
  double bottom = 0;
};
// `strip.pos`: both keys present, numbers and finite; anything else is none.
std::optional<StripPos> strip_pos_parse(std::string_view text);
// The stored text: {"bottom":..,"x":..}, both rounded halves away from zero, written as reals.
std::string strip_pos_text(double x, double bottom);

// Whether the button square (x, bottom − 28)–(x + 28, bottom) lies on some display within the tolerance.
bool button_on_a_display(double x, double bottom, const std::vector<DisplayArea>& displays);
// The top-left the button should take: the default place without a saved point, the saved point when it
// lies on a display, else clamped into the work area of the display it overlaps most. None without
// displays.
std::optional<LPoint> strip_clamp_to_screen(std::optional<StripPos> saved, const std::vector<DisplayArea>& displays);
// Steps 4 and 5 of the clamp alone: the display overlapped most (the first when none is), its work area.
LPoint clamp_off_screen_button(double x, double bottom, const std::vector<DisplayArea>& displays);
// The square kept inside the work area when it fits (a narrow work area pins it to the left/top edge).
LPoint clamp_into_work(LPoint top_left, const DisplayArea& d);
// The display whose rectangle lies nearest to the point (0 inside); the first wins ties. Needs displays.
std::size_t nearest_display(LPoint p, const std::vector<DisplayArea>& displays);
// The window's logical outer position that puts the button's top-left at the point.
LPoint strip_window_for_button(LPoint button);

// Which side of its display's work area the strip button sits on.
struct StripSideFlags {
  bool side_right = true;
  bool vside_down = false;
  friend bool operator==(const StripSideFlags&, const StripSideFlags&) = default;
};
StripSideFlags strip_side_of(LPoint button, const std::vector<DisplayArea>& displays);
// Appends {"side":"right"|"left","vside":"down"|"up"}.
void strip_layout_json(StripSideFlags flags, std::string& out);
shell::Json strip_layout_value(StripSideFlags flags);

// --- the panel beside the strip ---
enum class Placement : std::uint8_t { Above = 0, Below = 1, Centre = 2, None = 255 };
shell::Json placement_value(Placement p);

struct PanelGeometry {
  double x = 0, y = 0, w = 0, h = 0;  // physical
  Placement placement = Placement::Above;
};
// A rectangle of logical size (width, height) above or below the button square, inside the work area;
// all rectangles physical.
PanelGeometry panel_geometry(const Rect& button, const Rect& work, double width, double height, Placement previous,
                             bool align_right, double scale);
// A panel card that fitted on neither side and so covers the button square, shortened to the room on
// its side so the strip stays in sight; unchanged when it leaves the square free or when that room is
// below 240 logical pixels (a shorter panel would show too little). Physical rectangles.
inline constexpr double kPanelLeastBesideHeight = 240;
PanelGeometry panel_clear_of_button(const PanelGeometry& g, const Rect& button, const Rect& work, double scale);
// The panel centred on a work area (no strip to stand beside): x, y, w, h physical.
Rect panel_centre(const Rect& work, double width, double height, double scale);

// The panel window around its card, physical, rounded halves away from zero, saturated.
struct WindowBox {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const WindowBox&, const WindowBox&) = default;
};
WindowBox panel_window_box(const Rect& card, double scale);

// Real to signed 32-bit with saturation; not a number gives 0. And the unsigned size form: at least 1.
std::int32_t saturate_i32(double v);
std::int64_t saturate_i64(double v);
std::uint32_t window_extent(double v);
double round_half_away(double v);

// The cards window's physical top-left for a card placed by panel_geometry.
shell::PhysicalPoint cards_beside(const PanelGeometry& g, double scale);
// The cards window's logical position at the bottom-right corner of a work area (physical, with scale).
LPoint cards_corner(const Rect& work, double scale, double height);
// `cards_height`'s height into 40..600 (not a number gives 40).
double cards_height_clamped(double height);

// The strip menu's logical window position for a physical pointer on a display's physical work area.
LPoint menu_position(shell::PhysicalPoint pointer, const Rect& work, double scale);

// --- regions of the strip page and the hit test ---
struct Region {
  double x = 0, y = 0, w = 0, h = 0;
};
struct HotRegion {
  std::string id;
  double x = 0, y = 0, w = 0, h = 0;
};
inline constexpr std::size_t kMaxRegions = 32;
inline constexpr std::size_t kMaxHotIdBytes = 32;
inline constexpr double kHoverMargin = 10;

struct HotResult {
  std::optional<std::string> id;
  bool interactive = false;
  bool near = false;
  friend bool operator==(const HotResult&, const HotResult&) = default;
};
// The region lists empty: the strip button stands in for the regions.
HotResult hit_test(LPoint p, const std::vector<Region>& regions, const std::vector<HotRegion>& hot);

// Keeps finite entries of positive size (and hot ids of 1 to 32 bytes), the first 32 of each.
std::vector<Region> regions_filtered(std::vector<Region> in);
std::vector<HotRegion> hot_regions_filtered(std::vector<HotRegion> in);

}  // namespace vory::desktop::windows
