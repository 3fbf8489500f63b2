// Targets: `screenlog_day` over a typical 8-hour day (600 stored entries, 3 KB mean excerpt, about 2 MB,
// 40 narrative blocks) within 80 ms and a heavy day (5,760 entries, about 14 MB) within 300 ms, each at
// most 1.5× the bare read of its three files (BM_BareRead*, same fixtures, same run), and its peak memory
// on the heavy day at most 3× the size of its files (counters peak_mb and files_mb of BM_DayPeakMemory);
// `screenlog_month` over 31 typical days within 1 s; `screenlog_trail` and `screenlog_narrative` within
// 20 ms; `screenlog_items` over 7 typical days within 200 ms; the cards of 2,000 focus blocks, most of
// them meetings that pass 1 searches for, within 50 ms.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "screenday/views.h"
#include "screenlog/screenlog.h"
#include "screenlog_words.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;
namespace fs = std::filesystem;
constexpr std::int64_t kMidnight = 1'773'100'800'000;  // 2026-03-10 00:00 UTC
constexpr std::int64_t kDay = 86'400'000;

struct App {
  const char* app;
  const char* bundle;
  const char* url;  // a prefix; a page number is added
};
constexpr App kApps[] = {
    {"Code", "com.microsoft.VSCode", nullptr},
    {"Google Chrome", "com.google.Chrome", "https://en.wikipedia.org/wiki/Page_"},
    {"Google Chrome", "com.google.Chrome", "https://mail.google.com/mail/u/0/#inbox/"},
    {"Slack", "com.tinyspeck.slackmacgap", nullptr},
    {"zoom.us", "us.zoom.xos", nullptr},
    {"Firefox", "org.mozilla.firefox", "https://www.youtube.com/watch?v="},
    {"Figma", "com.figma.Desktop", nullptr},
    {"Terminal", "com.apple.Terminal", nullptr},
};

// `n` entries spread over 8 hours from 09:00 of the day, a window change every few entries.
std::vector<Entry> day_entries(std::int64_t midnight, std::size_t n, std::size_t excerpt, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Entry> out;
  const std::int64_t step = 8 * 3'600'000 / static_cast<std::int64_t>(n);
  std::size_t window = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 4 == 0) window = rng() % 40;
    const App& a = kApps[window % std::size(kApps)];
    Entry e;
    e.start_ms = midnight + 9 * 3'600'000 + static_cast<std::int64_t>(i) * step;
    e.end_ms = e.start_ms + step - 1000;
    e.app = a.app;
    e.bundle = a.bundle;
    e.title = screenlog_bench_words(rng, 20 + rng() % 30) + " - " + a.app;
    if (a.url) e.url = std::string(a.url) + std::to_string(window);
    e.dwell_s = static_cast<double>(step - 1000) / 1000.0 * 0.9;
    e.source = "ax";
    e.excerpt = screenlog_bench_words(rng, excerpt / 2 + rng() % excerpt);
    if (i % 10 == 0) {
      e.items.push_back({"message", "Anna", "Subject " + std::to_string(rng() % 50), screenlog_bench_words(rng, 60),
                         std::nullopt, std::nullopt});
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::uintmax_t write_day(const fs::path& data, std::string_view day, const std::vector<Entry>& entries) {
  fs::create_directories(data / "screenlog");
  const fs::path p = data / "screenlog" / (std::string(day) + ".jsonl");
  std::ofstream out(p, std::ios::binary);
  for (const Entry& e : entries) out << screenlog_entry_json(e) << '\n';
  out.close();
  return fs::file_size(p);
}

std::uintmax_t write_narrative(const fs::path& data, std::string_view day, std::int64_t midnight, int blocks) {
  const fs::path p = data / "screenlog" / (std::string(day) + ".narrative.jsonl");
  std::ofstream out(p, std::ios::binary);
  std::mt19937 rng(7);
  for (int i = 0; i < blocks; ++i) {
    Block b;
    b.from_ms = midnight + 9 * 3'600'000 + i * 720'000;
    b.to_ms = b.from_ms + 720'000;
    b.engine = "extractive";
    b.narrative = "The user works on the " + screenlog_bench_words(rng, 200) + ".";
    b.read = {screenlog_bench_words(rng, 80), screenlog_bench_words(rng, 80)};
    b.people = {"Anna Berg", "Jess Park", "Theo"};
    b.orgs = {"Acme", "Initech"};
    b.figures = {"EUR " + std::to_string(rng() % 1000), "42 km"};
    b.apps = {{"Code", 400'000}, {"Slack", 200'000}};
    b.attention_ms = 600'000;
    b.entries = 15;
    out << screenlog_block_json(b) << '\n';
  }
  out.close();
  return fs::file_size(p);
}

std::string day_key(int offset) {
  const std::time_t t = static_cast<std::time_t>((kMidnight + offset * kDay) / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// One data folder for every fixture: day 0 heavy, days 1 to 32 typical (day 33 a short morning). A
// day is written when a benchmark first needs it, so a run of one benchmark (under callgrind, say)
// builds only its own days.
struct Fixtures {
  vory::testing::TempDir dir{"vory-screenday-bench"};
  std::vector<bool> built = std::vector<bool>(34, false);
  Fixtures() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::uintmax_t ensure(int d) {
    const fs::path items = dir.path() / "screenlog" / (day_key(d) + ".jsonl");
    if (!built[static_cast<std::size_t>(d)]) {
      built[static_cast<std::size_t>(d)] = true;
      const std::size_t n = d == 0 ? 5'760 : d == 33 ? 20 : 600;
      write_day(dir.path(), day_key(d),
                day_entries(kMidnight + d * kDay, n, d == 0 ? 2'400 : 3'000, d == 0 ? 1 : 10 + d));
      write_narrative(dir.path(), day_key(d), kMidnight + d * kDay, 40);
    }
    return fs::file_size(items) + fs::file_size(dir.path() / "screenlog" / (day_key(d) + ".narrative.jsonl"));
  }
  // The bytes a day view of `d` reads: its two files and the next day's entries.
  std::uintmax_t day_bytes(int d) {
    const std::uintmax_t own = ensure(d);
    ensure(d + 1);
    return own + fs::file_size(dir.path() / "screenlog" / (day_key(d + 1) + ".jsonl"));
  }
  void ensure_range(int from, int to) {
    for (int d = from; d <= to; ++d) ensure(d);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void bare_read(const fs::path& data, int day) {
  benchmark::DoNotOptimize(screenlog_read_items(data, day_key(day)));
  benchmark::DoNotOptimize(screenlog_read_items(data, day_key(day + 1)));
  benchmark::DoNotOptimize(screenlog_read_narrative(data, day_key(day)));
}

void BM_DayTypical(benchmark::State& state) {
  Fixtures& f = fixtures();
  const std::uintmax_t bytes = f.day_bytes(1);
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_day_view(f.dir.path(), day_key(1)));
  state.counters["files_mb"] = static_cast<double>(bytes) / 1e6;
}
void BM_BareReadTypical(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.day_bytes(1);
  for (auto _ : state) bare_read(f.dir.path(), 1);
}
void BM_DayHeavy(benchmark::State& state) {
  Fixtures& f = fixtures();
  const std::uintmax_t bytes = f.day_bytes(0);
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_day_view(f.dir.path(), day_key(0)));
  state.counters["files_mb"] = static_cast<double>(bytes) / 1e6;
}
void BM_BareReadHeavy(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.day_bytes(0);
  for (auto _ : state) bare_read(f.dir.path(), 0);
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// The growth of the resident set over one heavy-day call: the peak is reset just before it (Linux's
// clear_refs), against the size of the three files it reads.
void BM_DayPeakMemory(benchmark::State& state) {
  Fixtures& f = fixtures();
  const std::uintmax_t bytes = f.day_bytes(0);
  double peak_mb = 0;
  for (auto _ : state) {
    // Freed heap goes back to the system first, so the peak counts what this call takes.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    benchmark::DoNotOptimize(screenlog_day_view(f.dir.path(), day_key(0)));
    peak_mb = std::max(peak_mb, static_cast<double>(status_kb("VmHWM:") - before) / 1024.0);
  }
  state.counters["peak_mb"] = peak_mb;
  state.counters["files_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_Month31(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.ensure_range(1, 32);
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_month_view(f.dir.path(), day_key(1), day_key(31)));
}

void BM_Trail(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.ensure(1);
  const std::int64_t from = kMidnight + kDay + 10 * 3'600'000;
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_trail_view(f.dir.path(), day_key(1), from, from + 3'600'000));
}

void BM_Narrative(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.ensure(1);
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_narrative_view(f.dir.path(), day_key(1)));
}

void BM_Items7(benchmark::State& state) {
  Fixtures& f = fixtures();
  f.ensure_range(1, 8);
  for (auto _ : state)
    benchmark::DoNotOptimize(screenlog_items_view(f.dir.path(), true, 7u, kMidnight + 7 * kDay + 3'600'000));
}

// 2,000 blocks: meetings of many different names between short mail looks, so pass 1 searches from
// the end for every meeting card and rarely finds one.
void BM_Cards2000(benchmark::State& state) {
  std::vector<FocusBlock> blocks;
  for (int i = 0; i < 2'000; ++i) {
    FocusBlock b;
    const bool meeting = i % 2 == 0;
    b.app = meeting ? "zoom.us" : "Mail";
    b.title = meeting ? "Sync " + std::to_string(i % 500) : "Invoice " + std::to_string(i);
    b.from_ms = kMidnight + static_cast<std::int64_t>(i) * 400'000;
    b.to_ms = b.from_ms + 300'000;
    b.dwell_ms = 300'000;
    blocks.push_back(std::move(b));
  }
  for (auto _ : state) benchmark::DoNotOptimize(screenday_cards(blocks));
}

BENCHMARK(BM_BareReadTypical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayTypical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Month31)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Narrative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Items7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cards2000)->Unit(benchmark::kMillisecond);

}  // namespace
