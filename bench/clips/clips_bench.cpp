// The clipboard history's speed targets:
//   a text copy, from the change notice to its committed row with 200 clips stored: p95 below 10 ms;
//   a 4000 x 3000 PNG to both of its files: no slower than ImageMagick's convert making the same two
//   sizes (Triangle filter) and writing them, same run; peak memory below 4x the decoded picture;
//   the clip list at 200 rows below 5 ms; a 2400 x 1600 picture's data URL below 30 ms.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clip_listener.h"
#include "clips/clip_image.h"
#include "store/history.h"
#include "input/clip_store.h"
#include "layers.h"
#include "meetings/notes.h"
#include "store/store.h"
#include "vory/platform/fake_clipboard.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A folder of its own, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "vory-clips-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A photograph-like RGB picture: smooth gradients with noise, so deflate has real work.
core::Picture photo(std::uint32_t w, std::uint32_t h) {
  core::Picture p{w, h, 3, 8, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p.data[(static_cast<std::size_t>(y) * w + x) * 3];
      px[0] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(x * 255 / w) + noise(rng), 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>(y * 255 / h) + noise(rng), 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp<int>(static_cast<int>((x ^ y) & 0xFF) + noise(rng), 0, 255));
    }
  return p;
}

input::ClipChange text_copy(std::string text, std::int64_t at) {
  input::ClipChange c;
  c.text = std::move(text);
  c.at_ms = at;
  input::FrontmostApp app;
  app.name = app.app_id = "gedit";
  c.source = app;
  return c;
}

void BM_TextCopyToItsRowWith200Clips(benchmark::State& bench) {
  Folder dir;
  auto store = core::Store::open(dir.path / "vory.db");
  for (int i = 0; i < 200; ++i) input_store_clip(text_copy("stored clip " + std::to_string(i), i), *store);
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  // A copy whose source is unknown is not recorded, so the copy comes from a window in front.
  platform::fake::FakeForeground foreground;
  foreground.set(platform::ForegroundWindow{4242, "/usr/bin/gedit", std::nullopt});
  std::vector<double> ms;
  std::int64_t n = 1000;
  for (auto _ : bench) {
    clipboard->copy_elsewhere({{"UTF8_STRING", "copied text number " + std::to_string(n) + " with a few words"}});
    const auto t0 = Clock::now();
    auto change = input::clipboard_read_change({*clipboard, &foreground, 1, n++}, {clipboard->sequence(), false});
    if (!change) {
      bench.SkipWithError("the copy was not read");
      return;
    }
    input_store_clip(std::move(*change), *store);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ms.push_back(s * 1000);
    bench.SetIterationTime(s);
  }
  bench.counters["p95_ms"] = percentile(ms, 0.95);
  bench.counters["target_p95_ms"] = 10;
}
BENCHMARK(BM_TextCopyToItsRowWith200Clips)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

long peak_rss_kib_of_child(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void BM_LargePictureBesideConvert(benchmark::State& bench) {
  Folder dir;
  const std::string png = core::png_encode(photo(4000, 3000));
  const fs::path in = dir.path / "in.png";
  std::ofstream(in, std::ios::binary) << png;
  const char* convert = fs::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  const std::string cmd = std::string(convert) + " " + in.string() +
                          " -filter Triangle \\( +clone -resize 2400x2400 -write " + (dir.path / "a.png").string() +
                          " +delete \\) -resize 160x96 " + (dir.path / "a.t.png").string();
  double ours = 0, theirs = 0;
  int round = 0;
  for (auto _ : bench) {
    const fs::path folder = dir.path / ("ours" + std::to_string(round++));
    fs::create_directories(folder);
    core::clips_set_folder(folder);
    auto t0 = Clock::now();
    core::clip_image_save(png, false);
    const double a = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      bench.SkipWithError("convert failed");
      return;
    }
    const double b = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += a;
    theirs += b;
    bench.SetIterationTime(a);
  }
  // The peak in a child of its own: what the save adds to a process that holds only the copied bytes.
  const fs::path folder = dir.path / "peak";
  fs::create_directories(folder);
  core::clips_set_folder(folder);
  const long before = peak_rss_kib_of_child([] {});
  const long peak = peak_rss_kib_of_child([&] { core::clip_image_save(png, false); });
  core::clips_set_folder(std::nullopt);
  const double decoded_mib = 4000.0 * 3000 * 3 / (1 << 20);
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["ours_ms"] = ours * 1000 / iterations;
  bench.counters["convert_ms"] = theirs * 1000 / iterations;
  bench.counters["ours_over_convert"] = theirs > 0 ? ours / theirs : 0;
  bench.counters["added_peak_mib"] = static_cast<double>(peak - before) / 1024;
  bench.counters["limit_mib"] = 4 * decoded_mib;
}
BENCHMARK(BM_LargePictureBesideConvert)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ClipListAt200Rows(benchmark::State& bench) {
  Folder dir;
  auto store = core::Store::open(dir.path / "vory.db");
  for (int i = 0; i < 200; ++i)
    input_store_clip(text_copy("clip " + std::to_string(i) + " " + std::string(200, 'x'), i), *store);
  for (auto _ : bench) benchmark::DoNotOptimize(core::clips_list(*store, 200));
}
BENCHMARK(BM_ClipListAt200Rows)->Unit(benchmark::kMillisecond);

void BM_PictureDataUrl2400x1600(benchmark::State& bench) {
  Folder dir;
  core::clips_set_folder(dir.path / "clips");
  fs::create_directories(dir.path / "clips");
  auto store = core::Store::open(dir.path / "vory.db");
  const core::ClipImage saved = core::clip_image_save(core::png_encode(photo(2400, 1600)), false);
  const std::int64_t id = core::clips_add(*store, saved, std::string("gimp"), std::string("gimp"), 1);
  for (auto _ : bench) {
    auto names = core::clips_get_image(*store, id);
    std::optional<std::string> bytes = core::clip_image_read(names->first);
    benchmark::DoNotOptimize(core::notes_image_data_url("image/png", *bytes));
  }
  core::clips_set_folder(std::nullopt);
}
BENCHMARK(BM_PictureDataUrl2400x1600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vory::desktop
