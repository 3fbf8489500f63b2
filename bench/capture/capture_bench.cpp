// Run under Xvfb for the grab cases (xvfb-run -s "-screen 0 1920x1080x24"); without a display they are
// skipped. The cjpeg case times `cjpeg -quality 85` on a PPM of the same 4K pixels (process start-up
// included), for comparison with the selection JPEG of the same frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bug_logs/bug_logs.h"
#include "capture/capture_image.h"
#include "vory/platform/screen.h"

namespace {

using namespace vory;

platform::Frame noise_frame(int w, int h) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  // Smooth areas with some detail, as a desktop has; pure noise would measure the entropy coder only.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = f.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<char>((x / 8) & 0xFF);
      p[1] = static_cast<char>((y / 4) & 0xFF);
      p[2] = static_cast<char>(((x ^ y) & 0x10) ? 230 : 30);
      p[3] = static_cast<char>(255);
    }
  return f;
}

void BM_Grab1080(benchmark::State& state) {
  auto screen = platform::make_x11_screen(std::nullopt, state.range(0) != 0);
  if (screen->monitors().empty()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    platform::Frame f = desktop::capture_grab(*screen, 0, 0, 1920, 1080);
    benchmark::DoNotOptimize(f.rgba.data());
  }
}
BENCHMARK(BM_Grab1080)->Arg(1)->Arg(0)->ArgName("shm")->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_SelectionJpeg4K(benchmark::State& state) {
  const platform::Frame f = noise_frame(3840, 2160);
  for (auto _ : state) benchmark::DoNotOptimize(desktop::capture_downscale_jpeg(f, 3840, 85));
}
BENCHMARK(BM_SelectionJpeg4K)->Unit(benchmark::kMillisecond);

void BM_Cjpeg4K(benchmark::State& state) {
  const platform::Frame f = noise_frame(3840, 2160);
  const std::filesystem::path ppm =
      std::filesystem::temp_directory_path() / ("vory-bench-" + std::to_string(getpid()) + ".ppm");
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n3840 2160\n255\n";
    for (std::size_t i = 0; i < f.rgba.size(); i += 4) out.write(f.rgba.data() + i, 3);
  }
  const std::string cmd = "cjpeg -quality 85 -outfile /dev/null " + ppm.string();
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cjpeg failed");
  std::filesystem::remove(ppm);
}
BENCHMARK(BM_Cjpeg4K)->Unit(benchmark::kMillisecond);

void BM_BugReportLogs(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vory-bench-logs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "Vory.log", std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < 524'288; ++i) {
      std::string line = "2026-01-01 10:00:00 " +
                         std::string(i % 3 == 0   ? "[WARN]"
                                     : i % 3 == 1 ? "[ERROR]"
                                                  : "[INFO]") +
                         " request to https://api.example.com/v1/x?token=abc failed for ana@example.com in "
                         "/home/ana/work password=hunter" +
                         std::to_string(i) + " Bearer eyJhbGciOiJIUzI1NiJ9 id d41d8cd98f00b204e9800998ecf8427e\n";
      written += line.size();
      out << line;
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(desktop::bug_report_logs_collect(dir, 32'768, "/home/ana"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BugReportLogs)->Unit(benchmark::kMillisecond);

}  // namespace
