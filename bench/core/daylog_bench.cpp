// Targets: one builder sample (privacy, cleaning, grouping) well under 1 ms; a simulated 8-hour day
// (window changes every 1 to 10 minutes, faked OCR) under 100 KB with each rewrite at most 2 ms;
// daylog_stretches over 62 such days, the saved-time figures over 100,000 dictation rows and the recent
// apps over 30 days within 50, 50 and 500 ms. The 8-hour day reports its lines, bytes and the CPU and
// wall time of the cycles that rewrote the file as counters; BM_RewriteFullDay times one rewrite of the
// day's file by itself (its CPU column is the thread's CPU time, system time included).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daylog/builder.h"
#include "daylog/views.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "vory/platform/fake_capture.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;
namespace fs = std::filesystem;
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay0 = 1'773'014'400'000;  // 2026-03-09 00:00 UTC

const std::vector<FrontmostWindow>& windows() {
  static const std::vector<FrontmostWindow> w = {
      {"chrome", "chrome", "Inbox (3) - Work - Gmail - Google Chrome", 10},
      {"chrome", "chrome", "(12) Feed | Site - Google Chrome", 10},
      {"code", "code", "\u25CF builder.cpp - vory - Visual Studio Code", 11},
      {"slack", "slack", "general | Acme - Slack", 12},
      {"libreoffice", "libreoffice", "Budget Q3.ods - LibreOffice Calc", 13},
      {"firefox-esr", "firefox-esr", "Invoice INV-2231 \u2014 Mozilla Firefox", 14},
  };
  return w;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

struct SimDay {
  std::size_t lines = 0;
  std::size_t rewrites = 0;
  double cpu_ms_max = 0, cpu_ms_sum = 0;    // thread CPU time of the cycles that rewrote the file
  double wall_ms_max = 0, wall_ms_sum = 0;  // their wall time, I/O included
};

// The capture and OCR layers, faked: every window of the list can be captured, its picture is a few
// bytes and its text names an invoice, so stretches get their OCR detail as on a real desktop.
void fake_ocr_layers(DaylogBuilderLayers& l) {
  auto capture = std::make_shared<vory::platform::FakeWindowCapture>();
  std::vector<vory::platform::CaptureWindow> list;
  std::map<std::uint64_t, vory::platform::Frame> frames;
  for (const FrontmostWindow& w : windows()) {
    const std::uint64_t handle = list.size() + 1;
    vory::platform::CaptureWindow c;
    c.handle = handle;
    c.pid = w.pid.value_or(0);
    c.title = w.title.value_or("");
    c.width = 1280;
    c.height = 800;
    list.push_back(std::move(c));
    frames[handle] = vory::platform::Frame{2, 2, std::string(16, '\0')};
  }
  capture->set_windows(std::move(list), std::move(frames));
  l.capture = capture;
  l.jpeg = [](const vory::platform::Frame&, int, int) { return std::string(3000, 'j'); };
  l.ocr = [](const fs::path&) {
    return std::string("INVOICE INV-2231 Due 2026-03-31 Order PO-4500012345 Total 1,240.00 EUR Container MSCU1234565");
  };
  l.uuid = [n = 0]() mutable { return std::to_string(++n); };
}

// Eight hours from 09:00 of `day_start`, the window changing every 1 to 10 minutes, a cycle every 5 s.
SimDay simulate_day(const fs::path& dir, std::int64_t day_start, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t current = 0;
  DaylogBuilderLayers l;
  l.frontmost = [&] { return std::optional<FrontmostWindow>(windows()[current]); };
  fake_ocr_layers(l);
  DaylogBuilder b(dir, l, 1);
  std::int64_t now = day_start + 9 * 60 * kMin;
  const std::int64_t end = now + 8 * 60 * kMin;
  std::int64_t next_change = now + (1 + rng() % 10) * kMin;
  SimDay sim;
  const fs::path file = dir / "daylog" / (daylog_local_day(now) + ".md");
  std::uintmax_t last_size = 0;
  while (now < end) {
    now += 5000;
    if (now >= next_change) {
      current = rng() % windows().size();
      next_change = now + (1 + rng() % 10) * kMin;
    }
    const double cpu0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    b.cycle(now);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_ms() - cpu0;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size != last_size) {  // a cycle that wrote
      last_size = size;
      sim.cpu_ms_max = std::max(sim.cpu_ms_max, cpu);
      sim.cpu_ms_sum += cpu;
      sim.wall_ms_max = std::max(sim.wall_ms_max, wall);
      sim.wall_ms_sum += wall;
      ++sim.rewrites;
    }
  }
  b.flush();
  sim.lines = daylog_read_day(dir, daylog_local_day(day_start)).size();
  return sim;
}

void BM_Sample(benchmark::State& state) {
  vory::testing::TempDir dir("vory-bench");
  std::size_t i = 0;
  DaylogBuilderLayers l;
  l.frontmost = [&] { return std::optional<FrontmostWindow>(windows()[(i / 50) % windows().size()]); };
  l.settings = [] { return std::pair<bool, std::vector<std::string>>{true, {"spotify", "zoom"}}; };
  DaylogBuilder b(dir.path(), l, 1);
  std::int64_t now = kDay0 + 9 * 60 * kMin;
  for (auto _ : state) {
    ++i;
    now += 5000;
    b.cycle(now);
  }
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

void BM_EightHourDay(benchmark::State& state) {
  SimDay sim;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vory::testing::TempDir dir("vory-bench");
    state.ResumeTiming();
    sim = simulate_day(dir.path(), kDay0, 8);
    state.PauseTiming();
    bytes = fs::file_size(dir / "daylog" / "2026-03-09.md");
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(sim.lines);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["rewrites"] = static_cast<double>(sim.rewrites);
  state.counters["rewrite_cpu_ms_max"] = sim.cpu_ms_max;
  state.counters["rewrite_cpu_ms_mean"] = sim.rewrites ? sim.cpu_ms_sum / sim.rewrites : 0;
  state.counters["rewrite_wall_ms_max"] = sim.wall_ms_max;
  state.counters["rewrite_wall_ms_mean"] = sim.rewrites ? sim.wall_ms_sum / sim.rewrites : 0;
}
BENCHMARK(BM_EightHourDay)->Unit(benchmark::kMillisecond)->Iterations(3);

// One rewrite on its own, of the file the simulated day leaves: read, drop the line the previous
// iteration added, insert it again in start order, write the temporary file and rename it.
void BM_RewriteFullDay(benchmark::State& state) {
  vory::testing::TempDir dir("vory-bench");
  simulate_day(dir.path(), kDay0, 8);
  const std::int64_t at = kDay0 + 13 * 60 * kMin + 30'000;  // 13:00:30, among the day's lines
  const std::string line = daylog_format_entry(at, at + 5 * kMin, "Bench", {"a title"}, std::nullopt);
  const auto drop = [](const DayLogEntry& e) { return e.label == "Bench"; };
  for (auto _ : state) daylog_write_line(dir.path(), at, line, drop);
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "daylog" / "2026-03-09.md"));
}
BENCHMARK(BM_RewriteFullDay)->Unit(benchmark::kMicrosecond);

struct ManyDays {
  vory::testing::TempDir dir{"vory-bench"};
  explicit ManyDays(int days) {
    for (int d = 0; d < days; ++d) simulate_day(dir.path(), kDay0 - d * 24 * 60 * kMin, static_cast<unsigned>(d));
  }
};

void BM_Stretches62Days(benchmark::State& state) {
  static ManyDays days(62);
  std::size_t n = 0;
  for (auto _ : state) n = daylog_stretches(days.dir.path(), "2026-01-01", "2026-12-31").size();
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_Stretches62Days)->Unit(benchmark::kMillisecond);

void BM_RecentApps30Days(benchmark::State& state) {
  static ManyDays days(30);
  std::size_t n = 0;
  for (auto _ : state) {
    n = daylog_recent_apps_run(days.dir.path(), [](std::string_view name) -> std::optional<std::string> {
          return std::string(name);
        }).size();
  }
  state.counters["apps"] = static_cast<double>(n);
}
BENCHMARK(BM_RecentApps30Days)->Unit(benchmark::kMillisecond);

// 100,000 dictation rows ten minutes apart (about 694 days), in a store made once.
struct DictationStore {
  vory::testing::TempDir dir{"vory-bench"};
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  DictationStore() {
    auto lock = store->lock();
    vory::core::sql::Database& db = lock.db();
    vory::core::sql::Transaction tx(db);
    for (int i = 0; i < 100'000; ++i) {
      db.query("INSERT INTO dictation(raw, cleaned, at_ms) VALUES(?1, ?1, ?2)")
          .bind(1, "please send the quarterly figures to the team by friday")
          .bind(2, kDay0 - static_cast<std::int64_t>(i) * 600'000)
          .run();
    }
    tx.commit();
  }
};
DictationStore& dictation_store() {
  static DictationStore s;
  return s;
}

// What `daylog_saved` does: the rows, then the aggregation.
void BM_Saved100kDictations(benchmark::State& state) {
  DictationStore& s = dictation_store();
  for (auto _ : state) {
    const auto pairs = daylog_dictation_words(*s.store);
    benchmark::DoNotOptimize(daylog_saved_stats(s.dir.path(), "2020-01-01", "2026-12-31", pairs));
  }
}
BENCHMARK(BM_Saved100kDictations)->Unit(benchmark::kMillisecond);

// Its two halves apart.
void BM_SavedRows100k(benchmark::State& state) {
  DictationStore& s = dictation_store();
  for (auto _ : state) benchmark::DoNotOptimize(daylog_dictation_words(*s.store));
}
BENCHMARK(BM_SavedRows100k)->Unit(benchmark::kMillisecond);

void BM_SavedStats100k(benchmark::State& state) {
  DictationStore& s = dictation_store();
  const auto pairs = daylog_dictation_words(*s.store);
  for (auto _ : state) {
    benchmark::DoNotOptimize(daylog_saved_stats(s.dir.path(), "2020-01-01", "2026-12-31", pairs));
  }
}
BENCHMARK(BM_SavedStats100k)->Unit(benchmark::kMillisecond);

}  // namespace
