// Speed targets of the input library on a real X server (run it under xvfb-run):
//   paste_text until the focused peer sees Ctrl+V: median below 20 ms with no modifier held;
//   2 MiB from our clipboard owner to `xclip -o`: within 1.5x of `xclip -i` serving the same text;
//   while xdotool types 2,000 keys, a grabbed key answered within 1 ms p99, and typing reaching a focused
//   window no slower with the keyboard hook on than with it off.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bindings.h"
#include "clipboard.h"
#include "hotkey.h"
#include "layers.h"
#include "paste.h"
#include "vory/platform/keyboard.h"

namespace vory::input {
namespace {

using Clock = std::chrono::steady_clock;

double run_seconds(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A peer that watches raw key events and tells when V (evdev key code 55) goes down.
class KeyWatcher {
 public:
  KeyWatcher() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    opcode_ = xcb_get_extension_data(c_, &xcb_input_id)->major_opcode;
    std::free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 0), nullptr));
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } sel{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_input_xi_select_events(c_, screen->root, 1, &sel.head);
    xcb_flush(c_);
  }
  ~KeyWatcher() { xcb_disconnect(c_); }
  // Waits for the next V press.
  void wait_v() {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      const bool v = (ev->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == opcode_ &&
                     reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev)->detail == 55;
      std::free(ev);
      if (v) return;
    }
  }

 private:
  xcb_connection_t* c_;
  std::uint8_t opcode_ = 0;
};

void BM_PasteUntilThePeerSeesCtrlV(benchmark::State& bench) {
  if (std::getenv("DISPLAY") == nullptr) {
    bench.SkipWithError("no X display");
    return;
  }
  input_layers_install(x11_input_layers());
  KeyWatcher peer;
  auto state = std::make_shared<PasteState>();
  PasteOptions options;
  options.restore_clipboard = false;
  options.target = FrontmostApp{"xterm", "xterm", std::nullopt, std::nullopt, 1};
  options.shift_mode = ShiftMode::Never;
  std::vector<double> ms;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    paste_text(state, "benchmark text", options);
    peer.wait_v();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1000);
    bench.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  bench.counters["median_ms"] = ms[ms.size() / 2];
  bench.counters["target_median_ms"] = 20;
  input_layers_install({});
}
BENCHMARK(BM_PasteUntilThePeerSeesCtrlV)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_TwoMiBToXclip(benchmark::State& bench) {
  if (std::getenv("DISPLAY") == nullptr) {
    bench.SkipWithError("no X display");
    return;
  }
  input_layers_install(x11_input_layers());
  const std::string text(2u << 20, 'x');
  const char* file = "/tmp/vory-bench-2mib.txt";
  std::ofstream(file, std::ios::binary) << text;
  double ours = 0;
  double theirs = 0;
  for (auto _ : bench) {
    clipboard_put_text(text, false);
    const double a = run_seconds("xclip -o -selection clipboard > /dev/null");
    std::system((std::string("xclip -i -selection clipboard -quiet ") + file + " >/dev/null 2>&1 & sleep 0.3").c_str());
    const double b = run_seconds("xclip -o -selection clipboard > /dev/null");
    ours += a;
    theirs += b;
    bench.SetIterationTime(a);
  }
  // The last xclip serves until the X server ends, which drops its connection.
  bench.counters["ours_ms"] = ours * 1000 / static_cast<double>(bench.iterations());
  bench.counters["xclip_ms"] = theirs * 1000 / static_cast<double>(bench.iterations());
  bench.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  input_layers_install({});
}
BENCHMARK(BM_TwoMiBToXclip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Key codes of the server's default (evdev) keymap.
// The probe key is Home: with Ctrl+Alt held, the function keys switch virtual terminals in the server's
// keymap and never reach a window.
constexpr std::uint8_t kCodeCtrlL = 37, kCodeAltL = 64, kCodeV = 55, kCodeHome = 110;

// A window of our own with the input focus, which counts the key presses it gets; it also types through
// XTEST on its own connection, so a probe's keys reach the server in one piece.
class FocusedWindow {
 public:
  FocusedWindow() : c_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c_, window_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~FocusedWindow() { xcb_disconnect(c_); }
  FocusedWindow(const FocusedWindow&) = delete;
  FocusedWindow& operator=(const FocusedWindow&) = delete;

  void key(std::uint8_t code, bool down) {
    xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  void flush() { xcb_flush(c_); }
  // The key code of the next press at the window, or 0 when none came before the deadline.
  std::uint8_t next_press(Clock::time_point deadline) {
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const bool press = (ev->response_type & 0x7f) == XCB_KEY_PRESS;
        const std::uint8_t code = reinterpret_cast<xcb_key_press_event_t*>(ev)->detail;
        std::free(ev);
        if (press) return code;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || xcb_connection_has_error(c_)) return 0;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

// The desktop's hook: the dictation key and the Ctrl+Alt+V trigger, whose V is grabbed.
RunningHotkeys start_desktop_hook() {
  HotkeyConfig config;
  Modifiers left_ctrl;
  left_ctrl.ctrl = Side::Left;
  Modifiers ctrl_alt;
  ctrl_alt.ctrl = Side::Either;
  ctrl_alt.alt = Side::Either;
  config.bindings = {{BindingKind::ModifiersOnly, 0, left_ctrl, 1}};
  config.trigger = CompiledBinding{BindingKind::KeyCode, platform::vk::kV, ctrl_alt, 0};
  config.hold_delay = std::chrono::milliseconds(160);
  config.max_hold = std::chrono::minutes(5);
  return hotkeys_start(
      config, [](HotkeyCode, std::uint8_t) {},
      [](std::vector<platform::SwallowableKey> k) { return platform::make_x11_keyboard_hook(std::move(k)); },
      platform::make_x11_key_state());
}

// xdotool typing 2,000 lower-case letters into whatever has the focus, in the background.
std::thread type_2000_keys(int delay_ms) {
  std::string letters;
  for (int i = 0; i < 2000; ++i) letters.push_back(static_cast<char>('a' + i % 26));
  return std::thread([letters, delay_ms] {
    const std::string cmd = "xdotool type --delay " + std::to_string(delay_ms) + " " + letters;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "xdotool failed\n");
  });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// From the first to the last of xdotool's 2,000 presses at the window, in ms; negative when some were lost.
double typing_ms(FocusedWindow& window) {
  std::thread typer = type_2000_keys(0);
  int got = 0;
  Clock::time_point first{}, last{};
  while (got < 2000) {
    if (window.next_press(Clock::now() + std::chrono::seconds(20)) == 0) break;
    last = Clock::now();
    if (got++ == 0) first = last;
  }
  typer.join();
  return got == 2000 ? std::chrono::duration<double, std::milli>(last - first).count() : -1;
}

void BM_TypingWithTheHookOnAndOff(benchmark::State& bench) {
  if (std::getenv("DISPLAY") == nullptr) {
    bench.SkipWithError("no X display");
    return;
  }
  FocusedWindow window;
  std::vector<double> on, off;
  for (auto _ : bench) {
    off.push_back(typing_ms(window));
    RunningHotkeys hook = start_desktop_hook();
    on.push_back(typing_ms(window));
    hotkeys_stop(hook);
    bench.SetIterationTime(on.back() / 1000);
  }
  if (std::find_if(on.begin(), on.end(), [](double v) { return v < 0; }) != on.end() ||
      std::find_if(off.begin(), off.end(), [](double v) { return v < 0; }) != off.end()) {
    bench.SkipWithError("key presses were lost");
    return;
  }
  bench.counters["hook_on_median_ms"] = percentile(on, 0.5);
  bench.counters["hook_off_median_ms"] = percentile(off, 0.5);
  bench.counters["on_over_off"] = percentile(on, 0.5) / percentile(off, 0.5);
}
BENCHMARK(BM_TypingWithTheHookOnAndOff)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Ctrl+Alt+V pressed and let go, then Home: the keyboard stays frozen on the grabbed V until the hook
// answers, and its grab lasts until V is let go, so Home reaches the window only after that answer. With the hook off the same probe measures the rest.
std::vector<double> probe_latencies_ms(FocusedWindow& window) {
  std::thread typer = type_2000_keys(1);
  std::vector<double> ms;
  const auto until = Clock::now() + std::chrono::seconds(60);
  std::atomic<bool> typing{true};
  std::thread watch([&] {
    typer.join();
    typing = false;
  });
  while (typing && Clock::now() < until) {
    window.key(kCodeCtrlL, true);
    window.key(kCodeAltL, true);
    window.key(kCodeV, true);
    window.key(kCodeV, false);  // ends the grab that V's press started
    window.key(kCodeHome, true);
    window.flush();
    const auto t0 = Clock::now();
    std::uint8_t code = 0;
    while ((code = window.next_press(t0 + std::chrono::seconds(2))) != 0 && code != kCodeHome) {}
    if (code == kCodeHome) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    window.key(kCodeHome, false);
    window.key(kCodeAltL, false);
    window.key(kCodeCtrlL, false);
    window.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  watch.join();
  return ms;
}

void BM_GrabbedKeyAnsweredWhileXdotoolTypes(benchmark::State& bench) {
  if (std::getenv("DISPLAY") == nullptr) {
    bench.SkipWithError("no X display");
    return;
  }
  FocusedWindow window;
  std::vector<double> on, off;
  for (auto _ : bench) {
    std::vector<double> o = probe_latencies_ms(window);
    off.insert(off.end(), o.begin(), o.end());
    RunningHotkeys hook = start_desktop_hook();
    std::vector<double> n = probe_latencies_ms(window);
    hotkeys_stop(hook);
    on.insert(on.end(), n.begin(), n.end());
    bench.SetIterationTime(percentile(n, 0.5) / 1000);
  }
  if (on.empty() || off.empty()) {
    bench.SkipWithError("no probe reached the window");
    return;
  }
  bench.counters["probes"] = static_cast<double>(on.size());
  bench.counters["hook_on_p50_ms"] = percentile(on, 0.5);
  bench.counters["hook_on_p99_ms"] = percentile(on, 0.99);
  bench.counters["hook_off_p50_ms"] = percentile(off, 0.5);
  bench.counters["hook_off_p99_ms"] = percentile(off, 0.99);
  bench.counters["target_p99_ms"] = 1;
}
BENCHMARK(BM_GrabbedKeyAnsweredWhileXdotoolTypes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vory::input
