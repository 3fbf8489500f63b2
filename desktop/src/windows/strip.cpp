// The strip window: its start-up, style, events, saved place, side, hot zones and drag.

#include <cmath>

#include "store/store.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "windows/strip_panels.h"

namespace vory::desktop::windows {
namespace {

constexpr std::string_view kStrip = "strip";
constexpr std::string_view kTarget = "vory_desktop_lib::strip";

// Posts the work when called off the main thread.
void on_main(shell::Shell& shell, std::function<void()> work) {
  if (shell.on_main_thread())
    work();
  else
    (void)shell.post(std::move(work));
}

struct HotPoll {
  bool exists = false;
  bool visible = false;
  std::optional<shell::PhysicalPoint> pointer;
  std::optional<shell::PhysicalPosition> position;
  std::optional<double> scale;
};

void hot_zone_loop(std::stop_token stop, shell::Shell* shell, Clock* clock) {
  MainQuery query(*shell, *clock, stop);
  std::uint32_t ticks = 0;
  WatchPace pace(*shell);
  // The stop is checked before the clock is touched: a stopped loop is being joined and polls no more.
  while (pace.next(*clock, kHotZonePeriod, stop)) {
    // The polls no longer come every period, so a display or window change is kept in check at once.
    if (pace.layout_changed()) (void)shell->post([shell] { strip_keep_on_screen(*shell); });
    strip_hot_zone_poll(*shell, query, ticks);
  }
}

asio::awaitable<void> save_after_delay(shell::Shell* shell, Clock* clock, std::uint64_t generation) {
  co_await clock->async_sleep_for(kSaveDelay);
  // Only the last move of a burst goes on to the main thread.
  auto state = state_of(*shell);
  if (state->move_generation.get() != generation) co_return;
  (void)shell->post([shell, generation] { strip_save_position(*shell, generation); });
}

}  // namespace

void strip_panels_stop_loops(shell::Shell& shell) {
  if (auto state = shell.try_state<StripPanelState>()) state->loops_allowed.store(false);
  if (auto loops = shell.try_state<PollingLoops>()) loops->stop();
}

std::shared_ptr<StripPanelState> state_of(shell::Shell& shell) {
  if (auto state = shell.try_state<StripPanelState>()) return state;
  shell.manage(std::make_shared<StripPanelState>());  // the first one managed wins a race
  return shell.try_state<StripPanelState>();
}

std::shared_ptr<PollingLoops> loops_of(shell::Shell& shell) {
  if (auto loops = shell.try_state<PollingLoops>()) return loops;
  shell.manage(std::make_shared<PollingLoops>());  // the first one managed wins a race
  return shell.try_state<PollingLoops>();
}

bool MainQuery::run_erased(std::function<void()> body) {
  if (shell_.on_main_thread()) {
    body();
    return true;
  }
  // The previous query has not run yet: the main thread is held, and asking again would only queue.
  if (outstanding_->exchange(true)) return false;
  auto parker = std::make_shared<Parker>();
  auto flag = outstanding_;
  if (!shell_.post([body = std::move(body), parker, flag] {
        body();
        flag->store(false);
        parker->unpark();
      })) {
    outstanding_->store(false);
    return false;
  }
  std::stop_callback wake(stop_, [parker] { parker->unpark(); });
  return clock_.park_until(*parker, clock_.mono_now() + kQueryLimit) && !stop_.stop_requested();
}

std::vector<DisplayArea> strip_regions_scale(const shell::Shell& shell) { return display_areas(shell.displays()); }

std::optional<Rect> strip_button_anchor(const shell::Shell& shell) {
  auto scale = shell.scale_factor(kStrip);
  auto pos = shell.outer_position(kStrip);
  auto size = shell.outer_size(kStrip);
  if (!scale || !pos || !size) return std::nullopt;
  const double s = sane_scale(*scale);
  return Rect{pos->x / s + kButtonOffsetX, pos->y / s + kButtonOffsetY, kButtonSize, kButtonSize};
}

void strip_move_button_to(shell::Shell& shell, LPoint button) {
  const LPoint at = strip_window_for_button(button);
  shell::WindowChange move;
  move.position = shell::Point{at.x, at.y};
  (void)shell.change_window(kStrip, move);
}

void strip_apply_window_style(shell::Shell& shell, bool click_through) {
  on_main(shell, [&shell, click_through] {
    if (!shell.window(kStrip)) return;
    shell::WindowChange input;
    input.ignore_cursor_events = click_through;
    (void)shell.change_window(kStrip, input);
    // Changing the input may rebuild the style; the strip's own bits go back on after it.
    auto props = shell.window(kStrip);
    if (!props) return;
    shell::WindowChange style;
    style.ex_style = (props->ex_style & ~kStripStyleClear) | kStripStyleSet;
    (void)shell.change_window(kStrip, style);
  });
}

void strip_apply_visible_area(shell::Shell& shell) {
  std::vector<Region> regions = state_of(shell)->regions.with([](const RegionLists& r) { return r.regions; });
  on_main(shell, [&shell, regions = std::move(regions)] {
    if (!shell.window(kStrip)) return;
    shell::WindowChange change;
    shell::VisibleArea area;
    area.radius = kCapsuleRadius;
    for (const Region& r : regions) area.pieces.push_back({r.x, r.y, r.w, r.h});
    if (area.pieces.empty()) area.pieces.push_back({kButtonOffsetX, kButtonOffsetY, kButtonSize, kButtonSize});
    change.visible_area = std::move(area);
    (void)shell.change_window(kStrip, change);
  });
}

std::optional<StripSideFlags> strip_side_now(const shell::Shell& shell) {
  auto button = strip_button_anchor(shell);
  if (!button) return std::nullopt;
  return strip_side_of({button->x, button->y}, strip_regions_scale(shell));
}

shell::Outcome strip_setup(shell::Shell& shell, Core* core, Clock& clock, AsyncRuntime& async) {
  if (!shell.window(kStrip)) throw std::logic_error("strip window");
  auto state = state_of(shell);
  state->clock.store(&clock);
  state->async.store(&async);

  shell::WindowChange size;
  size.size = shell::Size{kStripWidth, kStripHeight};
  if (auto sized = shell.change_window(kStrip, size); !sized) return sized;

  std::optional<StripPos> saved;
  if (core) {
    try {
      if (auto text = core::store_get_kv(core->store(), kStripPosKey)) saved = strip_pos_parse(*text);
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "reading the strip position");
    }
  }
  if (auto place = strip_clamp_to_screen(saved, strip_regions_scale(shell))) strip_move_button_to(shell, *place);
  if (auto side = strip_side_now(shell)) state->side.swap(*side);

  shell.listen_window(kStrip, [&shell](shell::WindowEvent& e) { strip_on_window_event(shell, e); });

  shell::WindowChange taskbar;
  taskbar.skip_taskbar = false;
  (void)shell.change_window(kStrip, taskbar);
  if (auto props = shell.window(kStrip)) {
    shell::WindowChange style;
    style.ex_style = (props->ex_style & ~kStripStyleClear) | kStripStyleSet;
    (void)shell.change_window(kStrip, style);
  }

  shell::WindowChange show;
  show.visible = true;
  if (auto shown = shell.change_window(kStrip, show); !shown) return shown;

  strip_apply_window_style(shell, true);
  strip_apply_visible_area(shell);

  if (state->loops_allowed.load() && !state->hot_loop_started.exchange(true)) {
    loops_of(shell)->start("vory-strip-hot",
                           [s = &shell, c = &clock](std::stop_token stop) { hot_zone_loop(std::move(stop), s, c); });
  }
  return shell::Outcome::success();
}

void strip_on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Resized:
    case Kind::Minimized:
      if (shell.is_minimized(kStrip).value_or(false)) {
        shell::WindowChange restore;
        restore.minimized = false;
        (void)shell.change_window(kStrip, restore);
      }
      break;
    case Kind::Moved: {
      auto state = state_of(shell);
      const std::uint64_t generation = state->move_generation.with([](std::uint64_t& g) { return ++g; });
      Clock* clock = state->clock.load();
      AsyncRuntime* async = state->async.load();
      if (clock && async) async->spawn_detached(save_after_delay(&shell, clock, generation));
      break;
    }
    case Kind::CloseRequested:
      event.prevent_close = true;  // the strip cannot be closed by the user
      break;
    default:
      break;
  }
}

void strip_save_position(shell::Shell& shell, std::uint64_t generation) {
  auto state = state_of(shell);
  if (state->move_generation.get() != generation) return;
  if (auto button = strip_button_anchor(shell)) {
    if (auto core = shell.try_state<Core>()) {
      try {
        core::store_put_kv(core->store(), kStripPosKey, strip_pos_text(button->x, button->y + kButtonSize));
      } catch (const std::exception& e) {
        log::warn(kTarget, "[strip] cannot keep the strip's place: {}", e.what());
      }
    }
  }
  strip_emit_layout(shell);
}

void strip_emit_layout(shell::Shell& shell) {
  if (!shell.window(kStrip)) return;
  auto side = strip_side_now(shell);
  if (!side) return;
  const StripSideFlags old = state_of(shell)->side.swap(*side);
  if (old == *side) return;
  shell.emit_to(kStrip, "strip:layout", strip_layout_value(*side));
  panels_follow_strip(shell);
}

void strip_keep_on_screen(shell::Shell& shell) {
  auto button = strip_button_anchor(shell);
  if (!button) return;
  const auto displays = strip_regions_scale(shell);
  if (displays.empty()) return;
  const double bottom = button->y + kButtonSize;
  if (button_on_a_display(button->x, bottom, displays)) return;
  strip_move_button_to(shell, clamp_off_screen_button(button->x, bottom, displays));
  strip_emit_layout(shell);
}

void strip_drag_step(shell::Shell& shell, const std::string& phase, std::optional<double> dx,
                     std::optional<double> dy) {
  if (!panels_is_panel_visible(shell)) return;
  auto state = state_of(shell);
  const bool strip = shell.window(kStrip).has_value();
  if (phase == "move") {
    if (!strip) return;
    auto origin = state->drag_origin.get();
    if (!origin) return;
    const double ox = dx.value_or(0), oy = dy.value_or(0);
    if (!std::isfinite(ox) || !std::isfinite(oy) || !std::isfinite(origin->x) || !std::isfinite(origin->y)) return;
    const auto displays = strip_regions_scale(shell);
    if (displays.empty()) return;
    const LPoint target{origin->x + ox, origin->y + oy};
    const DisplayArea& d =
        displays[nearest_display({target.x + kButtonSize / 2, target.y + kButtonSize / 2}, displays)];
    strip_move_button_to(shell, clamp_into_work(target, d));
    panels_relayout(shell);
  } else if (phase == "start") {
    shell.emit_to(kStrip, "strip:drag", "start");
    if (!strip) return;
    if (auto button = strip_button_anchor(shell)) state->drag_origin.swap(LPoint{button->x, button->y});
  } else {
    shell.emit_to(kStrip, "strip:drag", "end");
    state->drag_origin.swap(std::nullopt);
    if (strip) strip_emit_layout(shell);
    if (phase == "end") panels_relayout(shell);
  }
}

void strip_watch_hot_zone(shell::Shell& shell, LPoint p) {
  auto state = state_of(shell);
  state->last_pointer.swap(p);
  const HotResult now = state->regions.with([&](const RegionLists& r) { return hit_test(p, r.regions, r.hot); });
  const HotResult before = state->last_result.swap(now);
  if (now.interactive != before.interactive) strip_apply_window_style(shell, !now.interactive);
  if (now.near != before.near) shell.emit_to(kStrip, "hover", now.near);
  if (now.id != before.id) shell.emit_to(kStrip, "strip:hot", now.id ? shell::Json(*now.id) : shell::Json(nullptr));
}

void strip_hot_zone_poll(shell::Shell& shell, MainQuery& query, std::uint32_t& ticks) {
  auto answer = query.run<HotPoll>([&shell] {
    HotPoll a;
    a.exists = shell.window(kStrip).has_value();
    if (!a.exists) return a;
    a.visible = shell.is_visible(kStrip).value_or(false);
    // A hidden strip costs no further question.
    if (!a.visible) return a;
    a.pointer = shell.pointer_position();
    a.position = shell.outer_position(kStrip);
    a.scale = shell.scale_factor(kStrip);
    return a;
  });
  auto state = state_of(shell);
  if (!answer) {
    state->skipped_polls.fetch_add(1);
    return;
  }
  if (!answer->exists || !answer->visible) return;
  state->hot_polls.fetch_add(1);
  if (++ticks % kKeepOnScreenEvery == 0) (void)shell.post([&shell] { strip_keep_on_screen(shell); });
  if (!answer->pointer || !answer->position || !answer->scale) return;
  const double s = sane_scale(*answer->scale);
  strip_watch_hot_zone(
      shell, {(answer->pointer->x - answer->position->x) / s, (answer->pointer->y - answer->position->y) / s});
}

bool capture_bar_is_visible(const shell::Shell& shell) { return shell.is_visible("capture").value_or(false); }

}  // namespace vory::desktop::windows
