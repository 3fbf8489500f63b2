#include "windows/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vory::desktop::windows {

double sane_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::vector<DisplayArea> display_areas(const std::vector<shell::Display>& displays) {
  std::vector<DisplayArea> out;
  out.reserve(displays.size());
  for (const shell::Display& d : displays) {
    const double s = sane_scale(d.scale);
    out.push_back({d.position.x / s, d.position.y / s, d.size.width / s, d.size.height / s, d.work_position.x / s,
                   d.work_position.y / s, d.work_size.width / s, d.work_size.height / s});
  }
  return out;
}

std::optional<StripPos> strip_pos_parse(std::string_view text) {
  const shell::Json doc = shell::Json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto x = doc.find("x"), bottom = doc.find("bottom");
  if (x == doc.end() || bottom == doc.end() || !x->is_number() || !bottom->is_number()) return std::nullopt;
  StripPos pos{x->get<double>(), bottom->get<double>()};
  if (!std::isfinite(pos.x) || !std::isfinite(pos.bottom)) return std::nullopt;
  return pos;
}

double round_half_away(double v) { return std::round(v); }

std::string strip_pos_text(double x, double bottom) {
  shell::Json out = shell::Json::object();
  // A non-finite number is written as null, which the reader then refuses.
  out["bottom"] = round_half_away(bottom);
  out["x"] = round_half_away(x);
  return out.dump();
}

namespace {

bool on_display(double x, double bottom, const DisplayArea& d) {
  const double t = kOnDisplayTolerance;
  return x >= d.x - t && bottom - kButtonSize >= d.y - t && x + kButtonSize <= d.x + d.w + t && bottom <= d.y + d.h + t;
}

double clamp_axis(double v, double lo, double span) { return std::clamp(v, lo, std::max(lo, lo + span - kButtonSize)); }

bool contains(const DisplayArea& d, LPoint p) { return d.x <= p.x && p.x < d.x + d.w && d.y <= p.y && p.y < d.y + d.h; }

// min() that ignores a second operand which is not a number.
double min_known(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

}  // namespace

bool button_on_a_display(double x, double bottom, const std::vector<DisplayArea>& displays) {
  return std::any_of(displays.begin(), displays.end(), [&](const DisplayArea& d) { return on_display(x, bottom, d); });
}

LPoint clamp_into_work(LPoint p, const DisplayArea& d) {
  return {clamp_axis(p.x, d.work_x, d.work_w), clamp_axis(p.y, d.work_y, d.work_h)};
}

LPoint clamp_off_screen_button(double x, double bottom, const std::vector<DisplayArea>& displays) {
  std::size_t best = 0;
  double best_area = -1;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayArea& d = displays[i];
    const double ow = std::max(0.0, std::min(x + kButtonSize, d.x + d.w) - std::max(x, d.x));
    const double oh = std::max(0.0, std::min(bottom, d.y + d.h) - std::max(bottom - kButtonSize, d.y));
    const double area = ow * oh;
    if (area >= best_area) {  // the later display wins a tie
      best_area = area;
      best = i;
    }
  }
  if (!(best_area > 0)) best = 0;
  return clamp_into_work({x, bottom - kButtonSize}, displays[best]);
}

std::optional<LPoint> strip_clamp_to_screen(std::optional<StripPos> saved, const std::vector<DisplayArea>& displays) {
  if (displays.empty()) return std::nullopt;
  if (!saved) {
    const DisplayArea& d = displays.front();
    return LPoint{d.x + (d.w - kButtonSize) / 2, d.y + d.h - kButtonSize - kDefaultLift};
  }
  if (button_on_a_display(saved->x, saved->bottom, displays)) return LPoint{saved->x, saved->bottom - kButtonSize};
  return clamp_off_screen_button(saved->x, saved->bottom, displays);
}

std::size_t nearest_display(LPoint p, const std::vector<DisplayArea>& displays) {
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayArea& d = displays[i];
    const double dx = p.x < d.x ? d.x - p.x : (p.x > d.x + d.w ? p.x - (d.x + d.w) : 0);
    const double dy = p.y < d.y ? d.y - p.y : (p.y > d.y + d.h ? p.y - (d.y + d.h) : 0);
    const double dist = dx * dx + dy * dy;
    if (dist < best_d) {
      best_d = dist;
      best = i;
    }
  }
  return best;
}

LPoint strip_window_for_button(LPoint button) { return {button.x - kButtonOffsetX, button.y - kButtonOffsetY}; }

StripSideFlags strip_side_of(LPoint button, const std::vector<DisplayArea>& displays) {
  if (displays.empty()) return {};
  const LPoint c{button.x + kButtonSize / 2, button.y + kButtonSize / 2};
  const DisplayArea* d = &displays.front();
  for (const DisplayArea& each : displays)
    if (contains(each, c)) {
      d = &each;
      break;
    }
  return {!(c.x > d->work_x + d->work_w / 2), d->work_y + d->work_h / 2 > c.y};
}

void strip_layout_json(StripSideFlags flags, std::string& out) {
  out += flags.side_right ? R"({"side":"right",)" : R"({"side":"left",)";
  out += flags.vside_down ? R"("vside":"down"})" : R"("vside":"up"})";
}

shell::Json strip_layout_value(StripSideFlags flags) {
  shell::Json out = shell::Json::object();
  out["side"] = flags.side_right ? "right" : "left";
  out["vside"] = flags.vside_down ? "down" : "up";
  return out;
}

shell::Json placement_value(Placement p) {
  switch (p) {
    case Placement::Above:
      return "above";
    case Placement::Below:
      return "below";
    case Placement::Centre:
      return "centre";
    case Placement::None:
      break;
  }
  return nullptr;
}

PanelGeometry panel_geometry(const Rect& button, const Rect& work, double width, double height, Placement previous,
                             bool align_right, double scale) {
  const double s = sane_scale(scale);
  const double m = kPlacementMargin * s;
  const double hh = std::max(min_known(height * s, work.h - 2 * m), 1.0);
  const double above_space = button.y - m - work.y;
  const double below_space = (work.y + work.h) - (button.y + button.h + m);
  const double above_y = button.y - m - hh;
  const double below_y = button.y + button.h + m;
  Placement choice;
  if (previous == Placement::Below && below_space >= hh) {
    choice = Placement::Below;
  } else if (above_space >= hh) {
    choice = Placement::Above;
  } else if (below_space >= hh) {
    choice = Placement::Below;
  } else {
    choice = above_space < below_space ? Placement::Below : Placement::Above;
  }
  const double y0 = choice == Placement::Above ? above_y : below_y;
  const double y = std::clamp(y0, work.y + m, std::max(work.y + work.h - m - hh, work.y + m));
  const double ww = std::max(min_known(width * s, work.w - 2 * m), 1.0);
  const double x0 = align_right ? button.x + button.w - ww : button.x;
  const double x = std::clamp(x0, work.x + m, std::max(work.x + work.w - m - ww, work.x + m));
  return {x, y, ww, hh, choice};
}

PanelGeometry panel_clear_of_button(const PanelGeometry& g, const Rect& button, const Rect& work, double scale) {
  if (g.y >= button.y + button.h || g.y + g.h <= button.y) return g;
  const double s = sane_scale(scale);
  const double m = kPlacementMargin * s;
  PanelGeometry out = g;
  if (g.placement == Placement::Below) {
    out.y = button.y + button.h + m;
    out.h = work.y + work.h - m - out.y;
  } else {
    out.y = std::max(g.y, work.y + m);
    out.h = button.y - m - out.y;
  }
  return out.h >= kPanelLeastBesideHeight * s ? out : g;
}

Rect panel_centre(const Rect& work, double width, double height, double scale) {
  const double s = sane_scale(scale);
  const double m = kPlacementMargin * s;
  const double w = min_known(width * s, work.w - 2 * m);
  const double h = min_known(height * s, work.h - 2 * m);
  return {work.x + (work.w - w) / 2, work.y + std::max((work.h - h) / 4, m), w, h};
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::uint32_t window_extent(double v) {
  if (std::isnan(v)) return 1;
  return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
}

WindowBox panel_window_box(const Rect& card, double scale) {
  const double s = sane_scale(scale);
  return {saturate_i64(round_half_away(card.x - kPanelGutter * s)),
          saturate_i64(round_half_away(card.y - kPanelGutter * s)),
          saturate_i64(round_half_away(card.w + 2 * kPanelGutter * s)),
          saturate_i64(round_half_away(card.h + 2 * kPanelGutter * s))};
}

shell::PhysicalPoint cards_beside(const PanelGeometry& g, double scale) {
  const double s = sane_scale(scale);
  return {static_cast<double>(saturate_i32(round_half_away(g.x - kCardsInset * s))),
          static_cast<double>(saturate_i32(round_half_away(g.y - kCardsInset * s)))};
}

LPoint cards_corner(const Rect& work, double scale, double height) {
  const double s = sane_scale(scale);
  return {work.x / s + work.w / s - kCardsWidth + 4, work.y / s + work.h / s - height + 4};
}

double cards_height_clamped(double height) {
  if (std::isnan(height)) return kCardsMinHeight;
  return std::clamp(height, kCardsMinHeight, kCardsMaxHeight);
}

LPoint menu_position(shell::PhysicalPoint pointer, const Rect& work, double scale) {
  const double s = sane_scale(scale);
  const double vw = kMenuWidth - 2 * kMenuInset, vh = kMenuHeight - 2 * kMenuInset;
  const LPoint c{pointer.x / s, pointer.y / s};
  const LPoint tl{work.x / s, work.y / s};
  const LPoint br{tl.x + work.w / s, tl.y + work.h / s};
  const double cx = br.x < c.x + vw ? c.x - vw : c.x;
  const double cy = br.y < c.y + vh ? c.y - vh : c.y;
  const double px = std::max(std::min(cx, br.x - vw), tl.x);
  const double py = std::max(std::min(cy, br.y - vh), tl.y);
  return {px - kMenuInset, py - kMenuInset};
}

namespace {

template <class R>
bool inside(LPoint p, const R& r, double margin) {
  return p.x >= r.x - margin && p.y >= r.y - margin && p.x < r.x + r.w + margin && p.y < r.y + r.h + margin;
}

template <class R>
bool usable(const R& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h) && r.w > 0 && r.h > 0;
}

}  // namespace

HotResult hit_test(LPoint p, const std::vector<Region>& regions, const std::vector<HotRegion>& hot) {
  for (const HotRegion& r : hot)
    if (inside(p, r, 0)) return {r.id, true, true};
  static const std::vector<Region> kDefault{{kButtonOffsetX, kButtonOffsetY, kButtonSize, kButtonSize}};
  const std::vector<Region>& plain = regions.empty() ? kDefault : regions;
  for (const Region& r : plain)
    if (inside(p, r, 0)) return {std::nullopt, true, true};
  for (const Region& r : plain)
    if (inside(p, r, kHoverMargin)) return {std::nullopt, false, true};
  return {};
}

std::vector<Region> regions_filtered(std::vector<Region> in) {
  std::vector<Region> out;
  for (Region& r : in) {
    if (out.size() == kMaxRegions) break;
    if (usable(r)) out.push_back(r);
  }
  return out;
}

std::vector<HotRegion> hot_regions_filtered(std::vector<HotRegion> in) {
  std::vector<HotRegion> out;
  for (HotRegion& r : in) {
    if (out.size() == kMaxRegions) break;
    if (usable(r) && !r.id.empty() && r.id.size() <= kMaxHotIdBytes) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vory::desktop::windows
