// The strip, the panels and the strip menu: the geometry as tables, then the windows on the headless
// shell's scriptable window system.

#include <atomic>
#include <cmath>
#include <limits>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "attachments/intake.h"
#include "commands/search_commands.h"
#include "store/store.h"
#include "core_fixture.h"
#include "vory/testing/eventually.h"
#include "windows/geometry.h"
#include "windows/strip_panels.h"
#include "windows/window_commands.h"

namespace vory::desktop::windows {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::error_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DisplayArea area(double x, double y, double w, double h, double wx, double wy, double ww, double wh) {
  return {x, y, w, h, wx, wy, ww, wh};
}
const DisplayArea kHd = area(0, 0, 1920, 1080, 0, 0, 1920, 1040);

shell::Display display(int x, int y, unsigned w, unsigned h, unsigned work_h, double scale = 1.0) {
  shell::Display d;
  d.name = "screen";
  d.position = {x, y};
  d.size = {w, h};
  d.work_position = {x, y};
  d.work_size = {w, work_h};
  d.scale = scale;
  return d;
}

// ---- geometry ------------------------------------------------------------------------------------------

TEST(StripGeometry, ClampTable) {
  struct Case {
    const char* what;
    std::optional<StripPos> saved;
    std::vector<DisplayArea> displays;
    std::optional<LPoint> expected;
  };
  const DisplayArea left = area(0, 0, 1000, 1000, 0, 0, 1000, 960);
  const DisplayArea right = area(1000, 0, 1000, 1000, 1000, 0, 1000, 960);
  const Case cases[] = {
      {"no displays", StripPos{1, 2}, {}, std::nullopt},
      {"default place on the first display", std::nullopt, {kHd}, LPoint{946, 956}},
      {"a saved place under the taskbar stays", StripPos{100, 1000}, {kHd}, LPoint{100, 972}},
      {"off every display: the first display's work area", StripPos{5000, 500}, {kHd}, LPoint{1892, 472}},
      {"within the half-pixel tolerance", StripPos{-0.5, 1080.5}, {kHd}, LPoint{-0.5, 1052.5}},
      {"straddling two displays equally: the later", StripPos{986, 500}, {left, right}, LPoint{1000, 472}},
      {"overlapping the left one more", StripPos{980, 990}, {left, right}, LPoint{972, 932}},
      {"a work area narrower than the button", StripPos{-50, 30}, {area(0, 0, 10, 100, 2, 0, 10, 100)}, LPoint{2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strip_clamp_to_screen(c.saved, c.displays), c.expected);
  }
}

TEST(StripGeometry, SavedPlaceOfAnyContent) {
  EXPECT_EQ(strip_pos_text(416.2, 313.5), R"({"bottom":314.0,"x":416.0})");
  EXPECT_EQ(strip_pos_text(-0.5, kNaN), R"({"bottom":null,"x":-1.0})");
  const auto parsed = strip_pos_parse(R"({"bottom":500,"x":5000})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->x, 5000);
  for (const char* bad : {"", "not json", R"("text")", R"({"x":"100","bottom":500})", R"({"x":100})", "[1,2]",
                          R"({"x":1e400,"bottom":1})", "null", R"({"bottom":null,"x":1.0})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(strip_pos_parse(bad));
  }
  // Huge but finite: clamped back onto the display, never off it.
  auto huge = strip_pos_parse(R"({"x":1e300,"bottom":-1e300})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(strip_clamp_to_screen(huge, {kHd}), (LPoint{1892, 0}));
  EXPECT_EQ(strip_window_for_button({946, 956}), (LPoint{630, 870}));
}

TEST(StripGeometry, ScaleAndDisplaysInLogicalPixels) {
  for (double bad : {0.0, -2.0, kNaN, kInf}) EXPECT_EQ(sane_scale(bad), 1.0) << bad;
  EXPECT_EQ(sane_scale(1.5), 1.5);
  shell::Display d = display(1920, 0, 3840, 2160, 2100, 2.0);
  EXPECT_EQ(display_areas({d}), (std::vector<DisplayArea>{area(960, 0, 1920, 1080, 960, 0, 1920, 1050)}));
  d.scale = 0;
  EXPECT_EQ(display_areas({d})[0].w, 3840);
}

TEST(StripGeometry, SideTable) {
  struct Case {
    LPoint button;
    std::vector<DisplayArea> displays;
    const char* expected;
  };
  const DisplayArea second = area(3000, 0, 1000, 1000, 3000, 0, 1000, 1000);
  const Case cases[] = {
      {{946, 956}, {kHd}, R"({"side":"right","vside":"up"})"},
      {{1500, 100}, {kHd}, R"({"side":"left","vside":"down"})"},
      {{946, 506}, {kHd}, R"({"side":"right","vside":"up"})"},            // centre on both middles
      {{2500, 100}, {kHd, second}, R"({"side":"left","vside":"down"})"},  // on no display: the first
      {{3600, 900}, {kHd, second}, R"({"side":"left","vside":"up"})"},
      {{0, 0}, {}, R"({"side":"right","vside":"up"})"},
  };
  for (const Case& c : cases) {
    std::string text;
    strip_layout_json(strip_side_of(c.button, c.displays), text);
    EXPECT_EQ(text, c.expected) << c.button.x << "," << c.button.y;
    EXPECT_EQ(strip_layout_value(strip_side_of(c.button, c.displays)).dump(), c.expected);
  }
}

TEST(StripGeometry, NearestDisplayAndWorkClamp) {
  const std::vector<DisplayArea> two{kHd, area(1920, 0, 1920, 1080, 1920, 0, 1920, 1040)};
  EXPECT_EQ(nearest_display({100, 100}, two), 0u);
  EXPECT_EQ(nearest_display({2000, 5000}, two), 1u);
  EXPECT_EQ(nearest_display({1920, 2000}, two), 0u);  // a tie: the first
  EXPECT_EQ(clamp_into_work({-10, 1030}, kHd), (LPoint{0, 1012}));
}

TEST(PanelGeometry, PlacementTable) {
  struct Case {
    const char* what;
    Rect button, work;
    double w, h;
    Placement previous;
    bool align_right;
    double scale;
    PanelGeometry expected;
  };
  const Rect work{0, 0, 1920, 1040};
  const Case cases[] = {
      {"left half: left edges line up, above",
       {946, 956, 28, 28},
       work,
       440,
       580,
       Placement::None,
       false,
       1,
       {946, 368, 440, 580, Placement::Above}},
      {"right half: right edges line up",
       {1500, 956, 28, 28},
       work,
       440,
       580,
       Placement::None,
       true,
       1,
       {1088, 368, 440, 580, Placement::Above}},
      {"a panel that was below stays below",
       {946, 300, 28, 28},
       work,
       440,
       580,
       Placement::Below,
       false,
       1,
       {946, 336, 440, 580, Placement::Below}},
      {"a fresh one with room above goes above",
       {946, 700, 28, 28},
       work,
       440,
       580,
       Placement::None,
       false,
       1,
       {946, 112, 440, 580, Placement::Above}},
      {"no room either side, equal space: above, clamped",
       {946, 506, 28, 28},
       work,
       440,
       1000,
       Placement::None,
       false,
       1,
       {946, 8, 440, 1000, Placement::Above}},
      {"narrow work area",
       {10, 500, 28, 28},
       Rect{0, 0, 300, 1040},
       440,
       100,
       Placement::None,
       false,
       2,
       {16, 284, 268, 200, Placement::Above}},
      {"a work area of zero height still gives one pixel",
       {10, 0, 28, 28},
       Rect{0, 0, 1920, 0},
       440,
       580,
       Placement::None,
       false,
       1,
       {10, 8, 440, 1, Placement::Above}},
      {"a scale that is not a number counts as 1",
       {946, 956, 28, 28},
       work,
       440,
       580,
       Placement::None,
       false,
       kNaN,
       {946, 368, 440, 580, Placement::Above}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PanelGeometry g = panel_geometry(c.button, c.work, c.w, c.h, c.previous, c.align_right, c.scale);
    EXPECT_EQ(g.placement, c.expected.placement);
    EXPECT_DOUBLE_EQ(g.x, c.expected.x);
    EXPECT_DOUBLE_EQ(g.y, c.expected.y);
    EXPECT_DOUBLE_EQ(g.w, c.expected.w);
    EXPECT_DOUBLE_EQ(g.h, c.expected.h);
  }
  // A card that fits on neither side is shortened to the room above (or below) the button, unless that
  // room is too small to show a panel in; one beside the button stays as it is.
  {
    const Rect button{832, 832, 56, 56};  // scale 2 on a 1920x1080 screen, the strip at its default place
    const Rect work{0, 0, 1920, 1080};
    const PanelGeometry covering = panel_geometry(button, work, 440, 580, Placement::None, false, 2);
    ASSERT_LT(covering.y, button.y + button.h);
    const PanelGeometry above = panel_clear_of_button(covering, button, work, 2);
    EXPECT_EQ(above.placement, Placement::Above);
    EXPECT_DOUBLE_EQ(above.y, 16);
    EXPECT_DOUBLE_EQ(above.h, 832 - 16 - 16);
    EXPECT_DOUBLE_EQ(above.x, covering.x);
    EXPECT_DOUBLE_EQ(above.w, covering.w);
    const Rect low{832, 1000, 56, 56};
    const PanelGeometry down = panel_geometry({832, 100, 56, 56}, work, 440, 580, Placement::None, false, 2);
    const PanelGeometry below = panel_clear_of_button(down, {832, 100, 56, 56}, work, 2);
    EXPECT_EQ(below.placement, Placement::Below);
    EXPECT_DOUBLE_EQ(below.y, 100 + 56 + 16);
    EXPECT_DOUBLE_EQ(below.h, 1080 - 16 - (100 + 56 + 16));
    const PanelGeometry tight = panel_geometry(low, {0, 560, 1920, 520}, 440, 580, Placement::None, false, 2);
    EXPECT_DOUBLE_EQ(panel_clear_of_button(tight, low, {0, 560, 1920, 520}, 2).h, tight.h);
    const PanelGeometry beside =
        panel_geometry({946, 948, 28, 28}, {0, 0, 1920, 1040}, 440, 580, Placement::None, false, 1);
    EXPECT_DOUBLE_EQ(panel_clear_of_button(beside, {946, 948, 28, 28}, {0, 0, 1920, 1040}, 1).h, 580);
  }
  // Centred: a quarter of the free height below the top, at least the margin.
  EXPECT_EQ(panel_centre({0, 0, 1920, 1040}, 440, 580, 1), (Rect{740, 115, 440, 580}));
  EXPECT_EQ(panel_centre({0, 0, 1920, 600}, 440, 580, 1), (Rect{740, 8, 440, 580}));
  EXPECT_EQ(panel_window_box({946, 368, 440, 580}, 1), (WindowBox{922, 344, 488, 628}));
  EXPECT_EQ(panel_window_box({0.5, -0.5, 10, 10}, 1), (WindowBox{-24, -25, 58, 58}));
  EXPECT_EQ(saturate_i32(1e12), 2147483647);
  EXPECT_EQ(saturate_i32(kNaN), 0);
  EXPECT_EQ(window_extent(-3), 1u);
}

TEST(PanelGeometry, CardsAndMenu) {
  EXPECT_EQ(cards_corner({0, 0, 1920, 1040}, 1, 160), (LPoint{1492, 884}));
  EXPECT_EQ(cards_corner({0, 0, 3840, 2080}, 2, 160), (LPoint{1492, 884}));
  for (auto [in, out] : std::vector<std::pair<double, double>>{{-5, 40}, {20, 40}, {1e9, 600}, {300, 300}, {kNaN, 40}})
    EXPECT_EQ(cards_height_clamped(in), out) << in;

  struct Case {
    const char* what;
    shell::PhysicalPoint pointer;
    LPoint expected;
  };
  const Rect work{0, 0, 1920, 1040};
  const Case cases[] = {
      {"100 from the right edge: opens to the left", {1820, 500}, {1596, 484}},
      {"300 from it: to the right", {1620, 500}, {1604, 484}},
      {"near the bottom: above", {500, 1000}, {484, 903}},
      {"near the bottom-right corner: above and left", {1900, 1030}, {1676, 933}},
      {"at the top-left corner", {0, 0}, {-16, -16}},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_position(c.pointer, work, 1), c.expected) << c.what;
  EXPECT_EQ(menu_position({3640, 1000}, {0, 0, 3840, 2080}, 2), (LPoint{1596, 484}));
}

TEST(StripRegions, HitTestTable) {
  const std::vector<Region> bar{{0, 0, 660, 40}};
  const std::vector<HotRegion> hot{{"rec", 10, 5, 80, 30}};
  struct Case {
    LPoint p;
    const std::vector<Region>* regions;
    const std::vector<HotRegion>* hot;
    HotResult expected;
  };
  const std::vector<Region> none;
  const std::vector<HotRegion> no_hot;
  const Case cases[] = {
      {{330, 100}, &none, &no_hot, {std::nullopt, true, true}},   // inside the default region
      {{310, 95}, &none, &no_hot, {std::nullopt, false, true}},   // 6 left of it: near only
      {{305, 95}, &none, &no_hot, {std::nullopt, false, false}},  // 11 left: neither
      {{316, 86}, &none, &no_hot, {std::nullopt, true, true}},    // left/top edge is inside
      {{344, 100}, &none, &no_hot, {std::nullopt, false, true}},  // right edge is outside
      {{20, 10}, &bar, &hot, {"rec", true, true}},
      {{200, 10}, &bar, &hot, {std::nullopt, true, true}},
      {{90, 35}, &bar, &hot, {std::nullopt, true, true}},  // the hot region's own right edge
      {{200, 45}, &bar, &hot, {std::nullopt, false, true}},
      {{200, 95}, &bar, &hot, {std::nullopt, false, false}},  // the default region no longer counts
  };
  for (const Case& c : cases) EXPECT_EQ(hit_test(c.p, *c.regions, *c.hot), c.expected) << c.p.x << "," << c.p.y;

  std::vector<Region> many(40, Region{1, 1, 1, 1});
  many[0].w = 0;
  many[1].h = -1;
  many[2].x = kNaN;
  EXPECT_EQ(regions_filtered(many).size(), 32u);
  EXPECT_EQ(
      hot_regions_filtered({{"", 0, 0, 1, 1}, {std::string(33, 'a'), 0, 0, 1, 1}, {std::string(32, 'a'), 0, 0, 1, 1}})
          .size(),
      1u);
}

// ---- the windows on the headless window system ---------------------------------------------------------

class StripPanels : public ::testing::Test {
 protected:
  StripPanels() : harness_(rows()) {
    core_ = fixture_.manage(shell());
    state_of(shell())->loops_allowed.store(false);
    shell().listen([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.event + "@" + e.window + " " + e.payload.dump());
    });
  }
  ~StripPanels() override {
    async_.shutdown();
    fixture_.async.shutdown();
  }
  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_window_commands(r);
    return r;
  }
  shell::HeadlessShell& shell() { return harness_.shell(); }
  void hd(double scale = 1.0) {
    shell().set_displays({display(0, 0, static_cast<unsigned>(1920 * scale), static_cast<unsigned>(1080 * scale),
                                  static_cast<unsigned>(1040 * scale), scale)});
  }
  void start() {
    ASSERT_TRUE(strip_setup(shell(), core_.get(), clock_, async_).ok());
    ASSERT_TRUE(panels_setup(shell(), core_.get(), clock_).ok());
    shell().run_pending();
    clear();
  }
  shell::PhysicalPosition at(std::string_view label) { return *shell().outer_position(label); }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.starts_with(std::string(name) + "@")) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  Json call_ok(const std::string& command, Json args = Json::object()) {
    shell::Response r = harness_.call(command, std::move(args));
    EXPECT_TRUE(r.is_ok()) << command << ": " << r.value().dump();
    shell().run_pending();
    shell().run_pending();
    return r.value();
  }
  std::optional<std::string> kv(std::string_view key) { return core::store_get_kv(core_->store(), key); }
  // Moves the strip as the user or the window manager would: the window's events follow.
  void move_strip(int x, int y) {
    shell::WindowChange move;
    move.physical_position = shell::PhysicalPosition{x, y};
    ASSERT_TRUE(shell().change_window("strip", move).ok());
  }

  ManualClock clock_;
  AsyncRuntime async_;
  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(StripPanels, TheStripStartsAtItsDefaultPlaceClickThroughAndOnTheTaskbar) {
  hd();
  start();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{630, 870}));
  auto strip = *shell().window("strip");
  EXPECT_TRUE(strip.visible);
  EXPECT_FALSE(strip.skip_taskbar);
  EXPECT_TRUE(strip.ignore_cursor_events);
  EXPECT_EQ(strip.ex_style & 0x08040088u, 0x08040008u);
  EXPECT_EQ(shell().window("cards")->ex_style & kCardsStyleAdd, kCardsStyleAdd);
  EXPECT_EQ(call_ok("set_strip_regions", Json{{"regions", nullptr}, {"buttons", nullptr}}).dump(),
            R"({"native_drag":false,"layout":{"side":"right","vside":"up"}})");
  // Both keys are required; null stands for an empty list.
  EXPECT_EQ(error_of(harness_.call("set_strip_regions", Json{{"regions", Json::array()}})),
            "invalid args `buttons` for command `set_strip_regions`: command set_strip_regions missing required key "
            "buttons");
  EXPECT_EQ(error_of(harness_.call("set_strip_regions", Json::object())),
            "invalid args `regions` for command `set_strip_regions`: command set_strip_regions missing required key "
            "regions");
  EXPECT_TRUE(events_named("strip:layout").empty());  // the side at start is stored silently
  // Beside the strip before anything is shown: above the button.
  EXPECT_EQ(at("cards"), (shell::PhysicalPosition{930, 804}));
}

TEST_F(StripPanels, ASavedPlaceOffEveryDisplayIsClampedIntoTheWorkArea) {
  hd();
  core::store_put_kv(core_->store(), kStripPosKey, R"({"bottom":500,"x":5000})");
  start();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{1576, 386}));
}

TEST_F(StripPanels, AtScaleTwoTheStripStandsAtThePhysicalDefault) {
  shell().set_displays({display(0, 0, 1920, 1080, 1040, 2.0)});
  start();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{300, 660}));
}

TEST_F(StripPanels, WithoutDisplaysTheStripKeepsItsPlaceAndTheSideIsTheDefault) {
  start();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{0, 0}));
  EXPECT_EQ(call_ok("set_strip_regions", Json{{"regions", nullptr}, {"buttons", nullptr}}).dump(),
            R"({"native_drag":false,"layout":{"side":"right","vside":"up"}})");
  // A panel without any display changes nothing and emits nothing.
  call_ok("panel_show", Json{{"view", "ask"}});
  EXPECT_TRUE(events_named("panel:layout").empty());
  EXPECT_EQ(events_named("panel:view"), (std::vector<std::string>{R"(panel:view@panel "ask")"}));
}

TEST_F(StripPanels, ABurstOfMovesSavesOnceAfterTheLastAndTheSideIsAnnouncedOnce) {
  hd();
  start();
  move_strip(900, 100);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(200ms);
  move_strip(1000, 100);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(200ms);
  move_strip(100, 200);
  ASSERT_TRUE(clock_.wait_for_sleepers(3));
  clock_.advance(599ms);
  shell().run_pending();
  EXPECT_FALSE(kv(kStripPosKey));
  clock_.advance(1ms);
  ASSERT_TRUE(vory::testing::eventually([&] {
    shell().run_pending();
    return kv(kStripPosKey).has_value();
  }));
  EXPECT_EQ(*kv(kStripPosKey), R"({"bottom":314.0,"x":416.0})");
  EXPECT_EQ(events_named("strip:layout"),
            (std::vector<std::string>{R"(strip:layout@strip {"side":"right","vside":"down"})"}));
}

TEST_F(StripPanels, CloseIsRefusedAndAMinimisedStripComesBack) {
  hd();
  start();
  EXPECT_TRUE(shell().fire_window_event("strip", shell::WindowEvent{shell::WindowEvent::Kind::CloseRequested}));
  shell::WindowChange minimise;
  minimise.minimized = true;
  ASSERT_TRUE(shell().change_window("strip", minimise).ok());
  EXPECT_EQ(shell().is_minimized("strip"), false);
}

TEST_F(StripPanels, ShowingThePanelLaysItOutBesideTheStripAndHidingPutsTheCardsBack) {
  hd();
  start();
  call_ok("cards_visible", Json{{"visible", true}});
  call_ok("panel_show", Json{{"view", "ask"}});
  EXPECT_EQ(at("panel"), (shell::PhysicalPosition{922, 344}));
  EXPECT_EQ(*shell().inner_size("panel"), (shell::PhysicalSize{488, 628}));
  EXPECT_EQ(events_named("panel:layout"),
            (std::vector<std::string>{
                R"(panel:layout@panel {"mode":"compact","card":[440.0,580.0],"gutter":24.0,"side":"above"})"}));
  EXPECT_EQ(at("cards"), (shell::PhysicalPosition{1492, 884}));
  EXPECT_EQ(call_ok("panel_pending").dump(), R"("ask")");
  EXPECT_EQ(call_ok("panel_pending").dump(), "null");

  // Open: a new view switches the page without moving the panel.
  clear();
  call_ok("panel_show", Json{{"view", "notes"}, {"params", Json{{"view", "other"}, {"id", "x"}}}});
  EXPECT_EQ(events(), (std::vector<std::string>{R"(panel:view@panel {"id":"x","view":"notes"})"}));

  call_ok("panel_hide", Json::object());
  EXPECT_FALSE(*shell().is_visible("panel"));
  EXPECT_EQ(at("cards"), (shell::PhysicalPosition{930, 804}));
  EXPECT_EQ(call_ok("panel_geometry").dump(), R"({"mode":"compact","card":[440.0,580.0],"gutter":24.0,"side":null})");

  // Hidden beside the strip while the panel opens, then shown: it comes up in the corner.
  call_ok("cards_visible", Json{{"visible", false}});
  call_ok("panel_show", Json{{"view", "welcome"}});
  call_ok("cards_visible", Json{{"visible", true}});
  EXPECT_EQ(at("cards"), (shell::PhysicalPosition{1492, 884}));
}

TEST_F(StripPanels, BlurHidingWaitsForTheFolderPickerAndTheCaptureBar) {
  hd();
  start();
  call_ok("panel_show", Json{{"view", "ask"}});
  folder_dialog_open().store(true);
  call_ok("panel_hide", Json{{"fromBlur", true}});
  EXPECT_TRUE(*shell().is_visible("panel"));
  folder_dialog_open().store(false);
  shell::WindowProps capture = panel_window_props(false);
  capture.label = "capture";
  capture.visible = true;
  ASSERT_TRUE(shell().create_window(capture).ok());
  call_ok("panel_hide", Json{{"fromBlur", true}});
  EXPECT_TRUE(*shell().is_visible("panel"));
  call_ok("panel_hide", Json::object());
  EXPECT_FALSE(*shell().is_visible("panel"));
}

TEST_F(StripPanels, SizesAndHeightsWithTheirBadInput) {
  hd();
  start();
  EXPECT_EQ(error_of(harness_.call("panel_set_size", Json{{"mode", "EXPANDED"}})), "Unknown size.");
  EXPECT_EQ(call_ok("panel_size").dump(), R"("compact")");
  EXPECT_EQ(call_ok("panel_set_size", Json{{"mode", "expanded"}}).dump(), R"("expanded")");
  EXPECT_EQ(*kv(kPanelModeKey), "expanded");
  call_ok("panel_show", Json{{"view", "ask"}});
  EXPECT_EQ(*shell().inner_size("panel"), (shell::PhysicalSize{948, 728}));
  // Compact while open: re-laid out keeping its side, announced.
  clear();
  call_ok("panel_set_size", Json{{"mode", "compact"}});
  EXPECT_EQ(events_named("panel:layout"),
            (std::vector<std::string>{
                R"(panel:layout@panel {"mode":"compact","card":[440.0,580.0],"gutter":24.0,"side":"above"})"}));

  call_ok("cards_height", Json{{"height", -5}});
  EXPECT_EQ(shell().window("cards")->size, (shell::Size{432, 40}));
  call_ok("cards_height", Json{{"height", 1e9}});
  EXPECT_EQ(shell().window("cards")->size, (shell::Size{432, 600}));
}

TEST_F(StripPanels, DraggingMovesTheStripWithinTheWorkAreaAndAnUnknownPhaseOnlyReevaluatesTheSide) {
  hd();
  start();
  call_ok("panel_drag", Json{{"phase", "move"}, {"dy", 50}});  // panel hidden: nothing
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{630, 870}));
  call_ok("panel_show", Json{{"view", "ask"}});
  call_ok("panel_drag", Json{{"phase", "move"}, {"dy", 50}});  // no start yet: nothing
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{630, 870}));
  call_ok("panel_drag", Json{{"phase", "start"}});
  call_ok("panel_drag", Json{{"phase", "move"}, {"dy", 80}});
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{630, 926}));  // clamped: button bottom at 1040
  clear();
  call_ok("panel_drag", Json{{"phase", "move"}, {"dx", 554}, {"dy", -856}});
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{1184, 14}));
  call_ok("panel_drag", Json{{"phase", ""}});
  EXPECT_EQ(events_named("strip:layout"),
            (std::vector<std::string>{R"(strip:layout@strip {"side":"left","vside":"down"})"}));
  EXPECT_EQ(events_named("strip:drag"), (std::vector<std::string>{R"(strip:drag@strip "end")"}));
  // The origin is gone: a move does nothing.
  call_ok("panel_drag", Json{{"phase", "move"}, {"dx", 10}});
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{1184, 14}));
}

TEST_F(StripPanels, ARemovedDisplayBringsTheStripBackWithOneLayout) {
  shell().set_displays({display(0, 0, 1920, 1080, 1040), display(1920, 0, 1920, 1080, 1040)});
  core::store_put_kv(core_->store(), kStripPosKey, R"({"bottom":500,"x":2000})");
  start();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{1684, 386}));
  hd();
  strip_keep_on_screen(shell());
  shell().run_pending();
  EXPECT_EQ(at("strip"), (shell::PhysicalPosition{1576, 386}));
  EXPECT_EQ(events_named("strip:layout"),
            (std::vector<std::string>{R"(strip:layout@strip {"side":"left","vside":"down"})"}));
  strip_keep_on_screen(shell());  // on a display now: nothing more
  EXPECT_EQ(events_named("strip:layout").size(), 1u);
}

TEST_F(StripPanels, HotZonesSwitchClickThroughAndReportHoverAndHotIds) {
  hd();
  start();
  MainQuery query(shell(), clock_);
  std::uint32_t ticks = 0;
  auto point = [&](double x, double y) {
    shell().set_pointer(shell::PhysicalPoint{630 + x, 870 + y});
    strip_hot_zone_poll(shell(), query, ticks);
  };
  point(330, 100);
  EXPECT_FALSE(shell().window("strip")->ignore_cursor_events);
  EXPECT_EQ(events(), (std::vector<std::string>{"hover@strip true"}));
  clear();
  point(310, 95);
  EXPECT_TRUE(shell().window("strip")->ignore_cursor_events);
  EXPECT_TRUE(events().empty());

  Json set{{"regions", Json::array({Json::array({0, 0, 660, 40})})},
           {"buttons", Json::array({Json{{"id", "rec"}, {"x", 10}, {"y", 5}, {"w", 80}, {"h", 30}, {"extra", 1}}})}};
  call_ok("set_strip_regions", set);
  EXPECT_EQ(events(), (std::vector<std::string>{"hover@strip false"}));  // re-checked at once
  clear();
  point(20, 10);
  EXPECT_EQ(events(), (std::vector<std::string>{"hover@strip true", R"(strip:hot@strip "rec")"}));
  EXPECT_FALSE(shell().window("strip")->ignore_cursor_events);
  clear();
  point(200, 10);
  EXPECT_EQ(events(), (std::vector<std::string>{"strip:hot@strip null"}));

  // An element of the wrong kind fails the command and changes nothing.
  for (const Json& regions : {Json::array({Json::array({1, 2, 3})}), Json::object(), Json::array({"x"})}) {
    const std::string text =
        error_of(harness_.call("set_strip_regions", Json{{"regions", regions}, {"buttons", nullptr}}));
    EXPECT_NE(text.find("invalid args `regions` for command `set_strip_regions`"), std::string::npos) << text;
  }
  EXPECT_NE(error_of(harness_.call("set_strip_regions", Json{{"regions", nullptr}, {"buttons", Json::array({5})}}))
                .find("struct HotRegion"),
            std::string::npos);
  EXPECT_EQ(state_of(shell())->regions.get().hot.size(), 1u);

  // Ten thousand entries: read in one pass, cut at 32.
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(Json::array({i, 0, 1, 1}));
  call_ok("set_strip_regions", Json{{"regions", many}, {"buttons", nullptr}});
  EXPECT_EQ(state_of(shell())->regions.get().regions.size(), 32u);
  EXPECT_TRUE(state_of(shell())->regions.get().hot.empty());

  // Hidden: no window question beyond the visibility, and the correction counter stands still.
  shell::WindowChange hide;
  hide.visible = false;
  ASSERT_TRUE(shell().change_window("strip", hide).ok());
  const auto polls = state_of(shell())->hot_polls.load();
  clear();
  for (int i = 0; i < 100; ++i) point(20, 10);
  EXPECT_EQ(state_of(shell())->hot_polls.load(), polls);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(error_of(harness_.call("strip_set_editing", Json{{"on", true}})), "<ok: null>");
  EXPECT_NE(error_of(harness_.call("strip_set_editing", Json::object())).find("missing required key on"),
            std::string::npos);
}

TEST_F(StripPanels, AHeldMainThreadSkipsPollsAndQueuesNothing) {
  hd();
  start();
  shell().set_pointer(shell::PhysicalPoint{960, 970});
  MainQuery query(shell(), clock_);
  std::uint32_t ticks = 0;
  // The test thread is the main thread and does not run its queue: held.
  std::thread loop([&] {
    for (int i = 0; i < 3; ++i) strip_hot_zone_poll(shell(), query, ticks);
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(1s);  // the first poll's wait runs out; the next two skip without asking again
  loop.join();
  EXPECT_EQ(state_of(shell())->skipped_polls.load(), 3u);
  EXPECT_EQ(shell().run_pending(), 1u);  // one query was queued, no more
  // Released: the loop resumes.
  std::thread again([&] { strip_hot_zone_poll(shell(), query, ticks); });
  ASSERT_TRUE(vory::testing::eventually([&] { return shell().run_pending() == 1; }));
  again.join();
  EXPECT_EQ(events(), (std::vector<std::string>{"hover@strip true"}));
}

TEST_F(StripPanels, HoverCountsTheCardInsideTheInsetAndScalesIt) {
  hd();
  start();
  call_ok("cards_visible", Json{{"visible", true}});
  MainQuery query(shell(), clock_);
  bool last = false;
  const auto cards = at("cards");  // 930, 804; 432 by 160
  auto poll = [&](double dx, double dy) {
    shell().set_pointer(shell::PhysicalPoint{cards.x + dx, cards.y + dy});
    panels_hover_poll(shell(), query, last);
    return last;
  };
  EXPECT_TRUE(poll(16, 16));
  EXPECT_FALSE(poll(432 - 16, 50));
  EXPECT_TRUE(poll(432 - 17, 160 - 17));
  EXPECT_FALSE(poll(50, 160 - 16));
  EXPECT_EQ(events_named("hover"), (std::vector<std::string>{"hover@cards true", "hover@cards false",
                                                             "hover@cards true", "hover@cards false"}));
  shell().set_scale("cards", 2.0);
  EXPECT_FALSE(poll(20, 20));
  EXPECT_TRUE(poll(32, 32));
  for (double bad : {0.0, -1.0, kNaN}) {
    shell().set_scale("cards", bad);
    EXPECT_FALSE(poll(10, 10)) << bad;  // counts as 1.0: the inset is 16
    EXPECT_TRUE(poll(16, 16)) << bad;
    EXPECT_FALSE(poll(-1, -1));
  }
  // Hidden under a resting pointer: false; shown again: true.
  call_ok("cards_visible", Json{{"visible", false}});
  EXPECT_FALSE(poll(16, 16));
  call_ok("cards_visible", Json{{"visible", true}});
  EXPECT_TRUE(poll(16, 16));
  // No window: nothing sent, the state kept.
  ASSERT_TRUE(shell().close_window("cards").ok());
  clear();
  EXPECT_TRUE(poll(-100, -100));
  EXPECT_TRUE(events().empty());
}

TEST_F(StripPanels, TheStripMenuOpensBesideThePointerAndForwardsTheChosenAction) {
  hd();
  start();
  EXPECT_EQ(call_ok("strip_menu_state").dump(), "null");
  shell().set_pointer(shell::PhysicalPoint{1820, 500});
  call_ok("strip_menu", Json{{"recording", "stopped"}});
  EXPECT_EQ(at("strip-menu"), (shell::PhysicalPosition{1596, 484}));
  EXPECT_TRUE(*shell().is_visible("strip-menu"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(strip-menu:open@strip-menu {"canStart":true,"recording":null})"}));
  // Made after setup, the menu still notes the files dropped on it for the assistant.
  shell::WindowEvent drop{shell::WindowEvent::Kind::FileDrop};
  drop.paths = {"/tmp/a.txt", "/tmp/b.png"};
  shell().fire_window_event("strip-menu", drop);
  EXPECT_EQ(core_->dropped_paths().take(), (std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/b.png"}));
  call_ok("strip_menu", Json{{"canStart", false}, {"recording", "paused"}});
  EXPECT_EQ(call_ok("strip_menu_state").dump(), R"({"canStart":false,"recording":"paused"})");
  clear();
  call_ok("strip_menu_close", Json{{"action", "pause_recording"}});
  EXPECT_FALSE(*shell().is_visible("strip-menu"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(strip:menu@strip "pause_recording")"}));
  EXPECT_EQ(call_ok("strip_menu_state").dump(), "null");
  clear();
  call_ok("strip_menu_close", Json{{"action", "quit"}});
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(harness_.call("strip_menu", Json{{"recording", 5}}).is_ok());
}

TEST_F(StripPanels, OpenNotesNamesTheMeeting) {
  hd();
  start();
  call_ok("open_notes", Json::object());
  call_ok("open_notes", Json{{"meetingId", "m1"}});
  EXPECT_EQ(events_named("panel:view"), (std::vector<std::string>{R"(panel:view@panel "notes")",
                                                                  R"(panel:view@panel {"id":"m1","view":"notes"})"}));
}

TEST_F(StripPanels, AfterAScreenshotThePanelComesBackLaidOutWithoutAView) {
  hd();
  start();
  call_ok("panel_show", Json{{"view", "ask"}});
  panels_hide_on_main(shell());
  shell().run_pending();
  clear();
  panels_restore(shell());
  EXPECT_TRUE(*shell().is_visible("panel"));
  EXPECT_TRUE(events_named("panel:view").empty());
  EXPECT_EQ(events_named("panel:layout").size(), 1u);
}

TEST_F(StripPanels, ABurstOfStripMovesQueuesOneRelayout) {
  hd();
  start();
  call_ok("panel_show", Json{{"view", "ask"}});
  for (int i = 0; i < 100; ++i) move_strip(600 + i, 800);
  EXPECT_EQ(shell().run_pending(), 1u);
}

// The hot-zone loop polling, a command thread changing the regions and the main thread taking a burst
// of moves, all at once (run under ThreadSanitizer too): the regions end as last set, the place is
// saved once as the last move left it, and the side is announced once.
TEST_F(StripPanels, RegionsChangedDuringTheHotZoneLoopAndABurstOfMoves) {
  hd();
  start();
  shell().set_pointer(shell::PhysicalPoint{960, 970});
  MainQuery query(shell(), clock_);
  std::atomic<int> running{2};
  std::thread loop([&] {
    std::uint32_t ticks = 0;
    for (int i = 0; i < 200; ++i) strip_hot_zone_poll(shell(), query, ticks);
    --running;
  });
  // As the dispatcher runs a page's commands: off the main thread, which this thread is not.
  std::thread commands([&] {
    for (int i = 0; i < 50; ++i) {
      std::promise<bool> ok;
      shell().invoke("strip", "set_strip_regions",
                     Json{{"regions", Json::array({Json::array({0, 0, 600 + i, 40})})}, {"buttons", nullptr}},
                     [&ok](shell::Response r) { ok.set_value(r.is_ok()); });
      EXPECT_TRUE(ok.get_future().get());
    }
    --running;
  });
  for (int i = 0; i < 100; ++i) {
    move_strip(100 + i, 200);
    shell().run_pending();
  }
  // The loop's questions wait for the main thread: it keeps answering until both threads are done.
  while (running.load() > 0) {
    if (shell().run_pending() == 0) std::this_thread::yield();
  }
  loop.join();
  commands.join();
  EXPECT_EQ(state_of(shell())->regions.get().regions.front().w, 649);

  EXPECT_FALSE(kv(kStripPosKey));
  ASSERT_TRUE(clock_.wait_for_sleepers(100));
  clock_.advance(kSaveDelay);
  ASSERT_TRUE(vory::testing::eventually([&] {
    shell().run_pending();
    return kv(kStripPosKey).has_value();
  }));
  EXPECT_EQ(*kv(kStripPosKey), R"({"bottom":314.0,"x":515.0})");
  EXPECT_EQ(events_named("strip:layout"),
            (std::vector<std::string>{R"(strip:layout@strip {"side":"right","vside":"down"})"}));
}

}  // namespace
}  // namespace vory::desktop::windows
