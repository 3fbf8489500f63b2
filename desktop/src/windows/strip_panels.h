#pragma once
// The strip, the panel and cards windows beside it, and the strip menu: their shared state, the
// start-ups, the window-event handling, the two polling loops and the placement routines. Routines
// marked "main thread" make window operations directly; everything else posts them there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core_state.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/shell/shell.h"
#include "windows/geometry.h"

namespace vory::desktop::windows {

inline constexpr std::string_view kStripPosKey = "strip.pos";
inline constexpr std::string_view kPanelModeKey = "ui.panel_mode";
inline constexpr auto kSaveDelay = std::chrono::milliseconds(600);
inline constexpr auto kHotZonePeriod = std::chrono::milliseconds(50);
inline constexpr auto kHoverPeriod = std::chrono::milliseconds(100);
inline constexpr auto kQueryLimit = std::chrono::seconds(1);
inline constexpr std::uint32_t kKeepOnScreenEvery = 40;

// The strip's own style bits: tool-window off; no-activate, app-window and topmost on.
inline constexpr std::uint32_t kStripStyleClear = 0x08040088;
inline constexpr std::uint32_t kStripStyleSet = 0x08040008;
// The cards window's: no-activate, topmost, tool-window.
inline constexpr std::uint32_t kCardsStyleAdd = 0x08000088;

struct MenuState {
  bool can_start = true;
  std::optional<std::string> recording;  // "paused" or "recording"
};

// A value behind its own lock, held for one read or one swap.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    MutexLock lock(mutex_);
    return value_;
  }
  T swap(T v) {
    MutexLock lock(mutex_);
    std::swap(value_, v);
    return v;
  }
  template <class F>
  auto with(F&& f) {
    MutexLock lock(mutex_);
    return f(value_);
  }

 private:
  mutable Mutex mutex_;
  T value_ VORY_GUARDED_BY(mutex_) = T{};
};

struct RegionLists {
  std::vector<Region> regions;
  std::vector<HotRegion> hot;
};

// The process-wide state of the strip and the panels; one per shell (managed by it).
struct StripPanelState {
  // Set by the strip start-up; without them (a bare dispatcher) nothing is timed or saved.
  std::atomic<Clock*> clock{nullptr};
  std::atomic<AsyncRuntime*> async{nullptr};

  Guarded<RegionLists> regions;
  Guarded<std::optional<LPoint>> last_pointer;
  Guarded<HotResult> last_result;
  Guarded<StripSideFlags> side;
  Guarded<std::uint64_t> move_generation;
  Guarded<std::optional<LPoint>> drag_origin;

  Guarded<bool> expanded;
  Guarded<Placement> panel_placement{Placement::None};
  Guarded<std::optional<std::pair<double, double>>> last_card;
  Guarded<std::optional<WindowBox>> last_geometry;
  Guarded<Placement> cards_placement{Placement::None};
  std::atomic<bool> relayout_pending{false};
  Guarded<std::optional<shell::Json>> pending_view;

  Guarded<MenuState> menu;
  std::atomic<bool> menu_open{false};

  // False: the start-ups start no polling thread (tests step the polls themselves).
  std::atomic<bool> loops_allowed{true};
  std::atomic<bool> hot_loop_started{false};
  std::atomic<bool> hover_started{false};
  // Polls skipped because the main thread did not answer in time (for tests and benchmarks).
  std::atomic<std::uint64_t> skipped_polls{0};
  std::atomic<std::uint64_t> hot_polls{0};
};

// The strip's and the panels' polling threads, kept apart from StripPanelState: a loop holds that state
// while it polls and may let go of its last hold, and a thread cannot join itself. No loop ever holds
// this one, so whoever ends it (the shell letting go of its states, or strip_panels_stop_loops) is not a
// loop, and it stops and joins them all; a loop's waits end at its stop.
class PollingLoops {
 public:
  template <typename F>
  void start(std::string name, F&& loop) {
    threads_.spawn(std::move(name), std::forward<F>(loop));
  }
  void stop() {
    threads_.request_stop();
    threads_.join();
  }

 private:
  ThreadGroup threads_;
};

// The pace of a pointer watcher: each poll comes at least `period` after the previous one, and after the
// first only once something it could see has changed (the pointer moved, one of the windows or the
// displays changed), so a resting pointer wakes nothing. A shell that cannot tell changes lets every
// period through.
class WatchPace {
 public:
  explicit WatchPace(shell::Shell& shell) : shell_(shell), layouts_(shell.layout_changes()) {}
  // False once `stop` is requested.
  bool next(Clock& clock, std::chrono::milliseconds period, std::stop_token stop) {
    if (stop.stop_requested() || !clock.sleep_for(period, stop)) return false;
    if (seen_ && !shell_.wait_change(*seen_, stop)) return false;
    seen_ = shell_.changes();
    return true;
  }
  // True when a window or a display changed since the last call.
  bool layout_changed() {
    const std::uint64_t now = shell_.layout_changes();
    const bool changed = now != layouts_;
    layouts_ = now;
    return changed;
  }

 private:
  shell::Shell& shell_;
  std::optional<std::uint64_t> seen_;
  std::uint64_t layouts_;
};

// The shell's state of the strip and panels, made on first use.
std::shared_ptr<StripPanelState> state_of(shell::Shell& shell);
// The shell's polling threads, made on first use; never asked for on a loop.
std::shared_ptr<PollingLoops> loops_of(shell::Shell& shell);
// Ends the strip's and the panels' polling loops for good, before the shell goes (at exit): the loops
// use the shell, and none starts after this.
void strip_panels_stop_loops(shell::Shell& shell);

// Runs `query` on the main thread and waits for its answer at most one second. None when it did not
// come in time, when this gate's previous query is still waiting to run, or when the loop has ended.
// On the main thread it runs at once.
class MainQuery {
 public:
  // A stop requested on `stop` ends a wait at once (no answer), so a loop being stopped is not held for
  // the full second by a main thread that is busy ending the program.
  MainQuery(shell::Shell& shell, Clock& clock, std::stop_token stop = {})
      : shell_(shell), clock_(clock), stop_(std::move(stop)) {}
  // The query and its answer are owned by the posted task: one that gave up waiting has returned, and
  // the main thread may still run the query after that.
  template <class T>
  std::optional<T> run(std::function<T()> query) {
    auto out = std::make_shared<std::optional<T>>();
    if (!run_erased([out, query = std::move(query)] { *out = query(); })) return std::nullopt;
    return std::move(*out);
  }

 private:
  bool run_erased(std::function<void()> body);
  shell::Shell& shell_;
  Clock& clock_;
  std::stop_token stop_;
  std::shared_ptr<std::atomic<bool>> outstanding_ = std::make_shared<std::atomic<bool>>(false);
};

// --- the strip ---
// Main thread: the strip's start-up; throws "strip window" without one; returns the failure of sizing
// or showing it.
shell::Outcome strip_setup(shell::Shell& shell, Core* core, Clock& clock, AsyncRuntime& async);
std::vector<DisplayArea> strip_regions_scale(const shell::Shell& shell);
std::optional<Rect> strip_button_anchor(const shell::Shell& shell);
void strip_move_button_to(shell::Shell& shell, LPoint button);
// Main thread.
void strip_apply_window_style(shell::Shell& shell, bool click_through);
// Any thread: the strip's visible part becomes the regions its page reported (the button without any).
void strip_apply_visible_area(shell::Shell& shell);
void strip_on_window_event(shell::Shell& shell, shell::WindowEvent& event);
void strip_keep_on_screen(shell::Shell& shell);
void strip_drag_step(shell::Shell& shell, const std::string& phase, std::optional<double> dx, std::optional<double> dy);
// Main thread: recomputes the side; when it changed, stores it, emits `strip:layout` and lets the
// panels follow.
void strip_emit_layout(shell::Shell& shell);
std::optional<StripSideFlags> strip_side_now(const shell::Shell& shell);
// One hot-zone check at a point relative to the strip window (logical); any thread.
void strip_watch_hot_zone(shell::Shell& shell, LPoint p);
// One pass of the hot-zone loop; `query` answers window questions (directly on the main thread).
void strip_hot_zone_poll(shell::Shell& shell, MainQuery& query, std::uint32_t& ticks);
void strip_save_position(shell::Shell& shell, std::uint64_t generation);

// --- the panel and cards windows ---
shell::WindowProps cards_window_props();
shell::WindowProps panel_window_props(bool expanded);
bool panel_mode_expanded(const std::optional<std::string>& stored);
// Main thread: creates the cards and panel windows (records on a shell without a desktop), listens to
// the strip's moves and starts the hover loop once.
shell::Outcome panels_setup(shell::Shell& shell, Core* core, Clock& clock);

struct StripButtonArea {
  Rect button;  // physical
  Rect work;    // physical
  double scale = 1.0;
};
std::optional<StripButtonArea> panels_strip_button_area(const shell::Shell& shell);
bool panels_is_panel_visible(const shell::Shell& shell);
bool panels_is_expanded(shell::Shell& shell);
// Main thread.
void panels_layout(shell::Shell& shell, bool keep_placement);
void panels_relayout(shell::Shell& shell);
void panels_place_cards(shell::Shell& shell);
// Shows or hides the cards window; shown while the panel is open, it goes to the corner first.
void panels_show_cards(shell::Shell& shell, bool visible);
void panels_place_panel(shell::Shell& shell, double height);
void panels_follow_strip(shell::Shell& shell);
shell::Json panel_layout_record(shell::Shell& shell);
// One pass of the hover loop; `last` is the loop's own state.
void panels_hover_poll(shell::Shell& shell, MainQuery& query, bool& last);

// Main thread: show on a view, hide, re-show after a screenshot.
void panels_show_view(shell::Shell& shell, const shell::Json& view);
void panel_state_reset(shell::Shell& shell);
void panels_restore(shell::Shell& shell);
// Any thread: posts panel_state_reset.
void panels_hide_on_main(shell::Shell& shell);

// --- the strip menu (main thread) ---
shell::Outcome strip_menu_create(shell::Shell& shell);
void strip_menu_show(shell::Shell& shell, bool can_start, std::optional<std::string> recording);
void strip_menu_dismiss(shell::Shell& shell, std::optional<std::string> action);
shell::Json menu_state_value(const MenuState& state);

// The capture bar is visible: the window "capture" exists and is shown.
bool capture_bar_is_visible(const shell::Shell& shell);

}  // namespace vory::desktop::windows
