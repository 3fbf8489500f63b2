// The monitor grab alone, on the platform layer: a 1920×1080 read of the root window plus the BGRA to RGBA
// turn that the capture commands make of it, through shared memory and through plain GetImage, mean of
// 50. It needs only the platform library, so it can run before the program is built. Run under Xvfb
// (xvfb-run -s "-screen 0 1920x1080x24"); without a display it is skipped. CPU time is the process's own:
// the X server's copy into the segment is not in it.
#include <benchmark/benchmark.h>

#include "vory/platform/screen.h"

namespace {

using namespace vory;

void BM_ScreenGrab1080(benchmark::State& state) {
  auto screen = platform::make_x11_screen(std::nullopt, state.range(0) != 0);
  if (screen->monitors().empty()) return state.SkipWithError("no X display");
  for (auto _ : state) {
    platform::ScreenImage img = screen->grab(0, 0, 1920, 1080);
    platform::bgra_to_rgba_opaque(img.bgra);
    benchmark::DoNotOptimize(img.bgra.data());
  }
}
BENCHMARK(BM_ScreenGrab1080)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("shm")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(50);

}  // namespace
