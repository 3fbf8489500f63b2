// The snapshot side's speed, each case beside the tool it is held against in the same run:
// - both frame hashes of a 1280×720 frame beside one pass that sums the frame's bytes;
// - the 2560×1440 → 1280×720 triangle downscale plus JPEG 70 beside `convert -limit thread 1 -filter
//   Triangle -resize 1280x720 -quality 70`, and the encode of a 1280×720 frame beside `cjpeg -quality
//   70` (both tools include their process start and the read of a PPM);
// - OCR of one slide frame through the platform layer beside `tesseract frame.jpg -`;
// - under an X display (xvfb-run -s "-screen 0 1920x1080x24"; skipped without one): the capture of a
//   1280×720 window beside `import -window <id>`, and one worker sample of a still window (list, capture,
//   both hashes) whose CPU time over the 1 s tick is the worker's share of one core;
// - the purge of 10,000 frames of old sessions beside `rm -rf` of the same tree.
// Run with OMP_THREAD_LIMIT=1, as the program does, so Tesseract reads on one thread in both cases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "snapshots/hash.h"
#include "snapshots/worker.h"
#include "store/store.h"
#include "vory/base/channel.h"
#include "vory/platform/capture.h"
#include "vory/platform/ocr.h"
#include "vory/testing/temp_dir.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace vory;

// A screen-like picture: smooth areas with edges and some detail, as a shared slide or desktop has.
platform::Frame screen_frame(int w, int h) {
  platform::Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = f.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<char>((x * 255 / w) & 0xFF);
      p[1] = static_cast<char>((y * 255 / h) & 0xFF);
      p[2] = static_cast<char>(((x / 24 + y / 24) & 1) ? 220 : 40);
      p[3] = static_cast<char>(255);
    }
  return f;
}

const vory::testing::TempDir& scratch() {
  static vory::testing::TempDir dir("vory-snap-bench");
  return dir;
}

fs::path write_ppm(const platform::Frame& f, const std::string& name) {
  const fs::path p = scratch() / name;
  std::ofstream out(p, std::ios::binary);
  out << "P6\n" << f.width << " " << f.height << "\n255\n";
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) out.write(f.rgba.data() + i, 3);
  return p;
}

void run_tool(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
}

// ---- hashes ----

void BM_FrameHashes720(benchmark::State& state) {
  const platform::Frame f = screen_frame(1280, 720);
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::frame_hash64(f));
    benchmark::DoNotOptimize(core::frame_hash256(f));
  }
}
BENCHMARK(BM_FrameHashes720)->Unit(benchmark::kMicrosecond);

void BM_ByteSum720(benchmark::State& state) {
  const platform::Frame f = screen_frame(1280, 720);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const char c : f.rgba) sum += static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ByteSum720)->Unit(benchmark::kMicrosecond);

// ---- scaling and JPEG ----

void BM_DownscaleJpeg1440(benchmark::State& state) {
  const platform::Frame f = screen_frame(2560, 1440);
  for (auto _ : state) benchmark::DoNotOptimize(platform::frame_to_jpeg(f, 1280, 70));
}
BENCHMARK(BM_DownscaleJpeg1440)->Unit(benchmark::kMillisecond);

void BM_ConvertTriangle1440(benchmark::State& state) {
  const fs::path in = write_ppm(screen_frame(2560, 1440), "in1440.ppm");
  run_tool(state, fmt::format("convert -limit thread 1 {} -filter Triangle -resize 1280x720 -quality 70 {}",
                              in.string(), (scratch() / "out1440.jpg").string()));
}
BENCHMARK(BM_ConvertTriangle1440)->Unit(benchmark::kMillisecond);

void BM_Encode720(benchmark::State& state) {
  const platform::Frame f = screen_frame(1280, 720);
  for (auto _ : state) benchmark::DoNotOptimize(platform::frame_to_jpeg(f, 1280, 70));
}
BENCHMARK(BM_Encode720)->Unit(benchmark::kMillisecond);

void BM_Cjpeg720(benchmark::State& state) {
  const fs::path in = write_ppm(screen_frame(1280, 720), "in720.ppm");
  run_tool(state, fmt::format("cjpeg -quality 70 -outfile /dev/null {}", in.string()));
}
BENCHMARK(BM_Cjpeg720)->Unit(benchmark::kMillisecond);

// ---- OCR ----

// A 1280×720 slide frame as the worker keeps it (JPEG 70 through the program's encoder).
const fs::path& slide_jpeg() {
  static const fs::path path = [] {
    const fs::path png = scratch() / "slide.png";
    const std::string cmd = fmt::format(
        "convert -size 1280x720 xc:white -fill black -pointsize 48 -annotate +80+140 'Quarterly revenue review' "
        "-pointsize 32 -annotate +80+260 'Orders shipped on time rose to 94 percent' "
        "-annotate +80+340 'Three new customers signed in March' -annotate +80+420 'Next steps: hire two "
        "engineers' {}",
        png.string());
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::ifstream in(png, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path jpg = scratch() / "slide.jpg";
    std::ofstream(jpg, std::ios::binary) << platform::frame_to_jpeg(platform::image_decode(bytes), 1280, 70);
    return jpg;
  }();
  return path;
}

void BM_OcrFrameLayer(benchmark::State& state) {
  auto reader = platform::make_tesseract_reader();
  reader->read_image_file(slide_jpeg());  // the engine is made once on the OCR thread
  for (auto _ : state) benchmark::DoNotOptimize(reader->read_image_file(slide_jpeg()));
}
BENCHMARK(BM_OcrFrameLayer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

void BM_OcrFrameTesseractCli(benchmark::State& state) {
  run_tool(state, fmt::format("tesseract {} - >/dev/null 2>&1", slide_jpeg().string()));
}
BENCHMARK(BM_OcrFrameTesseractCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- capture under X ----

// A 1280×720 window of this process showing the slide picture, mapped on the display.
struct XWindow {
  Display* d = XOpenDisplay(nullptr);
  Window w = 0;
  XWindow() {
    if (!d) return;
    const int screen = DefaultScreen(d);
    w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 1280, 720, 0, 0, WhitePixel(d, screen));
    XStoreName(d, w, "Zoom Meeting - Ana is sharing");
    XSelectInput(d, w, StructureNotifyMask);
    XMapRaised(d, w);
    for (XEvent e;;) {
      XNextEvent(d, &e);
      if (e.type == MapNotify) break;
    }
    XSync(d, False);
  }
  ~XWindow() {
    if (d) XCloseDisplay(d);
  }
};

void BM_CaptureWindow720(benchmark::State& state) {
  XWindow x;
  if (!x.d) return state.SkipWithError("no X display");
  auto capture = platform::make_x11_window_capture();
  for (auto _ : state) benchmark::DoNotOptimize(capture->capture(x.w, 1280));
}
BENCHMARK(BM_CaptureWindow720)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_ImportWindow720(benchmark::State& state) {
  XWindow x;
  if (!x.d) return state.SkipWithError("no X display");
  run_tool(state, fmt::format("import -window {} ppm:/dev/null", x.w));
}
BENCHMARK(BM_ImportWindow720)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One sample of the worker on a still window: the window list, the capture and both hashes. Its CPU time
// divided by the 1 s tick is the share of one core the worker takes; the X server's own work is not in it.
void BM_WorkerSampleStillWindow(benchmark::State& state) {
  XWindow x;
  if (!x.d) return state.SkipWithError("no X display");
  auto capture = platform::make_x11_window_capture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture->windows());
    const platform::Frame f = capture->capture(x.w, 1280);
    benchmark::DoNotOptimize(core::frame_hash64(f));
    benchmark::DoNotOptimize(core::frame_hash256(f));
  }
}
BENCHMARK(BM_WorkerSampleStillWindow)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(50);

// ---- the purge ----

constexpr int kSessions = 100;
constexpr int kFramesPerSession = 100;

// 10,000 frame files (100 sessions of 100) of a day long past under `root`/frames.
void make_frame_tree(const fs::path& root) {
  const std::string jpeg(12'000, 'j');
  for (int s = 0; s < kSessions; ++s) {
    const fs::path folder = root / "frames" / "2020-01-01" / fmt::format("sess-{}", s);
    fs::create_directories(folder);
    for (int i = 0; i < kFramesPerSession; ++i) std::ofstream(folder / fmt::format("{:09}.jpg", i * 1000)) << jpeg;
  }
}

void BM_Purge10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    vory::testing::TempDir dir("vory-purge-bench");
    make_frame_tree(dir.path());
    core::SnapshotsSetup setup;
    setup.data_dir = dir.path();
    auto s = std::make_shared<core::Snapshots>(std::move(setup), core::open_snapshot_store(dir.path()),
                                               unbounded_channel<core::OcrJob>().first);
    s->with_store([&](core::sql::Database& db) {
      db.exec("BEGIN");
      for (int sess = 0; sess < kSessions; ++sess)
        for (int i = 0; i < kFramesPerSession; ++i)
          db.query(
                "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) "
                "VALUES(?1,'2020-01-01',?2,?3,'0','share',0)")
              .bind(1, fmt::format("sess-{}", sess))
              .bind(2, i * 1000)
              .bind(3, (dir.path() / "frames" / "2020-01-01" / fmt::format("sess-{}", sess) /
                        fmt::format("{:09}.jpg", i * 1000))
                           .string())
              .run();
      db.exec("COMMIT");
    });
    state.ResumeTiming();
    core::purge_old_frames(*s, "2026-06-01", std::nullopt);
    state.PauseTiming();
    if (fs::exists(dir / "frames" / "2020-01-01")) state.SkipWithError("the purge left the old day");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Purge10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RmRf10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    vory::testing::TempDir dir("vory-purge-bench");
    make_frame_tree(dir.path());
    const std::string cmd = "rm -rf " + (dir / "frames").string();
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("rm failed");
  }
}
BENCHMARK(BM_RmRf10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
