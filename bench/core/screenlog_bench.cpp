// Targets: the capture layer's reader over an 8-hour day (5,760 entry lines, one per 5 s, 2 KB mean
// excerpt, one in ten with items, the window changing every 1 to 5 minutes) fed on a pipe at most 0.3 ms
// of CPU per line, with its stored lines and bytes as counters; redaction of a 6,000-character excerpt
// within 0.5 ms and of 1 MiB of digits, blanks and hyphens within 150 ms (and linear: the 256 KiB case
// takes about a quarter); a full condense pass (6 × 80 entries) over the stored day within 500 ms; the
// shutdown sequence with a capture layer that ignores quit within 2.5 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "screenlog/condense.h"
#include "screenlog/reader.h"
#include "screenlog/supervisor.h"
#include "screenlog/text_rules.h"
#include "screenlog_words.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;
namespace fs = std::filesystem;
constexpr std::int64_t kNine = 1'773'133'200'000;  // 2026-03-10 09:00 UTC

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The capture layer's lines of one 8-hour day.
std::string capture_day(unsigned seed) {
  std::mt19937 rng(seed);
  std::string out = R"({"t":"hello","ax":true,"screen":true,"model":"none"})"
                    "\n";
  std::int64_t at = kNine;
  int window = 0;
  std::int64_t next_change = at + (60 + rng() % 240) * 1000;
  std::vector<std::string> text;
  const auto refill = [&] {
    text.clear();
    for (int i = 0; i < 20; ++i) text.push_back(screenlog_bench_words(rng, 100));
  };
  refill();
  for (int i = 0; i < 5760; ++i, at += 5000) {
    if (at >= next_change) {
      window = static_cast<int>(rng() % 12);
      next_change = at + (60 + rng() % 240) * 1000;
      refill();
    }
    text[rng() % text.size()] = screenlog_bench_words(rng, 100);  // a line of the window changes
    std::string excerpt;
    for (const std::string& l : text) excerpt += l + "\n";
    nlohmann::json e = {
        {"t", "entry"},
        {"start_ms", at},
        {"end_ms", at + 5000},
        {"app", "App " + std::to_string(window % 5)},
        {"bundle", "app." + std::to_string(window % 5)},
        {"title", "Document " + std::to_string(window) + " - order PO-" + std::to_string(10000 + window)},
        {"dwell_s", 5.0},
        {"linger_s", 1.5},
        {"changes", 1},
        {"source", rng() % 2 ? "ax" : "ocr"},
        {"excerpt", excerpt}};
    if (i % 10 == 0) {
      e["items"] = nlohmann::json::array(
          {{{"kind", "email"},
            {"from", "Ann"},
            {"subject", screenlog_bench_words(rng, 40)},
            {"snippet", screenlog_bench_words(rng, 120)}},
           {{"kind", "message"}, {"from", "Bo"}, {"subject", "chat"}, {"snippet", screenlog_bench_words(rng, 80)}}});
    }
    out += e.dump() + "\n";
  }
  return out;
}

void BM_ReaderEightHourDay(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string input = capture_day(7);
  std::size_t lines = 0, bytes = 0;
  double cpu_per_line_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vory::testing::TempDir dir;
    auto shared = std::make_shared<ScreenLogShared>();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    state.ResumeTiming();
    const double cpu0 = cpu_seconds();
    std::thread writer([&, w = fds[1]] { vory::platform::Fd(w).write_all(input); });
    screenlog_reader(dir.path(), shared, vory::platform::Fd(fds[0]));
    writer.join();
    const double cpu = cpu_seconds() - cpu0;
    state.PauseTiming();
    cpu_per_line_ms = cpu * 1000.0 / 5760.0;
    const fs::path file = dir.path() / "screenlog" / "2026-03-10.jsonl";
    bytes = fs::file_size(file);
    lines = screenlog_read_items(dir.path(), "2026-03-10").size();
    state.ResumeTiming();
  }
  state.counters["cpu_ms_per_line"] = cpu_per_line_ms;
  state.counters["stored_lines"] = static_cast<double>(lines);
  state.counters["stored_bytes"] = static_cast<double>(bytes);
  state.counters["input_bytes"] = static_cast<double>(input.size());
}
BENCHMARK(BM_ReaderEightHourDay)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RedactExcerpt(benchmark::State& state) {
  std::mt19937 rng(3);
  std::string text =
      screenlog_bench_words(rng, 5800) + " card 4111 1111 1111 1111 key sk_live_abcdefghijklmnop1234 done";
  text = std::string(screenlog_prefix_chars(text, 6000));
  screenlog_redaction_patterns_init();
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_redact(text));
}
BENCHMARK(BM_RedactExcerpt)->Unit(benchmark::kMicrosecond);

void BM_RedactDigitRun(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string text;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  while (text.size() < n) {
    const unsigned r = rng() % 10;
    text += r < 7 ? static_cast<char>('0' + rng() % 10) : (r < 9 ? ' ' : '-');
  }
  screenlog_redaction_patterns_init();
  for (auto _ : state) benchmark::DoNotOptimize(screenlog_redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RedactDigitRun)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_CondensePass(benchmark::State& state) {
  setenv("TZ", "UTC", 1);
  tzset();
  vory::testing::TempDir dir;
  std::mt19937 rng(11);
  for (int i = 0; i < 480; ++i) {
    Entry e;
    e.start_ms = kNine + i * 60'000;
    e.end_ms = e.start_ms + 60'000;
    e.app = "App " + std::to_string(i % 5);
    e.title = "Document " + std::to_string(i / 7) + " - total $1,200.50, PO-" + std::to_string(10000 + i);
    e.dwell_s = 55;
    e.excerpt = screenlog_bench_words(rng, 2000);
    screenlog_append_entry(dir.path(), e);
  }
  auto shared = std::make_shared<ScreenLogShared>();
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir.path() / "screenlog" / "2026-03-10.narrative.jsonl");
    shared->condensed_until_ms = 0;
    state.ResumeTiming();
    screenlog_condense(dir.path(), *shared, kNine + 10 * 3'600'000);
    state.PauseTiming();
    blocks = screenlog_read_narrative(dir.path(), "2026-03-10").size();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_CondensePass)->Unit(benchmark::kMillisecond);

void BM_ShutdownIgnoringQuit(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  vory::testing::TempDir dir;
  const fs::path script = dir.path() / "script";
  std::ofstream(script) << "ignore-quit\nemit {\"t\":\"hello\"}\n";
  setenv("VORY_FAKE_CAPTURE_SCRIPT", script.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = vory::unbounded_channel<WorkerReply>();
    SupervisorConfig c{.stop = std::move(rx)};
    c.data_folder = dir.path();
    c.tick = std::chrono::milliseconds(20);
    c.settings = [] { return std::pair{true, std::vector<std::string>{}}; };
    c.locator = [] { return std::optional<fs::path>(VORY_FAKE_CAPTURE_PATH); };
    c.shared = std::make_shared<ScreenLogShared>();
    auto shared = c.shared;
    std::jthread supervisor([c = std::move(c)]() mutable { screenlog_supervisor(std::move(c)); });
    while (!shared->hello_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
    auto [reply_tx, reply_rx] = vory::unbounded_channel<WorkerStopAck>();
    (void)tx.send(std::move(reply_tx));
    if (!reply_rx.recv_blocking_for(std::chrono::milliseconds(2500))) state.SkipWithError("no reply within 2.5 s");
  }
  unsetenv("VORY_FAKE_CAPTURE_SCRIPT");
}
BENCHMARK(BM_ShutdownIgnoringQuit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
