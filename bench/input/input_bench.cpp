// The hook decides every key event of the session on its own thread while the keyboard waits: the
// decision must stay far below what a typist notices (target: p99 below 50 µs over 100,000 events).
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "hotkey.h"

namespace vory::input {
namespace {

namespace vk = platform::vk;

HotkeyConfig desktop_like() {
  HotkeyConfig c;
  Modifiers left;
  left.ctrl = Side::Left;
  Modifiers ctrl_alt;
  ctrl_alt.ctrl = Side::Either;
  ctrl_alt.alt = Side::Either;
  c.bindings = {{BindingKind::ModifiersOnly, 0, left, 1}};
  c.trigger = CompiledBinding{BindingKind::KeyCode, vk::kV, ctrl_alt, 0};
  c.hold_delay = std::chrono::milliseconds(160);
  c.max_hold = std::chrono::seconds(120);
  c.track_taps = true;
  return c;
}

// Typing with shortcuts, dictation holds and the trigger mixed in, as key events with their masks.
std::vector<std::pair<platform::KeyEvent, std::uint16_t>> script(std::size_t n) {
  std::vector<std::pair<platform::KeyEvent, std::uint16_t>> out;
  const std::uint16_t text[] = {'H', 'E', 'L', 'L', 'O', vk::kSpace, 'W', 'O', 'R', 'L', 'D'};
  std::size_t i = 0;
  while (out.size() < n) {
    switch (i++ % 4) {
      case 0:
        for (std::uint16_t k : text) {
          out.push_back({{k, true}, 0});
          out.push_back({{k, false}, 0});
        }
        break;
      case 1:  // Ctrl+C
        out.push_back({{vk::kLControl, true}, 1});
        out.push_back({{'C', true}, 1});
        out.push_back({{'C', false}, 1});
        out.push_back({{vk::kLControl, false}, 0});
        break;
      case 2:  // a dictation hold
        out.push_back({{vk::kLControl, true}, 1});
        out.push_back({{vk::kLControl, false}, 0});
        break;
      case 3:  // the trigger
        out.push_back({{vk::kLControl, true}, 1});
        out.push_back({{vk::kLMenu, true}, 17});
        out.push_back({{vk::kV, true}, 17});
        out.push_back({{vk::kV, false}, 17});
        out.push_back({{vk::kLMenu, false}, 1});
        out.push_back({{vk::kLControl, false}, 0});
        break;
    }
  }
  out.resize(n);
  return out;
}

void BM_HookDecision(benchmark::State& bench) {
  constexpr std::size_t kEvents = 100'000;
  const auto events = script(kEvents);
  std::vector<double> micros(kEvents);
  double p99 = 0;
  double p50 = 0;
  for (auto _ : bench) {
    auto [tx, rx] = unbounded_channel<HookMessage>();
    HotkeyState state(desktop_like(), std::move(tx));
    MonoTime now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kEvents; ++i) {
      now += std::chrono::milliseconds(40);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(hotkey_hook_event(state, events[i].first, events[i].second, now));
      const auto t1 = std::chrono::steady_clock::now();
      micros[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
      if (i % 64 == 0)
        while (rx.try_recv()) {}
    }
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    p50 = sorted[kEvents / 2];
    p99 = sorted[kEvents * 99 / 100];
  }
  bench.counters["p50_us"] = p50;
  bench.counters["p99_us"] = p99;
  bench.counters["target_p99_us"] = 50;
}
BENCHMARK(BM_HookDecision)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vory::input
