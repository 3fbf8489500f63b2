// The strip's window loops on a real X server (xvfb-run -a -s "-screen 0 1920x1080x24", no window
// manager, so a window's configure and map events come straight from the server):
// - one X round trip (GetInputFocus on a connection of the bench's own), the yardstick;
// - the hot-zone poll with the strip visible: its wall time against that round trip, and the CPU time
//   of both threads it runs on (the loop's own and the main thread that answers its question), which
//   at one poll every 50 ms is the loop's share of one core;
// - the same poll with the strip hidden, which must ask the window system nothing;
// - panel_show on a hidden panel: from the request to the panel's map notification, and whether the
//   window had its final place and size before it mapped.
//   strip_x11_bench [polls] [opens]
#include <pthread.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context.h"
#include "core_fixture.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/shell/gtk_shell.h"
#include "windows/strip_panels.h"

namespace {

using Steady = std::chrono::steady_clock;
using vory::desktop::windows::MainQuery;
using vory::desktop::windows::state_of;

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs `task` on the main thread and waits for it.
template <class F>
auto on_main(vory::shell::Shell& shell, F task) {
  using R = decltype(task());
  std::promise<R> done;
  auto result = done.get_future();
  shell.post([&] {
    if constexpr (std::is_void_v<R>) {
      task();
      done.set_value();
    } else {
      done.set_value(task());
    }
  });
  return result.get();
}

struct XEvents {
  xcb_connection_t* c = nullptr;
  explicit XEvents() : c(xcb_connect(nullptr, nullptr)) {}
  ~XEvents() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  double round_trip_ms() {
    const auto t0 = Steady::now();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return ms_since(t0);
  }
  void watch(xcb_window_t w) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

struct OpenResult {
  double ms = 0;
  bool placed_before_map = false;
};

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::puts("strip_x11_bench: no display; run it under xvfb-run");
    return 0;
  }
  const int polls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  const int opens = argc > 2 ? std::max(5, std::atoi(argv[2])) : 50;

  // No pages: the windows stay empty, so no web view adds work to the main thread.
  const vory::desktop::AssetBundle no_pages({}, {}, {});
  const vory::desktop::AppContext context = vory::desktop::build_app_context(no_pages);
  auto shell = vory::shell::make_gtk_shell(vory::desktop::shell_config(context), vory::shell::GtkShellOptions{});
  vory::desktop::testing::CoreFixture fixture;
  fixture.endpoints.web_url = "http://127.0.0.1:9";
  auto core = fixture.manage(*shell);
  // The bench drives the polls itself.
  state_of(*shell)->loops_allowed.store(false);
  vory::AsyncRuntime async;
  vory::Clock& clock = vory::SystemClock::instance();
  if (!vory::desktop::windows::strip_setup(*shell, core.get(), clock, async).ok() ||
      !vory::desktop::windows::panels_setup(*shell, core.get(), clock).ok()) {
    std::puts("strip_x11_bench: the strip or the panel could not be set up");
    return 1;
  }
  clockid_t main_cpu{};
  pthread_getcpuclockid(pthread_self(), &main_cpu);
  int exit_code = 0;

  std::thread worker([&] {
    XEvents x;
    if (!x.ok()) {
      std::puts("strip_x11_bench: no X connection");
      exit_code = 1;
      shell->post([&] { shell->quit(1); });
      return;
    }
    std::vector<double> trips;
    for (int i = 0; i < 2000; ++i) trips.push_back(x.round_trip_ms());
    const double trip = median(trips);

    MainQuery query(*shell, clock);
    std::uint32_t ticks = 0;
    // The pointer rests over the button, so each poll finds the strip hot, as while the user hovers.
    on_main(*shell, [&] {
      auto pos = shell->outer_position("strip");
      return pos.has_value();
    });
    for (int i = 0; i < 50; ++i) vory::desktop::windows::strip_hot_zone_poll(*shell, query, ticks);
    clockid_t self_cpu{};
    pthread_getcpuclockid(pthread_self(), &self_cpu);
    std::vector<double> walls;
    const double cpu0 = cpu_ms(self_cpu) + cpu_ms(main_cpu);
    const auto queried0 = state_of(*shell)->hot_polls.load();
    for (int i = 0; i < polls; ++i) {
      const auto t0 = Steady::now();
      vory::desktop::windows::strip_hot_zone_poll(*shell, query, ticks);
      walls.push_back(ms_since(t0));
    }
    const double cpu_per_poll = (cpu_ms(self_cpu) + cpu_ms(main_cpu) - cpu0) / polls;
    const auto queried = state_of(*shell)->hot_polls.load() - queried0;
    const double share = cpu_per_poll / 50.0 * 100.0;  // one poll per 50 ms

    on_main(*shell, [&] {
      vory::shell::WindowChange hide;
      hide.visible = false;
      (void)shell->change_window("strip", hide);
    });
    const double hidden0 = cpu_ms(self_cpu) + cpu_ms(main_cpu);
    const auto hidden_q0 = state_of(*shell)->hot_polls.load();
    std::vector<double> hidden_walls;
    for (int i = 0; i < polls; ++i) {
      const auto t0 = Steady::now();
      vory::desktop::windows::strip_hot_zone_poll(*shell, query, ticks);
      hidden_walls.push_back(ms_since(t0));
    }
    const double hidden_cpu = (cpu_ms(self_cpu) + cpu_ms(main_cpu) - hidden0) / polls;
    const auto hidden_queried = state_of(*shell)->hot_polls.load() - hidden_q0;
    on_main(*shell, [&] {
      vory::shell::WindowChange show;
      show.visible = true;
      (void)shell->change_window("strip", show);
    });

    std::printf("X round trip (GetInputFocus): median %.3f ms over %zu\n", trip, trips.size());
    std::printf(
        "hot-zone poll, strip visible: median %.3f ms = %.2f round trips (target at most 4); %llu of %d "
        "polls asked for the window\n",
        median(walls), median(walls) / trip, static_cast<unsigned long long>(queried), polls);
    std::printf(
        "  CPU per poll, both threads: %.4f ms; at one poll per 50 ms: %.3f %% of one core (target at most "
        "0.5 %%)\n",
        cpu_per_poll, share);
    std::printf(
        "hot-zone poll, strip hidden: %llu window questions in %d polls (target 0); median %.3f ms, CPU per "
        "poll %.4f ms (the hand-over to the main thread and back, which every poll pays)\n",
        static_cast<unsigned long long>(hidden_queried), polls, median(hidden_walls), hidden_cpu);

    const auto panel_id = on_main(*shell, [&] { return shell->native_window_id("panel"); });
    if (!panel_id) {
      std::puts("panel_show: the panel has no X window");
      exit_code = 1;
    } else {
      const auto win = static_cast<xcb_window_t>(*panel_id);
      x.watch(win);
      std::vector<OpenResult> results;
      for (int i = 0; i < opens; ++i) {
        on_main(*shell, [&] { vory::desktop::windows::panels_hide_on_main(*shell); });
        // Wait for the hide to reach the server, then drop what is queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) free(e);
        const auto t0 = Steady::now();
        shell->post([&] { vory::desktop::windows::panels_show_view(*shell, vory::shell::Json("ask")); });
        std::optional<xcb_configure_notify_event_t> last_configure;
        OpenResult r;
        while (xcb_generic_event_t* e = xcb_wait_for_event(x.c)) {
          const auto type = e->response_type & 0x7F;
          if (type == XCB_CONFIGURE_NOTIFY) last_configure = *reinterpret_cast<xcb_configure_notify_event_t*>(e);
          const bool mapped = type == XCB_MAP_NOTIFY;
          free(e);
          if (mapped) {
            r.ms = ms_since(t0);
            break;
          }
        }
        // The place and size it mapped with, against where it stands once shown.
        const auto final_place =
            on_main(*shell, [&] { return std::make_pair(shell->outer_position("panel"), shell->outer_size("panel")); });
        auto geo = xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, win), nullptr);
        const bool same_now = geo && final_place.first && final_place.second && geo->x == final_place.first->x &&
                              geo->y == final_place.first->y && geo->width == final_place.second->width &&
                              geo->height == final_place.second->height;
        r.placed_before_map =
            same_now &&
            (!last_configure || (last_configure->x == geo->x && last_configure->y == geo->y &&
                                 last_configure->width == geo->width && last_configure->height == geo->height));
        free(geo);
        results.push_back(r);
      }
      std::vector<double> ms;
      int placed = 0;
      for (const auto& r : results) {
        ms.push_back(r.ms);
        placed += r.placed_before_map ? 1 : 0;
      }
      std::printf(
          "panel_show on a hidden panel to mapped: median %.2f ms, max %.2f ms over %d opens (target one "
          "frame, 16.7 ms); mapped at its final place and size: %d of %d\n",
          median(ms), *std::max_element(ms.begin(), ms.end()), opens, placed, opens);
    }
    shell->post([&] { shell->quit(0); });
  });
  shell->run();
  worker.join();
  async.shutdown();
  fixture.async.shutdown();
  return exit_code;
}
