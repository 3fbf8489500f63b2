// Speed targets of the input library on a real X server (run it under xvfb-run):
//   paste_text until the focused peer sees Ctrl+V: median below 20 ms with no modifier held;
//   2 MiB from our clipboard owner to `xclip -o`: within 1.5x of `xclip -i` serving the same text.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "clipboard.h"
#include "layers.h"
#include "paste.h"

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

}  // namespace
}  // namespace vory::input
