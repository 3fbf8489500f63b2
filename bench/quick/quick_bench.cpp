// The calculator over 2,000 queries (the edge cases plus generated arithmetic, conversions and percent
// forms) beside the bare engine on the same expressions, interleaved query by query; dispatch alone; time
// answers; a site-icon cache hit.
#include <benchmark/benchmark.h>

#include <libqalculate/qalculate.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "calc/calc.h"
#include "calc/engine.h"
#include "favicon/favicon.h"
#include "quick/caches.h"
#include "quick/quick.h"
#include "quick/zones.h"
#include "vory/base/runtime.h"
#include "vory/testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> corpus() {
  std::vector<std::string> q = {"2+2",         "calc 7*6",     "What is 7*6",   "3 × 4",      "8 ÷ 2",
                                "1,000 * 3",   "1,00,000 + 1", "5-3",           "10-12",      "100 - 200",
                                "sqrt(16)",    "SQRT (16)",    "5 km in miles", "20% off 50", "15% tip on 80",
                                "15 % tip 80", "200 + 15%",    "50% - 10%",     "1/3",        "sin(30)",
                                "2^10",        "5 in to cm",   "100 kg in lb",  "3 ft to m",  "72 f to c"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> n(1, 9999), small(1, 99), kind(0, 5);
  const char* units[][2] = {{"km", "miles"}, {"kg", "lb"}, {"l", "gal"}, {"m", "ft"}, {"cm", "in"}, {"g", "oz"}};
  const char ops[] = {'+', '-', '*', '/'};
  while (q.size() < 2000) {
    switch (kind(rng)) {
      case 0:
      case 1:
        q.push_back(fmt::format("{} {} {}", n(rng), ops[small(rng) % 4], n(rng)));
        break;
      case 2:
        q.push_back(fmt::format("({} + {}) * {}", small(rng), small(rng), small(rng)));
        break;
      case 3: {
        const auto& u = units[small(rng) % 6];
        q.push_back(fmt::format("{} {} {} {}", small(rng), u[0], small(rng) % 2 ? "in" : "to", u[1]));
        break;
      }
      case 4:
        q.push_back(fmt::format("{}% off {}", small(rng), n(rng)));
        break;
      default:
        q.push_back(fmt::format("{} + {}%", n(rng), small(rng)));
        break;
    }
  }
  return q;
}

// The same evaluation without anything of ours around it: one calculate and one print, same options.
std::string bare_evaluate(const std::string& source) {
  EvaluationOptions eo;
  eo.approximation = APPROXIMATION_APPROXIMATE;
  eo.mixed_units_conversion = MIXED_UNITS_CONVERSION_NONE;
  eo.parse_options.angle_unit = ANGLE_UNIT_DEGREES;
  PrintOptions po;
  po.number_fraction_format = FRACTION_DECIMAL;
  po.interval_display = INTERVAL_DISPLAY_SIGNIFICANT_DIGITS;
  po.show_ending_zeroes = false;
  CALCULATOR->startControl(150);
  MathStructure m = CALCULATOR->calculate(source, eo);
  m.format(po);
  std::string s = m.print(po);
  CALCULATOR->stopControl();
  CALCULATOR->clearMessages();
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CalcCorpus(benchmark::State& state) {
  const auto t0 = Clock::now();
  vory::calc::calc_engine_load();
  const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const std::vector<std::string> queries = corpus();
  std::vector<std::string> sources;
  for (const std::string& q : queries)
    sources.push_back(vory::calc::calc_engine_source(vory::calc::calc_expression(q).expression));
  std::vector<double> ours, bare;
  for (auto _ : state) {
    ours.clear();
    bare.clear();
    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto a = Clock::now();
      benchmark::DoNotOptimize(vory::calc::calc_answer(queries[i]));
      auto b = Clock::now();
      benchmark::DoNotOptimize(bare_evaluate(sources[i]));
      auto c = Clock::now();
      ours.push_back(std::chrono::duration<double, std::micro>(b - a).count());
      bare.push_back(std::chrono::duration<double, std::micro>(c - b).count());
    }
  }
  state.counters["load_ms"] = load_ms;
  state.counters["median_us"] = percentile(ours, 0.5);
  state.counters["bare_median_us"] = percentile(bare, 0.5);
  state.counters["median_ratio"] = percentile(ours, 0.5) / percentile(bare, 0.5);
  state.counters["p99_ms"] = percentile(ours, 0.99) / 1000;
  state.counters["max_ms"] = percentile(ours, 1.0) / 1000;
}
BENCHMARK(BM_CalcCorpus)->Iterations(1)->Unit(benchmark::kMillisecond);

// Queries that every step looks at and none claims: the cost of classification alone.
void BM_Dispatch(benchmark::State& state) {
  const std::vector<std::string> queries = {"hello there",      "in tokyo",       "what is this thing",
                                            "will it be sunny", "time for lunch", "show me the money?"};
  boost::asio::io_context io;
  vory::quick::QuickCaches caches;
  vory::quick::QuickServices services;
  services.blocking_pool = io.get_executor();
  services.caches = &caches;
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<vory::quick::QuickResult> out;
    auto run = [&]() -> boost::asio::awaitable<void> {
      out = co_await vory::quick::quick_answer(services, queries[i++ % queries.size()]);
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMicrosecond);

void BM_TimeInPlace(benchmark::State& state) {
  const char* places[] = {"tokyo", "mumbai", "new_york", "asia/tokyo", "utc", "lisbon"};
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(vory::quick::time_in_place(places[i++ % 6], std::chrono::system_clock::now()));
}
BENCHMARK(BM_TimeInPlace)->Unit(benchmark::kMicrosecond);

void BM_FaviconCacheHit(benchmark::State& state) {
  vory::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "favicons");
  std::ofstream(dir.path() / "favicons" / "shop.vorytest.com") << "data:image/png;base64," << std::string(4000, 'A');
  boost::asio::io_context io;
  for (auto _ : state) {
    std::optional<std::string> out;
    auto run = [&]() -> boost::asio::awaitable<void> {
      // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
      vory::favicon::FaviconServices services{dir.path(), io.get_executor()};
      out = co_await vory::favicon::favicon_for_domain(std::move(services), "shop.vorytest.com");
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.restart();
    io.run();
    if (!out) state.SkipWithError("no hit");
  }
}
BENCHMARK(BM_FaviconCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The parts of calc_answer apart: the test and rewriting, and one engine evaluation, over the corpus.
void BM_CalcRewriting(benchmark::State& state) {
  const std::vector<std::string> queries = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = queries[i++ % queries.size()];
    benchmark::DoNotOptimize(vory::calc::calc_is_math(q));
    benchmark::DoNotOptimize(vory::calc::calc_expression(q));
  }
}
BENCHMARK(BM_CalcRewriting)->Unit(benchmark::kMicrosecond);

void BM_CalcEvaluate(benchmark::State& state) {
  vory::calc::calc_engine_load();
  std::vector<std::string> exprs;
  for (const std::string& q : corpus()) exprs.push_back(vory::calc::calc_expression(q).expression);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vory::calc::calc_evaluate(exprs[i++ % exprs.size()]));
}
BENCHMARK(BM_CalcEvaluate)->Unit(benchmark::kMicrosecond);

void BM_BareEvaluate(benchmark::State& state) {
  vory::calc::calc_engine_load();
  std::vector<std::string> sources;
  for (const std::string& q : corpus())
    sources.push_back(vory::calc::calc_engine_source(vory::calc::calc_expression(q).expression));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bare_evaluate(sources[i++ % sources.size()]));
}
BENCHMARK(BM_BareEvaluate)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One pass over the corpus each, for instruction counts (perf stat -e instructions:u, less a run of
// BM_CorpusNone for the load): the wall clock of a shared machine is too noisy for a 1.3 ratio.
std::vector<std::string>& corpus_sources() {
  static std::vector<std::string> sources = [] {
    std::vector<std::string> out;
    for (const std::string& q : corpus())
      out.push_back(vory::calc::calc_engine_source(vory::calc::calc_expression(q).expression));
    return out;
  }();
  return sources;
}

void BM_CorpusNone(benchmark::State& state) {
  vory::calc::calc_engine_load();
  benchmark::DoNotOptimize(corpus_sources());
  for (auto _ : state) benchmark::DoNotOptimize(corpus().size());
}
BENCHMARK(BM_CorpusNone)->Iterations(1);

void BM_CorpusOurs(benchmark::State& state) {
  vory::calc::calc_engine_load();
  benchmark::DoNotOptimize(corpus_sources());
  for (auto _ : state)
    for (const std::string& q : corpus()) benchmark::DoNotOptimize(vory::calc::calc_answer(q));
}
BENCHMARK(BM_CorpusOurs)->Iterations(1);

void BM_CorpusBare(benchmark::State& state) {
  vory::calc::calc_engine_load();
  const std::vector<std::string>& sources = corpus_sources();
  for (auto _ : state)
    for (const std::string& s : sources) benchmark::DoNotOptimize(bare_evaluate(s));
}
BENCHMARK(BM_CorpusBare)->Iterations(1);

}  // namespace
